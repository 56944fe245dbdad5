// The patcher killed at random moments (SIGKILL: no clean-up of any kind),
// also while many files arrive at once,
// must never leave a client file that is neither its old content nor its new,
// verified content, and must never write outside the client folder. Then an
// uninterrupted run completes the client.
//
// The delays come from a fixed seed, so every run of the suite kills at the
// same moments; TERVANE_KILL_SEED=<n> picks another sequence (the seed in use
// is printed).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#ifndef TERVANE_PATCH_BIN
#define TERVANE_PATCH_BIN ""
#endif
#ifndef TERVANE_MANIFEST_BIN
#define TERVANE_MANIFEST_BIN ""
#endif

namespace tervane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = 1024 * 1024;

struct Entry {
  std::string path;
  std::optional<std::string> old_content;  // what the client holds before patching, if anything
  std::string new_content;                 // what the server publishes
  std::string sha256;                      // from the manifest
};

// Every regular file and folder beneath `root`, relative, slash-separated.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

TEST(KilledPatcher, LeavesEveryFileOldOrNewAndNothingOutsideTheClient) {
  ASSERT_NE(std::string(TERVANE_PATCH_BIN), "") << "tervane-patch is not built";
  ASSERT_NE(std::string(TERVANE_MANIFEST_BIN), "") << "tervane-manifest is not built";

  uint64_t seed = 20240611;
  if (const char* s = std::getenv("TERVANE_KILL_SEED"); s != nullptr && *s != '\0') {
    seed = std::strtoull(s, nullptr, 10);
  }
  std::printf("kill test seed: %llu (repeat with TERVANE_KILL_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);

  // New files, files replaced by content of another size, and files replaced by
  // content of the same size (found only by hashing).
  std::vector<Entry> entries = {
      {"system/drellik.exe", content_of(MiB + 4321, 11), content_of(MiB + 4321, 12), {}},
      {"system/engine.dll", content_of(2 * MiB, 21), content_of(3 * MiB + 77, 22), {}},
      {"data/a.pak", std::nullopt, content_of(4 * MiB - 3, 31), {}},
      {"data/b.pak", content_of(2 * MiB + 99, 41), content_of(2 * MiB + 99, 42), {}},
      {"data/c/d.pak", std::nullopt, content_of(3 * MiB, 51), {}},
      // Small files, installed in batches.
      {"system/small.cfg", content_of(700, 61), content_of(900, 62), {}},
      {"data/s1.bin", std::nullopt, content_of(300'000, 71), {}},
      {"data/c/s2.bin", content_of(40'000, 81), content_of(40'000, 82), {}},
      // Large files get a block index (--blocks-min below): this one is built
      // from its old version and fetched ranges, the others from ranges alone.
      {"data/world.pak", content_of(6 * MiB, 91), {}, {}},
  };
  {
    Entry& world = entries.back();
    world.new_content = world.old_content->substr(0, 50'000) + content_of(300'000, 92) +
                        world.old_content->substr(50'000);
    for (size_t k = 0; k < 6; ++k) world.new_content.replace(700'000 + k * 900'000, 4096, content_of(4096, 93 + k));
    world.new_content += content_of(200'000, 99);
  }
  // Many small files, fetched many at once; some share one content (each
  // entry has a part file of its own).
  for (int i = 0; i < 48; ++i) {
    const std::string shared = content_of(3000, 90);
    entries.push_back({fmt::format("data/many/m{:02}.bin", i),
                       i % 3 == 0 ? std::optional(content_of(2000 + static_cast<size_t>(i), 100 + i)) : std::nullopt,
                       i % 4 == 0 ? shared : content_of(1000 + 100 * static_cast<size_t>(i), 200 + i),
                       {}});
  }

  TempDir www;
  for (const auto& e : entries) write_file(www / ("client/" + e.path), e.new_content);
  // About 2 MB/s per connection: the largest file alone takes two seconds and
  // the whole (with the ranges of the file built from blocks) more than one, even with several files at once, so kills
  // land in the manifest fetch, the check and mid-transfer alike.
  Nginx server(www.path(), "limit_rate 2m;");
  auto made = run_process(TERVANE_MANIFEST_BIN, {"--base-url", server.url("client"), "--blocks-min", "1048576", "-o",
                                                 (www / "manifest.json").string(), (www / "client").string()});
  ASSERT_EQ(describe(made.status), "exit 0") << made.err;
  auto manifest = nlohmann::json::parse(read_file(www / "manifest.json"));
  for (auto& e : entries) {
    for (const auto& f : manifest["files"]) {
      if (f["path"] == e.path) e.sha256 = f["sha256"];
    }
    ASSERT_EQ(e.sha256.size(), 64u) << e.path;
  }

  // The client and a sibling folder that must never be touched.
  TempDir top;
  const fs::path client = top / "client";
  const fs::path canary = top / "canary";
  write_file(canary / "keep.txt", "not the patcher's business\n");
  auto install_old_client = [&] {
    for (const auto& e : entries) {
      if (e.old_content) {
        write_file(client / e.path, *e.old_content);
      } else {
        fs::remove(client / e.path);
      }
    }
  };
  install_old_client();
  write_file(client / "user/settings.cfg", "volume=7\n");  // not in the manifest: left alone

  std::map<std::string, const Entry*> by_digest;
  for (const auto& e : entries) by_digest[e.sha256] = &e;
  // The entry whose content a staging file's name ("{sha256}{suffix}", or
  // "{sha256}.{n}{suffix}" for a further entry of one content) names; null
  // for any other name. Part files end in ".part", the ranges recorded
  // beside one in ".ranges".
  const auto owner_of = [&](const std::string& name, std::string_view suffix) -> const Entry* {
    const std::string prefix = ".launcher-patch/";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return nullptr;
    std::string stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (const size_t dot = stem.find('.'); dot != std::string::npos) {
      const std::string ordinal = stem.substr(dot + 1);
      if (ordinal.empty() || ordinal.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      stem.resize(dot);
    }
    auto it = by_digest.find(stem);
    return it == by_digest.end() ? nullptr : it->second;
  };
  std::set<std::string> allowed_dirs = {".launcher-patch/", "user/"};
  for (const auto& e : entries) {
    for (fs::path p = fs::path(e.path).parent_path(); !p.empty(); p = p.parent_path()) {
      allowed_dirs.insert(p.generic_string() + "/");
    }
  }

  // Checks the invariants; returns how many files hold their new content.
  auto check_state = [&](const std::string& when) -> size_t {
    SCOPED_TRACE(when);
    size_t updated = 0;
    for (const auto& e : entries) {
      fs::path p = client / e.path;
      if (!fs::exists(p)) {
        EXPECT_FALSE(e.old_content.has_value()) << e.path << " lost its old content";
        continue;
      }
      std::string now = read_file(p);
      if (now == e.new_content) {
        ++updated;
      } else {
        EXPECT_TRUE(e.old_content && now == *e.old_content)
            << e.path << " holds neither its old nor its new content (" << now.size() << " bytes)";
      }
    }
    // Inside the client: the manifest's files and folders, the untouched user
    // file, and part files named by a manifest digest holding a prefix of
    // that content or, where ranges are recorded beside them, that content
    // at every byte the record counts.
    for (const auto& name : tree(client)) {
      if (name.ends_with("/")) {
        EXPECT_TRUE(allowed_dirs.contains(name)) << "unexpected folder " << name;
        continue;
      }
      if (const Entry* owner = owner_of(name, ".ranges")) {
        const fs::path part_path = client / (name.substr(0, name.size() - 7) + ".part");
        const std::string part = fs::exists(part_path) ? read_file(part_path) : std::string();
        std::istringstream lines(read_file(client / name));
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("range ")) continue;
          uint64_t first = 0, end = 0, written = 0;
          std::istringstream(line.substr(6)) >> first >> end >> written;
          // A range that counts no bytes yet may lie beyond the part file's end.
          EXPECT_TRUE(written == 0 || (first + written <= part.size() &&
                                       part.compare(first, written, owner->new_content, first, written) == 0))
              << name << " counts bytes the part file does not hold: " << line;
        }
        continue;
      }
      if (const Entry* owner = owner_of(name, ".part")) {
        if (fs::exists(client / (name.substr(0, name.size() - 5) + ".ranges"))) continue;  // checked by its record
        std::string part = read_file(client / name);
        const std::string& full = owner->new_content;
        EXPECT_LE(part.size(), full.size()) << name;
        EXPECT_TRUE(full.compare(0, part.size(), part) == 0) << name << " is not a prefix of " << owner->path;
        continue;
      }
      // A record of ranges a kill left half-replaced (".{record}.{pid}.{n}.tmp").
      if (name.starts_with(".launcher-patch/.") && name.ends_with(".tmp") &&
          name.find(".ranges.") != std::string::npos) {
        continue;
      }
      bool known = name == "user/settings.cfg";
      for (const auto& e : entries) known = known || name == e.path;
      EXPECT_TRUE(known) << "unexpected file " << name;
    }
    EXPECT_EQ(read_file(client / "user/settings.cfg"), "volume=7\n");
    // Outside the client: exactly what was there.
    EXPECT_EQ(tree(top.path()).size(), tree(client).size() + 3)  // client/, canary/, canary/keep.txt
        << "something appeared beside the client folder";
    EXPECT_EQ(read_file(canary / "keep.txt"), "not the patcher's business\n");
    return updated;
  };

  const std::vector<std::string> args = {"--full", "--manifest", server.url("manifest.json"), client.string()};
  // Every other round fetches each file of 1 MiB or more as ranges, so that
  // kills land in ranged transfers and their records too.
  std::vector<std::string> ranged_args = {"--test-ranges", "4/1048576"};
  ranged_args.insert(ranged_args.end(), args.begin(), args.end());
  const EnvChanges env = {{"NO_COLOR", "1"}};
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  const auto started = Clock::now();
  int kills = 0, finished_early = 0;
  for (int round = 1; round <= 12 && Clock::now() - started < 40s; ++round) {
    const auto delay = std::chrono::milliseconds(delay_ms(rng));
    Process child(TERVANE_PATCH_BIN, round % 2 == 0 ? ranged_args : args, env);
    auto status = child.wait(delay);
    if (!status) {
      child.signal(SIGKILL);
      status = child.wait(30s);
      ASSERT_TRUE(status) << "the killed patcher was not reaped";
    }
    const bool killed = !status->exited && status->signal == SIGKILL;
    if (killed) {
      ++kills;
    } else {
      ++finished_early;
      EXPECT_EQ(describe(*status), "exit 0") << "round " << round << ": the patcher failed on its own:\n"
                                             << child.err();
    }
    size_t updated = check_state(fmt::format("round {} after {} ms", round, delay.count()));
    std::printf("round %2d: %s after %4lld ms, %zu of %zu files new\n", round, killed ? "killed" : "finished",
                static_cast<long long>(delay.count()), updated, entries.size());
    std::fflush(stdout);
    if (::testing::Test::HasFailure()) break;
    // Once everything is in place, put the old client back so that later
    // rounds are killed during downloads again.
    if (updated == entries.size()) install_old_client();
  }
  std::printf("%d runs killed, %d ended before their kill\n", kills, finished_early);
  EXPECT_GT(kills, 0) << "every run ended before its kill";

  auto final_run = run_process(TERVANE_PATCH_BIN, args, env);
  ASSERT_EQ(describe(final_run.status), "exit 0") << final_run.err;
  EXPECT_EQ(check_state("after the final run"), entries.size());
  EXPECT_FALSE(fs::exists(client / ".launcher-patch"));
}

}  // namespace
}  // namespace tervane::test
