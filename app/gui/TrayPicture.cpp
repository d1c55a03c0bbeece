#include "app/gui/TrayPicture.h"

#include "platform/gui/Pictures.h"
#include "traffic/gui/LimitColours.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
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

// Each size drawn on its own, when a tray asks for it (an XEmbed tray shows one, a status-notifier
// host is offered seven): a mark scaled down from a large picture would blur at 16 pixels. No tray
// asks for more than 128 (a 32-pixel panel at 400 %).
class Marked : public Pictures::DrawnIcon
{
public:
    Marked(const QIcon &plain, State state)
        : DrawnIcon({16, 20, 22, 24, 32, 40, 48, 64, 96, 128}), m_plain(plain), m_state(state)
    {
    }

    QIconEngine *clone() const override { return new Marked(*this); }
    QString key() const override { return QStringLiteral("ZepaTrayPicture"); }

private:
    QPixmap draw(int side) const override
    {
        const QPixmap plain = m_plain.pixmap(QSize(side, side), 1.0);
        return plain.isNull() ? QPixmap() : QPixmap::fromImage(image(plain.toImage(), m_state));
    }

    QIcon m_plain;
    State m_state;
};

} // namespace

QIcon icon(const QIcon &plain, State state)
{
    return QIcon(new Marked(plain, state));
}

} // namespace TrayPicture
