// Windows implementation of the platform services. Paths cross the Win32
// boundary as UTF-16 (std::filesystem::path is UTF-16 here); everything the
// rest of the program sees is UTF-8.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <restartmanager.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/win32.hpp"

namespace tervane::platform {
namespace win32 {
namespace {

// Messages for codes the system's message table may lack (WinHTTP's own
// codes live in winhttp.dll, Winsock's are not always present).
const char* fixed_message(unsigned long code) {
  switch (code) {
    case 10054:
      return "the connection was reset by the server";
    case 10060:
      return "the connection timed out";
    case 10061:
      return "the server refused the connection";
    case 12002:
      return "the operation timed out";
    case 12005:
      return "the URL is invalid";
    case 12006:
      return "the URL does not use a supported scheme";
    case 12007:
      return "the server name could not be resolved";
    case 12017:
      return "the operation was cancelled";
    case 12029:
      return "cannot connect to the server";
    case 12030:
      return "the connection with the server was ended";
    case 12037:
      return "the server certificate has expired or is not yet valid";
    case 12038:
      return "the server certificate is for another host name";
    case 12044:
      return "the server asks for a client certificate";
    case 12045:
      return "the server certificate is issued by an untrusted authority";
    case 12057:
      return "the server certificate's revocation could not be checked";
    case 12152:
      return "the server sent an invalid response";
    case 12156:
      return "the redirect failed";
    case 12157:
      return "a secure channel error occurred";
    case 12169:
      return "the server certificate is invalid";
    case 12170:
      return "the server certificate has been revoked";
    case 12175:
      return "the server certificate could not be verified";
    case 12179:
      return "the server certificate is not valid for this use";
    default:
      return nullptr;
  }
}

}  // namespace

std::string without_inserts(std::string_view text) {
  // An insert is "%" and a number from 1 to 99, optionally followed by a
  // printf format between exclamation marks ("%1!d!"). "%%" and the other
  // escapes ("%n", "%0", "%.") stand for characters.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char next = text[i + 1];
    if (next >= '1' && next <= '9') {
      size_t end = i + 2;
      if (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end < text.size() && text[end] == '!') {
        const size_t close = text.find('!', end + 1);
        if (close != std::string_view::npos) end = close + 1;
      }
      i = end - 1;
      continue;
    }
    switch (next) {
      case '%':
        out += '%';
        break;
      case 'n':
        out += ' ';
        break;
      case '0':
        return out;
      case '.':
      case '!':
        out += next;
        break;
      default:
        out += c;
        out += next;
        break;
    }
    ++i;
  }
  // A dropped insert leaves doubled, leading or trailing spaces and spaces
  // before punctuation.
  std::string tidy;
  tidy.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    if ((c == '.' || c == ',' || c == ':' || c == ')') && !tidy.empty() && tidy.back() == ' ') tidy.pop_back();
    if (c == ')' && !tidy.empty() && tidy.back() == '(') {
      tidy.pop_back();  // "()" left by an insert in parentheses
      while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
      continue;
    }
    tidy += c;
  }
  while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
  return tidy;
}

namespace {

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= 12000 && code < 12200) {
    module = ::GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  const DWORD n = ::FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty() && n == 0) {
    // Not every system has English messages installed.
    buffer = nullptr;
    const DWORD m = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (m > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, m));
    if (buffer != nullptr) ::LocalFree(buffer);
  }
  text = without_inserts(text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    const auto c = static_cast<unsigned long>(code);
    if (const char* fixed = fixed_message(c)) return fixed;
    std::string text = system_message(c);
    return text.empty() ? fmt::format("error {}", c) : text;
  }
};

const Category& category() {
  static const Category instance;
  return instance;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

Error error(unsigned long code) { return Error::os(std::error_code(static_cast<int>(code), category())); }

Error last_error() { return error(::GetLastError()); }

Result<StartOutcome> start_failure(unsigned long code) {
  switch (code) {
    case ERROR_CANCELLED:
      return StartOutcome::Declined;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return StartOutcome::NotFound;
    default:
      return fail(error(code));
  }
}

}  // namespace win32

