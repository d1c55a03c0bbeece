#pragma once

#include <QString>

// The XDG base directories, each read in one place.
namespace Paths {

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
QString configHome();
// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
QString dataHome();

// Moves a damaged database and its journal files (-wal, -shm) aside, to PATH.beschaedigt-<date-time>, so
// that the student keeps what it held; the new name, or empty when the file cannot be moved.
QString moveDamagedAside(const QString &path);

} // namespace Paths
