// One file fetched in one stream into its part file (produce_part), through
// the download phase that runs it: resuming, restarting, cutting, and what
// is kept or discarded of the part file on each kind of answer.
#include "core/patch/transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/canned_server.hpp"
#include "support/content.hpp"
#include "support/download_fixture.hpp"
#include "support/fault_server.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::CannedServer;
using test::content_of;
using test::digest_of;
using test::Download;
using test::Fault;
using test::MiB;
using test::Progress;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::throttled;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST_F(Download, ABodyThatEndsEarlyIsKeptAndResumedByTheNextRun) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // after "updating system/big.bin: "
    bool exact;         // the whole error, or only its start
  };
  const Case cases[] = {
      {"clean end", Fault::short_chunked(3 * MiB), "got 3145728 of 5242880 bytes", true},
      {"closed early", Fault::truncate(3 * MiB), "connection dropped: ", false},
      {"reset", Fault::reset(3 * MiB), "connection dropped: ", false},
  };
  const std::string content = content_of(5 * MiB, 4);
  add("system/big.bin", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.set_fault("/client/system/big.bin", c.fault, 1);

    auto failed = run();
    ASSERT_FALSE(failed);
    if (c.exact) {
      EXPECT_EQ(failed.error().chain(), "updating system/big.bin: " + c.error);
    } else {
      EXPECT_THAT(failed.error().chain(), StartsWith("updating system/big.bin: " + c.error));
    }
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));  // only a verified file replaces it
    const std::string kept = read_file(part_of(content));
    EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
    if (c.exact) {
      EXPECT_EQ(kept.size(), 3 * MiB);
    }
    ASSERT_GT(kept.size(), 0u);

    logs.clear();
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(part_of(content)));
    EXPECT_THAT(ranges("system/big.bin"), ElementsAre("", fmt::format("bytes={}-", kept.size())));
    EXPECT_TRUE(logs.contains(fmt::format("INFO launcher::patch: resuming system/big.bin at {} bytes", kept.size())));
    // The first event of the resumed file already counts the earlier bytes.
    EXPECT_TRUE(throttled(events, kept.size(), content.size()));
  }
}

TEST_F(Download, AServerThatIgnoresRangeRestartsTheFileFromZero) {
  const std::string content = content_of(2 * MiB, 5);
  add("system/a.bin", content);
  write_file(part_of(content), content_of(MiB, 99));  // a prefix that is not this file's
  server.set_fault("/client/system/a.bin", Fault::ignore_range());

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-"));
  EXPECT_FALSE(logs.contains("resuming"));
  EXPECT_EQ(events.back().done, content.size());  // the stale prefix was not counted
}

TEST_F(Download, ADigestMismatchDeletesThePartFileAndTheNextRunStartsOver) {
  const std::string content = content_of(300'000, 6);
  const ManifestFile file = add("system/a.bin", content);
  const std::string impostor = content_of(content.size(), 7);
  server.serve("/client/system/a.bin", impostor);
  write_file(dest("system/a.bin"), "old");

  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), fmt::format("updating system/a.bin: sha256 mismatch: got {}, expected {}",
                                                digest_of(impostor), file.sha256().hex()));
  EXPECT_FALSE(fs::exists(part_of(content)));
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
  EXPECT_THAT(events, IsEmpty());

  server.serve("/client/system/a.bin", content);
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("", ""));
}

TEST_F(Download, ACompletePartFileIsInstalledWithoutARequestOrAnEvent) {
  const std::string ready = content_of(2 * MiB, 8);
  const std::string fresh = content_of(5000, 9);
  add("system/ready.bin", ready);
  add("system/fresh.bin", fresh);
  write_file(part_of(ready), ready);

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 2u);
  EXPECT_EQ(summary->bytes, ready.size() + fresh.size());
  EXPECT_TRUE(same_bytes(read_file(dest("system/ready.bin")), ready));
  EXPECT_THAT(ranges("system/ready.bin"), IsEmpty());
  // Its size still counts in the progress of the files after it.
  const uint64_t total = ready.size() + fresh.size();
  EXPECT_THAT(events, ElementsAre(Progress{"system/fresh.bin", total, total}));
  EXPECT_TRUE(logs.contains("downloading system/ready.bin (2097152 bytes) from "));
}

