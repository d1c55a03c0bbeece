#pragma once

#include "platform/gui/Layer.h"

#include <QHash>
#include <QIcon>
#include <QIconEngine>

// The program's pictures (resources/icons and the application's icon), drawn from their SVG files at
// build time at the sizes the program shows them.
namespace Pictures {

// A picture by its file's name without ".svg" ("ok", "zepa-monitor"); an unknown name is a null icon.
// Sizes in between come from the next larger one.
QIcon icon(const char *name);

// An icon whose sizes are drawn when they are first asked for and kept; asked for more than the
// largest of its sizes, it gives that one, as Qt's icons are never enlarged. The disabled and
// selected looks are the style's, made from it.
class DrawnIcon : public QIconEngine
{
public:
    explicit DrawnIcon(QList<int> sizes) : m_sizes(std::move(sizes)) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;

protected:
    // The picture at side x side pixels, side one of the sizes or below the largest.
    virtual QPixmap draw(int side) const = 0;
    const QList<int> &sizes() const { return m_sizes; }

private:
    QList<int> m_sizes;
    QHash<int, QPixmap> m_drawn;
};

struct Packed
{
    const char *name;
    int size;
    const unsigned char *data; // qCompress'ed premultiplied ARGB, size x size
    unsigned long bytes;
};
extern const Packed AllPacked[];
extern const int PackedCount;

} // namespace Pictures
