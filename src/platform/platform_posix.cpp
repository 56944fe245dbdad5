// POSIX (Linux) implementation of the platform services.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <memory>
#include <vector>

#include <dbus/dbus.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace tervane::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are invalid and ignored), else the given folder under home.
std::optional<fs::path> xdg_dir(const char* variable, const char* under_home) {
  if (auto value = env_path(variable); value && value->is_absolute()) return value;
  if (auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

int retry_open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error errno_error() { return Error::last_os_error(); }

// Writes all of `data`, continuing after short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error error_from(int code) { return Error::os(std::error_code(code, std::system_category())); }

// A new file next to `file` under a name of our own; O_EXCL guarantees nobody
// else's file is reused. The mode follows the umask like any new file.
Result<std::pair<fs::path, int>> create_temp_beside(const fs::path& file, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string name = file.filename().native();
  for (int attempt = 0;; ++attempt) {
    fs::path temp = folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
    const int fd = retry_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{std::move(temp), fd};
    if (errno != EEXIST || attempt >= 100) return fail(errno_error());
  }
}

// Flushes a folder so that a rename inside it is durable. The renamed content
// is already complete either way, so a folder that cannot be flushed is not an
// error.
void sync_folder_of(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int dir_fd = retry_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// Writes the temporary file through `write`, flushes it, and renames it over
// `file`; the temporary file is removed on any failure.
Status replace_through_temp(const fs::path& file, mode_t mode, const std::function<bool(int fd)>& write) {
  auto temp = create_temp_beside(file, mode);
  if (!temp) return fail(std::move(temp.error()));
  auto& [path, fd] = *temp;
  auto abandon = [&](Error error) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(error));
  };
  if (!write(fd)) return abandon(errno_error());
  if (::fsync(fd) != 0) return abandon(errno_error());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno_error());
  if (::rename(path.c_str(), file.c_str()) != 0) return abandon(errno_error());
  sync_folder_of(file);
  return {};
}

bool is_plain(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> roaming_app_data() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> local_app_data() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> log_dir() {
  auto state = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / "tervane" / "logs";
}

Status create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec));
  return {};
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool permission_denied(const Error& error) {
  const int code = error.root_cause().os_code();
  return code == EACCES || code == EPERM || code == EROFS;
}

bool is_terminal(Stream stream) {
  return ::isatty(stream == Stream::standard_error ? STDERR_FILENO : STDOUT_FILENO) != 0;
}

bool colour_is_in_text() { return true; }

void write_stream(Stream stream, std::string_view text) {
  (void)write_all(stream == Stream::standard_error ? STDERR_FILENO : STDOUT_FILENO, text);
}

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_os(ec);
  return exe;
}

Result<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail_os(ec);
  return resolved;
}

size_t max_path_length() { return PATH_MAX - 1; }
size_t path_length(const fs::path& path) { return path.native().size(); }

