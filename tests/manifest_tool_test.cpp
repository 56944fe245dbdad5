// tervane-manifest, the built program, run as a child process on small client
// folders: what it writes reads back through the launcher's own reader and
// checks, and what it refuses, it refuses before writing anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/patch/block_index.hpp"
#include "core/patch/manifest.hpp"
#include "core/patch/manifest_decode.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "core/patch/manifest_paths.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/links.hpp"
#include "support/process.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::read_file;
using test::run_process;
using test::RunResult;
using test::TempDir;
using test::write_file;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the manifest program on small folders built under temporary directories and checks its exit
// status, standard output, standard error and the files it leaves. On success the JSON goes
// through the launcher's own parser and validators before entries are compared, so the tests bind
// the tool to what the launcher accepts rather than to an exact layout. Exit 0 means a manifest
// was produced, 1 that the folder was refused, and 2 that the command line was wrong. Cases that
// need links, fifos or names the system cannot hold end in a skip that says what was not tried.
const fs::path manifest_bin = TERVANE_MANIFEST_BIN;

// SHA-256 of "abc" and of empty content (FIPS 180-4 examples).
constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes the arguments by value so they can be moved on to the child process. The exit status is
// left unchecked, because many tests expect a failure.
RunResult make_manifest(std::vector<std::string> args) { return run_process(manifest_bin, std::move(args)); }

// The document read the way the launcher reads it: parsed, validated, and
// required to publish the game executable.
Manifest read_as_launcher(const std::string& document) {
  // The checks here are EXPECTs because ASSERT cannot be used in a function that returns a value.
  // A document that does not parse yields an empty Manifest, so a caller that goes on to index
  // into files should first assert how many there are.
  auto manifest = parse_manifest(document);
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().chain()) << "\n" << document;
  if (!manifest) return {};
  auto valid = validate_manifest(*manifest, "manifest");
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().chain());
  auto exe = require_game_executable(*manifest);
  EXPECT_TRUE(exe) << (exe ? "" : exe.error().chain());
  return *manifest;
}

// Flattens each entry to "path size digest", for example "data2/x 1 " followed by the digest of
// "x". The manifest's order is kept, so comparing the result with a list checks the order of the
// entries as well as their content.
std::vector<std::string> entries_of(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(fmt::format("{} {} {}", f.path(), f.size(), f.sha256().hex()));
  return out;
}

