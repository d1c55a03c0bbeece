#pragma once

#include "platform/gui/Layer.h"

#include <QIcon>

// The program's pictures (resources/icons and the application's icon), drawn from their SVG files at
// build time at the sizes the program shows them.
namespace Pictures {

// A picture by its file's name without ".svg" ("ok", "zepa-monitor"); an unknown name is a null icon.
// A size is unpacked when it is first asked for; sizes in between come from the next larger one.
QIcon icon(const char *name);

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
