#pragma once

// The names of the values in the store, each with the type it is stored as: a value can be read and
// written only as what it is. Other tools read these names; they never change.
namespace Stored {

struct Int
{
    const char *name;
};
struct Int64
{
    const char *name;
};
struct Date
{
    const char *name;
};
struct Binary
{
    const char *name;
};

// The settings dialog's choices (1 ticked, 0 not).
inline constexpr Int AutoLogin{"s_autologin"};
inline constexpr Int AutoLogout{"s_autologout"};
inline constexpr Int KeepAlive{"s_keepalive"};
inline constexpr Int AutoRZText{"s_autorztext"};
// The credentials: two scrambled 32-byte blocks, and whether the password is in the keyring instead.
inline constexpr Binary LoginId{"s_loginid"};
inline constexpr Binary Password{"s_passwd"};
inline constexpr Int PasswordInKeyring{"s_keyring"};
// The day's counters and when traffic was last counted.
inline constexpr Int64 Downloaded{"downloaded"};
inline constexpr Int64 Uploaded{"uploaded"};
inline constexpr Date LastTransfer{"date"};
// The first 32 bytes of the notice last shown.
inline constexpr Binary LastNotice{"last_rztext"};
// The monitor window's place and width.
inline constexpr Int WindowLeft{"win_left"};
inline constexpr Int WindowTop{"win_top"};
inline constexpr Int WindowWidth{"win_width"};
// 1 once the student was told how to get the icon on a desktop that showed none.
inline constexpr Int NoTrayToldOnce{"no_tray_told"};

} // namespace Stored