// Builds one folder with an empty file, a file of several megabytes, a non-ASCII name, a staging
// folder and, where possible, a link, then compares the complete list of entries. Comparing the
// whole list also proves that nothing extra, such as the staged part file, was published.
TEST(ManifestTool, ListsEveryFileWithItsSizeAndDigestInPathOrder) {
  TempDir dir;
  const fs::path client = dir / "client";
  // 3,145,745 bytes: the odd 17 keeps the size from being a whole number of mebibytes or of any
  // power-of-two buffer, so a short last read is covered too.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  write_file(client / "system" / "drellik.exe", "abc");
  write_file(client / "system" / "empty.dll", "");
  write_file(client / "Data" / "big.pak", big);
  write_file(client / "data2" / "x", "x");
  write_file(client / "readme.txt", "read me");
  // Spaces and letters beyond ASCII: the launcher percent-encodes them.
  write_file(client / "maps" / platform::path_from_utf8("my map \xC3\xA4.pak"), "map");
  // The launcher's staging folder is its own business, not the client's.
  write_file(client / ".launcher-patch" / "0123.part", "partial");
  // A link to a file inside the folder is published as that file.
  const bool linked = test::make_file_link("readme.txt", client / "readme-link.txt");

  // The quotes inside the version have to be escaped in the JSON; reading back the same text shows
  // that they were.
  const auto run = make_manifest(
      {"--version", "1.2 \"beta\"", "--base-url", "https://cdn.example.com/c/", client.string()});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  const Manifest m = read_as_launcher(run.out);
  EXPECT_EQ(m.version, "1.2 \"beta\"");
  EXPECT_EQ(m.baseUrl, "https://cdn.example.com/c/");
  // Paths are ordered by byte value, not alphabetically: "Data/big.pak" precedes "data2/x" because
  // 'D' (0x44) is less than 'd' (0x64).
  std::vector<std::string> expected = {fmt::format("Data/big.pak {} {}", big.size(), digest_of(big)),
                                       fmt::format("data2/x 1 {}", digest_of("x")),
                                       fmt::format("maps/my map \xC3\xA4.pak 3 {}", digest_of("map")),
                                       fmt::format("readme.txt 7 {}", digest_of("read me")),
                                       fmt::format("system/drellik.exe 3 {}", abc_digest),
                                       fmt::format("system/empty.dll 0 {}", empty_digest)};
  // Index 3 is the slot just before readme.txt, since '-' (0x2D) sorts before '.' (0x2E). The size
  // and digest are those of the link's target.
  if (linked) expected.insert(expected.begin() + 3, fmt::format("readme-link.txt 7 {}", digest_of("read me")));
  EXPECT_THAT(entries_of(m), ::testing::ElementsAreArray(expected));
  // Without --objects no entry carries a url of its own.
  for (const auto& f : m.files) EXPECT_FALSE(f.url()) << f.path();
  EXPECT_THAT(run.err, HasSubstr(".launcher-patch"));

  // Without --version and --base-url neither key is written.
  const auto bare = make_manifest({client.string()});
  ASSERT_EQ(describe(bare.status), "exit 0") << bare.err;
  // A search of the raw text is enough here because no file name in this folder contains either
  // key.
  EXPECT_THAT(bare.out, AllOf(::testing::Not(HasSubstr("version")), ::testing::Not(HasSubstr("baseUrl"))));
  EXPECT_EQ(read_as_launcher(bare.out).files.size(), expected.size());
  // The skip comes last so that every check above has already run on systems without links.
  if (!linked) GTEST_SKIP() << "the rest passed; the link was not tried: " << test::no_links_here;
}

// Compares raw output rather than parsed entries, so any difference in order or formatting between
// one worker and several shows up.
TEST(ManifestTool, OutputIsTheSameWhateverTheNumberOfJobs) {
  TempDir dir;
  write_file(dir / "system" / "drellik.exe", "exe");
  for (int i = 0; i < 40; ++i) {
    // Spreads 40 files over d0 to d6 with sizes from 1 to 39,001 bytes, so that parallel workers
    // are likely to finish out of order. For i = 39 the file is d4/f39.bin, holding 39,001 times
    // 'n'.
    write_file(dir / fmt::format("d{}", i % 7) / fmt::format("f{:02}.bin", i), std::string(1000 * i + 1, 'a' + i % 26));
  }
  const auto one = make_manifest({"--jobs", "1", dir.path().string()});
  ASSERT_EQ(describe(one.status), "exit 0") << one.err;
  for (const char* jobs : {"4", "64"}) {
    // The joined form --jobs=N is used here and the separate form above, so both spellings are
    // exercised. 64 is more jobs than there are files.
    const auto many = make_manifest({"--jobs=" + std::string(jobs), dir.path().string()});
    ASSERT_EQ(describe(many.status), "exit 0") << many.err;
    EXPECT_EQ(many.out, one.out) << "--jobs " << jobs;
  }
  // The 40 generated files and the executable.
  EXPECT_EQ(read_as_launcher(one.out).files.size(), 41u);
}

