#include "core/patch/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::TempDir;
using test::write_file;

const std::string content = "the content of a published file";
const std::string sha = digest_of(content);
const Digest digest = *Digest::from_hex(sha);

// What each name in the staging folder is taken for: the names part_path and
// ranges_record_path make carry their digest and ordinal back.
TEST(StagingNames, EachNameIsTakenForWhatItIs) {
  using Kind = staging::Name::Kind;
  struct Case {
    std::string name;
    Kind kind;
    std::optional<size_t> ordinal;  // nullopt: no digest
  };
  const Case cases[] = {
      {sha + ".part", Kind::part, 0},
      {sha + ".1.part", Kind::part, 1},
      {sha + ".17.part", Kind::part, 17},
      {sha + ".ranges", Kind::ranges_record, 0},
      {sha + ".2.ranges", Kind::ranges_record, 2},
      // Part file names that carry no digest: not ours to resume.
      {"0123.part", Kind::part, std::nullopt},
      {sha + ".0.part", Kind::part, std::nullopt},
      {sha + ".01.part", Kind::part, std::nullopt},
      {sha + ".x.part", Kind::part, std::nullopt},
      {sha + "..part", Kind::part, std::nullopt},
      {sha + ".1.2.part", Kind::part, std::nullopt},
      {std::string(64, 'A') + ".part", Kind::part, std::nullopt},
      {"signed-release.json", Kind::release_record, std::nullopt},
      // Records being replaced, left behind by a killed run.
      {"." + sha + ".ranges.4242.0.tmp", Kind::record_temporary, std::nullopt},
      {"." + sha + ".1.ranges.4242.17.tmp", Kind::record_temporary, std::nullopt},
      {".signed-release.json.77.3.tmp", Kind::record_temporary, std::nullopt},
      // Anything else is left alone.
      {"." + sha + ".part.4242.0.tmp", Kind::other, std::nullopt},
      {"." + sha + ".ranges.tmp", Kind::other, std::nullopt},
      {".part", Kind::other, std::nullopt},
      {"notes.txt", Kind::other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const staging::Name name = staging::classify(platform::path_from_utf8(c.name));
    EXPECT_EQ(name.kind, c.kind);
    EXPECT_EQ(name.digest.has_value(), c.ordinal.has_value());
    if (name.digest && c.ordinal) {
      EXPECT_EQ(*name.digest, digest);
      EXPECT_EQ(name.ordinal, *c.ordinal);
    }
  }
  for (size_t ordinal : {0u, 1u, 12u}) {
    const fs::path part = staging::part_path("s", digest, ordinal);
    const staging::Name as_part = staging::classify(part.filename());
    EXPECT_EQ(as_part.kind, Kind::part);
    EXPECT_EQ(as_part.ordinal, ordinal);
    const staging::Name as_record = staging::classify(staging::ranges_record_path(part).filename());
    EXPECT_EQ(as_record.kind, Kind::ranges_record);
    EXPECT_EQ(as_record.ordinal, ordinal);
  }
}

// The first entry of a digest in flight takes the plain name, further ones the
// lowest ordinal free; a name given back is taken again.
TEST(StagingNames, PartNamesTakeTheLowestOrdinalFree) {
  staging::PartNames names;
  const Digest other = *Digest::from_hex(digest_of("other"));
  EXPECT_EQ(names.claim(digest), 0u);
  EXPECT_EQ(names.claim(digest), 1u);
  EXPECT_EQ(names.claim(other), 0u);
  EXPECT_EQ(names.claim(digest), 2u);
  names.release(digest, 1);
  EXPECT_EQ(names.claim(digest), 1u);
  names.release(digest, 0);
  names.release(digest, 1);
  names.release(digest, 2);
  EXPECT_EQ(names.claim(digest), 0u);
}

// Part files and records of a published digest stay, whatever their
// ordinal; those of any other digest, or of none, go, with the temporaries
// of records a killed run left; other files stay.
TEST(StagingCleaner, KeepsEveryPartFileOfAPublishedDigest) {
  TempDir client;
  const fs::path folder = staging::folder(client.path());
  Manifest manifest;
  manifest.files.push_back(ManifestEntry{"data/b.bin", content.size(), sha, {}});
  const std::string gone = digest_of("an older release");
  const std::vector<std::string> kept = {sha + ".part",   sha + ".1.part",       sha + ".1.ranges",
                                         sha + ".3.part", "signed-release.json", "notes.txt"};
  const std::vector<std::string> removed = {gone + ".part",
                                            gone + ".1.part",
                                            gone + ".2.ranges",
                                            "0123.part",
                                            sha + ".01.part",
                                            "." + sha + ".1.ranges.4242.0.tmp",
                                            ".signed-release.json.4242.1.tmp"};
  for (const auto& name : kept) write_file(folder / name, "kept");
  for (const auto& name : removed) write_file(folder / name, "removed");

  staging::remove_stale_files(folder, manifest);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(kept));

  // Nothing of ours left: the folder goes too.
  for (const auto& name : kept) fs::remove(folder / name);
  write_file(folder / (gone + ".part"), "removed");
  staging::remove_stale_files(folder, manifest);
  EXPECT_FALSE(fs::exists(folder));
}

