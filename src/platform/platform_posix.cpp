// POSIX (Linux) implementation of the platform services.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

std::string display(const fs::path& path) { return path.native(); }

Status write_file_atomically(const fs::path& file, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string name = file.filename().native();

  // A name of our own next to the file; O_EXCL guarantees nobody else's file
  // is reused. The mode follows the umask like any newly created file.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
    fd = retry_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return fail(errno_error());
  }

  auto abandon = [&](Error error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (!write_all(fd, data)) return abandon(errno_error());
  if (::fsync(fd) != 0) return abandon(errno_error());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno_error());
  if (::rename(temp.c_str(), file.c_str()) != 0) return abandon(errno_error());

  // Make the rename itself durable. The new content is already complete
  // either way, so a folder that cannot be flushed is not an error.
  const int dir_fd = retry_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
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

Result<StartOutcome> start_detached(const fs::path& program, std::string_view argument, const fs::path& working_dir) {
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
    rc = posix_spawnattr_setflags(&attributes,
                                  static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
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

}  // namespace tervane::platform
