#include "platform/gui/Pictures.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <cstring>

namespace Pictures {
namespace {

class Engine : public QIconEngine
{
public:
    explicit Engine(QList<const Packed *> sizes) : m_sizes(std::move(sizes)) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const int side = std::min(size.width(), size.height());
        if (side <= 0)
            return {};
        QPixmap &drawn = m_drawn[side];
        if (drawn.isNull())
            drawn = draw(side);
        if (mode == QIcon::Normal || mode == QIcon::Active || drawn.isNull())
            return drawn;
        QStyleOption option;
        option.palette = QGuiApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, drawn, &option);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (const Packed *packed : m_sizes)
            sizes << QSize(packed->size, packed->size);
        return sizes;
    }

    QIconEngine *clone() const override { return new Engine(*this); }
    QString key() const override { return QStringLiteral("ZepaPictures"); }

private:
    // The smallest packed size that is not smaller, scaled down; never enlarged, as Qt's icons.
    QPixmap draw(int side) const
    {
        const Packed *best = nullptr;
        for (const Packed *packed : m_sizes) {
            const bool better =
                !best || (packed->size >= side ? best->size < side || packed->size < best->size
                                               : best->size < side && packed->size > best->size);
            if (better)
                best = packed;
        }
        if (!best)
            return {};
        const QByteArray pixels = qUncompress(best->data, qsizetype(best->bytes));
        QImage image(best->size, best->size, QImage::Format_ARGB32_Premultiplied);
        if (pixels.size() != image.sizeInBytes())
            return {};
        std::memcpy(image.bits(), pixels.constData(), size_t(pixels.size()));
        if (best->size > side)
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return QPixmap::fromImage(std::move(image));
    }

    QList<const Packed *> m_sizes;
    QHash<int, QPixmap> m_drawn;
};

} // namespace

QIcon icon(const char *name)
{
    QList<const Packed *> sizes;
    for (int i = 0; i < PackedCount; ++i) {
        if (std::strcmp(AllPacked[i].name, name) == 0)
            sizes << &AllPacked[i];
    }
    return sizes.isEmpty() ? QIcon() : QIcon(new Engine(std::move(sizes)));
}

} // namespace Pictures
