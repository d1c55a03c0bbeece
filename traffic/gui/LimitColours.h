#pragma once

#include "platform/gui/Layer.h"

#include "traffic/Limits.h"

#include <QColor>

// A counter's limit state as the colour of its bar; the tray picture's dot and the history chart use
// the same colours.
namespace LimitColours {

inline const QColor Normal(0, 128, 0);
inline const QColor Warned(128, 128, 0);
inline const QColor Over(128, 0, 0);

inline QColor of(LimitState state)
{
    switch (state) {
    case LimitState::Warned:
        return Warned;
    case LimitState::Over:
        return Over;
    case LimitState::Normal:
        break;
    }
    return Normal;
}

} // namespace LimitColours
