/*
 * An icon engine that draws each requested side once, caches it by side, and derives the other
 * icon modes from that pixmap through the style. icon() gathers every packed entry with the given
 * name. It draws from the smallest entry at least as large as the side, decompressing it and
 * scaling it down when needed.
 */
#include "platform/gui/Pictures.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <cstring>

namespace Pictures {

QPixmap DrawnIcon::pixmap(const QSize &size, QIcon::Mode mode, QIcon::State)
{
    const int largest = m_sizes.isEmpty() ? 0 : *std::max_element(m_sizes.begin(), m_sizes.end());
    // Capping the side at the largest packed size means draw always finds an entry. For example, a
    // 64x48 request with sizes 16 and 32 gives a side of 32.
    const int side = std::min({size.width(), size.height(), largest});
    if (side <= 0)
        return {};
    // A failed draw leaves a null entry in the cache, so the next call tries again.
    QPixmap &drawn = m_drawn[side];
    if (drawn.isNull())
        drawn = draw(side);
    // Disabled and Selected pixmaps are generated from the cached one on every call and are not
    // cached.
    if (mode == QIcon::Normal || mode == QIcon::Active || drawn.isNull())
        return drawn;
    QStyleOption option;
    option.palette = QGuiApplication::palette();
    return QApplication::style()->generatedIconPixmap(mode, drawn, &option);
}

void DrawnIcon::paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state)
{
    // The rect is in device-independent pixels, so a 16x16 rect at ratio 2 asks for a 32-pixel
    // side.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
}

QList<QSize> DrawnIcon::availableSizes(QIcon::Mode, QIcon::State)
{
    QList<QSize> result;
    for (int side : m_sizes)
        result << QSize(side, side);
    return result;
}

namespace {

class Unpacked : public DrawnIcon
{
public:
    explicit Unpacked(QList<const Packed *> packed) : DrawnIcon(sizesOf(packed)), m_packed(std::move(packed))
    {
    }

    QIconEngine *clone() const override { return new Unpacked(*this); }
    QString key() const override { return QStringLiteral("ZepaPictures"); }

private:
    static QList<int> sizesOf(const QList<const Packed *> &packed)
    {
        QList<int> sizes;
        for (const Packed *entry : packed)
            sizes << entry->size;
        return sizes;
    }

    // The smallest packed size that is not smaller, scaled down.
    QPixmap draw(int side) const override
    {
        const Packed *best = nullptr;
        for (const Packed *entry : m_packed) {
            if (entry->size >= side && (!best || entry->size < best->size))
                best = entry;
        }
        if (!best)
            return {};
        const QByteArray pixels = qUncompress(best->data, qsizetype(best->bytes));
        QImage image(best->size, best->size, QImage::Format_ARGB32_Premultiplied);
        // The decompressed data must be exactly side times side times four bytes; anything else
        // gives an empty pixmap.
        if (pixels.size() != image.sizeInBytes())
            return {};
        std::memcpy(image.bits(), pixels.constData(), size_t(pixels.size()));
        // With a side of 20 and sizes 16 and 32, the 32 entry is decoded and scaled to 20.
        if (best->size > side)
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return QPixmap::fromImage(std::move(image));
    }

    QList<const Packed *> m_packed;
};

} // namespace

QIcon icon(const char *name)
{
    QList<const Packed *> packed;
    for (int i = 0; i < PackedCount; ++i) {
        if (std::strcmp(AllPacked[i].name, name) == 0)
            packed << &AllPacked[i];
    }
    // An unknown name gives a null icon.
    return packed.isEmpty() ? QIcon() : QIcon(new Unpacked(std::move(packed)));
}

} // namespace Pictures
