// A child process for tests that drive the built programs: started with its
// own arguments and environment, standard input from /dev/null, standard
// output and standard error captured in the background. The destructor kills
// (SIGKILL) and reaps a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tervane::test {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds the status
  int code = -1;
  int signal = 0;  // the terminating signal when !exited

  bool operator==(const ExitStatus&) const = default;
};
std::string describe(const ExitStatus& status);  // "exit 0", "signal 9"

// Environment changes for a child: a value sets the variable, nullopt removes
// it. Everything else is inherited, except the proxy variables, which are
// always removed so that loopback requests never go through a proxy.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How a child is started.
struct ProcessOptions {
  // The child can be interrupted as a user would, with signal(SIGINT) (Ctrl+C)
  // and signal(SIGTERM). POSIX: nothing changes. Windows, which has no
  // signals: the child shares a console with this program (one is made for
  // it), SIGINT arrives as Ctrl+C and SIGTERM as Ctrl+Break, sent to every
  // process on that console; this program ignores both.
  bool interruptible = false;
};

class Process {
 public:
  // Starts `program` with `args` (argv[0] is the program path). Throws
  // std::runtime_error when the child cannot be started.
  Process(const std::filesystem::path& program, std::vector<std::string> args, const EnvChanges& env = {},
          ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a signal (no effect once the child has been reaped). Windows: an
  // interruptible child gets SIGINT and SIGTERM as console events; any other
  // signal, or any signal to another child, terminates it and is reported as
  // that signal.
  void signal(int signo);

  // Waits until the child ends and both output streams reach end-of-file, or
  // the time-out passes (nullopt).
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // The output captured so far.
  std::string out() const;
  std::string err() const;

  // Waits until the captured output contains `text`; false after the
  // time-out or once the stream has ended without it.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);

 private:
  struct Stream {
    std::string data;
    bool ended = false;
  };
  void read_loop(int fd, Stream& stream);
  bool wait_for(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end (killing it after `timeout`) and returns its exit
// status with both outputs.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult run_process(const std::filesystem::path& program, std::vector<std::string> args, const EnvChanges& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Splits text into lines (without their line feeds; no trailing empty line).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace tervane::test
