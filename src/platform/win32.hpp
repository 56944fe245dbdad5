// Helpers shared by the Windows implementation files (platform, HTTP, the
// launcher window's). Text is UTF-8 inside the program and UTF-16 at the
// Win32 boundary; these are the only conversions between the two. Not part
// of the core's interface.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "platform/platform.hpp"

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

// A system message with its inserts ("%1 is not a valid Win32 application")
// dropped and the spaces and punctuation around them tidied; the escapes
// "%%", "%n" and "%0" are applied.
std::string without_inserts(std::string_view text);

// A process that has a file open, as the Restart Manager reports it.
struct Holder {
  std::string name;  // the program's name as the system shows it
  unsigned long process_id = 0;
  bool program = false;  // a program that keeps the file open while it runs, not a passing service
};
// The processes that have `path` open; empty when none, or when the system
// cannot tell.
std::vector<Holder> holders_of(const std::filesystem::path& path);
// Whether a holder of the Restart Manager's application type (RM_APP_TYPE)
// keeps the file for as long as it runs: a program with a window or a
// console, or a critical one, which is how a program running elevated (the
// game started as administrator) looks to a program that is not. Services,
// Explorer and the unknown hold files for a moment (a scan, an index, a
// thumbnail).
bool holds_while_running(int application_type);
// The error for a file that `holders` have open, naming them: "the file is in
// use by NAME (process N) — close it and try again".
Error in_use_error(const std::vector<Holder>& holders);

// What ShellExecuteExW failing with `code` means for start_detached:
// Declined when the user refused the permission prompt or the shell cancelled
// the start (ERROR_CANCELLED), NotFound when no file or folder is at the
// program's path (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), else the OS
// error for the code.
Result<StartOutcome> start_failure(unsigned long code);

}  // namespace tervane::platform::win32
