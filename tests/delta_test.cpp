// Files with a block index, updated through the download phase against the
// fault server: built from the old file and fetched ranges, and every fault
// of the ranges ends in the right file or a clean failure that leaves the
// part file a prefix of the new file.
#include "core/patch/delta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/patch/block_index.hpp"
#include "core/patch/delta_plan.hpp"
#include "core/patch/download.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using test::Fault;
using test::FaultServer;
using test::LogCapture;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::write_file;

constexpr size_t MiB = 1024 * 1024;
constexpr std::string_view file_path = "/client/data/world.pak";

// The old version, and a new one with an insertion near the start, a few
// scattered edits and an append.
std::string old_version() { return content_of(3 * MiB, 1); }
std::string new_version() {
  std::string data = old_version();
  data.insert(200'000, content_of(64 * 1024, 2));
  for (size_t k = 0; k < 4; ++k) data.replace(600'000 + k * 600'000, 4096, content_of(4096, 10 + k));
  return data + content_of(100'000, 3);
}

std::string built_index(const std::string& data) {
  TempDir dir;
  write_file(dir / "f", data);
  auto file = platform::File::open_read(dir / "f");
  std::vector<std::byte> buffer(MiB);
  auto built = blocks::build_index(*file, buffer);
  return built ? built->bytes : std::string();
}

// A valid index of `data` whose groups are as small as the cut rules allow
// (one chunk of 4 bytes each): a head of 22 bytes for every 4 bytes of the
// file, which a launcher that trusts it would hold in memory many times over.
std::string hostile_index(const std::string& data) {
  std::string out = built_index(data).substr(0, blocks::header_size);
  const uint64_t groups = (data.size() + 3) / 4;
  for (int i = 0; i < 8; ++i) {
    out[56 + i] = static_cast<char>((groups >> (8 * i)) & 0xff);
    out[64 + i] = static_cast<char>((groups >> (8 * i)) & 0xff);
  }
  out.reserve(out.size() + groups * blocks::group_entry_size);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t length = std::min<uint64_t>(4, data.size() - 4 * g);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out += '\x01';
    out += '\0';
    out.append(blocks::group_digest_size, '\0');
  }
  return out;
}

struct Progress {
  uint64_t done;
  uint64_t total;
};

// A client holding the old version, a server publishing the new one with its
// index, and one download phase for it.
class Delta : public ::testing::Test {
 protected:
  Delta() : old_data(old_version()), new_data(new_version()), index(built_index(new_data)) {
    job.manifest_url = server.url("/client/manifest.json");
    server.serve(std::string(file_path), new_data);
    const std::string index_path = ".launcher-blocks/" + digest_of(new_data) + ".blocks";
    index_url_path = "/client/" + index_path;
    server.serve(index_url_path, index);
    const uint64_t head = head_size();
    entry = ManifestEntry{"data/world.pak",
                          new_data.size(),
                          digest_of(new_data),
                          {},
                          BlockIndexRef{index_path, head, digest_of(index.substr(0, head)), std::nullopt}};
    write_file(client / "data/world.pak", old_data);
  }

  // The header and the group table, from the group count in the header.
  uint64_t head_size() const {
    uint64_t groups = 0;
    for (int i = 0; i < 8; ++i) groups |= static_cast<uint64_t>(static_cast<uint8_t>(index[56 + i])) << (8 * i);
    return blocks::header_size + groups * blocks::group_entry_size;
  }

  fs::path staging() const { return client / staging_folder_name; }
  fs::path part() const { return staging() / (digest_of(new_data) + ".part"); }
  fs::path dest() const { return client / "data/world.pak"; }

  Result<PatchSummary> run() {
    Manifest manifest;
    manifest.files.push_back(entry);
    std::vector<DownloadItem> plan{DownloadItem{manifest.files.front(), dest()}};
    fs::create_directories(staging());
    auto made = http::make_client(http::default_settings());
    if (!made) return fail(made.error().wrap("test client"));
    auto channel = make_channel();
    ProgressSink sink(std::move(channel.sender), {});
    const DownloadPhase phase{plan, staging(), entry.size, 1, manifest, job};
    Result<PatchSummary> result = download_all(phase, **made, sink);
    events.clear();
    while (auto e = channel.receiver.try_receive()) {
      const auto& d = std::get<event::Downloading>(*e);
      events.push_back({d.done, d.total});
    }
    return result;
  }

  // The file built from blocks alone (no download phase after it), with the
  // run's memory for delta builds; every progress report is kept with the
  // number of requests for the file made by then.
  Result<DeltaOutcome> build(DeltaMemory& memory) {
    Manifest manifest;
    manifest.files.push_back(entry);
    auto made = http::make_client(http::default_settings());
    if (!made) return fail(made.error().wrap("test client"));
    fs::create_directories(staging());
    const DeltaJob delta_job{manifest.files.front(),
                             server.url(std::string(file_path)),
                             server.url(index_url_path),
                             part(),
                             dest(),
                             CancelFlag(),
                             [&](uint64_t produced) {
                               reports.push_back({produced, server.requests_for(file_path).size()});
                             },
                             &memory};
    return build_from_blocks(delta_job, **made);
  }
  struct Report {
    uint64_t produced;
    size_t file_requests;
  };
  std::vector<Report> reports;

  // The Range values of the requests for the file.
  std::vector<std::string> data_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_for(file_path)) out.push_back(r.range);
    return out;
  }
  // Bytes of the file asked for: the sum of every closed range; an open or
  // missing range counts as the rest of the file.
  uint64_t asked_bytes() const {
    uint64_t sum = 0;
    for (std::string range : data_ranges()) {
      if (range.empty()) {
        sum += new_data.size();
        continue;
      }
      range = range.substr(6);
      for (size_t at = 0; at < range.size();) {
        const size_t comma = std::min(range.find(',', at), range.size());
        const std::string one = range.substr(at, comma - at);
        const size_t dash = one.find('-');
        const uint64_t first = std::stoull(one.substr(0, dash));
        const uint64_t last = dash + 1 < one.size() ? std::stoull(one.substr(dash + 1)) : new_data.size() - 1;
        sum += last - first + 1;
        at = comma + 1;
      }
    }
    return sum;
  }

  std::string all_lines() const {
    std::string out;
    for (const std::string& line : logs.lines()) out += line + "\n";
    return out;
  }

  ::testing::AssertionResult part_is_prefix() const {
    const std::string held = read_file(part());
    if (held.size() > new_data.size() || new_data.compare(0, held.size(), held) != 0) {
      return ::testing::AssertionFailure() << "the part file (" << held.size() << " bytes) is not a prefix";
    }
    return ::testing::AssertionSuccess();
  }

  TempDir client;
  FaultServer server;
  PatchJob job;
  LogCapture logs;
  const std::string old_data;
  const std::string new_data;
  const std::string index;
  std::string index_url_path;
  ManifestEntry entry;
  std::vector<Progress> events;
};

