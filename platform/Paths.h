#pragma once

#include <QString>

// The XDG base directories, each read in one place.
namespace Paths {

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
QString configHome();
// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
QString dataHome();

} // namespace Paths
