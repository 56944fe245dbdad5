/*
 * Turns byte counts and timestamps into the text of a transfer's progress. Samples enter through
 * note(), which drops those that have slid out of the window; bytes_per_second() measures between
 * the oldest and newest kept, time_left() divides the remaining bytes by that speed, and text()
 * joins both figures. The samples are shared without a lock, so calls from several threads need
 * ordering by the caller.
 */
#include "app/progress_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/text.hpp"

namespace tervane::app {

std::string format_bytes(uint64_t n) { return text::format_bytes(n); }

std::string format_rate(double bytes_per_second) {
  const double whole = std::floor(std::max(bytes_per_second, 0.0));
  // Beyond 2^64 bytes a second is no speed a download has; it is capped there.
  const auto bytes = whole >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(whole);
  return format_bytes(bytes) + "/s";
}

std::string format_time_left(std::chrono::seconds left) {
  const long long s = std::max<long long>(left.count(), 0);
  if (s < 60) return fmt::format("{} s left", s);
  // Rounded up: 61 s reads "2 min left", and 3541 s makes 60 minutes, which falls through to "1 h
  // left".
  const long long minutes = (s + 59) / 60;
  if (minutes < 60) return fmt::format("{} min left", minutes);
  const long long hours = minutes / 60;
  if (hours >= 10) return fmt::format("{} h left", hours);
  if (minutes % 60 == 0) return fmt::format("{} h left", hours);
  return fmt::format("{} h {} min left", hours, minutes % 60);
}

void TransferRate::note(uint64_t done, uint64_t total, Clock::time_point now) {
  // Samples stay ordered in both time and count, so the unsigned subtraction in bytes_per_second()
  // cannot wrap.
  if (total != total_ || (!samples_.empty() && (done < samples_.back().done || now < samples_.back().at))) {
    samples_.clear();
    total_ = total;
  }
  samples_.push_back({now, done});
  // Keep one sample at or before the window's start, so the window stays
  // covered.
  while (samples_.size() > 2 && samples_[1].at <= now - window_) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  // Past this check the divisor is at least 1: 3000000 bytes over 2 s give 1500000 a second.
  if (seconds < 1.0) return std::nullopt;
  return static_cast<double>(last.done - first.done) / seconds;
}

std::optional<std::chrono::seconds> TransferRate::time_left() const {
  const std::optional<double> speed = bytes_per_second();
  if (!speed || *speed <= 0.0 || samples_.empty()) return std::nullopt;
  const uint64_t done = samples_.back().done;
  // A count beyond the total leaves 0 instead of wrapping to a huge remainder.
  const uint64_t rest = total_ > done ? total_ - done : 0;
  const double seconds = std::ceil(static_cast<double>(rest) / *speed);
  // A year is as good as forever here, and keeps the cast in range.
  return std::chrono::seconds(static_cast<long long>(std::min(seconds, 365.0 * 24 * 3600)));
}

std::optional<std::string> TransferRate::text(uint64_t limit) const {
  const std::optional<double> speed = bytes_per_second();
  if (!speed) return std::nullopt;
  std::string shown = format_rate(*speed);
  if (limit > 0) shown += " (limit " + format_rate(static_cast<double>(limit)) + ")";
  const std::optional<std::chrono::seconds> left = time_left();
  // At speed zero there is no estimate, so the speed stands alone.
  if (!left) return shown;
  return shown + " \u00b7 " + format_time_left(*left);
}

}  // namespace tervane::app
