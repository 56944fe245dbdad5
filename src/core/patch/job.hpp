// The input and the result of one patch run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/progress.hpp"

namespace tervane {

// "Check" looks only at the client's system folder; "Full Check" at every file.
enum class CheckMode { System, Full };

// Steers the fetching of large files in ranges: a file with at least
// `from` bytes left to fetch goes in up to `count` ranges at once (1: every
// file in one stream). 0 keeps the engine's own value.
struct RangeSteering {
  size_t count = 0;
  uint64_t from = 0;
};

struct PatchJob {
  std::string manifest_url;           // the build's default unless a caller names another
  std::filesystem::path client_root;  // the game client folder to check
  CheckMode mode = CheckMode::System;
  CancelFlag cancel;  // shared with the interface
  // The minisign public keys (base64 lines) the manifest must be signed
  // with, one or two (during a key change); none: the manifest is not signed.
  std::vector<std::string> public_keys = {};
  // The folder where the last checked manifest of each client folder is kept
  // between runs (ManifestStore); empty: nothing is kept or reused.
  std::filesystem::path manifest_store = {};
  // How large files are fetched in ranges, for tests and benchmarks (a
  // hidden option of tervane-patch sets it); the defaults leave the choice
  // to the engine.
  RangeSteering ranges = {};
  // The most bytes a second everything the run fetches may bring in, shared
  // by all its transfers; 0: no limit.
  uint64_t rate_limit = 0;
  // The free bytes of the volume holding an existing path; empty for the
  // system's answer (platform::free_space). Tests put in a volume of their
  // own size.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space = {};
  // The time signatures are checked at, in unix seconds; empty: the system
  // clock. Tests set it to play a computer whose clock is behind.
  std::function<uint64_t()> clock = {};
};

// The counts of a successful run; only logged.
struct PatchSummary {
  uint64_t checked = 0;     // files examined (the size of the mode's selection)
  uint64_t downloaded = 0;  // files put in place by this run
  uint64_t bytes = 0;       // sum of their manifest sizes
};

}  // namespace tervane
