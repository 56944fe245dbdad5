#include "http/rate_limit.hpp"

#include <algorithm>

namespace tervane::http {
namespace {

constexpr uint64_t min_chunk = 4 * 1024;
constexpr uint64_t max_chunk = 64 * 1024;
// 128 bits for n * 10^9 (GCC and Clang, on every target this builds for).
__extension__ typedef unsigned __int128 uint128;

}  // namespace

RateLimit::RateLimit(uint64_t bytes_per_second, Now now)
    : rate_(std::max<uint64_t>(bytes_per_second, 1)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      burst_bytes_(std::max<uint64_t>(rate_ / 10, std::clamp(rate_ / 20, min_chunk, max_chunk))),
      chunk_(static_cast<size_t>(std::clamp(rate_ / 20, min_chunk, max_chunk))),
      burst_(cost(burst_bytes_)),
      spent_until_(now_() - burst_) {}

RateLimit::Clock::duration RateLimit::cost(uint64_t n) const {
  using ns = std::chrono::nanoseconds;
  // n * 1e9 / rate, rounded up, in 128 bits; capped far beyond any wait.
  const uint128 nanos = (static_cast<uint128>(n) * 1'000'000'000u + rate_ - 1) / rate_;
  constexpr uint128 cap = static_cast<uint128>(365) * 24 * 3600 * 1'000'000'000u;
  return std::chrono::duration_cast<Clock::duration>(ns(static_cast<ns::rep>(std::min(nanos, cap))));
}

RateLimit::Clock::duration RateLimit::reserve(uint64_t n) {
  const Clock::duration price = cost(n);
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  // Idle time is credit, up to a full bucket.
  spent_until_ = std::max(spent_until_, now - burst_);
  spent_until_ += price;
  return std::max(spent_until_ - now, Clock::duration::zero());
}

void RateLimit::refund(uint64_t n) {
  if (n == 0) return;
  const Clock::duration price = cost(n);
  std::lock_guard lock(mutex_);
  spent_until_ -= price;
}

}  // namespace tervane::http