namespace {

namespace fs = std::filesystem;

// Owns a HANDLE for one operation.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now; false (with GetLastError set) when closing failed.
  bool close() {
    const bool ok = !valid() || ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<fs::path> result;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') result = fs::path(path);
  ::CoTaskMemFree(path);
  return result;
}

// A path as the Win32 file functions want it. An absolute path that is too
// long for the classic limit gets the \\?\ form, which has no length limit
// but also no normalisation (so it is normalised here first).
std::wstring win32_path(const fs::path& path) {
  const std::wstring& native = path.native();
  if (native.size() < MAX_PATH - 12 || native.starts_with(L"\\\\?\\") || !path.is_absolute()) return native;
  std::wstring normal = path.lexically_normal().make_preferred().native();
  if (normal.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + normal.substr(2);
  return L"\\\\?\\" + normal;
}

// Errors that a virus scanner or an indexer holding a file open for a moment
// produces; worth waiting for.
bool transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

HANDLE as_handle(long long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
long long from_handle(HANDLE h) { return static_cast<long long>(reinterpret_cast<intptr_t>(h)); }

// Drops the \\?\ prefix GetFinalPathNameByHandleW adds, where the path is
// also valid without it.
std::wstring without_verbatim_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// The absolute form of an existing path with each name as stored on disk,
// without following links: for paths the final-path query cannot return
// (Wine's stops at the classic length limit).
Result<fs::path> full_long_path(const fs::path& path) {
  const std::wstring input = win32_path(path);
  std::wstring full(32768, L'\0');
  DWORD n = ::GetFullPathNameW(input.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return fail(win32::last_error());
  full.resize(n);
  std::wstring stored(32768, L'\0');
  n = ::GetLongPathNameW(full.c_str(), stored.data(), static_cast<DWORD>(stored.size()));
  if (n == 0 || n >= stored.size()) return fail(win32::last_error());
  stored.resize(n);
  return fs::path(without_verbatim_prefix(std::move(stored)));
}

}  // namespace

std::optional<fs::path> roaming_app_data() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<fs::path> local_app_data() { return known_folder(FOLDERID_LocalAppData); }

std::optional<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> log_dir() {
  auto local = local_app_data();
  if (!local) return std::nullopt;
  return *local / L"tervane" / L"logs";
}

bool permission_denied(const Error& error) {
  const auto code = static_cast<DWORD>(error.root_cause().os_code());
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

namespace {

HANDLE standard_handle(Stream stream) {
  return ::GetStdHandle(stream == Stream::standard_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

bool is_terminal(Stream stream) {
  // A console answers GetConsoleMode; a file, a pipe or no handle at all (a
  // GUI program started without redirection) does not.
  const HANDLE h = standard_handle(stream);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

bool colour_is_in_text() { return false; }

void write_stream(Stream stream, std::string_view text) {
  const HANDLE h = standard_handle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (::WriteFile(h, text.data(), chunk, &written, nullptr) == 0 || written == 0) return;
    text.remove_prefix(written);
  }
}

Result<fs::path> current_exe() {
  // Grows the buffer until the whole path fits (long paths reach 32767
  // characters); a full buffer means the name was cut.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win32::last_error());
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 65536) return fail(win32::error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

Result<fs::path> canonical(const fs::path& path) {
  // Opening the path follows links and junctions; the handle's final path
  // has the case stored on disk and the drive form.
  Handle file(::CreateFileW(win32_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fail(win32::last_error());
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < buffer.size()) return fs::path(without_verbatim_prefix(std::wstring(buffer.data(), n)));
    // Too small: Windows says how much is needed, Wine only that it needs more.
    const DWORD code = n == 0 ? ::GetLastError() : ERROR_SUCCESS;
    if (n == 0 && code != ERROR_MORE_DATA && code != ERROR_NOT_ENOUGH_MEMORY) return fail(win32::error(code));
    if (buffer.size() >= 65536) return full_long_path(path);
    buffer.resize(std::max<size_t>(n + 1, buffer.size() * 2));
  }
}

// Every file call of the program's own goes through win32_path, whose long
// form (\\?\) takes paths up to 32767 units; but a file installed past MAX_PATH is
// out of reach of the game (unless it opts in to long paths, and the system
// allows them), of Explorer and of most tools, so a client's files stay
// within MAX_PATH, its terminating NUL included.
size_t max_path_length() { return MAX_PATH - 1; }
size_t path_length(const fs::path& path) { return path.native().size(); }

std::string display(const fs::path& path) { return win32::narrow(path.native()); }

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::widen(text)); }

std::optional<std::string> utf8_of(const fs::path& path) {
  const std::wstring& native = path.native();
  for (size_t i = 0; i < native.size(); ++i) {
    const wchar_t c = native[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size() && native[i + 1] >= 0xDC00 && native[i + 1] <= 0xDFFF) {
      ++i;  // a pair
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return win32::narrow(native);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The narrow argv went through the system's code page, which loses every
  // character it lacks; the wide command line has them all.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
  }
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

namespace {

// Writes a new file beside `file` through `write`, flushes it, and renames it
// over `file` (with the retry a briefly held target needs); the temporary
// file is removed on any failure.
Status replace_through_temp(const fs::path& file, const std::function<Status(HANDLE out)>& write) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(L".");
  const std::wstring name = file.filename().native();

  // A name of our own next to the file; CREATE_NEW guarantees nobody else's
  // file is reused, and never follows a link.
  fs::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = folder / (L"." + name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                     std::to_wstring(counter.fetch_add(1)) + L".tmp");
    raw = ::CreateFileW(win32_path(temp).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100) {
        return fail(win32::error(code));
      }
    }
  }
  Handle out(raw);

  auto abandon = [&](Error error) {
    out.close();
    ::DeleteFileW(win32_path(temp).c_str());
    return fail(std::move(error));
  };
  if (Status written = write(out.get()); !written) return abandon(std::move(written.error()));
  if (::FlushFileBuffers(out.get()) == 0) return abandon(win32::last_error());
  if (!out.close()) return abandon(win32::last_error());
  if (Status replaced = replace_file(temp, file); !replaced) return abandon(std::move(replaced.error()));
  return {};
}

Status write_all(HANDLE out, std::span<const std::byte> data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(out, data.data(), chunk, &written, nullptr) == 0) return fail(win32::last_error());
    data = data.subspan(written);
  }
  return {};
}

// What a handle refers to, from its own information (no second lookup by
// name that something could swap in between).
struct HandleInfo {
  bool folder = false;
  bool reparse_point = false;  // a symbolic link or a junction
  bool disk_file = false;      // a file on a disk, not a pipe, console or device
  DWORD links = 0;
  uint64_t size = 0;
};

Result<HandleInfo> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) return fail(win32::last_error());
  HandleInfo out;
  out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Links and junctions name another place; other reparse points (a cloud
    // placeholder, a deduplicated file) are the file itself. When the tag
    // cannot be read, it counts as a link.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    out.reparse_point = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag)) == 0 ||
                        IsReparseTagNameSurrogate(tag.ReparseTag);
  }
  out.disk_file = ::GetFileType(h) == FILE_TYPE_DISK;
  out.links = info.nNumberOfLinks;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Every open of the program's files shares all access, as files are shared
// on POSIX: a scanner or the player's tools may look at them meanwhile, and a
// file stays renamable and removable while open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Status write_file_atomically(const fs::path& file, std::string_view data) {
  return replace_through_temp(file, [&](HANDLE out) { return write_all(out, std::as_bytes(std::span(data))); });
}

std::optional<fs::path> temporary_file_target(const fs::path& name) {
  // replace_through_temp's ".{name}.{process id}.{n}.tmp".
  std::wstring_view text = name.native();
  constexpr std::wstring_view suffix = L".tmp";
  if (!text.starts_with(L'.') || !text.ends_with(suffix)) return std::nullopt;
  text = text.substr(1, text.size() - 1 - suffix.size());
  for (int field = 0; field < 2; ++field) {  // the counter, then the process id
    const size_t dot = text.rfind(L'.');
    if (dot == std::wstring_view::npos || dot + 1 == text.size() ||
        text.find_first_not_of(L"0123456789", dot + 1) != std::wstring_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, dot);
  }
  if (text.empty()) return std::nullopt;
  return fs::path(std::wstring(text));
}

Status copy_file_atomically(const fs::path& from, const fs::path& to) {
  Result<File> source = File::open_read(from);
  if (!source) return fail(std::move(source.error()));
  return replace_through_temp(to, [&](HANDLE out) -> Status {
    constexpr size_t chunk = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(chunk);
    for (;;) {
      Result<size_t> n = source->read(std::span(buffer.get(), chunk));
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return {};
      if (Status st = write_all(out, std::span(buffer.get(), *n)); !st) return st;
    }
  });
}

// Files.

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::is_open() const { return handle_ != -1; }

Result<File> File::open_read(const fs::path& path) {
  // Links are followed. A folder cannot be opened this way (no backup
  // semantics); a pipe or a device is refused before anything is read.
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error());
  File file(from_handle(h));
  auto info = info_of(h);
  if (!info) return fail(std::move(info.error()));
  if (info->folder || !info->disk_file) return fail(Error(fmt::format("{} is not a regular file", display(path))));
  return file;
}

Result<File> File::create(const fs::path& path) {
  // Remove what is there (a link itself, never what it leads to), then create
  // exclusively: CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT never follows a
  // link, so if something reappears in between, the create fails instead of
  // writing through it. A few rounds outlast a racing writer; then give up.
  for (int attempt = 0;; ++attempt) {
    const DWORD attributes = ::GetFileAttributesW(win32_path(path).c_str());
    // Anything but a real folder goes, a link to a folder included.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      if (Status removed = remove_entry(path); !removed) return fail(std::move(removed.error()));
    }
    HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(from_handle(h));
    const DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 10) return fail(win32::error(code));
  }
}

