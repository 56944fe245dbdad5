// The texts of a run's progress that need no window: byte sizes, and the
// download's speed and time left, smoothed over the last few seconds of the
// run's Downloading events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tervane::app {

// "1023 B", "1.5 KB", "1024.0 KB", ... "2048.0 TB": one decimal of the exact
// value, a tie going to the even digit; the unit is chosen before rounding.
std::string format_bytes(uint64_t n);

// "12.4 MB/s": format_bytes of the whole bytes per second.
std::string format_rate(double bytes_per_second);

// "45 s left", "3 min left" (minutes rounded up), "2 h 5 min left",
// "14 h left" (from ten hours on).
std::string format_time_left(std::chrono::seconds left);

// The speed of a download and the time left at that speed, over a sliding
// window of the last `window` of samples. A figure exists once the samples
// cover at least a second, so the first burst of a transfer does not show
// as a wild speed.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TransferRate(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

  // Forgets every sample (a new run).
  void reset() { samples_.clear(); }
  // `done` of `total` bytes have arrived by `now`. A total that changes or a
  // count that goes back starts the measurement again.
  void note(uint64_t done, uint64_t total, Clock::time_point now);

  std::optional<double> bytes_per_second() const;
  // The bytes still to come at the current speed; nullopt while the speed is
  // unknown or zero.
  std::optional<std::chrono::seconds> time_left() const;
  // "12.4 MB/s · 3 min left", "0 B/s" while nothing arrives; nullopt while
  // the speed is not known yet. Under a rate limit (`limit` bytes a second,
  // 0 for none) the limit follows the speed: "1.0 MB/s (limit 1.0 MB/s) ·
  // 3 min left".
  std::optional<std::string> text(uint64_t limit = 0) const;

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t done;
  };
  Clock::duration window_;
  uint64_t total_ = 0;
  std::deque<Sample> samples_;
};

}  // namespace tervane::app
