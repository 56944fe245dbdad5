// The download phase: fetch the planned files into the staging folder
// (resuming part files, several at once), verify each file's size and
// SHA-256, and rename it onto its destination. A destination is only ever
// replaced by a verified file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/job.hpp"
#include "core/patch/manifest.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

struct DownloadPhase {
  const std::vector<DownloadItem>& plan;
  std::filesystem::path staging;  // client_root / ".launcher-patch", already created
  uint64_t total = 0;             // sum of the planned sizes
  uint64_t checked = 0;           // the check's total, passed into the summary
  const Manifest& manifest;
  const PatchJob& job;
  // Transfers in flight at once, each on a connection of its own (at most);
  // 0 for the build's connections per host, and as many as the client finds
  // worth having in flight (up to 100) once the server answers over HTTP/2,
  // whose connections carry many transfers at once as streams.
  size_t transfers = 0;
  // Besides every mebibyte and every installed file, progress goes out this
  // often while bytes arrive or a transfer starts.
  std::chrono::milliseconds progress_interval{250};
  // A file fetched whole with at least this many bytes left to fetch goes
  // as up to `ranges` ranges at once, each on a connection no other file of
  // the phase is using (1 fetches every file in one stream).
  uint64_t ranged_from = 64 * 1024 * 1024;
  size_t ranges = 4;
};

// Downloads the plan and returns the run's summary. Several files are
// fetched at once (phase.transfers), each into a part file of its own, hashed
// as it arrives; verified files are installed in plan order on a thread of
// their own (synced, renamed, their folders synced), files under 1 MiB in
// batches whose files are synced together. Entries that share a digest are
// each fetched, into part files of their own.
//
// The Downloading events come in plan order: each names the first file of
// the plan not yet installed, `done` never decreases, and there is one after
// every installed file that was fetched (none for a part file that was
// already complete), one whenever another mebibyte has arrived since the last
// event, and, while files arrive or start, one per progress_interval.
//
// A large file (phase.ranged_from) is fetched as a few ranges at once, into
// its part file at their offsets, on the connections of the phase's limit that
// no transfer uses when it starts; the ranges are recorded beside the part
// file, so a later run resumes each (produce_part_in_ranges). A server that
// answers a range with the whole file gets the file in one stream.
//
// A server that refuses a further connection (a request that gets no answer
// at all while other transfers run or have been answered) does not end the
// run: the file is fetched again later and fewer transfers run at once from
// then on. Any other failure ends the phase: the transfers in flight stop
// (keeping what they received), the verified files before the first one
// missing in plan order are installed, and the error of the first failure
// (an install failure of an earlier file takes precedence) is returned.
// Everything else stays in part files for the next run.
Result<PatchSummary> download_all(const DownloadPhase& phase, http::Client& client, ProgressSink& sink);

}  // namespace tervane