// Content-addressed copies: every entry's url names its content, and the
// copies lie where the url says, once per content.
TEST(ManifestTool, PublishesContentAddressedCopies) {
  TempDir dir;
  const fs::path client = dir / "client";
  write_file(client / "system" / "drellik.exe", "abc");
  write_file(client / "data" / "a.bin", "same");
  write_file(client / "data" / "b.bin", "same");
  const fs::path objects = dir / "www" / "objects";
  for (int round = 0; round < 2; ++round) {  // the second finds the copies there
    SCOPED_TRACE(round);
    const auto run = make_manifest(
        {"--objects", objects.string(), "--objects-url", "https://cdn.example.com/o/", client.string()});
    ASSERT_EQ(describe(run.status), "exit 0") << run.err;
    const Manifest m = read_as_launcher(run.out);
    ASSERT_EQ(m.files.size(), 3u);
    for (const ManifestFile& f : m.files) {
      const std::string sha = f.sha256().hex();
      // The first two hex digits of the digest name a subfolder, so the copy of "abc" is
      // ba/ba7816bf...15ad.bin. The same relative name serves both as the end of the url and as
      // the path under the objects folder.
      const std::string name = sha.substr(0, 2) + "/" + sha + ".bin";
      EXPECT_EQ(f.url(), "https://cdn.example.com/o/" + name) << f.path();
      EXPECT_EQ(read_file(objects / name), read_file(client / f.path())) << f.path();
      // The launcher downloads from the url.
      EXPECT_EQ(*download_url(f, m, "https://patch.example.com/client/manifest.json"), *f.url());
    }
    // Checks the location against the published digest of "abc" as well, independently of what the
    // manifest claims.
    EXPECT_EQ(read_file(objects / abc_digest.substr(0, 2) / (std::string(abc_digest) + ".bin")), "abc");
  }
  // Counted after both rounds: three files hold two distinct contents, "abc" and "same", so the
  // answer is two. A leftover temporary file or a second copy from the rerun would raise it.
  size_t copies = 0;
  for (const auto& e : fs::recursive_directory_iterator(objects)) copies += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(copies, 2u) << "one copy per content";

  // Copies written inside the client folder would become client files on the next run, so the tool
  // refuses the folder with exit 1. Giving --objects without its url, below, is a mistake in the
  // command line and exits with 2.
  const auto inside = make_manifest(
      {"--objects", (client / "objects").string(), "--objects-url", "https://cdn.example.com/o", client.string()});
  EXPECT_EQ(describe(inside.status), "exit 1");
  EXPECT_THAT(inside.err, HasSubstr("the --objects folder lies inside DIR"));
  const auto alone = make_manifest({"--objects", objects.string(), client.string()});
  EXPECT_EQ(describe(alone.status), "exit 2");
  EXPECT_THAT(alone.err, HasSubstr("--objects and --objects-url go together"));
}

// The content of a gzip file ("" when it does not decode).
std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  // 15 selects the largest window (32 KiB) and adding 16 makes zlib accept only a gzip header and
  // trailer, so a plain zlib stream would fail here.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  std::string out;
  // The cast only satisfies zlib's non-const input pointer; inflate does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  // Each pass offers a fresh 4096-byte buffer and keeps only the part that was filled. Truncated
  // input ends the loop as well: once inflate can make no progress it returns Z_BUF_ERROR, which
  // is not Z_OK.
  while (rc == Z_OK) {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  // Only Z_STREAM_END means the whole stream was decoded and its checksum matched. Partial output
  // is dropped so that it cannot pass for the full content.
  return rc == Z_STREAM_END ? out : std::string();
}