// An existing plain file, for reading and writing at the end (append) or at
// the position. A link at `path` is opened as itself and refused.
Result<File> File::open_existing(const fs::path& path, bool append) {
  const DWORD access = GENERIC_READ | (append ? FILE_APPEND_DATA : GENERIC_WRITE);
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error());
  File file(from_handle(h));
  auto info = info_of(h);
  if (!info) return fail(std::move(info.error()));
  if (info->reparse_point) return fail(Error(fmt::format("{} is a link", display(path))));
  if (info->folder || !info->disk_file || info->links != 1) {
    return fail(Error(fmt::format("{} is not a plain file", display(path))));
  }
  return file;
}

// Append-only data access: every write lands at the end, whatever the read
// position.
Result<File> File::open_append(const fs::path& path) { return open_existing(path, true); }
Result<File> File::open_update(const fs::path& path) { return open_existing(path, false); }

Result<size_t> File::read(std::span<std::byte> buffer) {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (::ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return fail(win32::error(code));
  }
  return static_cast<size_t>(got);
}

Status File::write(std::span<const std::byte> data) {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  return write_all(as_handle(handle_), data);
}

Status File::seek(uint64_t offset) {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (::SetFilePointerEx(as_handle(handle_), to, nullptr, FILE_BEGIN) == 0) return fail(win32::last_error());
  return {};
}

