// The transfers of large files in ranges, through the download phase that
// runs them: connections, records beside the part file, resuming, and
// servers that do not answer ranges.
#include "core/patch/transfer_ranges.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/patch/block_index.hpp"
#include "core/patch/ranges_record.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/download_fixture.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using test::Download;
using test::Fault;
using test::in_plan_order;
using test::MiB;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::throttled;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Large files in ranges: a small threshold stands in for the build's 64 MiB.
class RangedDownload : public Download {
 protected:
  RangedDownload() {
    ranged_from = 256 * 1024;
    content = content_of(4 * MiB, 40);
    add("system/big.bin", content);
    write_file(dest("system/big.bin"), "old");
  }

  fs::path record() const { return staging() / (digest_of(content) + ".ranges"); }

  // The byte ranges asked for the big file since the server's requests were
  // last cleared ("bytes=A-B" each; anything else fails the test).
  std::vector<std::pair<uint64_t, uint64_t>> asked() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const std::string& r : ranges("system/big.bin")) {
      unsigned long long first = 0;
      unsigned long long last = 0;
      if (std::sscanf(r.c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
        ADD_FAILURE() << "not a closed range: \"" << r << "\"";
        continue;
      }
      out.emplace_back(first, last);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  uint64_t bytes_asked() const {
    uint64_t n = 0;
    for (const auto& [first, last] : asked()) n += last - first + 1;
    return n;
  }

  std::string content;
};

TEST_F(RangedDownload, ALargeFileArrivesAsRangesOnTheSpareConnections) {
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  EXPECT_EQ(summary->bytes, content.size());
  EXPECT_FALSE(fs::exists(staging()));  // no part file, no record left

  // Four adjacent ranges cover the file once, each asked once.
  const auto pieces = asked();
  ASSERT_EQ(pieces.size(), 4u);
  uint64_t next = 0;
  for (const auto& [first, last] : pieces) {
    EXPECT_EQ(first, next);
    next = last + 1;
  }
  EXPECT_EQ(next, content.size());
  EXPECT_TRUE(throttled(events, 0, content.size()));
}

// Beside other files, the ranges take only connections the other transfers
// leave (how many depends on how fast those start), and hand them back as
// they end: never more requests at once than the phase may make.
TEST_F(RangedDownload, RangesBesideOtherFilesStayWithinThePhasesConnections) {
  transfers = 4;
  std::vector<std::string> smalls;
  uint64_t total = content.size();
  for (int i = 0; i < 12; ++i) {
    smalls.push_back(content_of(200'000 + static_cast<size_t>(i), 41 + i));
    add(fmt::format("system/small{}.bin", i), smalls.back());
    total += smalls.back().size();
  }
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(staging());
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    for (size_t i = 0; i < smalls.size(); ++i) {
      EXPECT_TRUE(same_bytes(read_file(dest(fmt::format("system/small{}.bin", i))), smalls[i]));
    }
    EXPECT_EQ(summary->bytes, total);
    EXPECT_LE(most_in_flight, transfers);
    EXPECT_TRUE(in_plan_order(events, manifest));
    EXPECT_EQ(events.back().done, total);
  }
}

// A large file that starts while every connection is busy still goes in
// ranges: the first on its own connection, the others on connections the
// other transfers free. Its first range stalls here, so only borrowed
// connections can ask for the others.
TEST_F(RangedDownload, ALargeFileStartedWhileEveryConnectionIsBusyBorrowsThemAsTheyComeFree) {
  transfers = 4;
  manifest.files.clear();  // the small files first: they hold every connection when the big one starts
  for (int i = 0; i < 3; ++i) {
    add(fmt::format("system/small{}.bin", i), content_of(1000, 60 + i));
    server.set_fault(fmt::format("/client/system/small{}.bin", i),
                     Fault::stall_body(std::chrono::milliseconds(300), 0));
  }
  add("system/big.bin", content);
  server.set_fault("/client/system/big.bin", Fault::stall_body(std::chrono::seconds(60), 100'000), 1);
  std::jthread cancel_when_asked([this](std::stop_token done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.stop_requested() && std::chrono::steady_clock::now() < give_up &&
           server.requests_for("/client/system/big.bin").size() < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    job.cancel.cancel();
  });
  auto cancelled = run();
  cancel_when_asked.request_stop();
  cancel_when_asked.join();
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().chain(),
              ::testing::AllOf(StartsWith("updating system/big.bin: "), ::testing::EndsWith("cancelled")));
  // One connection at the start, unless a small file ended before the big
  // one started (a very slow machine): the ranges are asked for either way.
  EXPECT_TRUE(logs.contains("connections, more as others come free"));
  // The four ranges were asked for while the first one stalled.
  const auto pieces = asked();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.front().first, 0u);
  EXPECT_EQ(pieces.back().second, content.size() - 1);
  EXPECT_LE(most_in_flight, transfers);

  job.cancel = CancelFlag();
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
}

// However the ranged transfer ends early, the run reports it and keeps what
// arrived; the next run asks only for what is missing and installs the file.
TEST_F(RangedDownload, ARangedTransferEndedEarlyIsResumedRangeByRange) {
  struct Case {
    const char* name;
    Fault fault;
    int times;
    bool cancel;        // at the first progress event
    std::string error;  // part of the error after "updating system/big.bin: "
    bool kept;          // bytes arrived before the end
  };
  const Case cases[] = {
      {"a range closed early", Fault::truncate(300'000), 1, false, "connection dropped: ", true},
      {"a range reset", Fault::reset(300'000), 1, false, "connection dropped: ", true},
      {"a bad status for a range", Fault::status(503), 1, false, "HTTP status 503", false},
      {"cancelled", Fault::trickle(64 * 1024, std::chrono::milliseconds(20)), -1, true, "cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.clear_fault("/client/system/big.bin");
    // The first request (the first range) gets the fault; the others follow
    // only once it was answered, so a failing answer may still leave them
    // with bytes of their own.
    server.set_fault("/client/system/big.bin", c.fault, c.times);
    if (c.cancel) on_redraw = [this] { job.cancel.cancel(); };

    auto failed = run();
    on_redraw = nullptr;
    job.cancel = CancelFlag();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(),
                ::testing::AllOf(StartsWith("updating system/big.bin: "), ::testing::HasSubstr(c.error)));
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));
    ASSERT_TRUE(fs::exists(record()));
    const uint64_t done = events.empty() ? 0 : events.back().done;

    server.clear_fault("/client/system/big.bin");
    server.clear_requests();
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(staging()));
    // Only what was missing was asked for again: at most the file less what
    // the first run reported.
    EXPECT_LE(bytes_asked(), content.size() - done);
    if (c.kept) {
      EXPECT_LT(bytes_asked(), content.size());
    }
    if (c.cancel) {
      // Every range had bytes when the run stopped: each resumes where it stood.
      const auto pieces = asked();
      EXPECT_EQ(pieces.size(), 4u);
      for (const auto& [first, last] : pieces) EXPECT_NE(first % MiB, 0u) << first;
    }
    EXPECT_TRUE(in_plan_order(events, manifest));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().done, content.size());
  }
}

TEST_F(RangedDownload, AServerThatIgnoresRangeGetsTheFileInOneStream) {
  server.set_fault("/client/system/big.bin", Fault::ignore_range());
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  // One range asked, answered with the whole file; then the file in one
  // request, without a Range.
  EXPECT_THAT(ranges("system/big.bin"), ElementsAre(StartsWith("bytes=0-"), ""));
  EXPECT_TRUE(throttled(events, 0, content.size()));
  EXPECT_FALSE(fs::exists(staging()));
}

// A record that is torn, edited, or does not fit its part file is never
// trusted: the file is fetched from zero. One that fits but whose bytes were
// changed is caught by the digest. Either way only the right file is ever
// installed, at the latest by the run after.
TEST_F(RangedDownload, ARecordThatCannotBeTrustedNeverMakesAWrongFile) {
  struct Case {
    const char* name;
    std::function<void(std::string& record, std::string& part)> tamper;
    bool trusted;  // the record is used, and the digest catches the bytes
  };
  const Case cases[] = {
      {"torn", [](std::string& record, std::string&) { record.resize(record.size() / 2); }, false},
      {"a count raised",
       [](std::string& record, std::string&) {
         // The first range's written count, one digit more: its check no longer matches.
         const size_t line = record.find("range ");
         const size_t end = record.find('\n', line);
         record = record.substr(0, end) + '0' + record.substr(end);
       },
       false},
      {"whole, but of another file",
       [](std::string& record, std::string&) {
         // Another digest, and a check line made for the result.
         const size_t digest = record.find("sha256 ") + 7;
         record.replace(digest, 64, digest_of("another file"));
         record.resize(record.find("check "));
         Sha256 check;
         check.update(std::string_view(record));
         record += "check " + std::move(check).finalize() + "\n";
       },
       false},
      {"the part file replaced by a short prefix",
       [this](std::string&, std::string& part) { part = content.substr(0, 1000); }, false},
      {"the part file gone", [](std::string&, std::string& part) { part.clear(); }, false},
      {"the bytes changed",
       [](std::string&, std::string& part) {
         for (size_t i = 0; i < 1000 && i < part.size(); ++i) part[i] = static_cast<char>(~part[i]);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.set_fault("/client/system/big.bin", Fault::truncate(300'000), 1);
    ASSERT_FALSE(run());
    ASSERT_TRUE(fs::exists(record()));
    std::string record_text = read_file(record());
    std::string part = read_file(part_of(content));
    c.tamper(record_text, part);
    write_file(record(), record_text);
    fs::remove(part_of(content));
    if (!part.empty()) write_file(part_of(content), part);

    server.clear_requests();
    logs.clear();
    auto second = run();
    if (c.trusted) {
      ASSERT_FALSE(second);
      EXPECT_THAT(second.error().chain(), StartsWith("updating system/big.bin: sha256 mismatch"));
      EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));
      EXPECT_FALSE(fs::exists(record()));
      second = run();
    } else {
      EXPECT_TRUE(logs.contains("cannot be trusted"));
      EXPECT_EQ(asked().front().first, 0u);  // from the start
    }
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// A file with a block index and nothing on the client to build it from is
// fetched whole, and so in ranges like any other large file.
TEST_F(RangedDownload, AFileWithABlockIndexButNothingToBuildFromArrivesInRanges) {
  TempDir scratch;
  write_file(scratch / "f", content);
  auto opened = platform::File::open_read(scratch / "f");
  ASSERT_TRUE(opened);
  std::vector<std::byte> buffer(MiB);
  auto index = blocks::build_index(*opened, buffer);
  ASSERT_TRUE(index);
  uint64_t groups = 0;
  for (int i = 0; i < 8; ++i) groups |= static_cast<uint64_t>(static_cast<uint8_t>(index->bytes[56 + i])) << (8 * i);
  const uint64_t head = blocks::header_size + groups * blocks::group_entry_size;
  const std::string index_path = ".launcher-blocks/" + digest_of(content) + ".blocks";
  server.serve("/client/" + index_path, index->bytes);
  // The large file, first in the manifest, now names its index.
  ManifestFiles files;
  for (const ManifestFile file : manifest.files) {
    ManifestEntry entry = file.entry();
    if (files.size() == 0)
      entry.blocks = BlockIndexRef{index_path, head, digest_of(index->bytes.substr(0, head)), std::nullopt};
    files.push_back(entry);
  }
  manifest.files = std::move(files);
  fs::remove(dest("system/big.bin"));

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  EXPECT_EQ(asked().size(), 4u);
  EXPECT_EQ(bytes_asked(), content.size());
  EXPECT_EQ(events.back().done, content.size());
}

}  // namespace
}  // namespace tervane