TEST_F(Download, AFullSizedOrLongerPartFileWithOtherContentIsFetchedFromZero) {
  const std::string content = content_of(100'000, 10);
  add("system/a.bin", content);
  for (const std::string& stale : {content_of(content.size(), 11), content + "x"}) {
    write_file(part_of(content), stale);
    server.clear_requests();
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre(""));
  }
}

TEST_F(Download, AStalledBodyFailsAsADroppedConnectionAndKeepsWhatArrived) {
  settings.read_timeout = std::chrono::milliseconds(500);
  const std::string content = content_of(50'000, 13);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stall_body(std::chrono::seconds(10), 20'000));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating system/a.bin: connection dropped: "));
  EXPECT_TRUE(same_bytes(read_file(part_of(content)), content.substr(0, 20'000)));
}

// A server that sends more than the manifest's size must not grow the part
// file past that size. What was kept is judged by the next run like any
// complete part file: installed when its digest matches, else fetched anew.
TEST_F(Download, ABodyLongerThanTheFileIsCutAtItsSize) {
  const std::string content = content_of(MiB + 10, 15);
  add("system/a.bin", content);
  for (Fault fault : {Fault::oversized(5000), Fault::endless()}) {
    fs::remove_all(staging());
    server.clear_requests();
    server.set_fault("/client/system/a.bin", fault, 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "updating system/a.bin: got more than 1048586 bytes");
    EXPECT_TRUE(same_bytes(read_file(part_of(content)), content));
    EXPECT_FALSE(fs::exists(dest("system/a.bin")));

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre(""));  // no second request
    fs::remove(dest("system/a.bin"));
  }
}

TEST_F(Download, AnEmptyFileWithABodyIsCutToo) {
  add("system/empty.cfg", "");
  server.serve("/client/system/empty.cfg", "surprise");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "updating system/empty.cfg: got more than 0 bytes");
  EXPECT_EQ(fs::file_size(part_of("")), 0u);
}

// A 206 whose bytes do not start where the part file ends, or that belong to a
// file of another size, is never appended: the part file is discarded so that
// the next run starts the file over.
TEST_F(Download, AMisplacedPartialAnswerIsNeverAppended) {
  const std::string content = content_of(2 * MiB, 16);
  const std::string tail = content.substr(MiB);
  const auto canned = [&](std::string content_range) {
    return fmt::format("HTTP/1.1 206 Partial Content\r\n{}Content-Length: {}\r\n\r\n{}", content_range, tail.size(),
                       tail);
  };
  struct Case {
    const char* name;
    std::optional<Fault> fault;  // from the file server, else:
    std::string response;        // a canned answer
    std::string error;
  };
  const Case cases[] = {
      {"starts later", Fault::wrong_content_range(100), "",
       "server answered bytes 1048676- for a request from 1048576"},
      {"starts earlier", Fault::wrong_content_range(-100), "",
       "server answered bytes 1048476- for a request from 1048576"},
      {"no Content-Range", std::nullopt, canned(""),
       "server answered 206 without a valid Content-Range for a request from 1048576"},
      {"unparsable Content-Range", std::nullopt, canned("Content-Range: bytes soon\r\n"),
       "server answered 206 without a valid Content-Range for a request from 1048576"},
      {"another file's length", std::nullopt, canned("Content-Range: bytes 1048576-2097151/3000000\r\n"),
       "server answered a file of 3000000 bytes, expected 2097152"},
  };
  const ManifestFile file = add("system/a.bin", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(part_of(content), content.substr(0, MiB));
    write_file(dest("system/a.bin"), "old");
    std::optional<CannedServer> other;
    manifest.files.set_url(0, std::nullopt);
    if (c.fault) {
      server.set_fault("/client/system/a.bin", *c.fault, 1);
    } else {
      other.emplace(c.response);
      manifest.files.set_url(0, other->url("/a.bin"));
    }
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "updating system/a.bin: " + c.error);
    EXPECT_FALSE(fs::exists(part_of(content)));
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
    if (other) {
      ASSERT_EQ(other->request_heads().size(), 1u);
      EXPECT_THAT(other->request_heads()[0], ::testing::HasSubstr("Range: bytes=1048576-\r\n"));
    }
  }
  // The next run starts over from zero.
  manifest.files.set_url(0, std::nullopt);
  server.clear_requests();
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges(file.path()), ElementsAre(""));
}

