// Links on Windows: symbolic links through CreateSymbolicLinkW, junctions
// through FSCTL_SET_REPARSE_POINT. What was made is checked, not trusted: a
// call that reports success without a reparse point at the path (Wine) counts
// as a failure.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/links.hpp"

namespace tervane::test {
namespace {

namespace fs = std::filesystem;

DWORD attributes(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

bool is_reparse_point(const fs::path& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool symlink(const fs::path& target, const fs::path& link, DWORD flags) {
  flags |= SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), fs::path(target).make_preferred().c_str(), flags)) return false;
  if (is_reparse_point(link)) return true;
  ::RemoveDirectoryW(link.c_str());
  return false;
}

// A junction at `link` to the absolute folder `target`: an empty folder made
// into a mount-point reparse point.
bool junction(const fs::path& target, const fs::path& link) {
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // REPARSE_DATA_BUFFER for a mount point: the header, four offsets and
  // lengths, then both names, each ending in a NUL.
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(8 + 8 + names);
  auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<WORD>(value);
    std::memcpy(buffer.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, 8 + names);                                   // data length
  put16(8, 0);                                           // substitute name offset
  put16(10, substitute.size() * sizeof(wchar_t));        // and length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name offset
  put16(14, print.size() * sizeof(wchar_t));             // and length
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));

  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool made = false;
  if (h != INVALID_HANDLE_VALUE) {
    DWORD returned = 0;
    made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                             &returned, nullptr) != 0;
    ::CloseHandle(h);
  }
  if (made && is_reparse_point(link)) return true;
  ::RemoveDirectoryW(link.c_str());
  return false;
}

}  // namespace

bool make_file_link(const fs::path& target, const fs::path& link) { return symlink(target, link, 0); }

bool make_folder_link(const fs::path& target, const fs::path& link) {
  if (symlink(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY)) return true;
  const fs::path absolute = target.is_absolute() ? target : link.parent_path() / target;
  return junction(absolute.lexically_normal().make_preferred(), link);
}

bool make_fifo(const fs::path&) { return false; }

DrainedFifo::DrainedFifo(const fs::path&) {}
DrainedFifo::~DrainedFifo() = default;

// GetFileAttributesW looks at a link itself, never at what it leads to.
bool entry_exists(const fs::path& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }
bool is_link(const fs::path& path) { return is_reparse_point(path); }
bool is_real_file(const fs::path& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}
bool is_real_folder(const fs::path& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace tervane::test
