// A stand-in for the game, copied to where the game executable goes: records
// what it was started with, one key=value per line in UTF-8, then exits. The
// record goes to the file named by TERVANE_STAND_IN_RECORD, else to
// started.txt beside the program; it is written to a temporary name and
// renamed, so a reader never sees half of it.
//
//   argc=N, arg=... (one per argument), cwd=the working folder,
//   exe_dir=the program's own folder, pid=...
//   POSIX also: sid=the session, fd=open|closed (descriptor 57, which the
//   launch test leaves open without close-on-exec)
//
// The launch test builds it with the tests; the window tests and the demo
// build the Windows program with mingw-w64 (scripts/lib/window.sh).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// The arguments as the game gets them: the wide command line, in UTF-8.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(utf8(fs::path(wide[i])));
  LocalFree(wide);
  return out;
}

fs::path own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path);
}

fs::path record_variable() {
  const wchar_t* record = _wgetenv(L"TERVANE_STAND_IN_RECORD");
  return record == nullptr ? fs::path() : fs::path(record);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

fs::path own_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

fs::path record_variable() {
  const char* record = std::getenv("TERVANE_STAND_IN_RECORD");
  return record == nullptr ? fs::path() : fs::path(record);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const fs::path own_folder = own_path().parent_path();
  fs::path path = record_variable();
  if (path.empty()) path = own_folder / "started.txt";
  const fs::path temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary);
    const std::vector<std::string> args = arguments(argc, argv);
    out << "argc=" << args.size() << "\n";
    for (const std::string& arg : args) out << "arg=" << arg << "\n";
    std::error_code ec;
    out << "cwd=" << utf8(fs::current_path(ec)) << "\n";
    out << "exe_dir=" << utf8(own_folder) << "\n";
#ifdef _WIN32
    out << "pid=" << _getpid() << "\n";
#else
    out << "pid=" << getpid() << "\n";
    out << "sid=" << getsid(0) << "\n";
    out << "fd=" << (fcntl(57, F_GETFD) == -1 ? "closed" : "open") << "\n";
#endif
    if (!out) return 1;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return ec ? 1 : 0;
}