// Anything at a part file's path that is not a plain file of its own (a link
// to a file elsewhere, a second name of such a file) is removed, never written
// or read through, and the file is fetched from zero. The outside file stays
// as it was, and the installed file is a plain file, not a link.
TEST_F(Download, APartFilePathThatIsALinkIsNeverWrittenThrough) {
  const std::string content = content_of(300'000, 18);
  add("system/drellik.exe", content);
  TempDir outside;
  const fs::path victim = outside / "victim.bin";
  struct Case {
    const char* name;
    std::string victim_content;
    bool hard;
  };
  const Case cases[] = {
      // A shorter file would be resumed: appended to.
      {"symbolic link to a prefix", content.substr(0, 1000), false},
      // A complete, matching file would be installed: the client's file would
      // become the link.
      {"symbolic link to the whole file", content, false},
      {"hard link to a prefix", content.substr(0, 1000), true},
      // A longer file would be truncated and rewritten.
      {"hard link to a longer file", content + "tail", true},
  };
  bool symbolic_tried = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::remove_all(dest("system"));
    fs::create_directories(staging());
    write_file(victim, c.victim_content);
    if (c.hard) {
      fs::create_hard_link(victim, part_of(content));
    } else if (test::make_file_link(victim, part_of(content))) {
      symbolic_tried = true;
    } else {
      continue;
    }
    server.clear_requests();

    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(read_file(victim) == c.victim_content) << "the outside file was changed";
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_TRUE(test::is_real_file(dest("system/drellik.exe")));
    EXPECT_TRUE(same_bytes(read_file(dest("system/drellik.exe")), content));
    EXPECT_THAT(ranges("system/drellik.exe"), ElementsAre(""));
    EXPECT_FALSE(test::entry_exists(part_of(content)));
  }
  if (!symbolic_tried) GTEST_SKIP() << "the hard links passed; " << test::no_links_here;
}

// A FIFO at a part file's path is removed without being opened: opening it to
// write would wait for a reader for ever. (The reader below only lets an
// implementation that opens it go on, so that it fails instead of hanging.)
TEST_F(Download, AFifoAtAPartFilePathIsRemovedUnopened) {
  const std::string content = content_of(200'000, 19);
  add("system/drellik.exe", content);
  fs::create_directories(staging());
  test::DrainedFifo fifo(part_of(content));
  if (!fifo.made()) GTEST_SKIP() << test::no_fifos_here;
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/drellik.exe")), content));
  EXPECT_FALSE(test::entry_exists(part_of(content)));
}

// A 416 answer to a resume means the part file does not fit the file the
// server has: it is discarded so the next run starts from zero instead of
// failing the same way for ever. Other failures keep it.
TEST_F(Download, ARangeNotSatisfiableAnswerDiscardsThePartFile) {
  const std::string content = content_of(2 * MiB, 20);
  add("system/a.bin", content);
  const struct {
    int status;
    bool kept;
  } cases[] = {{416, false}, {404, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    write_file(part_of(content), content.substr(0, MiB));
    server.clear_requests();
    server.set_fault("/client/system/a.bin", Fault::status(c.status), 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(),
                StartsWith(fmt::format("updating system/a.bin: bad status from {}: HTTP status {}",
                                       server.url("/client/system/a.bin"), c.status)));
    EXPECT_EQ(fs::exists(part_of(content)), c.kept);

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-", c.kept ? "bytes=1048576-" : ""));
  }
}

// A file that drips in below the low-speed floor fails with "transfer too
// slow", and the part file keeps what arrived.
TEST_F(Download, ADripBelowTheFloorFailsAndKeepsWhatArrived) {
  const std::string content = content_of(64 * 1024, 23);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::trickle(10, std::chrono::milliseconds(50)));  // 200 bytes per second
  settings.low_speed_limit = 1000;
  settings.low_speed_window = std::chrono::seconds(1);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr("transfer too slow"));
  const std::string kept = read_file(part_of(content));
  EXPECT_GE(kept.size(), 10u);
  EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
}