// Writes the manifest into the very folder it describes, three times: over an older file, again
// with its own output present, and once with a name that must be refused. The folder's contents
// and the manifest are checked in between.
TEST(ManifestTool, WritesItsFileAtomicallyAndLeavesItOutOfTheListing) {
  TempDir dir;
  write_file(dir / "system" / "drellik.exe", "abc");
  const fs::path output = dir / "manifest.json";
  // An existing file makes the first run a replacement, not just a creation.
  write_file(output, "the previous manifest");

  // The manifest published beside the client's files is not a client file.
  const auto run = make_manifest({"-o", output.string(), dir.path().string()});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  // With -o the document goes to the file and standard output stays empty.
  EXPECT_EQ(run.out, "");
  const Manifest m = read_as_launcher(read_file(output));
  EXPECT_THAT(entries_of(m), ::testing::ElementsAre(fmt::format("system/drellik.exe 3 {}", abc_digest)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_THAT(names, ::testing::ElementsAre("manifest.json", "manifest.json.gz", "system"))
      << "a temporary file was left behind";
  // The gzip copy holds the same bytes, for servers that send it in place of
  // the manifest.
  EXPECT_EQ(gunzip(read_file(dir / "manifest.json.gz")), read_file(output));
  // A second run leaves both out of the listing.
  ASSERT_EQ(describe(make_manifest({"-o", output.string(), dir.path().string()}).status), "exit 0");
  EXPECT_EQ(read_as_launcher(read_file(output)).files.size(), 1u);

  // A refused folder leaves the previous manifest alone.
  write_file(dir / "map#2.pak", "a name the launcher refuses");
  const auto refused = make_manifest({"-o", output.string(), dir.path().string()});
  EXPECT_EQ(describe(refused.status), "exit 1");
  // Reading back one valid entry shows that the refused run neither truncated nor replaced the
  // earlier manifest.
  EXPECT_EQ(read_as_launcher(read_file(output)).files.size(), 1u);
}

// Follows one block index through its whole life: named by the manifest, checked against its
// digest, parsed, left out of a second listing, switched off, and finally placed beside a
// content-addressed copy.
TEST(ManifestTool, WritesABlockIndexBesideEveryLargeFile) {
  TempDir dir;
  // With a threshold of 100,000 bytes, this 300,000-byte file gets an index while the files of
  // 1000 and 3 bytes do not.
  const std::string big = test::content_of(300'000, 3);
  write_file(dir / "system" / "drellik.exe", "abc");
  write_file(dir / "data" / "big.pak", big);
  write_file(dir / "data" / "small.bin", std::string(1000, 's'));
  const fs::path output = dir / "manifest.json";

  const auto run = make_manifest({"--blocks-min", "100000", "-o", output.string(), dir.path().string()});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  const std::string document = read_file(output);
  const Manifest m = read_as_launcher(document);
  ASSERT_EQ(m.files.size(), 3u);
  for (const ManifestFile& f : m.files) EXPECT_EQ(f.blocks().has_value(), f.path() == "data/big.pak") << f.path();
  // files[0] is data/big.pak, since path order puts it before data/small.bin and
  // system/drellik.exe.
  const BlockIndexRef& ref = *m.files[0].blocks();
  // The index is named by the digest of the file it describes, not by the file's path, and its
  // path is relative to the folder that holds the manifest.
  EXPECT_EQ(ref.path, ".launcher-blocks/" + digest_of(big) + ".blocks");
  const std::string index = read_file(dir / ref.path);
  // ref.head is the length of the leading part that ref.sha256 covers. The length is asserted
  // first because substr would quietly return fewer bytes from a shorter file.
  ASSERT_GE(index.size(), ref.head);
  EXPECT_EQ(digest_of(index.substr(0, ref.head)), ref.sha256);
  // The head is parsed against the size and digest of the real file, which ties the index to this
  // content.
  auto head = blocks::parse_head(std::string_view(index).substr(0, ref.head), big.size(), digest_of(big));
  ASSERT_TRUE(head) << head.error().chain();
  // After the head come fine entries of a fixed size for each chunk and nothing else, so the head
  // alone determines the file's length.
  EXPECT_EQ(index.size(), head->head_size() + head->chunk_count * blocks::fine_entry_size);

  // The indexes are published with the files but are not client files.
  const auto again = make_manifest({"--blocks-min", "100000", "-o", output.string(), dir.path().string()});
  ASSERT_EQ(describe(again.status), "exit 0") << again.err;
  // An identical document shows that neither the earlier manifest nor the index folder changed the
  // listing.
  EXPECT_EQ(read_file(output), document);
  EXPECT_THAT(again.err, HasSubstr("left out .launcher-blocks"));

  const auto plain = make_manifest({"--no-blocks", dir.path().string()});
  ASSERT_EQ(describe(plain.status), "exit 0") << plain.err;
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("blocks")));

  // With content-addressed copies the index lies beside the copy, named by URL.
  TempDir objects;
  // Without -o the manifest comes on standard output, while the copies and indexes still go to the
  // objects folder.
  const auto copied = make_manifest({"--blocks-min", "100000", "--objects", objects.path().string(), "--objects-url",
                                     "https://objects.example.com/o/", dir.path().string()});
  ASSERT_EQ(describe(copied.status), "exit 0") << copied.err;
  const Manifest with_objects = read_as_launcher(copied.out);
  const std::string sha = digest_of(big);
  ASSERT_TRUE(with_objects.files[0].blocks());
  EXPECT_EQ(with_objects.files[0].blocks()->url,
            "https://objects.example.com/o/" + sha.substr(0, 2) + "/" + sha + ".blocks");
  // The index holds the same bytes as the one written beside the manifest; only its place and the
  // way the entry refers to it differ.
  EXPECT_EQ(read_file(objects / (sha.substr(0, 2) + "/" + sha + ".blocks")), index);
}

// Each tree has one thing the launcher would reject, or would install
// somewhere else than where it lies; the tool says what and writes nothing.
TEST(ManifestTool, RefusesWhatTheLauncherWouldReject) {
  // Each case is a few plain files or, for what plain files cannot show, a
  // build() that returns false when this system cannot hold it.
  struct Case {
    const char* name;
    // Paths relative to the client folder. A case that needs something other than plain files adds
    // it in build().
    std::vector<std::string> files;  // written with contents of their own
    // Set for names Windows would reject, alter or merge, such as two that differ only in case;
    // these cases are not tried there.
    bool names_windows_cannot_hold = false;
    // A plain function pointer is enough because the lambdas capture nothing. Null means that the
    // listed files make up the whole case.
    bool (*build)(const fs::path& client, const fs::path& outside) = nullptr;
    // Must be the text that directly follows "error: ", so it starts with the path the tool names
    // first. It may stop early where the rest varies, as in "data.bin links to", whose target lies
    // in a temporary folder.
    const char* message = "";
  };
  // Gives the bare true in the table below a readable name.
  constexpr bool posix_only = true;
  // Messages about two files name the path that sorts first by bytes, so data/Map.pak comes before
  // data/map.pak. When a file clashes with a folder, the file is named first in either order:
  // "Data is a file, but data/x" and "data is a file, but DATA/x".
  const std::vector<Case> cases = {
      {"paths that differ only in letter case",
       {"data/Map.pak", "data/map.pak"},
       posix_only,
       nullptr,
       "data/Map.pak and data/map.pak differ only in letter case"},
      {"paths that differ only in the case of letters beyond ASCII",
       {"data/\xC3\x84.bin", "data/\xC3\xA4.bin"},
       posix_only,
       nullptr,
       "data/\xC3\x84.bin and data/\xC3\xA4.bin differ only in letter case"},
      {"Greek sigma, final and not",
       {"\xCF\x82", "\xCF\x83"},
       posix_only,
       nullptr,
       "\xCF\x82 and \xCF\x83 differ only in letter case"},
      {"full-width letters",
       {"\xEF\xBC\xA1", "\xEF\xBD\x81"},
       posix_only,
       nullptr,
       "\xEF\xBC\xA1 and \xEF\xBD\x81 differ only in letter case"},
      {"folders that differ only in the case of letters beyond ASCII",
       {"\xC3\x84rger/x", "\xC3\xA4rger/x"},
       posix_only,
       nullptr,
       "\xC3\x84rger/x and \xC3\xA4rger/x differ only in letter case"},
      {"a file and a folder that differ only in letter case",
       {"Data", "data/x"},
       posix_only,
       nullptr,
       "Data is a file, but data/x uses the same name"},
      {"a folder, then a file of its name in another case",
       {"DATA/x", "data"},
       posix_only,
       nullptr,
       "data is a file, but DATA/x uses the same name"},
      {"a link to a file outside",
       {},
       false,
       [](const fs::path& c, const fs::path& outside) -> bool {
         // The target has to exist, or the link would be a broken one, which is a different
         // refusal with its own case.
         write_file(outside / "secret", "s");
         return test::make_file_link(outside / "secret", c / "data.bin");
       },
       "data.bin links to"},
      {"a relative link that climbs out",
       {},
       false,
       [](const fs::path& c, const fs::path& outside) -> bool {
         // The link sits in client/system, so ../../outside climbs past the client folder to its
         // sibling. Creating that folder first keeps the link from being merely broken.
         fs::create_directories(outside);
         return test::make_folder_link("../../outside", c / "system" / "up");
       },
       "system/up links to"},
      {"a link loop",
       {},
       false,
       [](const fs::path& c, const fs::path&) -> bool { return test::make_folder_link("..", c / "system" / "loop"); },
       "system/loop links to the client folder itself, which contains the link: a loop"},
      {"a link to a folder listed by its own path",
       {"data2/x"},
       false,
       [](const fs::path& c, const fs::path&) -> bool {
         // The target is relative to client/system, where the link lies, and so leads to
         // client/data2.
         return test::make_folder_link("../data2", c / "system" / "more");
       },
       "system/more links to data2, which is already listed; each folder is listed once, by its own path"},
      {"a link that comes before the folder it leads to",
       {"zone/x"},
       false,
       [](const fs::path& c, const fs::path&) -> bool { return test::make_folder_link("zone", c / "a-zone"); },
       "a-zone links to zone, which is already listed"},
      {"a control character in a name",
       {"data/a\nb"},
       posix_only,
       nullptr,
       "data/a\\nb: the name contains a control character"},
      {"a broken link",
       {},
       false,
       [](const fs::path& c, const fs::path&) -> bool { return test::make_file_link("nowhere", c / "gone.txt"); },
       "gone.txt is a broken link"},
      {"a link into the staging folder",
       {".launcher-patch/a.part"},
       false,
       [](const fs::path& c, const fs::path&) -> bool {
         // The part file itself is simply left out of the listing, but a link to it from outside
         // the staging folder would publish its content under another name.
         return test::make_file_link(fs::path(".launcher-patch") / "a.part", c / "a.bin");
       },
       "a.bin links into the launcher's staging folder"},
      {"a fifo",
       {},
       false,
       [](const fs::path& c, const fs::path&) -> bool { return test::make_fifo(c / "pipe"); },
       "pipe is a fifo"},
      {"a backslash in a name", {"system\\x.dll"}, posix_only, nullptr, "system\\x.dll: the name contains a backslash"},
      {"a colon in a name", {"C:x"}, posix_only, nullptr, "C:x: the name contains ':'"},
      {"a device name", {"data/nul.txt"}, posix_only, nullptr, "data/nul.txt: the name is a device name"},
      {"the form of a short name",
       {"LAUNCH~1/a.part"},
       posix_only,
       nullptr,
       "LAUNCH~1: the name has the form of a short (8.3) name"},
      {"a trailing dot", {"data./x"}, posix_only, nullptr, "data.: the name ends with a dot"},
      {"a hash sign, which would end the download URL's path",
       {"map#2.pak"},
       false,
       nullptr,
       "map#2.pak: the name contains '#'"},
      {"a percent sign", {"a%20b"}, false, nullptr, "a%20b: the name contains '%'"},
      {"a name that is not UTF-8",
       {"caf\xe9"},
       posix_only,
       nullptr,
       "caf\\xe9: the name is not valid UTF-8"},  // shown escaped
      {"the staging folder in another case",
       {".Launcher-Patch/x"},
       false,
       nullptr,
       ".Launcher-Patch: Windows sees this as the launcher's staging folder"},
  };
  std::string not_tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that no offending item carries over to the next.
    TempDir dir;
    const fs::path client = dir / "client";
    // With the executable in place, its absence cannot be what makes the tool refuse.
    write_file(client / "system" / "drellik.exe", "exe");
    bool held = !(c.names_windows_cannot_hold && test::on_windows);
    if (held) {
      // Each file gets different content ("file 0", "file 1"), so two clashing paths are also two
      // distinct files.
      for (size_t k = 0; k < c.files.size(); ++k) write_file(client / c.files[k], fmt::format("file {}", k));
      // Reached only when the names can be created; a case without build() counts as held.
      held = c.build == nullptr || c.build(client, dir / "outside");
    }
    if (!held) {
      not_tried += std::string(c.name) + "; ";
      continue;
    }
    // Lies beside the client folder, and nothing has created it yet, so its existence after the
    // run would mean that a manifest was written.
    const fs::path output = dir / "manifest.json";

    const auto run = make_manifest({"-o", output.string(), client.string()});
    EXPECT_EQ(describe(run.status), "exit 1");
    EXPECT_THAT(run.err, AllOf(HasSubstr(std::string("error: ") + c.message), HasSubstr("no manifest written")));
    EXPECT_FALSE(fs::exists(output));
  }
  // Reported once after the loop: a skip inside it would return from the test and drop the
  // remaining cases.
  if (!not_tried.empty()) {
    GTEST_SKIP() << "the other cases passed; not tried: " << not_tried << "(" << test::windows_cannot_hold << "; "
                 << test::no_links_here << "; " << test::no_fifos_here << ")";
  }
}

