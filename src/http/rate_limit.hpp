// One limit on the bytes a second a patch run fetches, shared by all its
// transfers and ranges: a token bucket that every body read of the run's
// HTTP client draws from (see ClientSettings::rate_limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tervane::http {

// The bucket is kept as the moment up to which its budget is spent (virtual
// scheduling): each byte moves that moment on by 1/rate of a second, and a
// reader waits until the moment it moved it to. The arithmetic is exact over
// any number of readers and any length of run, so the average over a run is
// the limit itself. An idle bucket fills up to `burst()` of credit, which is
// all a reader may take at once without waiting.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `bytes_per_second` must be at least 1. `now` is the clock (the steady
  // clock when empty); tests pass one of their own. The bucket starts full.
  explicit RateLimit(uint64_t bytes_per_second, Now now = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  uint64_t bytes_per_second() const { return rate_; }
  // The credit an idle bucket fills up to: a tenth of a second's bytes, and
  // at least one chunk().
  uint64_t burst() const { return burst_bytes_; }
  // The most one read should ask for: a twentieth of a second's bytes, from
  // 4 KiB to 64 KiB, so that the many transfers of a run share the limit in
  // small turns and no second sees a large read's bytes at once.
  size_t chunk() const { return chunk_; }

  // Reserves `n` bytes and returns how long the caller waits before it
  // receives them (zero while the bucket holds them). Callable from any
  // thread.
  Clock::duration reserve(uint64_t n);
  // Gives back `n` bytes of a reservation that were not received (a short
  // read, an error, a cancelled wait).
  void refund(uint64_t n);

 private:
  // The time `n` bytes take at the limit, rounded up to whole nanoseconds.
  Clock::duration cost(uint64_t n) const;

  const uint64_t rate_;
  const Now now_;
  const uint64_t burst_bytes_;
  const size_t chunk_;
  const Clock::duration burst_;
  std::mutex mutex_;
  Clock::time_point spent_until_;  // the budget is used up to this moment
};

}  // namespace tervane::http