Result<uint64_t> File::size() const {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(as_handle(handle_), &size) == 0) return fail(win32::last_error());
  return static_cast<uint64_t>(size.QuadPart);
}

Status File::sync() {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  if (::FlushFileBuffers(as_handle(handle_)) == 0) return fail(win32::last_error());
  return {};
}

void File::start_writeback(uint64_t, uint64_t) {
  // The cache manager writes back by itself; sync() waits with FlushFileBuffers.
}

Status File::close() {
  if (handle_ == -1) return {};
  const HANDLE h = as_handle(std::exchange(handle_, -1));
  if (::CloseHandle(h) == 0) return fail(win32::last_error());
  return {};
}

Result<Entry> inspect(const fs::path& path) {
  // Opened as itself (a link is not followed) and without data access, so
  // no sharing mode of another opener stands in the way.
  Handle h(::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    if (is_missing(code)) return Entry{};
    return fail(win32::error(code));
  }
  auto info = info_of(h.get());
  if (!info) return fail(std::move(info.error()));
  if (info->reparse_point) return Entry{Entry::Kind::other, 0};
  if (info->folder) return Entry{Entry::Kind::folder, 0};
  if (info->disk_file && info->links == 1) return Entry{Entry::Kind::plain_file, info->size};
  return Entry{Entry::Kind::other, 0};
}

