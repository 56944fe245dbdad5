// tervane-patch, the built program, run as a child process against a loopback
// server: its JSON lines, exit statuses, log lines and interrupt handling. Its
// progress line (drawn only on a terminal) is tested through its functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "patch-cli/cli.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/process.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;
using test::Process;
using test::read_file;
using test::run_process;
using test::split_lines;
using test::TempDir;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The 64-bit type carries into every product it appears in, so sizes such as 2 * MiB + 100 are
// computed in uint64_t and compare with file sizes without a sign mismatch.
constexpr uint64_t MiB = 1024 * 1024;
const fs::path patch_bin = TERVANE_PATCH_BIN;
// Log lines without colour, whatever the environment of the test run says.
const test::EnvChanges plain_env = {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}};

// One line of --json output, after checking that it is one JSON object with
// exactly the members its event has.
struct JsonEvent {
  std::string event;  // "started", ..., or "malformed: {line}"
  std::string path;
  // Set only for "failed", as path is only for "downloading"; members that an event lacks keep
  // their defaults, so a search by path matches download events alone.
  std::string message;
  uint64_t checked = 0;
  uint64_t done = 0;
  // Shared by two kinds of event: a number of files for "checking", a number of bytes for
  // "downloading".
  uint64_t total = 0;

  // A short text for whole-run comparisons: "checking 1/3", "failed: ...".
  std::string text() const {
    if (event == "checking") return fmt::format("checking {}/{}", checked, total);
    if (event == "downloading") return fmt::format("downloading {} {}/{}", path, done, total);
    if (event == "failed") return "failed: " + message;
    // Besides "started" and "finished", this returns the whole "malformed: ..." text, so a bad
    // line shows up in full in a failed comparison.
    return event;
  }
};

// Works with two results: e is marked malformed from the start and is returned by every path that
// fails a check, while parsed is returned only once an event's name, member count and member types
// all fit. No error is raised here; the caller's comparison fails on the malformed text.
JsonEvent parse_line(const std::string& line) {
  JsonEvent e;
  e.event = "malformed: " + line;
  auto value = json::parse(line);
  if (!value || value->kind != json::Value::Kind::Object) return e;
  std::map<std::string, const json::Value*> members;
  // The map borrows pointers into value, which must outlive it. Its size is the number of distinct
  // member names, which the checks below compare with what each event should have.
  for (const auto& [key, member] : value->members) members[key] = &member;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = members.find(key);
    if (it == members.end() || it->second->kind != json::Value::Kind::String) return std::nullopt;
    return it->second->text;
  };
  // An absent member and one that does not read as an unsigned number both give nullopt. The
  // checks below test the optional and not the number, so "done":0 counts as present.
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    return it->second->as_u64();
  };
  const auto event = text("event");
  if (!event) return e;
  JsonEvent parsed;
  parsed.event = *event;
  // The exact count is what rejects surplus members: {"event":"started","x":1} has two and comes
  // back as malformed.
  if ((*event == "started" || *event == "finished") && members.size() == 1) return parsed;
  if (*event == "checking" && members.size() == 3 && number("checked") && number("total")) {
    parsed.checked = *number("checked");
    parsed.total = *number("total");
    return parsed;
  }
  if (*event == "downloading" && members.size() == 4 && text("path") && number("done") && number("total")) {
    parsed.path = *text("path");
    parsed.done = *number("done");
    parsed.total = *number("total");
    return parsed;
  }
  if (*event == "failed" && members.size() == 2 && text("message")) {
    parsed.message = *text("message");
    return parsed;
  }
  return e;
}

// One entry per line of output, in order, so stray text on standard output becomes a malformed
// entry and upsets the counts and sequences the tests expect.
std::vector<JsonEvent> parse_lines(const std::string& out) {
  std::vector<JsonEvent> events;
  for (const auto& line : split_lines(out)) events.push_back(parse_line(line));
  return events;
}

std::vector<std::string> describe_lines(const std::string& out) {
  std::vector<std::string> texts;
  for (const auto& e : parse_lines(out)) texts.push_back(e.text());
  return texts;
}

// A published client on a loopback server: /client/manifest.json and the files
// beside it.
struct Published {
  struct File {
    std::string path;
    std::string content;
  };
  FaultServer server;
  // Kept after serving so that tests can compare what was installed with what was published.
  std::vector<File> files;