TEST_F(Delta, BuildsTheNewFileFromOldBlocksAndFewFetchedRanges) {
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
  EXPECT_FALSE(fs::exists(part()));

  // One request for the file, asking for several ranges at once; together
  // they are a small part of it.
  const auto ranges = data_ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_NE(ranges[0].find(','), std::string::npos) << ranges[0];
  EXPECT_LT(asked_bytes(), new_data.size() / 10);
  // The head of the index, then the chunk entries of the groups not found.
  EXPECT_EQ(server.requests_for(index_url_path).size(), 2u);
  EXPECT_TRUE(logs.contains("updating data/world.pak: ")) << all_lines();
  EXPECT_TRUE(logs.contains(" reused, ")) << all_lines();

  // Progress counts bytes produced, copied or fetched, up to the whole file.
  ASSERT_GE(events.size(), 3u);
  for (size_t k = 1; k < events.size(); ++k) EXPECT_GE(events[k].done, events[k - 1].done);
  EXPECT_EQ(events.back().done, new_data.size());
  EXPECT_EQ(events.back().total, new_data.size());
}

// Servers that do not serve the ranges as asked: the file still comes out
// right, through single ranges or the whole file.
TEST_F(Delta, EndsInTheRightFileWhateverTheServerDoesWithRanges) {
  struct Case {
    std::string name;
    std::string path;  // the faulty path
    Fault fault;
    std::function<void(const std::vector<std::string>&)> check;  // of the file's Range values
  };
  const auto all_single_after_first = [](const std::vector<std::string>& ranges) {
    ASSERT_GT(ranges.size(), 2u);
    for (size_t k = 1; k < ranges.size(); ++k) EXPECT_EQ(ranges[k].find(','), std::string::npos) << ranges[k];
  };
  const std::vector<Case> cases = {
      {"one range per answer", std::string(file_path), Fault::first_range_only(), all_single_after_first},
      {"a wrong Content-Range in a part", std::string(file_path), Fault::wrong_part_range(1, 7),
       all_single_after_first},
      // Several ranges, then one, then the whole file.
      {"Range ignored for the file", std::string(file_path), Fault::ignore_range(),
       [](const std::vector<std::string>& ranges) { EXPECT_EQ(ranges.size(), 3u); }},
      {"Range ignored for the index", index_url_path, Fault::ignore_range(),
       [](const std::vector<std::string>& ranges) { EXPECT_EQ(ranges, std::vector<std::string>{""}); }},
      {"no index", index_url_path, Fault::status(404),
       [](const std::vector<std::string>& ranges) { EXPECT_EQ(ranges, std::vector<std::string>{""}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest(), old_data);
    fs::remove_all(staging());
    server.clear_requests();
    server.set_fault(c.path, c.fault);
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
    c.check(data_ranges());
    server.clear_fault(c.path);
  }
}

// Servers and caches that refuse several ranges at once (a 416, the whole
// file) or send less than asked: the delta steps down to one range per
// request, or asks for the rest, and the server still sends only about what
// changed.
TEST_F(Delta, ServersThatServeRangesTheirOwnWayStillSendOnlyWhatChanged) {
  struct Case {
    std::string name;
    std::string path;
    Fault fault;
    bool singles;  // every request after the first list of ranges asks for one
  };
  const std::vector<Case> cases = {
      {"416 to several ranges of the file", std::string(file_path), Fault::refuse_multi_range(), true},
      {"416 to several ranges of the index", index_url_path, Fault::refuse_multi_range(), true},
      {"the whole file for several ranges", std::string(file_path), Fault::whole_for_multi_range(), true},
      {"answers capped at 20 KiB", std::string(file_path), Fault::cap_range(20 * 1024), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest(), old_data);
    fs::remove_all(staging());
    server.clear_requests();
    server.set_fault(c.path, c.fault);
    auto result = run();
    server.clear_fault(c.path);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
    EXPECT_TRUE(logs.contains("updating data/world.pak: ")) << all_lines();

    // What the server sent, heads included; a whole file answered to a
    // list of ranges is dropped by the launcher as soon as it sees it, and
    // counts apart.
    uint64_t sent = 0;
    size_t whole = 0;
    for (const auto& r : server.requests()) {
      if (r.status == 200) {
        ++whole;
        EXPECT_NE(r.range.find(','), std::string::npos) << r.range;
      } else {
        sent += r.sent;
      }
    }
    EXPECT_LT(sent, new_data.size() / 10);
    EXPECT_LE(whole, 1u);
    // One list asked, then single ranges.
    const auto requests = server.requests_for(c.path);
    const auto list = std::ranges::find_if(requests,
                                           [](const auto& r) { return r.range.find(',') != std::string::npos; });
    ASSERT_NE(list, requests.end());
    for (auto r = list + 1; r != requests.end() && c.singles; ++r) {
      EXPECT_EQ(r->range.find(','), std::string::npos) << r->range;
    }
  }
}

// A head that holds together (its digest in the manifest matches, its groups
// add up to the file) but lies about the length of groups the old file
// holds: the lie is found before a byte is written, the file is fetched
// whole, and the part file stays a prefix all along.
TEST_F(Delta, AGroupLengthThatIsNotItsChunksFallsBackToTheWholeFile) {
  // The groups of the new file the old one holds whole, and where.
  auto head = blocks::parse_head(std::string_view(index).substr(0, head_size()), new_data.size(), digest_of(new_data));
  ASSERT_TRUE(head.has_value()) << head.error().message();
  TempDir scratch;
  write_file(scratch / "old", old_data);
  auto old_file = platform::File::open_read(scratch / "old");
  std::vector<std::byte> buffer(MiB);
  auto matched = delta::match_old_file(*old_file, head->params, head->groups, 0, buffer, CancelFlag());
  ASSERT_TRUE(matched.has_value());
  std::vector<size_t> held;
  size_t last_in_old = 0;  // the held group that lies last in the old file
  for (size_t g = 0; g < head->groups.size(); ++g) {
    if (!matched->group_source[g]) continue;
    held.push_back(g);
    if (*matched->group_source[g] > *matched->group_source[last_in_old] || !matched->group_source[last_in_old]) {
      last_in_old = g;
    }
  }
  ASSERT_GE(held.size(), 3u);
  const uint64_t past_old_end = old_data.size() -
                                (*matched->group_source[last_in_old] + head->groups[last_in_old].length) + 1000;

  struct Case {
    const char* name;
    size_t longer;   // this group grows by `bytes`...
    uint64_t bytes;  // ...taken from the other held groups, so the head still adds up
  };
  const Case cases[] = {
      {"the group last in the old file lengthened past its end", last_in_old, past_old_end},
      {"an early group lengthened into the next one", held.front(), 1000},
  };
  const std::string original = index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tampered = original;
    const auto add = [&](size_t g, int64_t delta) {
      const size_t at = blocks::header_size + g * blocks::group_entry_size;
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(tampered[at + i])) << (8 * i);
      length = static_cast<uint32_t>(static_cast<int64_t>(length) + delta);
      for (int i = 0; i < 4; ++i) tampered[at + i] = static_cast<char>(length >> (8 * i));
    };
    add(c.longer, static_cast<int64_t>(c.bytes));
    // Each other held group gives what its cut rules let it.
    uint64_t left = c.bytes;
    for (size_t g : held) {
      if (g == c.longer || left == 0) continue;
      const blocks::GroupEntry& group = head->groups[g];
      const uint64_t least = static_cast<uint64_t>(group.chunks - 1) * head->params.fine_min + 1;
      const uint64_t give = std::min<uint64_t>(left, group.length - least);
      add(g, -static_cast<int64_t>(give));
      left -= give;
    }
    ASSERT_EQ(left, 0u);
    server.serve(index_url_path, tampered);
    entry.blocks->sha256 = digest_of(tampered.substr(0, head_size()));
    write_file(dest(), old_data);
    fs::remove_all(staging());
    server.clear_requests();
    logs.clear();
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
    EXPECT_TRUE(logs.contains("data/world.pak: the block index is invalid: group ")) << all_lines();
    EXPECT_FALSE(logs.contains("does not verify")) << all_lines();
    // Fetched whole, in one request: nothing was written from blocks.
    EXPECT_EQ(data_ranges(), std::vector<std::string>{""});
  }
}