Result<Target> inspect_target(const fs::path& path) {
  // Links are followed: no FILE_FLAG_OPEN_REPARSE_POINT.
  Handle h(::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(win32::last_error());
  auto info = info_of(h.get());
  if (!info) return fail(std::move(info.error()));
  if (info->folder || !info->disk_file) return Target{};
  return Target{true, info->size};
}

bool is_regular_file(const fs::path& path) {
  auto target = inspect_target(path);
  return target && target->regular;
}

Status create_folders(const fs::path& folder) {
  // From the folder up to the first one that exists, then down again, each
  // through the long form of its path.
  const fs::path normal = folder.lexically_normal();
  fs::path path = normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
  if (path.empty()) return {};
  const auto is_folder = [](const fs::path& p) {
    const DWORD attributes = ::GetFileAttributesW(win32_path(p).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  std::vector<fs::path> missing;
  for (;;) {
    if (::CreateDirectoryW(win32_path(path).c_str(), nullptr) != 0) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
      // A drive's root answers "access denied" although it exists.
      if (is_folder(path)) break;
      return fail(win32::error(code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code));
    }
    const fs::path parent = path.parent_path();
    if (code != ERROR_PATH_NOT_FOUND || parent.empty() || parent == path) return fail(win32::error(code));
    missing.push_back(path);
    path = parent;
  }
  while (!missing.empty()) {
    const fs::path& next = missing.back();
    if (::CreateDirectoryW(win32_path(next).c_str(), nullptr) == 0) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS || !is_folder(next)) {
        return fail(win32::error(code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code));
      }
    }
    missing.pop_back();
  }
  return {};
}

Status remove_entry(const fs::path& path) {
  const std::wstring name = win32_path(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (is_missing(code)) return {};
    return fail(win32::error(code));
  }
  // A folder, or a link to one (which RemoveDirectoryW removes itself).
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto remove = [&] { return folder ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str()); };
  if (remove() != 0) return {};
  DWORD code = ::GetLastError();
  if (is_missing(code)) return {};
  // A read-only file can be removed on POSIX; here the attribute must go first.
  if (code == ERROR_ACCESS_DENIED && !folder && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0) {
    if (remove() != 0) return {};
    code = ::GetLastError();
  }
  return fail(win32::error(code));
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  // The long form of the folder's path, so that a folder past the classic
  // limit is listed too (std::filesystem's iterator sees nothing there).
  const std::wstring pattern = win32_path(folder / L"*");
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  std::vector<fs::path> out;
  if (h == INVALID_HANDLE_VALUE) {
    // No entry at all (not even "." and ".."): a drive's empty root.
    if (const DWORD code = ::GetLastError(); code != ERROR_FILE_NOT_FOUND) return fail(win32::error(code));
    return out;
  }
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") out.push_back(folder / name);
    if (::FindNextFileW(h, &found) == 0) {
      code = ::GetLastError();
      break;
    }
  }
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return fail(win32::error(code));
  return out;
}

Status remove_tree(const fs::path& path) {
  // Opened as itself: a symbolic link or a junction is "other" and goes with
  // remove_entry (RemoveDirectoryW removes a junction, not its target), never
  // entered.
  Result<Entry> entry = inspect(path);
  if (!entry) return fail(std::move(entry.error()));
  Status first;
  if (entry->kind == Entry::Kind::folder) {
    Result<std::vector<fs::path>> children = list_folder(path);
    if (!children) return fail(std::move(children.error()));
    for (const fs::path& child : *children) {
      if (Status removed = remove_tree(child); !removed && first) first = std::move(removed);
    }
  }
  if (!first) return first;
  return remove_entry(path);
}

ReplaceRetry default_replace_retry() {
  // A scanner or an indexer that holds the target open makes the rename fail
  // with a sharing violation or access denied for a moment: wait for it with
  // growing pauses, a few seconds in all.
  return [](int attempt, const Error& error) {
    if (!transient(static_cast<DWORD>(error.os_code())) || attempt > 20) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 << std::min(attempt, 5), 250)));
    return true;
  };
}