std::string display(const fs::path& path) { return path.native(); }

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::optional<std::string> utf8_of(const fs::path& path) {
  if (!text::valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

Status write_file_atomically(const fs::path& file, std::string_view data) {
  return replace_through_temp(file, 0666, [&](int fd) { return write_all(fd, data); });
}

std::optional<fs::path> temporary_file_target(const fs::path& name) {
  // create_temp_beside's ".{name}.{pid}.{n}.tmp".
  std::string_view text = name.native();
  constexpr std::string_view suffix = ".tmp";
  if (!text.starts_with('.') || !text.ends_with(suffix)) return std::nullopt;
  text = text.substr(1, text.size() - 1 - suffix.size());
  for (int field = 0; field < 2; ++field) {  // the counter, then the process id
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size() ||
        text.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, dot);
  }
  if (text.empty()) return std::nullopt;
  return fs::path(std::string(text));
}

Status copy_file_atomically(const fs::path& from, const fs::path& to) {
  Result<File> source = File::open_read(from);
  if (!source) return fail(std::move(source.error()));
  struct stat st {};
  if (::fstat(static_cast<int>(source->handle_), &st) != 0) return fail(errno_error());
  const mode_t mode = st.st_mode & 07777;
  Status copied = replace_through_temp(to, 0600, [&](int fd) {
    constexpr size_t chunk = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(chunk);
    for (;;) {
      Result<size_t> n = source->read(std::span(buffer.get(), chunk));
      if (!n) {
        errno = n.error().os_code() != 0 ? n.error().os_code() : EIO;
        return false;
      }
      if (*n == 0) break;
      if (!write_all(fd, std::string_view(reinterpret_cast<const char*>(buffer.get()), *n))) return false;
    }
    // The copy keeps the source's permissions (an executable stays one).
    return ::fchmod(fd, mode) == 0;
  });
  return copied;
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

bool File::is_open() const { return handle_ >= 0; }

Result<File> File::open_read(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It is refused
  // below, before anything is read.
  const int fd = retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error());
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error());
  if (S_ISDIR(st.st_mode)) return fail(error_from(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error(fmt::format("{} is not a regular file", display(path))));
  // Of the flags F_SETFL sets, the open above asked only for O_NONBLOCK:
  // clearing them all clears it, in one call.
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail(errno_error());
  return file;
}

Result<File> File::create(const fs::path& path) {
  // Remove what is there, then create exclusively: O_EXCL never follows a
  // link, so if something reappears in between, the open fails instead of
  // writing through it. A few rounds outlast a racing writer; then give up.
  for (int attempt = 0;; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // A folder stays (EISDIR, or EPERM on some systems): the create below
      // then fails with the error that names it.
      if (errno != EISDIR && errno != EPERM) return fail(errno_error());
    }
    const int fd = retry_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return File(fd);
    if (errno != EEXIST || attempt >= 10) return fail(errno_error());
  }
}

Result<File> File::open_existing(const fs::path& path, bool append) {
  const int flags = append ? O_APPEND : 0;
  const int fd = retry_open(path.c_str(), O_RDWR | flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ELOOP) return fail(Error(fmt::format("{} is a link", display(path))));
    return fail(errno_error());
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error());
  if (!is_plain(st)) return fail(Error(fmt::format("{} is not a plain file", display(path))));
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail(errno_error());
  return file;
}

Result<File> File::open_append(const fs::path& path) { return open_existing(path, true); }
Result<File> File::open_update(const fs::path& path) { return open_existing(path, false); }

Result<size_t> File::read(std::span<std::byte> buffer) {
  if (handle_ < 0) return fail(error_from(EBADF));
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errno_error());  // a signal is not an I/O error
  }
}

Status File::write(std::span<const std::byte> data) {
  if (handle_ < 0) return fail(error_from(EBADF));
  if (!write_all(static_cast<int>(handle_),
                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    return fail(errno_error());
  }
  return {};
}

Status File::seek(uint64_t offset) {
  if (handle_ < 0) return fail(error_from(EBADF));
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(errno_error());
  }
  return {};
}

Result<uint64_t> File::size() const {
  if (handle_ < 0) return fail(error_from(EBADF));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(errno_error());
  return static_cast<uint64_t>(st.st_size);
}

