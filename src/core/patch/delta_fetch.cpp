#include "core/patch/delta_fetch.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace tervane::delta {
namespace {

// At most this many ranges per request (servers limit them; 64 ranges keep
// the Range header near 3 KB).
constexpr size_t max_ranges_per_request = 64;
// Local bytes copied between two ranges of one answer: the server's answer
// waits meanwhile, so a request spans at most this much local work.
constexpr uint64_t max_copy_within_request = 64ull * 1024 * 1024;

}  // namespace

std::expected<void, FetchFailure> RangeFetcher::fetch(const std::string& url, std::span<const http::ByteRange> ranges,
                                                      std::optional<uint64_t> complete_length,
                                                      std::span<const uint64_t> between, const Before& before,
                                                      const Sink& sink) {
  const auto one_at_a_time = [&](std::string_view why) {
    log::debug(log::Target::patch, fmt::format("{}; asking one range at a time", why));
    multi = false;
  };
  size_t next = 0;    // the first range not yet through the sink in full
  uint64_t done = 0;  // bytes of ranges[next] through the sink already (a short answer came)
  while (next < ranges.size()) {
    size_t end = next + 1;
    if (multi) {
      uint64_t span = 0;
      while (end < ranges.size() && end - next < max_ranges_per_request &&
             span + (between.empty() ? 0 : between[end]) <= max_copy_within_request) {
        span += between.empty() ? 0 : between[end];
        ++end;
      }
    }
    const bool asked_many = end - next > 1;
    std::vector<http::ByteRange> asked(ranges.begin() + static_cast<ptrdiff_t>(next),
                                       ranges.begin() + static_cast<ptrdiff_t>(end));
    asked.front().first += done;
    auto answer = http::http_get_ranges(client_, url, asked, complete_length, cancel_);
    if (!answer) {
      // A server or cache that refuses several ranges at once (a 416, an
      // answer it cannot be trusted with) is asked for them one by one.
      if (answer.error().mismatch && asked_many) {
        one_at_a_time(answer.error().error.message());
        continue;
      }
      return std::unexpected(FetchFailure{std::move(answer.error().error), answer.error().mismatch});
    }
    if (!answer->honoured) {
      // The whole file for several ranges: some servers answer only single
      // ranges. The whole file for a single range: Range is ignored.
      if (asked_many) {
        one_at_a_time("the server answers several ranges with the whole file");
        continue;
      }
      return std::unexpected(FetchFailure{Error("the server answers Range requests with the whole file"), true});
    }
    const size_t before_answer = next;
    const uint64_t done_before_answer = done;
    for (;;) {
      auto part = answer->parts->next_part();
      if (!part) {
        if (answer->parts->mismatch() && asked_many) {
          one_at_a_time(part.error().message());
          break;
        }
        return std::unexpected(FetchFailure{std::move(part.error()), answer->parts->mismatch()});
      }
      if (!*part) break;
      // Parts come in the order asked, so this is the range `next`.
      const size_t k = before_answer + **part;
      if (done == 0) {
        if (Status s = before(k); !s) return std::unexpected(FetchFailure{std::move(s.error()), false});
      }
      for (;;) {
        if (cancel_.is_set()) return std::unexpected(FetchFailure{Error("cancelled"), false});
        Result<size_t> n = answer->parts->read(buffer_);
        if (!n) {
          return std::unexpected(FetchFailure{std::move(n.error()).wrap("connection dropped"), false});
        }
        if (*n == 0) break;
        received += *n;
        if (Status s = sink(k, std::span<const std::byte>(buffer_.first(*n))); !s) {
          return std::unexpected(FetchFailure{std::move(s.error()), false});
        }
      }
      if (answer->parts->served().last < ranges[k].last) {
        // A short part: the rest of its range is asked for next, before any
        // later range's bytes (they reach the sink in order).
        done = answer->parts->served().last + 1 - ranges[k].first;
        // The later parts of this answer cannot be used before it; rather
        // than have them sent again and again, ranges go one per request.
        if (k + 1 < end) one_at_a_time("the server sent less than asked of a range");
        break;
      }
      next = k + 1;
      done = 0;
    }
    if (next == before_answer && done == done_before_answer) {
      // Nothing came of this answer.
      if (!asked_many) {
        return std::unexpected(FetchFailure{Error("the server answered without the range asked"), true});
      }
      multi = false;
    } else if (next < end && done == 0) {
      // A server that answers a list with its first range only serves one
      // range per request.
      multi = false;
    }
  }
  return {};
}

}  // namespace tervane::delta
