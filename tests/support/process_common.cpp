// The parts of the child-process helper that are the same on every system.
#include <stdexcept>

#include "support/process.hpp"

namespace tervane::test {

std::string describe(const ExitStatus& status) {
  return status.exited ? "exit " + std::to_string(status.code) : "signal " + std::to_string(status.signal);
}

// The copy is complete before the lock is released, so the caller holds a snapshot that later
// output cannot change.
std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_.data;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

// The stream's end also stops the wait, since text that has not come by then never will.
bool Process::wait_for(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stream.data.find(text) != std::string::npos || stream.ended; });
  // Searched again because the wait also ends by timeout or stream end; text that came just before
  // the end still counts as found.
  return stream.data.find(text) != std::string::npos;
}

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(out_, text, timeout);
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(err_, text, timeout);
}

RunResult run_process(const std::filesystem::path& program, std::vector<std::string> args, const EnvChanges& env,
                      std::chrono::milliseconds timeout) {
  Process process(program, std::move(args), env);
  const auto status = process.wait(timeout);
  // An empty status means the time ran out; the error then carries the stderr collected so far.
  if (!status) {
    throw std::runtime_error(program.filename().string() + " did not end within the time limit; stderr:\n" +
                             process.err());
  }
  return {*status, process.out(), process.err()};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts. "a\n\nb" gives "a", "", "b"; "a\n" gives only
    // "a", as start is then 2, the size; empty text gives no lines.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tervane::test
