#pragma once

#include "platform/gui/Layer.h"

#include "traffic/Limits.h"

#include <QIcon>
#include <QImage>

// The tray icon's picture of the program's state, so that a glance at the tray tells it: the
// application's icon greyed while logged out, and a dot in the limit colour in the bottom right
// corner while a counter is warned or over its limit.
namespace TrayPicture {

enum class Mark
{
    None,
    Warned,
    Over
};

struct State
{
    bool loggedIn = false;
    Mark mark = Mark::None;
    bool operator==(const State &) const = default;
};

// The mark of the two counters' limit states: over wins over warned, either counter counts.
Mark markOf(LimitState download, LimitState upload);

// The picture of one size, drawn on the application's icon rendered at that size.
QImage image(const QImage &plain, State state);

// The pictures of the sizes trays ask for, each drawn when first asked for.
QIcon icon(const QIcon &plain, State state);

} // namespace TrayPicture
