// A stand-in for the game, copied to where the game executable goes: records
// what it was started with to the file named by TERVANE_STAND_IN_RECORD, one
// key=value per line, then exits.
//
//   argc=N, arg=... (one per argument), cwd=the working folder (UTF-8), pid=...
//   POSIX also: sid=the session, fd=open|closed (descriptor 57, which the
//   launch test leaves open without close-on-exec)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* record = std::getenv("TERVANE_STAND_IN_RECORD");
  if (record == nullptr || *record == '\0') return 2;
  const std::string target(record);
  const fs::path path(std::u8string(target.begin(), target.end()));
  const fs::path temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary);
    out << "argc=" << argc - 1 << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    const auto cwd = fs::current_path().u8string();
    out << "cwd=" << std::string(cwd.begin(), cwd.end()) << "\n";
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
