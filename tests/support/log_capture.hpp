// Records the log events emitted while it lives, as "LEVEL target: message".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tervane::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `text`.
  bool contains(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tervane::test