// Two links per level, each to the next level down: followed, they would list
// the deepest folder 2^depth times. Each folder is listed once instead, and
// every link is refused with both of its paths.
TEST(ManifestTool, NestedLinksNeverMultiplyTheListing) {
  // Following the links would give 2^16 = 65,536 routes to the deepest folder.
  constexpr int depth = 16;
  TempDir dir;
  write_file(dir / "system" / "drellik.exe", "exe");
  fs::path level = dir / "tree";
  std::string rel = "tree";
  std::vector<std::string> expected;
  for (int k = 0; k < depth; ++k) {
    const std::string next = fmt::format("n{}", k + 1);
    write_file(level / next / "f.bin", fmt::format("level {}", k + 1));
    for (const char* link : {"a", "b"}) {
      // The target is a bare name, resolved from the link's own folder: tree/a and tree/b both
      // lead to tree/n1.
      if (!test::make_folder_link(next, level / link)) GTEST_SKIP() << test::no_links_here;
      // For k = 0 and link "a" the line begins "error: tree/a links to tree/n1, which is already
      // listed".
      expected.push_back(
          fmt::format("error: {}/{} links to {}/{}, which is already listed; each folder is listed "
                      "once, by its own path",
                      rel, link, rel, next));
    }
    // A link two levels up from the deepest folder: a loop.
    level /= next;
    // level is the path on disk and rel the same path as the tool prints it; they have to advance
    // together or the expected messages would name the wrong folder.
    rel += "/" + next;
  }
  // Seen from n16, ../.. is n14, a folder that contains the link.
  ASSERT_TRUE(test::make_folder_link(fs::path("..") / "..", level / "up"));
  // Cutting rel at its second-last slash removes two components and leaves the path that ends in
  // n14, the one the message should name.
  expected.push_back(
      fmt::format("error: {}/up links to {}, which contains the link: a loop; each folder is listed "
                  "once, by its own path",
                  rel, rel.substr(0, rel.rfind('/', rel.rfind('/') - 1))));

  const auto run = make_manifest({dir.path().string()});
  EXPECT_EQ(describe(run.status), "exit 1");
  // The added newline pins the end of each message, so extra text after it would fail.
  for (const auto& line : expected) EXPECT_THAT(run.err, HasSubstr(line + "\n"));
  // Two links on each of 16 levels and the loop make 33. The total shows that no link was reported
  // a second time by way of another.
  EXPECT_THAT(run.err, HasSubstr(fmt::format("{} problems", expected.size())));
  EXPECT_EQ(run.out, "");

  // Without the links the same tree lists each file once.
  std::vector<fs::path> links;
  // The links are gathered first and removed afterwards, because changing a tree during iteration
  // leaves it unspecified what the iterator sees. By default the iterator does not descend through
  // directory symlinks, so the loop does not trap it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (test::is_link(entry.path())) links.push_back(entry.path());
  }
  // Removes the link itself and not the folder it leads to.
  for (const auto& link : links) fs::remove(link);
  const auto clean = make_manifest({dir.path().string()});
  ASSERT_EQ(describe(clean.status), "exit 0") << clean.err;
  // One f.bin on each of the 16 levels and the executable: 17 files.
  EXPECT_EQ(read_as_launcher(clean.out).files.size(), static_cast<size_t>(depth + 1));
}

