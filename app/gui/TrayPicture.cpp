#include "app/gui/TrayPicture.h"

#include "traffic/gui/LimitColours.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <array>
#include <cmath>

namespace TrayPicture {

Mark markOf(LimitState download, LimitState upload)
{
    if (download == LimitState::Over || upload == LimitState::Over)
        return Mark::Over;
    if (download == LimitState::Warned || upload == LimitState::Warned)
        return Mark::Warned;
    return Mark::None;
}

QImage image(const QImage &plain, State state)
{
    // Premultiplied throughout, as icons are rendered: grey of premultiplied colours is the
    // premultiplied grey, and nothing is rounded twice.
    QImage picture = plain.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!state.loggedIn) {
        for (int y = 0; y < picture.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                const int grey = qGray(line[x]);
                line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
            }
        }
    }
    if (state.mark == Mark::None)
        return picture;

    // A dot that still reads at 16 pixels and does not cover the icon at 128; the light ring keeps
    // it apart from the icon and from a dark panel alike.
    const int side = std::min(picture.width(), picture.height());
    const qreal diameter = std::max(8.0, std::round(side * 0.44));
    const qreal ring = std::max(1.0, std::round(side / 32.0));
    const QRectF box(picture.width() - diameter, picture.height() - diameter, diameter, diameter);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255), ring));
    painter.setBrush(state.mark == Mark::Over ? LimitColours::Over : LimitColours::Warned);
    painter.drawEllipse(box.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
    painter.end();
    return picture;
}

namespace {

// Draws a size only when it is asked for: an XEmbed tray shows one, a status-notifier host is offered
// seven. Each size is drawn on its own, as a mark scaled down from a large picture would blur at 16
// pixels; no tray asks for more than 128 (a 32-pixel panel at 400 %).
class Pictures : public QIconEngine
{
public:
    Pictures(const QIcon &plain, State state) : m_plain(plain), m_state(state) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const int side = std::min({size.width(), size.height(), Sizes.back()});
        if (side <= 0)
            return {};
        QPixmap &drawn = m_drawn[side];
        if (drawn.isNull()) {
            const QPixmap plain = m_plain.pixmap(QSize(side, side), 1.0);
            if (plain.isNull())
                return {};
            drawn = QPixmap::fromImage(image(plain.toImage(), m_state));
        }
        if (mode == QIcon::Normal || mode == QIcon::Active)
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
        for (int side : Sizes)
            sizes << QSize(side, side);
        return sizes;
    }

    QIconEngine *clone() const override { return new Pictures(*this); }
    QString key() const override { return QStringLiteral("ZepaTrayPicture"); }

private:
    static constexpr std::array Sizes{16, 20, 22, 24, 32, 40, 48, 64, 96, 128};
    QIcon m_plain;
    State m_state;
    QHash<int, QPixmap> m_drawn;
};

} // namespace

QIcon icon(const QIcon &plain, State state)
{
    return QIcon(new Pictures(plain, state));
}

} // namespace TrayPicture
