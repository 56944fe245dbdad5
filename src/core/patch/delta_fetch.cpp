#include "core/patch/delta_fetch.hpp"

#include <fmt/format.h>

#include <utility>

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
  size_t next = 0;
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
    auto answer = http::http_get_ranges(client_, url, ranges.subspan(next, end - next), complete_length, cancel_);
    if (!answer) {
      if (answer.error().mismatch && asked_many) {
        multi = false;
        continue;
      }
      return std::unexpected(FetchFailure{std::move(answer.error().error), answer.error().mismatch});
    }
    if (!answer->honoured) {
      return std::unexpected(FetchFailure{Error("the server answers Range requests with the whole file"), true});
    }
    size_t served = 0;
    for (;;) {
      auto part = answer->parts->next_part();
      if (!part) {
        if (answer->parts->mismatch() && asked_many) {
          log::debug(log::Target::patch, fmt::format("{}; asking one range at a time", part.error().message()));
          multi = false;
          break;
        }
        return std::unexpected(FetchFailure{std::move(part.error()), answer->parts->mismatch()});
      }
      if (!*part) break;
      const size_t k = next + **part;
      if (Status s = before(k); !s) return std::unexpected(FetchFailure{std::move(s.error()), false});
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
      ++served;
    }
    if (served == 0 && !multi && !asked_many) {
      return std::unexpected(FetchFailure{Error("the server answered without the range asked"), true});
    }
    // A server that answers a list with its first range only serves one
    // range per request.
    if (served < end - next) multi = false;
    next += served;
  }
  return {};
}

}  // namespace tervane::delta