Status File::sync() {
  if (handle_ < 0) return fail(error_from(EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(errno_error());
  return {};
}

void File::start_writeback(uint64_t offset, uint64_t length) {
  if (handle_ < 0 || length == 0) return;
  // A hint: a failure here leaves the work to sync(), which reports errors.
  (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status File::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // The descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno_error());
  return {};
}

Result<Entry> inspect(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry{};
    return fail(errno_error());
  }
  if (is_plain(st)) return Entry{Entry::Kind::plain_file, static_cast<uint64_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return Entry{Entry::Kind::folder, 0};
  return Entry{Entry::Kind::other, 0};
}

Result<Target> inspect_target(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error());
  if (!S_ISREG(st.st_mode)) return Target{};
  return Target{true, static_cast<uint64_t>(st.st_size)};
}

Status sync_folder(const fs::path& folder) {
  const int fd = retry_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error());
  if (::fsync(fd) != 0) {
    Error error = errno_error();
    ::close(fd);
    return fail(std::move(error));
  }
  ::close(fd);
  return {};
}

namespace {

// Syncs at most this many descriptors at once: more syncs waiting together
// share more of each journal commit.
constexpr size_t max_sync_threads = 32;

// fdatasync (or fsync for folders, whose entries are what counts) of every
// descriptor, several at once: the file system commits syncs that wait
// together in one journal commit, and only these files' own data is waited
// for, never what other programs have written. The first failure (its errno)
// or 0.
int sync_descriptors(std::span<const int> fds, bool data_only) {
  std::atomic<size_t> next{0};
  std::atomic<int> failure{0};
  const auto work = [&] {
    for (size_t i = next++; i < fds.size() && failure.load() == 0; i = next++) {
      int rc;
      do {
        rc = data_only ? ::fdatasync(fds[i]) : ::fsync(fds[i]);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        int expected = 0;
        failure.compare_exchange_strong(expected, errno);
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(fds.size(), max_sync_threads);
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the rest is synced by those there are.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return failure.load();
}

}  // namespace

Status sync_together(std::span<File* const> files) {
  std::vector<int> fds;
  fds.reserve(files.size());
  for (File* file : files) {
    if (file == nullptr || file->handle_ < 0) return fail(error_from(EBADF));
    fds.push_back(static_cast<int>(file->handle_));
  }
  if (int error = sync_descriptors(fds, true); error != 0) return fail(error_from(error));
  return {};
}

Status sync_folders(std::span<const fs::path> folders) {
  std::vector<int> fds;
  const auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (const fs::path& folder : folders) {
    const int fd = retry_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
      Error error = errno_error();
      close_all();
      return fail(std::move(error));
    }
    fds.push_back(fd);
  }
  const int error = sync_descriptors(fds, false);
  close_all();
  if (error != 0) return fail(error_from(error));
  return {};
}

Status remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(errno_error());
  // unlink refuses folders; rmdir removes only an empty one.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(errno_error());
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(errno_error());
  std::vector<fs::path> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(folder / name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return fail(Error::os(std::error_code(code, std::system_category())));
  return out;
}

Status remove_tree(const fs::path& path) {
  // lstat: a link is "other" and goes with unlink, never entered.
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

ReplaceRetry default_replace_retry() { return {}; }

Status replace_file(const fs::path& from, const fs::path& to, const ReplaceRetry& retry) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    Error error = errno_error();
    if (!retry || !retry(attempt, error)) return fail(std::move(error));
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
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool LockFile::is_open() const { return handle_ >= 0; }

Result<LockFile> LockFile::open(const fs::path& path) {
  // Write access without truncation; the content is never touched.
  const int fd = retry_open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error());
  return LockFile(fd);
}

Result<LockFile::TryLock> LockFile::try_lock_exclusive() {
  if (handle_ < 0) return fail_os(std::make_error_code(std::errc::bad_file_descriptor));
  const int fd = static_cast<int>(handle_);

  // An open-file-description lock: unlike a classic process-wide fcntl lock,
  // closing some other handle of the file in this process does not drop it,
  // and it conflicts with other opens in the same process too. A length of 0
  // covers the whole file, however far it grows.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &request);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return TryLock::Locked;
  if (errno == EAGAIN || errno == EACCES) return TryLock::HeldElsewhere;
  if (errno != EINVAL) return fail(errno_error());

  // Kernels without open-file-description locks: flock has the same
  // per-open-file semantics.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return TryLock::Locked;
  if (errno == EWOULDBLOCK) return TryLock::HeldElsewhere;
  return fail(errno_error());
}

Result<StartOutcome> start_detached(const fs::path& program, std::string_view argument, const fs::path& working_dir,
                                    std::uintptr_t) {
  const auto os_error = [](int code) { return Error::os(std::error_code(code, std::system_category())); };

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(os_error(rc));
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(os_error(rc));
  }

  // The game gets its own working folder, none of our descriptors (the lock
  // file, sockets of the window system: with them, the lock would outlive the
  // launcher for as long as the game runs), no blocked or ignored signals,
  // and a session of its own, so a signal to the launcher's terminal does not
  // reach it.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
  }

  pid_t pid = -1;
  if (rc == 0) {
    std::string path = program.native();
    std::string arg(argument);
    char* argv[] = {path.data(), arg.data(), nullptr};
    // glibc reports a failed exec (missing file, no permission, not an
    // executable format) here, not only a failed fork.
    rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(rc));

  // Nobody waits for the game, but its exit status must be collected or it
  // stays a zombie until the launcher exits. A thread that cannot be started
  // changes nothing for the game, which already runs.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return StartOutcome::Started;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool FolderLock::is_locked() const { return handle_ >= 0; }

Result<std::optional<FolderLock>> FolderLock::try_lock(const fs::path& folder) {
  // flock on the folder's own descriptor: a lock of this open file
  // description, so a second open (in this process or another) conflicts,
  // and the kernel drops it when the descriptor goes, also on a crash.
  const int fd = retry_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error());
  FolderLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FolderLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
  return fail(errno_error());
}

Result<uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno_error());
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t blocks = vfs.f_bavail;
  return unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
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

