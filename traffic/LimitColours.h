#pragma once

#include <QColor>

// A counter's limit state is the fill colour of its bar; the tray picture marks the same colours.
namespace Limits {
inline const QColor Normal(0, 128, 0);
inline const QColor Warned(128, 128, 0);
inline const QColor Over(128, 0, 0);
} // namespace Limits
