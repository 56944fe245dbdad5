// What tests need to know about the system they run on: whether it is
// Windows (which cannot hold some names and entries at all), and the OS error
// codes tests expect, named by what went wrong: errno values on POSIX, Win32
// error codes on Windows (what Error::os_code() holds on each).
#pragma once

#include <cerrno>

namespace tervane::test {

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// Why a case is left out on Windows, for skip messages.
inline constexpr const char* windows_cannot_hold =
    "Windows cannot hold such a name (letter case folded, reserved characters or device names)";

namespace os_error {
#ifdef _WIN32
inline constexpr int file_not_found = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr int path_not_found = 3;  // ERROR_PATH_NOT_FOUND: a folder on the way is missing
#else
inline constexpr int file_not_found = ENOENT;
inline constexpr int path_not_found = ENOENT;
#endif
}  // namespace os_error

}  // namespace tervane::test