// Steps that do not tile the rest of the file, or copy from outside the old
// file, are never taken.
TEST(DeltaSteps, StepsMustTileTheFileAndCopyFromInsideTheOldFile) {
  using delta::Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t prefix;
    bool usable;
  };
  const Case cases[] = {
      {"copy and fetch", {{0, 100, false, 50}, {100, 50, true, 0}}, 0, true},
      {"from a prefix", {{40, 60, false, 0}, {100, 50, true, 0}}, 40, true},
      {"a copy up to the old file's end", {{0, 150, false, 50}}, 0, true},
      {"a copy past the old file's end", {{0, 150, false, 51}}, 0, false},
      {"a copy from past the end", {{0, 100, true, 0}, {100, 50, false, 1u << 30}}, 0, false},
      {"a gap", {{0, 100, true, 0}, {101, 49, true, 0}}, 0, false},
      {"an overlap", {{0, 100, true, 0}, {99, 51, true, 0}}, 0, false},
      {"short of the end", {{0, 100, true, 0}}, 0, false},
      {"past the end", {{0, 151, true, 0}}, 0, false},
      {"not from the prefix", {{0, 150, true, 0}}, 10, false},
      {"a huge length", {{0, ~0ull, true, 0}, {~0ull, 151, true, 0}}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!delta::steps_problem(c.steps, c.prefix, 150, 200).has_value(), c.usable) << c.name;
  }
}

