#pragma once

#include <QString>

namespace SystemError {

// Why a file operation failed, in the user's words where the user can act on it (German).
QString text(int error);

} // namespace SystemError