namespace {

// The Restart Manager (rstrtmgr.dll, loaded when first needed so that a
// system without it only loses this check).
struct RestartManager {
  using Start = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using Register = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
  using List = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
  using End = DWORD(WINAPI*)(DWORD);
  Start start = nullptr;
  Register add = nullptr;
  List list = nullptr;
  End end = nullptr;

  static const RestartManager& get() {
    static const RestartManager instance = [] {
      RestartManager rm;
      if (HMODULE dll = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        rm.start = reinterpret_cast<Start>(reinterpret_cast<void*>(::GetProcAddress(dll, "RmStartSession")));
        rm.add = reinterpret_cast<Register>(reinterpret_cast<void*>(::GetProcAddress(dll, "RmRegisterResources")));
        rm.list = reinterpret_cast<List>(reinterpret_cast<void*>(::GetProcAddress(dll, "RmGetList")));
        rm.end = reinterpret_cast<End>(reinterpret_cast<void*>(::GetProcAddress(dll, "RmEndSession")));
      }
      return rm;
    }();
    return instance;
  }
  bool usable() const { return start != nullptr && add != nullptr && list != nullptr && end != nullptr; }
};

}  // namespace

std::vector<win32::Holder> win32::holders_of(const fs::path& path) {
  const RestartManager& rm = RestartManager::get();
  std::vector<Holder> out;
  if (!rm.usable()) return out;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return out;
  const std::wstring name = win32_path(path);
  LPCWSTR files[] = {name.c_str()};
  std::vector<RM_PROCESS_INFO> found;
  if (rm.add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    // The list can grow between the two calls: ask again while it does.
    for (int round = 0; round < 5; ++round) {
      UINT needed = 0;
      UINT count = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      const DWORD rc = rm.list(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
      if (rc == ERROR_SUCCESS) {
        found.resize(std::min<size_t>(count, found.size()));
        break;
      }
      found.clear();
      if (rc != ERROR_MORE_DATA) break;
      found.resize(needed + 2);
    }
  }
  rm.end(session);
  for (const RM_PROCESS_INFO& info : found) {
    // This program's own handles (a check reading the file) are its own
    // business.
    if (info.Process.dwProcessId == ::GetCurrentProcessId()) continue;
    out.push_back(Holder{narrow(info.strAppName), info.Process.dwProcessId,
                         holds_while_running(static_cast<int>(info.ApplicationType))});
  }
  return out;
}

bool win32::holds_while_running(int application_type) {
  switch (application_type) {
    case RmMainWindow:
    case RmOtherWindow:
    case RmConsole:
    case RmCritical:
      return true;
    default:
      return false;  // RmService, RmExplorer, RmUnknownApp
  }
}

Error win32::in_use_error(const std::vector<Holder>& holders) {
  std::string names;
  for (const Holder& holder : holders) {
    if (!names.empty()) names += ", ";
    names += holder.name.empty() ? fmt::format("process {}", holder.process_id)
                                 : fmt::format("{} (process {})", holder.name, holder.process_id);
  }
  const bool several = holders.size() > 1;
  return Error(fmt::format("the file is in use by {} \u2014 close {} and try again", names, several ? "them" : "it"));
}

namespace {

// The volume a path lies on ("C:\\", a mount point), or "" when unknown.
std::wstring volume_of(const std::wstring& path) {
  std::wstring volume(path.size() + 2, L'\0');
  if (::GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size())) == 0) return {};
  volume.resize(std::wcslen(volume.c_str()));
  return volume;
}

// MoveFileExW without MOVEFILE_COPY_ALLOWED: a rename within the volume, or
// ERROR_NOT_SAME_DEVICE. ERROR_SUCCESS only when it succeeded.
DWORD rename_over(const std::wstring& from, const std::wstring& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return ERROR_SUCCESS;
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_SUCCESS) return code;
  // A failure without a code (Wine's answer to a rename across drives).
  const std::wstring a = volume_of(from);
  const std::wstring b = volume_of(to);
  return !a.empty() && !b.empty() && a != b ? ERROR_NOT_SAME_DEVICE : ERROR_GEN_FAILURE;
}

}  // namespace