// The old file is read no further than can help, with the build's progress
// moving meanwhile: an old file far larger than the new one, which holds the
// new content only beyond that bound, is not read to its end.
TEST_F(Delta, TheOldFileIsReadNoFurtherThanCanHelp) {
  {
    const uint64_t hole = 48 * MiB;  // sparse: no disk space
    fs::resize_file(dest(), 0);
    fs::resize_file(dest(), hole);
    std::ofstream out(dest(), std::ios::binary | std::ios::app);
    out << old_data;
  }
  DeltaMemory memory;
  auto outcome = build(memory);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  ASSERT_TRUE(outcome->built) << outcome->reason;
  EXPECT_TRUE(same_bytes(read_file(part()), new_data));
  // Nothing within the bound matches: every byte is fetched.
  EXPECT_EQ(asked_bytes(), new_data.size());
  // The scan reported progress before the first request for the file.
  const bool early = std::ranges::any_of(reports,
                                         [](const Report& r) { return r.produced > 0 && r.file_requests == 0; });
  EXPECT_TRUE(early);
}

TEST_F(Delta, AnIndexThatDoesNotMatchItsDigestIsNotUsed) {
  entry.blocks->sha256 = digest_of("another index");
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
  EXPECT_EQ(data_ranges(), std::vector<std::string>{""});
  EXPECT_TRUE(logs.contains("the block index does not match its digest in the manifest; fetching the whole file"))
      << all_lines();
}

