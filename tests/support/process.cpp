/*
 * Starts a child with posix_spawn, its output going into two pipes, each emptied by a thread of
 * its own so that the child does not stall on a full pipe. The threads append to the streams under
 * one mutex and announce changes through a condition variable. wait() polls for the exit status
 * and then waits for both streams to end; the status is kept, and once it is set the pid is not
 * used for signals again.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

extern char** environ;

namespace tervane::test {
namespace {

const std::set<std::string> proxy_variables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                               "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "ftp_proxy",   "FTP_PROXY"};

// Inherited entries named in the changes are dropped first and then added with their new value, so
// no name appears twice. A proxy variable is not inherited, but one given a value in the changes
// does reach the child.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (proxy_variables.contains(name) || changes.contains(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The closing null marks the end of the array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// On Linux a raw status of 768 (3 * 256) decodes to exit code 3, and a raw 9 to signal 9 with code
// left at -1.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

Process::Process(const std::filesystem::path& program, std::vector<std::string> args, const EnvChanges& env,
                 ProcessOptions) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates lose the close-on-exec flag and survive into the program, while the original
  // pipe ends close themselves there.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  // The child starts with default signal dispositions and an empty mask, whatever
  // the test program has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program.string());
  for (auto& a : args) argv_strings.push_back(std::move(a));
  std::vector<std::string> env_strings = child_environment(env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, argv_strings[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the readers would never see end-of-file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
  // From here the reader thread owns the descriptor; read_loop() closes it.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, err_); });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes reach end-of-file once the child is gone (grandchildren aside).
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::read_loop(int fd, Stream& stream) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a silent child does not keep others from the captured
    // data.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.ended = true;
      changed_.notify_all();
      break;
    }
    stream.data.append(buffer.data(), static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

void Process::signal(int signo) {
  // A reaped pid may already belong to another process, so it is left alone.
  if (!status_) ::kill(pid_, signo);
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // Checked before the deadline is, so even a zero time-out notices a child that has already
    // ended.
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode(raw);
      break;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_lock lock(mutex_);
  // A grandchild holding a pipe open can make this time out although the child has been reaped.
  // status_ stays set, so a later call skips the loop and waits only for the streams.
  if (!changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; })) return std::nullopt;
  return status_;
}

}  // namespace tervane::test
