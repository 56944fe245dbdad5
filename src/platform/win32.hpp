// Helpers shared by the Windows implementation files (platform, HTTP). Text
// is UTF-8 inside the program and UTF-16 at the Win32 boundary; these are the
// only conversions between the two. Not part of the core's interface.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tervane::platform::win32 {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// A Win32 error code (GetLastError, WinHTTP, Winsock) as an OS error whose
// text is the system's message for it, or a fixed text for codes the system
// has no message for.
Error error(unsigned long code);
// GetLastError() as an OS error.
Error last_error();

}  // namespace tervane::platform::win32