// A file that a cache on the way serves from an older copy fails its digest;
// it is asked for once more, past the cache, before the run fails. Without a
// sign of a cache, a mismatch fails at once.
TEST_F(Download, AStaleCopyFromACacheIsRequestedAgainPastTheCache) {
  const std::string content = content_of(300 * 1024, 24);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stale_cache(content_of(300 * 1024, 25)));
  auto result = run();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  const auto requests = server.requests_for("/client/system/a.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Cache-Control"), "");
  EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[1].header("Pragma"), "no-cache");
  EXPECT_LE(events.back().done, events.back().total);

  // A cache that keeps its stale copy: the second mismatch ends the run.
  const std::string other = content_of(1000, 26);
  add("system/b.bin", other);
  server.set_fault("/client/system/b.bin", Fault::stale_cache(content_of(1000, 27)));
  server.serve("/client/system/b.bin", content_of(1000, 28));  // the server itself is wrong too
  server.clear_requests();
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating system/b.bin: sha256 mismatch: "));
  EXPECT_EQ(server.requests_for("/client/system/b.bin").size(), 2u);
}

// An answer to a resume that is not 2xx, and not one of the failures above,
// carries no part of the file: the part file keeps its bytes.
TEST_F(Download, AnAnswerWithoutTheFileKeepsThePartFile) {
  const std::string content = content_of(2 * MiB, 22);
  add("system/a.bin", content);
  for (int status : {304, 300, 399}) {
    SCOPED_TRACE(status);
    write_file(part_of(content), content.substr(0, MiB));
    server.clear_requests();
    server.set_fault("/client/system/a.bin", Fault::status(status), 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(),
                StartsWith(fmt::format("updating system/a.bin: bad status from {}: HTTP status {}",
                                       server.url("/client/system/a.bin"), status)));
    EXPECT_TRUE(same_bytes(read_file(part_of(content)), content.substr(0, MiB)));

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-", "bytes=1048576-"));
  }
}

// The digest covers the bytes a part file already held: a resumed file whose
// earlier bytes are not the file's fails its digest like any other.
TEST_F(Download, AResumedPartFileWithWrongEarlierBytesFailsItsDigest) {
  const std::string content = content_of(2 * MiB + 500, 21);
  const ManifestFile file = add("system/a.bin", content);
  std::string spoiled = content.substr(0, MiB);
  spoiled[1234] ^= 0x55;
  write_file(part_of(content), spoiled);
  auto failed = run();
  ASSERT_FALSE(failed);
  std::string whole = spoiled + content.substr(MiB);
  EXPECT_EQ(failed.error().chain(), fmt::format("updating system/a.bin: sha256 mismatch: got {}, expected {}",
                                                digest_of(whole), file.sha256().hex()));
  EXPECT_FALSE(fs::exists(part_of(content)));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-"));
}

}  // namespace
}  // namespace tervane