// A name of the staging folder holds what the launcher wrote there or
// nothing: anything else is removed without following a link, and what
// cannot be removed is named in the error.
TEST(StagingPaths, WhatIsNotOursIsRemovedAndNeverFollowed) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.txt", "not the launcher's");
  const auto nested = [](const fs::path& at, int depth) {
    fs::path p = at;
    for (int i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
    write_file(p / "x", "planted");
    return true;
  };
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;
    bool stays;           // clear_foreign keeps it
    bool cannot = false;  // it cannot be removed
  };
  const Case cases[] = {
      {"a plain file stays",
       [](const fs::path& at) {
         write_file(at, "ours");
         return true;
       },
       true},
      {"a folder with folders and files in it", [&](const fs::path& at) { return nested(at, 3); }, false},
      {"an empty folder", [](const fs::path& at) { return fs::create_directory(at); }, false},
      {"a link to a folder elsewhere", [&](const fs::path& at) { return test::make_folder_link(elsewhere, at); },
       false},
      {"a link to a file elsewhere",
       [&](const fs::path& at) { return test::make_file_link(elsewhere / "keep.txt", at); }, false},
      {"a FIFO", [](const fs::path& at) { return test::make_fifo(at); }, false},
      {"a file with another link",
       [&](const fs::path& at) {
         write_file(at, "linked");
         std::error_code ec;
         fs::create_hard_link(at, dir / "other-link", ec);
         return !ec;
       },
       false},
      // The staging folder's own place taken by a file: nothing beneath it
      // can be looked at.
      {"a path that cannot be looked at",
       [&](const fs::path& at) {
         fs::remove_all(at.parent_path());
         write_file(at.parent_path(), "a file");
         return true;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows answers a path beneath a file as not there at all (the path
    // is not found), so there is nothing to remove and nothing to refuse.
    if (c.cannot) continue;
#endif
    const fs::path at = dir / "staging" / (sha + ".part");
    fs::remove_all(dir / "staging");
    fs::remove(dir / "other-link");
    fs::create_directories(dir / "staging");
    if (!c.plant(at)) {
      GTEST_LOG_(INFO) << "skipped: " << test::no_links_here;
      continue;
    }
    Status cleared = staging::clear_foreign(at);
    if (c.cannot) {
      ASSERT_FALSE(cleared.has_value());
      EXPECT_THAT(cleared.error().chain(), ::testing::HasSubstr("cannot remove " + platform::display(at) +
                                                                ", which is not a file the launcher wrote"));
    } else {
      ASSERT_TRUE(cleared.has_value()) << cleared.error().chain();
      EXPECT_EQ(test::entry_exists(at), c.stays);
      // remove_any() takes a plain file too.
      ASSERT_TRUE(staging::remove_any(at).has_value());
      EXPECT_FALSE(test::entry_exists(at));
    }
    EXPECT_EQ(test::read_file(elsewhere / "keep.txt"), "not the launcher's");
  }
}

}  // namespace
}  // namespace tervane
