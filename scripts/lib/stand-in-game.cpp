// A stand-in for the game on Windows (system\drellik.exe of the demo client):
// notes how it was started, then ends. It writes, in UTF-8, one line per
// fact to the file named by TERVANE_DEMO_RECORD (a Windows path), else to
// started.txt beside itself:
//
//   argc=<number of arguments after the program's own name>
//   arg=<each argument>
//   cwd=<the working folder it was started in>
//   exe_dir=<the folder that holds it>
//
// The record is written to a temporary name and renamed, so a reader never
// sees half of it.
//
// Built with mingw-w64 by scripts/lib/window.sh: x86_64-w64-mingw32-g++-posix
// -static -municode stand-in-game.cpp -lshell32
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring working_folder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
  path.resize(length);
  return path;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string record = "argc=" + std::to_string(argc > 0 ? argc - 1 : 0) + "\n";
  for (int i = 1; i < argc; ++i) record += "arg=" + utf8(argv[i]) + "\n";
  record += "cwd=" + utf8(working_folder()) + "\n";
  record += "exe_dir=" + utf8(own_folder()) + "\n";
  LocalFree(argv);

  std::wstring target(32768, L'\0');
  const DWORD named = GetEnvironmentVariableW(L"TERVANE_DEMO_RECORD", target.data(), static_cast<DWORD>(target.size()));
  target.resize(named < target.size() ? named : 0);
  if (target.empty()) target = own_folder() + L"\\started.txt";
  const std::wstring temporary = target + L".tmp";

  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(file);
  if (wrote == FALSE || written != record.size()) return 1;
  return MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE ? 0 : 1;
}