Status replace_file(const fs::path& from, const fs::path& to, const ReplaceRetry& retry) {
  const std::wstring source = win32_path(from);
  const std::wstring target = win32_path(to);
  for (int attempt = 1;; ++attempt) {
    DWORD code = rename_over(source, target);
    if (code == ERROR_SUCCESS) return {};
    if (code == ERROR_ACCESS_DENIED) {
      // A read-only file cannot be renamed over: clients copied from a disc,
      // an archive or a backup often are. The attribute goes first, and comes
      // back if the rename still fails.
      const DWORD attributes = ::GetFileAttributesW(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
          ::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0) {
        code = rename_over(source, target);
        if (code == ERROR_SUCCESS) return {};
        ::SetFileAttributesW(target.c_str(), attributes);
      }
    }
    std::vector<win32::Holder> holders;
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION) {
      // A program that has the file open (or runs from it) keeps it for as
      // long as it runs: once the Restart Manager names one, waiting is no
      // use and the player has to close it. A service or the shell (a
      // scanner, an indexer) is waited for.
      holders = win32::holders_of(to);
      if (std::any_of(holders.begin(), holders.end(), [](const win32::Holder& h) { return h.program; })) {
        std::erase_if(holders, [](const win32::Holder& h) { return !h.program; });
        return fail(win32::in_use_error(holders));
      }
    }
    Error error = win32::error(code);
    if (!retry || !retry(attempt, error)) {
      // Waited long enough: say who had it, where the system knows.
      if (!holders.empty()) return fail(Error(win32::in_use_error(holders).message(), std::move(error)));
      return fail(std::move(error));
    }
  }
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

bool LockFile::is_open() const { return handle_ != -1; }

Result<LockFile> LockFile::open(const fs::path& path) {
  // Write access, created when absent, never truncated; other programs may
  // read, write, rename or delete it meanwhile.
  HANDLE h = ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error());
  return LockFile(from_handle(h));
}

Result<LockFile::TryLock> LockFile::try_lock_exclusive() {
  if (handle_ == -1) return fail(win32::error(ERROR_INVALID_HANDLE));
  // The whole range: offset 0, length 2^64 - 1, without waiting.
  OVERLAPPED at{};
  if (::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &at) != 0) {
    return TryLock::Locked;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION) return TryLock::HeldElsewhere;
  return fail(win32::error(code));
}

Result<StartOutcome> start_detached(const fs::path& program, std::string_view argument, const fs::path& working_dir,
                                    std::uintptr_t owner_window) {
  // The shell starts the program (asking the user's permission first where
  // the program needs it); the launcher keeps nothing of it. The shell may
  // hand the request to its extensions, which are COM objects: COM is set up
  // on this thread first, as a single-threaded apartment, unless the thread
  // has it already.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = program.native();
  const std::wstring parameters = win32::widen(argument);
  const std::wstring directory = working_dir.native();
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof(request);
  // The program was checked against the manifest before it is started, so
  // the shell's zone check of a downloaded file (the "Open File - Security
  // Warning" of a client unpacked from a downloaded zip) is skipped, and a
  // failure comes back as an error for the launcher's own message instead
  // of the shell's error box beside it.
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOZONECHECKS | SEE_MASK_FLAG_NO_UI;
  // The owner of the shell's remaining prompt (elevation): in front of the
  // launcher, not behind it.
  request.hwnd = reinterpret_cast<HWND>(owner_window);
  request.lpVerb = nullptr;
  request.lpFile = file.c_str();
  request.lpParameters = parameters.c_str();
  request.lpDirectory = directory.c_str();
  request.nShow = SW_SHOWNORMAL;
  const bool started = ::ShellExecuteExW(&request) != 0;
  const DWORD code = started ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!started) return win32::start_failure(code);
  if (request.hProcess != nullptr) ::CloseHandle(request.hProcess);
  return StartOutcome::Started;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

bool FolderLock::is_locked() const { return handle_ != -1; }

