/*
 * Installs a log observer for the lifetime of a LogCapture, which turns each event into one line
 * of text. A mutex guards the lines between that observer and the calls that read or clear them,
 * so events may come from other threads meanwhile.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace tervane::test {
namespace {
const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "TRACE";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::info:
      return "INFO";
    case log::Level::warn:
      return "WARN";
    case log::Level::error:
      return "ERROR";
    case log::Level::off:
      return "OFF";
  }
  return "?";
}
}  // namespace

LogCapture::LogCapture() {
  log::set_observer([this](log::Level level, log::Target target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(level_name(level)) + " " + std::string(log::target_name(target)) + ": " +
                     std::string(message));
  });
}

// The observer holds a pointer to this object, so it is replaced by an empty one before the
// members go.
LogCapture::~LogCapture() { log::set_observer({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released.
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tervane::test
