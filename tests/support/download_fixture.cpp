#include "support/download_fixture.hpp"

namespace tervane::test {

void PrintTo(const Progress& p, std::ostream* os) { *os << "{" << p.path << ", " << p.done << ", " << p.total << "}"; }

// The events of one file whose done count went from `start` to `end`: an
// event each time another full mebibyte has arrived since the last one (reads
// bring up to 1 MiB, so never 2 MiB or more), then one after the install.
::testing::AssertionResult throttled(const std::vector<Progress>& events, uint64_t start, uint64_t end) {
  if (events.empty() || events.back().done != end) {
    return ::testing::AssertionFailure() << "no install event with done = " << end;
  }
  uint64_t last = start;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const uint64_t step = events[i].done - last;
    if (events[i].done < last || step < MiB || step >= 2 * MiB) {
      return ::testing::AssertionFailure() << "event " << i << " at " << events[i].done << " after " << last;
    }
    last = events[i].done;
  }
  if (end - last >= MiB) {
    return ::testing::AssertionFailure() << "a mebibyte after " << last << " went unreported";
  }
  return ::testing::AssertionSuccess();
}

// The events of a phase over `manifest`, however many files arrived at once:
// they name the files in plan order, `done` never decreases and never passes
// the total, and every event carries the plan's total.
::testing::AssertionResult in_plan_order(const std::vector<Progress>& events, const Manifest& manifest) {
  uint64_t total = 0;
  for (const ManifestFile& f : manifest.files) total += f.size();
  size_t file = 0;
  uint64_t done = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Progress& e = events[i];
    while (file < manifest.files.size() && manifest.files[file].path() != e.path) ++file;
    if (file == manifest.files.size()) {
      return ::testing::AssertionFailure() << "event " << i << " names " << e.path << " out of plan order";
    }
    if (e.done < done || e.done > total || e.total != total) {
      return ::testing::AssertionFailure() << "event " << i << " has done " << e.done << " after " << done << ", total "
                                           << e.total << " of " << total;
    }
    done = e.done;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tervane::test
