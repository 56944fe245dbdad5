// Delta updates: a file whose manifest entry names a block index is built
// from the bytes the client already holds (the old file at its destination,
// the part file of an interrupted run) and byte ranges fetched with plain
// HTTP Range requests, several per request where the server answers
// multipart/byteranges correctly, one per request otherwise.
//
// The new file is written in order into its part file, so the part file is
// a prefix of the new file at every moment and a killed run resumes from it.
// The result is not trusted: the caller verifies the complete part file by
// size and SHA-256 like any other before it is renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"
#include "base/cancel.hpp"
#include "http/http.hpp"

namespace tervane {

struct DeltaJob {
  ManifestFile file;                 // with its `blocks`
  std::string file_url;
  std::string index_url;
  std::filesystem::path part;        // the part file: a prefix of the file, or absent
  std::filesystem::path old_file;    // the file at the destination; read when it is a plain file
  CancelFlag cancel;
  // The length of the new file produced so far (the part file's length,
  // counting bytes not yet written out), after every step.
  std::function<void(uint64_t produced)> progress;
};

struct DeltaOutcome {
  // True: the part file holds file.size() bytes. False: the file cannot be
  // built from blocks here (no usable index, no old file, a server that
  // does not serve ranges as asked); the part file is still a prefix of the
  // file, to be completed by a whole-file download.
  bool built = false;
  uint64_t reused = 0;   // bytes taken from local files (the part file's prefix included)
  uint64_t fetched = 0;  // bytes received: ranges of the file and of its index
  std::string reason;    // why not built, for the log; "" when there was nothing to reuse
};

// Errors end the file as a download's errors do: "cancelled", a broken
// transfer, a disk error. The part file keeps what was written.
Result<DeltaOutcome> build_from_blocks(const DeltaJob& job, http::Client& client);

}  // namespace tervane