TEST(ManifestTool, RefusesAClientWithoutTheGameExecutable) {
  // Near misses: the file at the top, a folder that bears the executable's name, one level too
  // deep, and under the wrong folder.
  for (const char* exe : {"drellik.exe", "system/drellik.exe/x", "system/sub/drellik.exe", "game/drellik.exe"}) {
    SCOPED_TRACE(exe);
    TempDir dir;
    write_file(dir / exe, "exe");
    const auto run = make_manifest({dir.path().string()});
    EXPECT_EQ(describe(run.status), "exit 1");
    EXPECT_THAT(run.err, HasSubstr("the launcher refuses a manifest without it (\"manifest does not publish "
                                   "system/drellik.exe\")"));
    EXPECT_EQ(run.out, "");
  }
  // The launcher ignores letter case there.
  TempDir dir;
  write_file(dir / "System" / "Drellik.EXE", "exe");
  const auto run = make_manifest({dir.path().string()});
  EXPECT_EQ(describe(run.status), "exit 0") << run.err;
}

TEST(ManifestTool, CommandLineErrorsExitWithTwo) {
  // In order: no folder, a job count of zero, one that is not a number, a base URL with an
  // unsupported scheme, two options without their value, an unknown option, and two folders.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"--jobs", "0", "dir"},
      {"--jobs", "many", "dir"},
      {"--base-url", "ftp://host/", "dir"},
      {"--version"},
      {"-o"},
      {"--frobnicate", "dir"},
      {"one", "two"},
  };
  for (const auto& args : wrong) {
    SCOPED_TRACE(fmt::format("arguments: {}", fmt::join(args, " ")));
    const auto run = make_manifest(args);
    // The folder "dir" need not exist: a missing folder gives exit 1, as checked at the end, so a
    // 2 shows that the arguments were rejected first.
    EXPECT_EQ(describe(run.status), "exit 2");
    // The complaint carries the program's name and is followed by the usage text, both on standard
    // error.
    EXPECT_THAT(run.err, AllOf(StartsWith("tervane-manifest: "), HasSubstr("Usage: tervane-manifest")));
  }
  const auto help = make_manifest({"--help"});
  EXPECT_EQ(describe(help.status), "exit 0");
  for (const char* documented : {"--base-url URL", "--version TEXT", "--jobs N", "-o FILE", ".launcher-patch",
                                 "system/drellik.exe", "special files"}) {
    // Requested help goes to standard output with exit 0, unlike the usage text after a mistake.
    // The list ties the help to the options and special paths that these tests rely on.
    EXPECT_THAT(help.out, HasSubstr(documented));
  }
  // A folder that is not there is a refusal, not a usage error.
  TempDir dir;
  const auto missing = make_manifest({(dir / "absent").string()});
  EXPECT_EQ(describe(missing.status), "exit 1");
}

}  // namespace
}  // namespace tervane
