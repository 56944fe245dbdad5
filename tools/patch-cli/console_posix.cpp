#include "patch-cli/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace tervane::patch_cli::console {
namespace {

// Shared with the signal handler: only lock-free, async-signal-safe state.
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t line_open = 0;
int wake_read = -1;
int wake_write = -1;

void write_byte(int fd, char byte) {
  // A full pipe already holds a pending wake-up; losing this byte is harmless.
  const ssize_t written = ::write(fd, &byte, 1);
  (void)written;
}

extern "C" void on_interrupt(int signo) {
  const int saved_errno = errno;
  if (first_signal != 0) {
    // Second interrupt: the user does not want to wait for the cancellation.
    if (line_open != 0) write_byte(STDERR_FILENO, '\n');
    _exit(128 + signo);
  }
  first_signal = signo;
  write_byte(wake_write, 's');
  errno = saved_errno;
}

}  // namespace

Status install() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::last_os_error().wrap("cannot create a pipe"));
  wake_read = fds[0];
  wake_write = fds[1];

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (sigaction(signo, &action, nullptr) != 0) {
      return fail(Error::last_os_error().wrap("cannot install a signal handler"));
    }
  }
  // A reader that goes away (tervane-patch --json | head -1) must not kill the
  // run halfway through a file; writes to it just fail.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  return {};
}

void wake() { write_byte(wake_write, 'w'); }

void wait(std::chrono::milliseconds timeout) {
  pollfd pfd{wake_read, POLLIN, 0};
  const int rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (rc > 0) {
    char buffer[256];
    while (::read(wake_read, buffer, sizeof buffer) > 0) {
    }
  }
}

int interrupt_signal() { return first_signal; }

void set_progress_line_open(bool open) { line_open = open ? 1 : 0; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

size_t stderr_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace tervane::patch_cli::console
