// One planned file produced into its part file and verified: taken from a
// part file that is already complete, or fetched over HTTP (resuming a
// shorter part file) and hashed as it arrives. The result is the open,
// verified part file for the Installer. Every way of producing a part file
// ends here with the same result; several transfers run at once, each on a
// thread of its own with its own TransferTools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/install.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

class HashPipeline;

// What one transfer thread keeps from file to file: the hashing of arriving
// bytes (with its buffers) and a scratch buffer, each made when first needed.
class TransferTools {
 public:
  TransferTools();
  ~TransferTools();
  TransferTools(const TransferTools&) = delete;
  TransferTools& operator=(const TransferTools&) = delete;

  HashPipeline& hash();
  std::span<std::byte> scratch();

 private:
  std::unique_ptr<HashPipeline> hash_;
  std::vector<std::byte> scratch_;
};

// Told what a transfer does as it goes, on the transfer's thread.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The server answered with the body to come; the first `offset` bytes of
  // the part file are kept (0 when the file starts over).
  virtual void answered(uint64_t offset) = 0;
  // `n` more bytes of the body are in the part file.
  virtual void received(uint64_t n) = 0;
  // The part file was already complete and correct: `size` bytes, no request.
  virtual void found_complete(uint64_t size) = 0;
};

struct TransferFailure {
  Error error;              // without the "updating {path}" context
  bool unanswered = false;  // the request got no response at all; nothing was written
};

// Produces `part` for `item` from `url`. A part file that is not a plain file
// of its own is removed unread, and one with ranges recorded beside it is
// deleted with its record (forget_ranges, ranges_record.hpp); a complete, correct one is taken
// without a request. Everything received is kept in the part file on every failure,
// except after a digest mismatch or an answer that does not fit the part
// file (then it is deleted, so the next run starts over). `stop` ends a
// transfer within about a second ("cancelled").
std::expected<Pending, TransferFailure> produce_part(const DownloadItem& item, const std::string& url,
                                                     const std::filesystem::path& part, http::Client& client,
                                                     const CancelFlag& stop, Installer& installer, TransferTools& tools,
                                                     TransferObserver& observer);

}  // namespace tervane