Result<std::optional<FolderLock>> FolderLock::try_lock(const fs::path& folder) {
  // A named mutex for the folder's identity (its volume and file ID, the same
  // through any path, link or letter case): creating it when it exists means
  // another holder, in this process or another; the system destroys it with
  // its last handle, also when the process dies. Nothing is created in the
  // folder. Holding the folder itself open without delete sharing would
  // conflict with every process whose working folder it is (a launcher
  // started from its game folder, a command prompt there), as Windows opens
  // working folders without delete sharing.
  HANDLE h = ::CreateFileW(win32_path(folder).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(h, &info) != 0;
  const DWORD info_error = ::GetLastError();
  FILE_ID_INFO id{};
  const bool long_id = known && ::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id)) != 0;
  ::CloseHandle(h);
  if (!known) return fail(win32::error(info_error));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::error(ERROR_DIRECTORY));

  // 128-bit file IDs where the file system has them (ReFS), else the 64-bit
  // index.
  std::string name = "Global\\tervane-folder-lock-";
  if (long_id) {
    name += fmt::format("{:016x}-", id.VolumeSerialNumber);
    for (BYTE b : id.FileId.Identifier) name += fmt::format("{:02x}", b);
  } else {
    name += fmt::format("{:08x}-{:08x}{:08x}", info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  }
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win32::widen(name).c_str());
  const DWORD code = ::GetLastError();
  // Access denied: another user's launcher holds it.
  if (mutex == nullptr && code == ERROR_ACCESS_DENIED) return std::optional<FolderLock>();
  if (mutex == nullptr) return fail(win32::error(code));
  if (code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return std::optional<FolderLock>();
  }
  return std::optional<FolderLock>(FolderLock(from_handle(mutex)));
}

Status sync_folder(const fs::path&) {
  // NTFS journals its metadata: names created, renamed or removed in a folder
  // need no flush of the folder itself.
  return {};
}

Status sync_together(std::span<File* const> files) {
  // Windows has no call that waits once for many files: FlushFileBuffers
  // waits for one file's data, its metadata and the disk's cache each time.
  // The waits of several files overlap when they are made from several
  // threads (the file system commits their logs together and the disk takes
  // the writes as one queue), so a batch of small files is flushed by a few
  // threads at once: each file is still on the disk when this returns.
  for (File* file : files) {
    if (file == nullptr || !file->is_open()) return fail(win32::error(ERROR_INVALID_HANDLE));
  }
  constexpr size_t max_threads = 4;
  const size_t threads = std::min(max_threads, files.size());
  if (threads <= 1) {
    for (File* file : files) {
      if (::FlushFileBuffers(as_handle(file->handle_)) == 0) return fail(win32::last_error());
    }
    return {};
  }
  std::atomic<size_t> next{0};
  std::atomic<DWORD> first_error{ERROR_SUCCESS};
  auto flush = [&] {
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      if (::FlushFileBuffers(as_handle(files[i]->handle_)) == 0) {
        DWORD expected = ERROR_SUCCESS;
        const DWORD code = ::GetLastError();
        first_error.compare_exchange_strong(expected, code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code);
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(flush);
  } catch (const std::system_error&) {
    // No thread to be had: the ones that started, and this one, do it all.
  }
  flush();
  for (std::thread& helper : helpers) helper.join();
  if (const DWORD code = first_error.load(); code != ERROR_SUCCESS) return fail(win32::error(code));
  return {};
}

Status sync_folders(std::span<const fs::path>) { return {}; }

Result<uint64_t> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(win32_path(path).c_str(), &available, nullptr, nullptr) == 0) {
    return fail(win32::last_error());
  }
  return static_cast<uint64_t>(available.QuadPart);
}

SleepBlock::SleepBlock(SleepBlock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SleepBlock& SleepBlock::operator=(SleepBlock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SleepBlock::~SleepBlock() { release(); }

Result<SleepBlock> SleepBlock::acquire(std::string_view, std::string_view) {
  // The state belongs to the thread: the system keeps it until this thread
  // clears it or ends.
  if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return fail(win32::last_error());
  return SleepBlock(1);
}

void SleepBlock::release() {
  if (handle_ == -1) return;
  ::SetThreadExecutionState(ES_CONTINUOUS);
  handle_ = -1;
}

}  // namespace tervane::platform