TEST_F(Delta, AnIndexThatLeavesTheDownloadBaseIsNotFetched) {
  // "%2e" is a dot to the server: such segments climb like "..".
  for (const char* path : {"../elsewhere.blocks", "%2e%2e/elsewhere.blocks", "a/%2E%2e/.%2e/elsewhere.blocks",
                           "a/%2e%2e/../../../../elsewhere.blocks"}) {
    SCOPED_TRACE(path);
    write_file(dest(), old_data);
    fs::remove_all(staging());
    server.clear_requests();
    entry.blocks->path = path;
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().path, file_path);
  }
}

TEST_F(Delta, ACutOffRangeFailsCleanlyAndTheNextRunResumesFromThePrefix) {
  server.set_fault(std::string(file_path), Fault::truncate(150'000), 1);
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().chain().find("updating data/world.pak: connection dropped"), std::string::npos)
      << failed.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest()), old_data));  // untouched
  const uint64_t kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(part_is_prefix());

  server.clear_requests();
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
  // Only what lies past the prefix is asked for.
  for (const std::string& range : data_ranges()) {
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_GE(std::stoull(range.substr(6)), kept) << range;
  }
}

TEST_F(Delta, ACancelledBuildLeavesAPrefix) {
  server.set_fault(std::string(file_path), Fault::trickle(4096, std::chrono::milliseconds(20)));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    job.cancel.cancel();
  });
  auto failed = run();
  canceller.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "updating data/world.pak: cancelled");
  EXPECT_TRUE(part_is_prefix());
  EXPECT_TRUE(same_bytes(read_file(dest()), old_data));
}

// The memory an index costs is taken from the run's share before its head is
// fetched; a file that cannot have it is fetched whole, and the reason is
// logged with its name.
TEST_F(Delta, AnIndexBeyondTheMemoryItMayUseIsNotFetched) {
  // A hostile head (valid, under the head length cap) over a file's share.
  const std::string hostile = hostile_index(new_data);
  ASSERT_LT(hostile.size(), blocks::max_head_size);
  server.serve(index_url_path, hostile);
  entry.blocks->head = hostile.size();
  entry.blocks->sha256 = digest_of(hostile);
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest()), new_data));
  EXPECT_TRUE(server.requests_for(index_url_path).empty());
  EXPECT_EQ(data_ranges(), std::vector<std::string>{""});
  EXPECT_TRUE(logs.contains("data/world.pak: its block index would need")) << all_lines();
  EXPECT_TRUE(logs.contains("a file may use; fetching the whole file")) << all_lines();
}

TEST_F(Delta, DeltaBuildsShareTheRunsMemoryAndGiveItBack) {
  struct Case {
    const char* name;
    uint64_t held_by_others;  // of the run's share, when the build starts
    bool built;
    const char* reason;
  };
  const Case cases[] = {
      {"a build with the share free takes part of it", 0, true, ""},
      {"a build after others took the share fetches the file whole", DeltaMemory::default_total - 1000, false,
       "left of the 48.0 MB shared by the transfers now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    server.clear_requests();
    DeltaMemory memory;
    // Other transfers' builds, each within a file's share.
    DeltaMemory::Lease first(memory);
    DeltaMemory::Lease second(memory);
    const uint64_t half = c.held_by_others / 2;
    ASSERT_TRUE(first.take(half) && second.take(c.held_by_others - half));
    auto outcome = build(memory);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(outcome->built, c.built) << outcome->reason;
    EXPECT_NE(outcome->reason.find(c.reason), std::string::npos) << outcome->reason;
    EXPECT_EQ(memory.in_use(), c.held_by_others);  // the build's part is given back
    if (c.built) {
      EXPECT_TRUE(same_bytes(read_file(part()), new_data));
      EXPECT_GT(memory.peak(), 0u);
    } else {
      EXPECT_TRUE(server.requests_for(index_url_path).empty());
    }
  }
}

}  // namespace
}  // namespace tervane