  // Sizes and digests are computed from the very bytes that are served, so the manifest agrees
  // with its files. Everything is in place when the constructor returns, before a test can start
  // the program.
  explicit Published(std::vector<File> client) : files(std::move(client)) {
    std::string entries;
    for (const auto& f : files) {
      if (!entries.empty()) entries += ",";
      // Doubled braces are fmt's escape for literal ones. The path has no quotes around its
      // placeholder because json::quote supplies them, while the digest, plain hex, is quoted by
      // the format itself.
      entries += fmt::format(R"({{"path":{},"size":{},"sha256":"{}"}})", json::quote(f.path), f.content.size(),
                             digest_of(f.content));
      server.serve("/client/" + f.path, f.content);
    }
    server.serve("/client/manifest.json", fmt::format(R"({{"version":"7","files":[{}]}})", entries));
  }
  std::string manifest_url() const { return server.url("/client/manifest.json"); }
};

// The two runs depend on each other: the quick check finds nothing to do only because the full run
// before it has filled the same client directory.
TEST(PatchCli, FreshInstallReportsEveryStepAsJsonThenAQuickCheckFindsNothingToDo) {
  Published published({{"system/drellik.exe", content_of(2 * MiB + 100, 'e')},
                       {"system/lib.dll", "library"},
                       {"data/world.pak", content_of(300'000, 'w')}});
  TempDir dir;
  const fs::path client = dir / "game client";  // created by the run

  const auto full = run_process(
      patch_bin, {"--json", "--full", "--manifest", published.manifest_url(), client.string()}, plain_env);
  ASSERT_EQ(describe(full.status), "exit 0") << full.err;
  // The 7 is the length of "library", so the total is 2,097,252 + 7 + 300,000 = 2,397,259 bytes.
  const uint64_t total = 2 * MiB + 100 + 7 + 300'000;
  const auto events = parse_lines(full.out);
  // Guards the indexing below: five events up to "checking 3/3", at least one download and
  // "finished" make seven.
  ASSERT_GE(events.size(), 7u) << full.out;
  const std::vector<std::string> head = {"started", "checking 0/3", "checking 1/3", "checking 2/3", "checking 3/3"};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(events[i].text(), head[i]);
  EXPECT_EQ(events.back().text(), "finished");
  // Then the downloads, in manifest order: progress while files arrive (every
  // mebibyte), and one event once each is in place, its size accounted for.
  std::vector<std::pair<std::string, uint64_t>> installed;  // path and done at its last event
  uint64_t done = 0;
  // Starts after the checking events and stops one short of the end, because the last event is
  // "finished" and would fail the check for "downloading".
  for (size_t i = head.size(); i + 1 < events.size(); ++i) {
    const JsonEvent& e = events[i];
    ASSERT_EQ(e.event, "downloading") << e.text();
    EXPECT_EQ(e.total, total);
    // The done figure runs over the whole update and does not restart with each file. Equal values
    // in a row are allowed, only a drop fails.
    EXPECT_GE(e.done, done) << "progress went backwards";
    done = e.done;
    // A new entry starts whenever the path differs from the previous event's. If events of two
    // files were interleaved, a path would be entered twice and the count of three below would
    // fail, so the grouping by file is checked too.
    if (installed.empty() || installed.back().first != e.path) installed.emplace_back(e.path, 0);
    installed.back().second = e.done;
  }
  // Files arrive several at once, so a file's last event may already count
  // bytes of the files after it.
  ASSERT_EQ(installed.size(), 3u);
  // Running sums in manifest order: 2,097,252 after the first file, 2,097,259 after the second and
  // 2,397,259 after the third. They are lower bounds, since bytes of later files may already be
  // included.
  const std::pair<std::string, uint64_t> at_least[] = {
      {"system/drellik.exe", 2 * MiB + 100}, {"system/lib.dll", 2 * MiB + 107}, {"data/world.pak", total}};
  for (size_t i = 0; i < installed.size(); ++i) {
    EXPECT_EQ(installed[i].first, at_least[i].first);
    EXPECT_GE(installed[i].second, at_least[i].second) << installed[i].first;
  }
  // For the last file the bound is exact, as no bytes can follow it.
  EXPECT_EQ(installed.back().second, total);
  EXPECT_GE(
      std::count_if(events.begin(), events.end(), [](const JsonEvent& e) { return e.path == "system/drellik.exe"; }), 2)
      << "no progress while the 2 MiB file arrived";
  for (const auto& f : published.files) EXPECT_EQ(read_file(client / f.path), f.content) << f.path;
  // The working directory, where part files live during a download, has to be gone after a
  // successful run.
  EXPECT_FALSE(fs::exists(client / ".launcher-patch"));
  EXPECT_THAT(full.err, HasSubstr("INFO launcher::patch: patch complete: 3 files checked, 3 downloaded"));

  // The quick check looks only under system/ and downloads nothing.
  const auto quick = run_process(patch_bin, {"--manifest=" + published.manifest_url(), "--json", client.string()},
                                 plain_env);
  ASSERT_EQ(describe(quick.status), "exit 0") << quick.err;
  // data/world.pak lies outside system/, so the total falls from 3 to 2. ElementsAre matches the
  // whole list, so a single "downloading" event would fail it.
  EXPECT_THAT(describe_lines(quick.out),
              ElementsAre("started", "checking 0/2", "checking 1/2", "checking 2/2", "finished"));
}

TEST(PatchCli, AFailedRunExitsWithOneAndReportsTheErrorChain) {
  FaultServer server;  // serves nothing: the manifest is a 404
  TempDir dir;
  const std::string url = server.url("/client/manifest.json");

  const auto run = run_process(patch_bin, {"--json", "--manifest", url, dir.path().string()}, plain_env);
  EXPECT_EQ(describe(run.status), "exit 1") << run.err;
  const auto events = describe_lines(run.out);
  // Exactly two events: the run fails before it knows any files, so no "checking" may appear
  // between them.
  ASSERT_EQ(events.size(), 2u) << run.out;
  EXPECT_EQ(events[0], "started");
  // The URL comes twice because the message joins the chain from the outside in: first the step
  // that failed, then its cause, each naming the address.
  EXPECT_THAT(events[1], StartsWith(fmt::format("failed: requesting {}: bad status from {}: ", url, url)));
  EXPECT_THAT(run.err, HasSubstr(fmt::format("ERROR launcher::patch: patch failed: requesting {}", url)));
  EXPECT_FALSE(fs::exists(dir / ".launcher-patch"));
}

// The first interrupt cancels the run: the download stops, its part file keeps
// what arrived, and the program exits with 128 + the signal's number.
// On Windows the first is Ctrl+C on the patcher's console; the second would
// be Ctrl+Break, which Wine 8 does not deliver to the processes of a console.
TEST(PatchCli, AnInterruptCancelsADownloadAndKeepsItsPartFile) {
  struct Case {
    int signo;
    const char* expected_exit;
  };
  // The expected statuses follow from the signal numbers: 128 + 2 for SIGINT and 128 + 15 for
  // SIGTERM.
  for (const Case& c : {Case{SIGINT, "exit 130"}, Case{SIGTERM, "exit 143"}}) {
    if (test::on_windows && c.signo == SIGTERM) continue;
    SCOPED_TRACE(c.expected_exit);
    const std::string big = content_of(4 * MiB, 'b');
    Published published({{"system/drellik.exe", big}});
    // The download must still be running when the signal arrives. Served at full speed, the file
    // could be complete before the child is interrupted, and there would be no part file to
    // examine.
    published.server.set_fault("/client/system/drellik.exe", Fault::trickle(16 * 1024, 20ms));
    TempDir dir;
    // A part file is named after the SHA-256 of the finished content and not after its path, so
    // the test can work out the name in advance.
    const fs::path part = dir / ".launcher-patch" / (digest_of(big) + ".part");

    Process child(patch_bin, {"--json", "--manifest", published.manifest_url(), dir.path().string()}, plain_env,
                  {.interruptible = true});
    // The log line shows that the download has been started, not that data has been written, which
    // is why the part file is polled as well.
    ASSERT_TRUE(child.wait_for_err("downloading system/drellik.exe", 60s)) << child.err();
    // Wait until some bytes have reached the part file.
    std::error_code ec;
    // At most 3000 waits of 10 ms, about 30 seconds. The error_code overloads keep a file that
    // does not exist yet from throwing.
    for (int i = 0; i < 3000 && !(fs::exists(part, ec) && fs::file_size(part, ec) > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(fs::file_size(part, ec), 0u);
    child.signal(c.signo);

    const auto status = child.wait(60s);
    ASSERT_TRUE(status) << child.err();
    EXPECT_EQ(describe(*status), c.expected_exit) << child.err();
    const auto events = describe_lines(child.out());
    ASSERT_FALSE(events.empty());
    // Only the last event is fixed; how many progress events come before it depends on timing.
    EXPECT_EQ(events.back(), "failed: Cancelled");
    EXPECT_THAT(child.err(), HasSubstr("INFO launcher::patch: patch cancelled: updating system/drellik.exe"));
    const uint64_t kept = fs::file_size(part, ec);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    // The kept bytes must be an exact beginning of the file, without gaps or foreign data,
    // whatever length had arrived by then.
    EXPECT_EQ(read_file(part), big.substr(0, kept));
    // The file may appear under its real name only when complete, so after a cancelled run it must
    // not exist.
    EXPECT_FALSE(fs::exists(dir / "system" / "drellik.exe"));
  }
}

// A second interrupt does not wait for a request that is stuck: here the
// manifest request, which the cancel flag cannot cut short.
TEST(PatchCli, ASecondInterruptExitsAtOnce) {
  FaultServer server;
  // The stall is twice as long as the 60 seconds the test later waits for the exit, so a program
  // that sat out the request would fail the test and not pass by luck.
  server.set_fault("/client/manifest.json", Fault::no_response(120s));
  TempDir dir;

  Process child(patch_bin, {"--json", "--manifest", server.url("/client/manifest.json"), dir.path().string()},
                plain_env, {.interruptible = true});
  // Waiting for this line makes sure the run has begun, so the signal does not land while the
  // program is still starting up.
  ASSERT_TRUE(child.wait_for_out(R"({"event":"started"})", 60s)) << child.err();
  child.signal(SIGINT);
  // The log line proves that the first interrupt was handled. Without this wait the two could
  // merge, since a POSIX signal that is already pending is not queued a second time.
  ASSERT_TRUE(child.wait_for_err("interrupted: cancelling the check", 60s)) << child.err();
  child.signal(SIGINT);

  const auto status = child.wait(60s);
  ASSERT_TRUE(status) << "still waiting for the manifest after a second interrupt";
  EXPECT_EQ(describe(*status), "exit 130");
  // The first interrupt reaches the waiting request within a fraction of a
  // second, so the run may have reported its cancellation before the second
  // one arrived; either way nothing else is printed.
  EXPECT_THAT(describe_lines(child.out()), AnyOf(ElementsAre("started"), ElementsAre("started", "failed: Cancelled")));
}

// The signature fixtures (tests/data/signing, made with minisign).
const fs::path signing_fixtures = fs::path(TERVANE_SOURCE_DIR) / "tests" / "data" / "signing";
// Built from signing_fixtures and so declared after it: namespace-scope objects in one source file
// are initialised in order of declaration.
const std::string key_a = (signing_fixtures / "key-a.pub").string();
const std::string key_b = (signing_fixtures / "key-b.pub").string();

// Three runs against one server, whose contents grow between them: no signature, then a signature
// by key B tried with key A alone, then the same one with both keys. The order matters, as the
// first run needs the signature to be absent.
TEST(PatchCli, WithAPublicKeyOnlyAManifestSignedWithItIsAccepted) {
  FaultServer server;
  // Served byte for byte from the fixture, because the signature covers the exact bytes; a
  // manifest built anew by Published would not match it.
  server.serve("/client/manifest.json", read_file(signing_fixtures / "release-2.json"));
  server.serve("/client/system/drellik.exe", read_file(signing_fixtures / "release-2/system/drellik.exe"));
  const std::string url = server.url("/client/manifest.json");
  TempDir dir;
  const fs::path client = dir / "client";
  // A minisign public key file has a comment on its first line and the key on its second. Using
  // at() makes a fixture without a second line throw.
  const std::string key_b_line = split_lines(read_file(key_b)).at(1);

  // Unsigned: refused, nothing written.
  const auto unsigned_run = run_process(
      patch_bin, {"--json", "--manifest", url, "--public-key", key_a, client.string()}, plain_env);
  EXPECT_EQ(describe(unsigned_run.status), "exit 1") << unsigned_run.err;
  EXPECT_THAT(describe_lines(unsigned_run.out).back(), StartsWith("failed: the manifest is not signed: "));
  // The client directory is never created by the test, so its absence shows that the refusal came
  // before anything was written.
  EXPECT_FALSE(fs::exists(client));

  // Signed with key B: refused with key A alone, accepted with both (a key
  // given as its file and as its line).
  server.serve("/client/manifest.json.minisig", read_file(signing_fixtures / "release-2.key-b.minisig"));
  const auto foreign = run_process(patch_bin, {"--json", "--manifest", url, "--public-key", key_a, client.string()},
                                   plain_env);
  EXPECT_EQ(describe(foreign.status), "exit 1") << foreign.err;
  EXPECT_THAT(describe_lines(foreign.out).back(),
              StartsWith("failed: the manifest's signature does not match the launcher's key: "));
  EXPECT_FALSE(fs::exists(client));

  const auto accepted = run_process(
      patch_bin, {"--manifest", url, "--public-key", key_a, "--public-key", key_b_line, client.string()}, plain_env);
  EXPECT_EQ(describe(accepted.status), "exit 0") << accepted.err;
  EXPECT_THAT(accepted.err, HasSubstr("manifest signed with key "));
  EXPECT_EQ(read_file(client / "system/drellik.exe"), read_file(signing_fixtures / "release-2/system/drellik.exe"));
}

TEST(PatchCli, CommandLineErrorsExitWithTwoAndShowTheUsage) {
  // Each row is one command line without the program's name. For --test-ranges, 0 and 17 fall just
  // outside the accepted counts, of which the test further down takes 1 and 16; "4/0" fails where
  // "16/1" passes.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"--json"},
      {"--bogus", "dir"},
      {"--manifest"},
      {"--manifest", "ftp://host/manifest.json", "dir"},
      {"--manifest", "manifest.json", "dir"},
      {"one", "two"},
      {""},
      {"--public-key"},
      {"--public-key", "RWQnot-a-key", "dir"},
      {"--public-key", (signing_fixtures / "missing.pub").string(), "dir"},
      {"--public-key", key_a, "--public-key", key_b, "--public-key", key_a, "dir"},
      {"--test-ranges"},
      {"--test-ranges", "0", "dir"},
      {"--test-ranges", "17", "dir"},
      {"--test-ranges", "4/0", "dir"},
      {"--test-ranges", "4/", "dir"},
      {"--test-ranges", "x/1024", "dir"},
      {"--limit-rate"},
      {"--limit-rate", "fast", "dir"},
      {"--limit-rate=1T", "dir"},
  };
  for (const auto& args : wrong) {
    SCOPED_TRACE(fmt::format("arguments: {}", fmt::join(args, " ")));
    const auto run = run_process(patch_bin, args, plain_env);
    EXPECT_EQ(describe(run.status), "exit 2");
    EXPECT_THAT(run.err, AllOf(StartsWith("tervane-patch: "), HasSubstr("Usage: tervane-patch [--full]")));
    // Standard output stays empty even with --json, so a program reading events is never handed
    // usage text.
    EXPECT_EQ(run.out, "");
  }

  // Asked for, the usage is a result and goes to standard output with status 0; after a mistake it
  // goes to standard error with status 2.
  const auto help = run_process(patch_bin, {"--help"}, plain_env);
  EXPECT_EQ(describe(help.status), "exit 0");
  for (const char* documented :
       {"--full", "--json", "--manifest URL", "--public-key KEY", "--limit-rate RATE", "130", "SPDLOG_LEVEL",
        "NO_COLOR", "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "no_proxy",
        R"({"event":"checking","checked":N,"total":M})", R"({"event":"failed","message":"TEXT"})"}) {
    EXPECT_THAT(help.out, HasSubstr(documented));
  }
  // The steering of tests and benchmarks is no player's business.
  EXPECT_THAT(help.out, Not(HasSubstr("--test-ranges")));
}

// --test-ranges steers the run's ranges; without it the engine chooses.
TEST(PatchCliFunctions, TheHiddenRangesOptionSteersTheJob) {
  struct Case {
    std::vector<std::string_view> args;
    size_t count;
    uint64_t from;
  };
  // Covers both ways of writing the option and both positions relative to the directory. A count
  // of 0 stands for an option not given, and a count without "/" leaves from at 0.
  const Case cases[] = {
      {{"dir"}, 0, 0},
      {{"--test-ranges", "1", "dir"}, 1, 0},
      {{"--test-ranges=4/1048576", "dir"}, 4, 1048576},
      {{"dir", "--test-ranges", "16/1"}, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("arguments: {}", fmt::join(c.args, " ")));
    auto options = patch_cli::parse_args(c.args);
    ASSERT_TRUE(options) << options.error().chain();
    EXPECT_EQ(options->ranges.count, c.count);
    EXPECT_EQ(options->ranges.from, c.from);
  }
}

TEST(PatchCli, ALimitedRunSaysSoAndInstallsAsAnyOther) {
  // 300,000 bytes are less than a third of the 1,048,576 allowed per second, so the limit costs
  // the test little time.
  Published published({{"system/drellik.exe", content_of(300'000, 'e')}});
  TempDir dir;
  const auto run = run_process(
      patch_bin, {"--limit-rate", "1M", "--manifest", published.manifest_url(), dir.path().string()}, plain_env);
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  EXPECT_THAT(run.err, HasSubstr("INFO launcher::patch: download rate limited to 1.0 MB/s"));
  EXPECT_EQ(read_file(dir / "system/drellik.exe"), published.files[0].content);
}

TEST(PatchCliFunctions, RatesAreReadAsCommandLineHttpToolsWriteThem) {
  using patch_cli::parse_rate;
  // Suffixes multiply by powers of 1024 in either case, and leading zeros do not mean octal:
  // "007K" is 7 * 1024 = 7168. The last two rows are the largest that fit: 2^64 - 1 plain, and
  // (2^34 - 1) * 2^30 = 2^64 - 2^30 with G.
  const std::pair<const char*, uint64_t> accepted[] = {
      {"0", 0},
      {"1", 1},
      {"500000", 500'000},
      {"200K", 200 * 1024},
      {"200k", 200 * 1024},
      {"3M", 3 * MiB},
      {"3m", 3 * MiB},
      {"1G", 1024 * MiB},
      {"1g", 1024 * MiB},
      {"007K", 7 * 1024},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183ull << 30},
  };
  for (const auto& [text, rate] : accepted) {
    auto parsed = parse_rate(text);
    ASSERT_TRUE(parsed) << text << " -> " << parsed.error().chain();
    EXPECT_EQ(*parsed, rate) << text;
  }
  // Each message quotes the text as given, spaces included. The last two rows are one step past
  // the limit: 2^64 itself, and 2^34 G, which is also 2^64. They are well formed, so they get a
  // message of their own.
  const std::pair<const char*, const char*> refused[] = {
      {"", "\"\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"K", "\"K\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"1.5M", "\"1.5M\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"-1", "\"-1\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"+1", "\"+1\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {" 1K", "\" 1K\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"1 K", "\"1 K\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"1KB", "\"1KB\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"1T", "\"1T\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"1MM", "\"1MM\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)"},
      {"18446744073709551616", "the rate \"18446744073709551616\" is too large"},
      {"17179869184G", "the rate \"17179869184G\" is too large"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_rate(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }

  // On the command line, in either form; the last one given counts.
  const std::string_view args[] = {"--limit-rate", "2M", "--limit-rate=500K", "dir"};
  auto options = patch_cli::parse_args(args);
  ASSERT_TRUE(options) << options.error().chain();
  // The later 500K replaces the 2M instead of being combined with it: 500 * 1024 = 512,000 bytes
  // per second.
  EXPECT_EQ(options->rate_limit, 500u * 1024);
  const std::string_view none[] = {"dir"};
  // Without the option the limit is 0, the same value an explicit "0" parses to.
  EXPECT_EQ(patch_cli::parse_args(none)->rate_limit, 0u);
}

TEST(PatchCliFunctions, EventsAsJsonLinesEscapeTheirStrings) {
  using patch_cli::event_json;
  EXPECT_EQ(event_json(event::Started{}), R"({"event":"started"})");
  EXPECT_EQ(event_json(event::Checking{2, 5}), R"({"event":"checking","checked":2,"total":5})");
  // The path contains two quotes and one backslash, data/"q"\x.bin once C++ has read it; the raw
  // string on the expected side shows each of them with a backslash in front.
  EXPECT_EQ(event_json(event::Downloading{"data/\"q\"\\x.bin", 10, 20}),
            R"({"event":"downloading","path":"data/\"q\"\\x.bin","done":10,"total":20})");
  EXPECT_EQ(event_json(event::Finished{}), R"({"event":"finished"})");
  // The line break becomes the two characters \n, which keeps an event on a single line. Readers
  // that split the output by lines, such as parse_lines, depend on that.
  EXPECT_EQ(event_json(event::Failed{"line\nbreak"}), R"({"event":"failed","message":"line\nbreak"})");
}

TEST(PatchCliFunctions, ByteSizesForPeople) {
  using patch_cli::format_bytes;
  // The unit is chosen before rounding, so 1048575 stays in KB and prints as "1024.0 KB", not "1.0
  // MB". 1280 is exactly 1.25 KB and prints as 1.2. TB is the largest unit, so 2^51 bytes give
  // "2048.0 TB".
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
      {1280, "1.2 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {5ull << 30, "5.0 GB"}, {1099511627776ull * 2048, "2048.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(PatchCliFunctions, TheProgressLineFitsItsWidth) {
  using patch_cli::progress_line;
  EXPECT_EQ(progress_line(event::Started{}, 80), "Connecting");
  EXPECT_EQ(progress_line(event::Failed{"boom"}, 80), "Failed");

  const std::string checking = progress_line(event::Checking{3, 5}, 60);
  EXPECT_THAT(checking, AllOf(StartsWith("Checking files "), HasSubstr("3 / 5"), HasSubstr(" 60%")));
  EXPECT_EQ(checking.size(), 60u);
  // With nothing to check the total is 0, and the line still has to come out sensibly although
  // there is no ratio to take.
  EXPECT_THAT(progress_line(event::Checking{0, 0}, 60), AllOf(StartsWith("Checking files"), HasSubstr("0 / 0")));
  EXPECT_THAT(progress_line(event::Finished{}, 60), AllOf(StartsWith("Ready to play"), HasSubstr("100%")));

  // 1536 of 1048576 bytes is about 0.15 percent, which shows as 0%. The path is long enough to fit
  // at width 200 but not at 70.
  const event::Downloading downloading{"data/a/very/long/folder/name/that/goes/on/and/on/world.pak", 1536, 1048576};
  const std::string wide = progress_line(downloading, 200);
  EXPECT_THAT(wide, AllOf(StartsWith("Updating data/a/very/long"), HasSubstr("1.5 KB / 1.0 MB"), HasSubstr("0%")));
  // On a narrow terminal the path is shortened from the left, keeping its file name.
  const std::string narrow = progress_line(downloading, 70);
  EXPECT_THAT(narrow, AllOf(StartsWith("Updating ..."), HasSubstr("world.pak"), HasSubstr("1.5 KB / 1.0 MB")));
  // The text is plain ASCII, so its size in bytes equals its width in columns.
  EXPECT_EQ(narrow.size(), 70u);
  // Narrower still, the figures give way and the title is cut to fit.
  for (size_t width : {30u, 12u, 5u}) {
    const std::string tight = progress_line(downloading, width);
    EXPECT_LE(tight.size(), width) << tight;
    // "Updating " has 9 characters, so widths 30 and 12 must show all of it, while width 5 need
    // only show "Updat".
    EXPECT_THAT(tight, StartsWith(std::string("Updating ...").substr(0, std::min<size_t>(width, 9))));
  }
  // Widths count characters, not bytes, and a cut never splits one.
  const std::string accented = progress_line(event::Downloading{"données/été/fichier.pak", 0, 10}, 30);
  const bool whole_characters = std::ranges::all_of(split_lines(accented), [](const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      // The lead byte tells how many bytes follow: é is C3 A9, and C3 is at least C0 but below E0,
      // so one follows. ASCII gives 0.
      const size_t follow = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if ((c & 0xC0) == 0x80) return false;  // a continuation byte without its lead
      for (size_t k = 1; k <= follow; ++k) {
        // Fails when the line ends before the character does, or when a byte that should continue
        // it does not have the bits 10 at its top.
        if (i + k >= line.size() || (static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) return false;
      }
      // Skips the bytes just checked, so that the loop's own step lands on the next character's
      // first byte.
      i += follow;
    }
    return true;
  });
  EXPECT_TRUE(whole_characters) << accented;
  // Counts the bytes that are not continuation bytes, which gives one per character: "été" is five
  // bytes but three columns.
  auto columns = [](const std::string& s) {
    return std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  };
  EXPECT_LE(columns(accented), 30);
}

}  // namespace
}  // namespace tervane
