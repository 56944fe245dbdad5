// The ranges of a delta update, fetched: of the block index and of the new
// file, several per request where the server answers multipart/byteranges
// correctly, one per request otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "http/http.hpp"
#include "http/ranges.hpp"

namespace tervane::delta {

// Why a fetch stopped: the transfer broke (the file fails, as any download
// would), or the server does not serve the ranges as asked (the file is
// fetched whole instead).
struct FetchFailure {
  Error error;
  bool unserved = false;
};

// Fetches `ranges` of `url` in order, several per request while `multi`
// holds; a server that answers a list wrongly or only in part is asked one
// range at a time from then on (and `multi` turns false). Before the bytes of
// range k, before(k) runs; the bytes go to sink(k, bytes). `between[k]` is
// the local work done before range k, which bounds a request's span.
class RangeFetcher {
 public:
  using Before = std::function<Status(size_t range)>;
  using Sink = std::function<Status(size_t range, std::span<const std::byte> bytes)>;

  RangeFetcher(http::Client& client, const CancelFlag& cancel, std::span<std::byte> buffer)
      : client_(client), cancel_(cancel), buffer_(buffer) {}

  bool multi = true;
  uint64_t received = 0;

  std::expected<void, FetchFailure> fetch(const std::string& url, std::span<const http::ByteRange> ranges,
                                          std::optional<uint64_t> complete_length, std::span<const uint64_t> between,
                                          const Before& before, const Sink& sink);

 private:
  http::Client& client_;
  const CancelFlag& cancel_;
  std::span<std::byte> buffer_;
};

}  // namespace tervane::delta