namespace {

// A libdbus error as an Error; the DBusError is freed.
Error dbus_failure(std::string_view what, DBusError& error) {
  Error result(fmt::format("{}: {}", what, dbus_error_is_set(&error) ? error.message : "no reason given"));
  dbus_error_free(&error);
  return result;
}

}  // namespace

Result<SleepBlock> SleepBlock::acquire(std::string_view who, std::string_view why) {
  // A connection of this call's own (never libdbus's shared one, which the
  // program would then own for good), closed once logind has answered: the
  // lock lives in the descriptor, not the connection.
  // The system bus's address as libdbus itself finds it, read afresh each
  // time (libdbus would keep the first answer for the process's life).
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = configured != nullptr && *configured != '\0'
                                  ? std::string(configured)
                                  : std::string("unix:path=/var/run/dbus/system_bus_socket");
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
  if (bus == nullptr) return fail(dbus_failure("no system bus", error));
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  const auto close_bus = [bus] {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  };
  if (!dbus_bus_register(bus, &error)) {
    close_bus();
    return fail(dbus_failure("the system bus does not answer", error));
  }

  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Inhibit");
  if (call == nullptr) {
    close_bus();
    return fail("out of memory");
  }
  const std::string what_text = "idle:sleep";
  const std::string who_text(who);
  const std::string why_text(why);
  const std::string mode_text = "block";
  const char* what_arg = what_text.c_str();
  const char* who_arg = who_text.c_str();
  const char* why_arg = why_text.c_str();
  const char* mode_arg = mode_text.c_str();
  if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &what_arg, DBUS_TYPE_STRING, &who_arg, DBUS_TYPE_STRING,
                                &why_arg, DBUS_TYPE_STRING, &mode_arg, DBUS_TYPE_INVALID)) {
    dbus_message_unref(call);
    close_bus();
    return fail("out of memory");
  }
  // logind answers at once; a bus that does not is no reason to hold a run.
  constexpr int timeout_ms = 5000;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, timeout_ms, &error);
  dbus_message_unref(call);
  if (reply == nullptr) {
    close_bus();
    return fail(dbus_failure("logind refused the inhibitor lock", error));
  }
  int fd = -1;
  const bool got = dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  close_bus();
  if (!got) return fail(dbus_failure("logind's answer holds no inhibitor lock", error));
  // libdbus hands over a descriptor of our own, close-on-exec already.
  return SleepBlock(fd);
}

void SleepBlock::release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace tervane::platform
