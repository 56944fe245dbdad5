/*
 * Pins down how patch manifests are read, validated, fetched and turned into download addresses,
 * mostly through tables of inputs paired with exact messages. Reading and validation are separate
 * stages: parse_manifest checks JSON, types and required fields, while validate_manifest judges
 * digests and paths, so the reading tests can use digests such as "ab". with_paths builds lists in
 * which only the paths can be at fault. The fetching tests share a fixture with a test server and
 * check which context fetch_manifest puts around a transport or reader error. A change to wording,
 * column counting or the order of checks shows up here.
 */
#include "core/patch/manifest.hpp"
#include "core/patch/manifest_decode.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "core/patch/manifest_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/canned_server.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

// The form validate_manifest accepts: 64 lowercase hex characters. Tests about paths or URLs use
// it so that the digest, which is checked before the path of the same entry, cannot be what fails.
const std::string digest_a(64, 'a');
const std::string url = "https://patch.example.com/client/manifest.json";

// paths[i] becomes files[i], the index that validation messages quote, so a test that puts a good
// path first expects its failure at files[1]. Size, digest and the absent url are the same for
// each entry and valid.
Manifest with_paths(const std::vector<std::string>& paths) {
  Manifest manifest;
  for (const auto& path : paths) manifest.files.push_back({path, 1, digest_a, std::nullopt});
  return manifest;
}

// --- Reading ----------------------------------------------------------------

TEST(ParseManifest, ReadsObjectFormSkippingUnknownKeys) {
  // The skipped values contain the names "files", "path" and "size" at deeper levels, which must
  // not be taken for the real members. The size is the largest unsigned 64-bit value, which a
  // reader going through a double or a signed type would change. The second entry lists its
  // members in another order and gives a null url.
  const auto manifest = parse_manifest(R"({
    "comment": {"nested": [1, {"deep": null}], "files": 7},
    "version": "1.2.3",
    "files": [
      {"path": "system/drellik.exe", "size": 18446744073709551615, "sha256": "ab",
       "url": "https://cdn.example.com/x", "extra": [["path"], {"size": "no"}]},
      {"sha256": "cd", "url": null, "path": "data\\a.bin", "size": 0}
    ],
    "tags": ["a", "b"]
  })");
  // ASSERT leaves the test on failure, so the dereferences below are reached only with a manifest
  // present. The streamed text is evaluated only when the check fails, so error() is not asked for
  // on a success.
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "1.2.3");
  EXPECT_EQ(manifest->baseUrl, std::nullopt);
  ASSERT_EQ(manifest->files.size(), 2u);
  const ManifestFile first = manifest->files[0];
  EXPECT_EQ(first.path(), "system/drellik.exe");
  EXPECT_EQ(first.size(), UINT64_MAX);
  EXPECT_EQ(first.sha256_text(), "ab");
  EXPECT_EQ(first.url(), "https://cdn.example.com/x");
  const ManifestFile second = manifest->files[1];
  // Reading keeps the backslash as published; separators are interpreted only when a path is
  // validated or resolved.
  EXPECT_EQ(second.path(), "data\\a.bin");
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(second.url(), std::nullopt);
}

// The list takes ManifestEntry values and hands out ManifestFile handles. These checks hold the
// handles to returning just what was put in, for a common entry and for one that has a url, a
// block index and a malformed digest.
TEST(ManifestFiles, HoldEachEntryAsPublished) {
  const ManifestEntry plain{"data/a.bin", 7, digest_a};
  const ManifestEntry rare{"c", 0, "not a digest", std::string("https://objects.example.com/c"),
                           BlockIndexRef{".launcher-blocks/c.blocks", 64, digest_a, std::nullopt}};
  ManifestFiles files{plain, rare};
  const ManifestFile first = files[0];
  // A thousand additions make it very likely that the storage has to grow while the handle "first"
  // is held. With the two entries above, the list then has 1002.
  for (int i = 0; i < 1000; ++i) files.push_back({"more/" + std::to_string(i), static_cast<uint64_t>(i), digest_a});
  // A handle taken before the list grew still reads its entry.
  EXPECT_EQ(first.entry(), plain);
  EXPECT_EQ(first.path(), "data/a.bin");
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(first.sha256(), digest_a);
  // A well-formed digest is available through sha256() without its text being kept; the "rare"
  // entry below shows the opposite case.
  EXPECT_FALSE(first.sha256_text_kept());
  EXPECT_EQ(first.url(), std::nullopt);
  EXPECT_EQ(first.blocks(), std::nullopt);
  // Text that is no digest is kept as text, for validation to name.
  EXPECT_EQ(files[1].entry(), rare);
  EXPECT_TRUE(files[1].sha256_text_kept());
  EXPECT_EQ(files[1].sha256_text(), "not a digest");
  // Text that is no digest yields a default Digest here, so sha256_text_kept() is what tells such
  // an entry from one with a real digest.
  EXPECT_EQ(files[1].sha256(), Digest());
  ASSERT_EQ(files.size(), 1002u);
  EXPECT_EQ(files.back().path(), "more/999");
  size_t index = 0;
  // Iteration must give handles in list order with matching indexes; the count after the loop
  // proves that it neither stops early nor runs on.
  for (const ManifestFile file : files) EXPECT_EQ(file.index(), index++);
  EXPECT_EQ(index, files.size());

  // The new url shows through the handle taken earlier, so a handle reads the list and not a copy
  // of the entry. Setting std::nullopt must restore the entry exactly, and files[2] must stay
  // untouched by both calls.
  files.set_url(0, "https://cdn.example.com/a");
  EXPECT_EQ(first.url(), "https://cdn.example.com/a");
  files.set_url(0, std::nullopt);
  EXPECT_EQ(first.entry(), plain);
  EXPECT_EQ(files[2].url(), std::nullopt);
}

// The optional block index of an entry: read when well-formed; anything
// else in its place leaves the entry without one and never fails the
// document (a launcher that does not know the member skips it likewise).
TEST(ParseManifest, ReadsABlockIndexOrDropsItWithoutFailing) {
  // Fragments of valid members. Each row below combines them with one variation, so a dropped
  // index can be traced to that variation alone.
  const std::string head = R"("head": 4096)";
  const std::string sha = R"("sha256": ")" + digest_a + R"(")";
  struct Case {
    std::string blocks;  // the member's value
    bool kept;
  };
  // An index needs a head, a digest and a place to fetch it from, which may be a path or a url.
  // Unknown members inside it are tolerated, but a wrong type, a negative head or a repeated path
  // drops the whole index.
  const std::vector<Case> cases = {
      {R"({"path": ".launcher-blocks/x.blocks", )" + head + ", " + sha + "}", true},
      {R"({"future": [1, {"a": 2}], "path": "b", )" + head + ", " + sha + "}", true},
      {R"({"url": "https://objects.example.com/ab/x.blocks", )" + head + ", " + sha + "}", true},
      {R"({"url": 7, )" + head + ", " + sha + "}", false},
      {R"({"path": "b", )" + sha + "}", false},                             // no head
      {R"({"path": "b", "head": -1, )" + sha + "}", false},                 // not a size
      {R"({"path": "b", "head": "4096", )" + sha + "}", false},             // a string
      {R"({"path": 7, )" + head + ", " + sha + "}", false},                 // path not a string
      {R"({"path": "b", "path": "c", )" + head + ", " + sha + "}", false},  // twice
      {R"("b")", false},
      {R"([".launcher-blocks/x.blocks", 4096])", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    // The entry's own digest is just "s". That is enough here because reading takes any string and
    // leaves its form to validate_manifest.
    const auto manifest = parse_manifest(R"({"files": [{"path": "a", "size": 1, "sha256": "s", "blocks": )" + c.blocks +
                                         "}]}");
    ASSERT_TRUE(manifest) << c.blocks << ": " << manifest.error().message();
    EXPECT_EQ(manifest->files[0].blocks().has_value(), c.kept) << c.blocks;
  }
  // Reads the first row again to compare the contents, so that row has to stay the one with path
  // ".launcher-blocks/x.blocks" and head 4096.
  const auto kept = parse_manifest(R"({"files": [{"path": "a", "size": 1, "sha256": "s", "blocks": )" +
                                   cases[0].blocks + "}]}");
  ASSERT_TRUE(kept && kept->files[0].blocks());
  EXPECT_EQ(*kept->files[0].blocks(), (BlockIndexRef{".launcher-blocks/x.blocks", 4096, digest_a, std::nullopt}));
  // With a url of its own the index is fetched from there as written; neither the empty path nor
  // the manifest's location plays a part.
  const BlockIndexRef own_url{"", 1, digest_a, std::string("https://objects.example.com/ab/x.blocks")};
  EXPECT_EQ(block_index_url(own_url, Manifest{}, url), "https://objects.example.com/ab/x.blocks");
  // Fetched from the files' base, whatever the entry's own url.
  Manifest based;
  // The base already ends in a slash, and the expected address still has only one between base and
  // path.
  based.baseUrl = "https://cdn.example.com/files/";
  EXPECT_EQ(block_index_url(*kept->files[0].blocks(), based, url),
            "https://cdn.example.com/files/.launcher-blocks/x.blocks");
  // With no baseUrl the folder of the manifest's own URL serves as the base: "manifest.json" is
  // cut off and the path put in its place.
  EXPECT_EQ(block_index_url(*kept->files[0].blocks(), Manifest{}, url),
            "https://patch.example.com/client/.launcher-blocks/x.blocks");
  // A second "blocks" member drops both.
  const auto twice = parse_manifest(R"({"files": [{"path": "a", "size": 1, "sha256": "s", "blocks": )" +
                                    cases[0].blocks + ", \"blocks\": " + cases[0].blocks + "}]}");
  // A repeated path or url makes the whole document fail, but a repeated "blocks" costs the entry
  // no more than its index.
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_FALSE(twice->files[0].blocks().has_value());
  // Malformed JSON inside it is still malformed JSON.
  EXPECT_FALSE(parse_manifest(R"({"files": [{"path": "a", "size": 1, "sha256": "s", "blocks": {"path": }}]})"));
}

// The positional form is an array of version, baseUrl and files, and each entry may be an array of
// path, size, sha256 and an optional url. The last entry here is an object, so the two forms can
// be mixed within one list.
TEST(ParseManifest, ReadsPositionalForm) {
  const auto full = parse_manifest(R"(["v1", "https://cdn.example.com/base/",
      [["a.bin", 3, "ab", "https://x.example.com/a"], ["b.bin", 4, "cd"], {"path": "c", "size": 5, "sha256": "ef"}]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->version, "v1");
  EXPECT_EQ(full->baseUrl, "https://cdn.example.com/base/");
  ASSERT_EQ(full->files.size(), 3u);
  EXPECT_EQ(full->files[0].url(), "https://x.example.com/a");
  EXPECT_EQ(full->files[1].path(), "b.bin");
  EXPECT_EQ(full->files[1].size(), 4u);
  EXPECT_EQ(full->files[1].url(), std::nullopt);
  EXPECT_EQ(full->files[2].path(), "c");

  // Null in the version, baseUrl or url position means the same as absent. The object form below
  // follows the same rule.
  const auto nulls = parse_manifest(R"([null, null, [["a", 1, "ab", null]]])");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->version, std::nullopt);
  EXPECT_EQ(nulls->baseUrl, std::nullopt);
  EXPECT_EQ(nulls->files[0].url(), std::nullopt);

  const auto object_nulls = parse_manifest(R"({"version": null, "baseUrl": null, "files": []})");
  ASSERT_TRUE(object_nulls);
  EXPECT_EQ(object_nulls->version, std::nullopt);
  EXPECT_TRUE(object_nulls->files.empty());
}

// The full message is compared, position included, so both the wording and the way columns are
// counted are fixed by this table.
TEST(ParseManifest, RejectsMalformedDocumentsWithPosition) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Columns count from 1. A wrong type or a duplicate is reported where the value starts: in
  // {"files": [], "files": []} the second array opens at column 24. A missing field is reported at
  // the closing bracket, so {"version": "1"} gives column 16. Input that ends too soon points one
  // past its last character: 11 characters give column 12. For a list that is too long, the
  // position is that of the first element too many.
  const Case cases[] = {
      // The JSON itself.
      {"\xEF\xBB\xBF{\"files\": []}", "byte-order mark is not allowed at line 1 column 1"},
      {"{\"files\": []} x", "trailing characters at line 1 column 15"},
      {"{\"files\": []}\n}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"files\": [", "EOF while parsing a value at line 1 column 12"},
      // Missing and duplicate fields.
      {"{\"version\": \"1\"}", "missing field `files` at line 1 column 16"},
      {"{\"version\": \"1\", \"files\": [], \"version\": \"2\"}", "duplicate field `version` at line 1 column 42"},
      {"{\"baseUrl\": null, \"baseUrl\": null, \"files\": []}", "duplicate field `baseUrl` at line 1 column 30"},
      {"{\"files\": [], \"files\": []}", "duplicate field `files` at line 1 column 24"},
      {"{\"files\": [{\"size\": 1, \"sha256\": \"ab\"}]}", "missing field `path` at line 1 column 38"},
      {"{\"files\": [{\"path\": \"a\", \"sha256\": \"ab\"}]}", "missing field `size` at line 1 column 40"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1}]}", "missing field `sha256` at line 1 column 35"},
      {"{\"files\": [{\"path\": \"a\", \"path\": \"b\", \"size\": 1, \"sha256\": \"ab\"}]}",
       "duplicate field `path` at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1, \"sha256\": \"ab\", \"url\": null, \"url\": \"x\"}]}",
       "duplicate field `url` at line 1 column 73"},
      {"{\"Files\": []}", "missing field `files` at line 1 column 13"},  // keys are case-sensitive
      // Types.
      {"{\"version\": 5, \"files\": []}", "invalid type: integer `5`, expected a string or null at line 1 column 13"},
      {"{\"baseUrl\": [], \"files\": []}", "invalid type: sequence, expected a string or null at line 1 column 13"},
      {"{\"files\": {}}", "invalid type: map, expected an array of file entries at line 1 column 11"},
      {"{\"files\": null}", "invalid type: null, expected an array of file entries at line 1 column 11"},
      {"{\"files\": [\"a\"]}",
       "invalid type: string \"a\", expected a file entry (an object or an array) at line 1 column 12"},
      {"{\"files\": [{\"path\": 5, \"size\": 1, \"sha256\": \"ab\"}]}",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"{\"files\": [{\"path\": null, \"size\": 1, \"sha256\": \"ab\"}]}",
       "invalid type: null, expected a string at line 1 column 21"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1, \"sha256\": true}]}",
       "invalid type: boolean `true`, expected a string at line 1 column 47"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1, \"sha256\": \"ab\", \"url\": 1.5}]}",
       "invalid type: floating point `1.5`, expected a string or null at line 1 column 60"},
      {"[1]", "invalid type: integer `1`, expected a string or null at line 1 column 2"},
      {"\"manifest\"",
       "invalid type: string \"manifest\", expected a manifest (an object or an array) at line 1 column 1"},
      // Sizes.
      {"{\"files\": [{\"path\": \"a\", \"size\": -1, \"sha256\": \"ab\"}]}",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1.0, \"sha256\": \"ab\"}]}",
       "invalid value: floating point `1.0`, expected an unsigned 64-bit integer at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 1e3, \"sha256\": \"ab\"}]}",
       "invalid value: floating point `1e3`, expected an unsigned 64-bit integer at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": 18446744073709551616, \"sha256\": \"ab\"}]}",
       "invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": \"1\", \"sha256\": \"ab\"}]}",
       "invalid type: string \"1\", expected an unsigned 64-bit integer at line 1 column 34"},
      // Positional lengths.
      {"[]", "missing field `files` at line 1 column 2"},
      {"[null, null]", "missing field `files` at line 1 column 12"},
      {"[null, null, [], 4]", "invalid length 4, expected at most 3 elements at line 1 column 18"},
      {"[null, null, [[]]]", "missing field `path` at line 1 column 16"},
      {"[null, null, [[\"a\"]]]", "missing field `size` at line 1 column 19"},
      {"[null, null, [[\"a\", 1]]]", "missing field `sha256` at line 1 column 22"},
      {"[null, null, [[\"a\", 1, \"ab\", null, 5]]]",
       "invalid length 5, expected at most 4 elements at line 1 column 36"},
  };
  for (const Case& c : cases) {
    const auto manifest = parse_manifest(c.body);
    ASSERT_FALSE(manifest) << "accepted: " << c.body;
    EXPECT_EQ(manifest.error().message(), c.message) << c.body;
  }
  // A missing field is reported where its object closes, lines included.
  const auto multiline = parse_manifest("{\n  \"version\": \"1\"\n}");
  ASSERT_FALSE(multiline);
  EXPECT_EQ(multiline.error().message(), "missing field `files` at line 3 column 1");
}

// Covers input that could get past the checks because its value is not wanted, and input that
// would flood a log if it were quoted in full.
TEST(ParseManifest, ChecksSkippedValuesAndCutsLongValuesInMessages) {
  struct Case {
    std::string body;
    std::string message;
  };
  // UTF-8 bytes of the single character "…", which marks a value that was cut.
  const std::string ellipsis = "\xE2\x80\xA6";
  // In the nesting row the first '[' stands at column 20, inside the outer object. The 128th is at
  // 20 + 127 = 147 and would open the 129th level, so it is refused. In the last row the entry has
  // seven elements: the message gives the full count, yet its position is the first extra one, the
  // 5 at column 36. The row before it breaks off later as well, but the bad version comes first
  // and is what gets reported.
  const Case cases[] = {
      // Unknown values are skipped, but by the same rules.
      {"{\"x\": [1, {\"y\": \"\xFF\"}], \"files\": []}", "invalid UTF-8 in string at line 1 column 18"},
      {"{\"files\": [{\"path\": \"a\", \"extra\": [01], \"size\": 1, \"sha256\": \"ab\"}]}",
       "invalid number at line 1 column 37"},
      {"{\"files\": [], \"x\": " + std::string(129, '[') + std::string(129, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
      // A huge value becomes a short message.
      {"{\"files\": [{\"path\": \"a\", \"size\": " + std::string(1'000'000, '9') + ", \"sha256\": \"ab\"}]}",
       "invalid value: integer `" + std::string(text::log_text_limit, '9') + ellipsis +
           "`, expected an unsigned 64-bit integer at line 1 column 34"},
      {"{\"files\": [{\"path\": \"a\", \"size\": \"" + std::string(1'000'000, '9') + "\", \"sha256\": \"ab\"}]}",
       "invalid type: string \"" + std::string(text::log_text_limit, '9') + ellipsis +
           "\", expected an unsigned 64-bit integer at line 1 column 34"},
      // Errors come in document order.
      {"{\"version\": 5, \"files\": [}", "invalid type: integer `5`, expected a string or null at line 1 column 13"},
      {"[null, null, [[\"a\", 1, \"ab\", null, 5, 6, [7]]]]",
       "invalid length 7, expected at most 4 elements at line 1 column 36"},
  };
  for (const Case& c : cases) {
    const auto manifest = parse_manifest(c.body);
    // Some bodies are a million characters long, so only the first 100 go into the test output.
    ASSERT_FALSE(manifest) << "accepted: " << c.body.substr(0, 100);
    EXPECT_EQ(manifest.error().message(), c.message) << c.body.substr(0, 100);
  }
}

TEST(ParseManifest, KeepsNulCharactersInPaths) {
  // Reading must not stop at the NUL. The length 3 in the expected value is needed because a
  // string built from the bare literal would end after "a". Refusing such a path is left to
  // validation.
  const auto manifest = parse_manifest(R"({"files": [{"path": "a\u0000b", "size": 1, "sha256": "ab"}]})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files[0].path(), std::string("a\0b", 3));
}

// --- Validation -------------------------------------------------------------

TEST(ValidateManifest, AcceptsAnEmptyFileList) {
  // An empty list breaks no rule of validate_manifest. That the game executable is published is a
  // separate demand, made only by require_game_executable, so passing one check says nothing about
  // the other.
  EXPECT_TRUE(validate_manifest(Manifest{}, url));
  const auto required = require_game_executable(Manifest{});
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().chain(), "manifest does not publish system/drellik.exe");
}

TEST(ValidateManifest, RejectsBadDigestsAtTheirIndex) {
  // Each value breaks the rule in one way: one character short, one too long, an uppercase letter,
  // a letter beyond f, nothing at all, and 64 bytes of which the last two form one accented
  // letter. The last one shows that checking the length alone would not do.
  const std::string bad_digests[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      std::string(63, '0') + "g",
      "",
      std::string(62, 'a') + "\xC3\xA9",  // 64 bytes, not hex
  };
  for (const std::string& digest : bad_digests) {
    Manifest manifest = with_paths({"a", "b"});
    // Two good entries come first, so the bad one is files[2]. The message has to name that index
    // and not merely say that some digest is bad.
    manifest.files.push_back({"c", 1, digest});
    const auto status = validate_manifest(manifest, url);
    ASSERT_FALSE(status) << digest;
    EXPECT_EQ(status.error().chain(), url + " is invalid: files[2].sha256 must be 64 lowercase hex characters");
  }
  Manifest digits;
  // Uses all sixteen hex digits four times, so that a check which is too strict about any of them
  // would fail here.
  digits.files.push_back({"a", 1, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
  EXPECT_TRUE(validate_manifest(digits, url));
}

TEST(ValidateManifest, ReportsTheDigestBeforeThePathOfOneEntry) {
  Manifest manifest = with_paths({"ok"});
  // This entry is wrong twice. Only the digest is reported, which fixes the order of the checks
  // within one entry.
  manifest.files.push_back({"../evil", 1, "xyz"});
  const auto status = validate_manifest(manifest, url);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), url + " is invalid: files[1].sha256 must be 64 lowercase hex characters");
}

TEST(ValidateManifest, RejectsPathsThatEscapeTheRoot) {
  // Covers absolute paths with either separator, drive prefixes, server and device prefixes, ".."
  // in any position, and paths such as "", "." and "./" that name no file below the root. "a/.."
  // is refused although it would end up at the root itself. The last value has an explicit length
  // so that its NUL survives.
  const std::string escaping[] = {
      "/a", "\\a", "C:x", "c:\\x", "//server/share/x",    "\\\\?\\C:\\x", "a/../b", "..", ".", "", "./", "a/..",
      "z:", "\\",  "./.", "//",    std::string("a\0b", 3)};
  for (const std::string& path : escaping) {
    const Manifest manifest = with_paths({"fine", path});
    const auto status = validate_manifest(manifest, url);
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().message(), url + " is invalid") << path;
    // The outer error names the manifest and its cause names the entry. The path goes through
    // escape_for_log, which matters for the row with the NUL.
    EXPECT_EQ(status.error().cause()->message(),
              "files[1].path " + text::escape_for_log(path) + " escapes the client root");
  }
}

TEST(ValidateManifest, RejectsDuplicateDestinationsAtTheLaterIndex) {
  struct Case {
    std::vector<std::string> paths;
    std::string failure;  // empty: valid
  };
  // Paths are compared after separators, "." segments, doubled and trailing slashes and letter
  // case are evened out, so "./data//x.bin" collides with "Data/X.bin". Of the sigma rows, ς
  // against Σ needs folding towards upper case: lowercasing Σ gives σ, which is not ς. A path also
  // conflicts when one entry uses as a folder what another publishes as a file, and the message
  // then names both indexes. In the last row "B" repeats files[1] at index 12 and is reported
  // ahead of the escaping path at 13.
  const Case cases[] = {
      {{"Data/X.bin", "data\\x.bin"}, "files[1].path data\\x.bin duplicates a client destination"},
      {{"Data/X.bin", "other", "./data//x.bin"}, "files[2].path ./data//x.bin duplicates a client destination"},
      {{"a/b/", "A\\B"}, "files[1].path A\\B duplicates a client destination"},
      {{"data/x.bin", "data/x.bin2"}, ""},
      // Letters beyond ASCII fold as Windows compares names.
      {{"data/\xC3\x84.bin", "data/\xC3\xA4.bin"}, "files[1].path data/\xC3\xA4.bin duplicates a client destination"},
      {{"\xCE\xA3", "\xCF\x83"}, "files[1].path \xCF\x83 duplicates a client destination"},              // Σ σ
      {{"\xCF\x82", "\xCE\xA3"}, "files[1].path \xCE\xA3 duplicates a client destination"},              // ς Σ
      {{"\xEF\xBC\xA1", "\xEF\xBD\x81"}, "files[1].path \xEF\xBD\x81 duplicates a client destination"},  // Ａ ａ
      {{"\xC3\x84rger/x", "\xC3\xA4rger/x"}, "files[1].path \xC3\xA4rger/x duplicates a client destination"},
      {{"\xC3\x84rger/x", "\xC3\xA4rger/y"}, ""},  // one folder, two files
      {{"\xC3\xA9.bin", "e.bin"}, ""},
      // A file and a folder of one name, either order, any case.
      {{"a.txt", "a.txt/b"}, "files[1].path a.txt/b needs a folder where files[0].path a.txt is a file"},
      {{"a.txt/b", "a.txt"}, "files[1].path a.txt is a file where files[0].path a.txt/b needs a folder of that name"},
      {{"Data", "x", "data/x"}, "files[2].path data/x needs a folder where files[0].path Data is a file"},
      {{"system/drellik.exe", "System"},
       "files[1].path System is a file where files[0].path system/drellik.exe needs a folder of that name"},
      {{"a/b/c/d", "a/B"}, "files[1].path a/B is a file where files[0].path a/b/c/d needs a folder of that name"},
      {{"a/b/c/d", "a/b/x", "A/b/C"},
       "files[2].path A/b/C is a file where files[0].path a/b/c/d needs a folder of that name"},
      {{"a/b/c/d", "a/b/c/e", "a/x/y", "a/x"},
       "files[3].path a/x is a file where files[2].path a/x/y needs a folder of that name"},
      {{"\xC3\x84", "\xC3\xA4/x"}, "files[1].path \xC3\xA4/x needs a folder where files[0].path \xC3\x84 is a file"},
      // The earlier violation wins, whatever kind the later one is.
      {{"a", "A", "../x"}, "files[1].path A duplicates a client destination"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "B", "../x"},
       "files[12].path B duplicates a client destination"},
  };
  // The paths form the entire manifest, so the indexes in the messages are the positions within
  // each row.
  for (const Case& c : cases) {
    const auto status = validate_manifest(with_paths(c.paths), url);
    if (c.failure.empty()) {
      EXPECT_TRUE(status) << c.paths[0] << ": " << status.error().chain();
    } else {
      ASSERT_FALSE(status) << c.paths[0];
      EXPECT_EQ(status.error().chain(), url + " is invalid: " + c.failure);
    }
  }
}

// resolve_destination works on the text of the path and has to give the same answer on any host,
// so backslashes and drive letters count even where the file system knows neither.
TEST(ResolveDestination, AppliesWindowsPathRulesOnEveryPlatform) {
  const fs::path root = "/clients/game";
  struct Case {
    std::string path;
    std::optional<std::string> expected;  // in the generic form, "/" between names
  };
  // std::nullopt means refused. Resolving judges only whether a path stays below the root: "x/C:y"
  // passes here, although validate_manifest later refuses it because of the colon. A ".." is
  // refused even where it would stay inside, as in "a/..", while "..." and "..a" are ordinary
  // names.
  const Case cases[] = {
      {"a", "/clients/game/a"},
      {"./a", "/clients/game/a"},
      {"a//b", "/clients/game/a/b"},
      {"a/b/", "/clients/game/a/b"},
      {"a\\b\\c.bin", "/clients/game/a/b/c.bin"},
      {"a/./b", "/clients/game/a/b"},
      {"ab:c", "/clients/game/ab:c"},    // a colon after the first two characters is no drive
      {"a:b", std::nullopt},             // but "a:" is: relative to the current folder of drive A
      {"x/C:y", "/clients/game/x/C:y"},  // a drive-like segment is one more name, never a new root
      {"x/C:\\y", "/clients/game/x/C:/y"},
      {"x//server/share", "/clients/game/x/server/share"},
      {"...", "/clients/game/..."},
      {"..a/b..", "/clients/game/..a/b.."},
      {"1:x", "/clients/game/1:x"},  // only a letter makes a drive designator
      {"a/..", std::nullopt},
      {"../a", std::nullopt},
      {"a/../../b", std::nullopt},
      {"C:", std::nullopt},
      {"C:/x", std::nullopt},
      {"/", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {std::string("a/b\0/../c", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_destination(root, c.path);
    // Turns the result into an optional string so that one comparison covers both a refusal and a
    // wrong destination. generic_string() gives "/" between names on each platform.
    EXPECT_EQ(resolved ? std::optional<std::string>(resolved->generic_string()) : std::nullopt, c.expected) << c.path;
  }
  // A root written with a trailing separator gives the same result.
  EXPECT_EQ(resolve_destination("/clients/game/", "a/b")->generic_string(), "/clients/game/a/b");
}

TEST(ValidateManifest, RejectsNamesNoClientCanHoldAsTheyAre) {
  struct Case {
    std::string path;
    std::string failure;  // empty: valid
  };
  // A format template whose {} takes the offending name. Because it is a runtime string and not a
  // constant, the rows have to wrap it in fmt::runtime for fmt::format to accept it.
  const std::string device = " cannot be stored on Windows: {}: the name is a device name that Windows reserves";
  const std::string short_name =
      ": the name has the form of a short (8.3) name, which NTFS may give to another file or folder (the launcher's "
      "staging folder among them)";
  // Each name along the path is checked, folders included: "com1/x" fails because of its folder. A
  // device name is matched on the part before the first dot in any letter case, so "aux.tar.gz"
  // fails while "console", "com10" and "lpt0.txt" pass. A short name needs its tilde and digits at
  // the end of the part before the extension, so "backup~1x.txt" and "file.txt~1" pass. The
  // staging folder counts only at the root, which lets "data/.launcher-patch/x" through.
  const Case cases[] = {
      // Control characters, which would also reach log lines.
      {"data/a\nINFO launcher::patch: patch complete",
       "files[1].path data/a\\nINFO launcher::patch: patch complete contains a control character"},
      {"data/\x1b[2Jx", "files[1].path data/\\u{1b}[2Jx contains a control character"},
      {"data/a\tb", "files[1].path data/a\\tb contains a control character"},
      {"data/a\xC2\x9B"
       "b",
       "files[1].path data/a\\u{9b}b contains a control character"},
      // The launcher's staging folder, in any letter case.
      {".launcher-patch/" + std::string(64, 'a') + ".part",
       "files[1].path .launcher-patch/" + std::string(64, 'a') +
           ".part lies in the launcher's staging folder .launcher-patch"},
      {".Launcher-PATCH\\x", "files[1].path .Launcher-PATCH\\x lies in the launcher's staging folder .launcher-patch"},
      {"./.launcher-patch/x",
       "files[1].path ./.launcher-patch/x lies in the launcher's staging folder .launcher-patch"},
      {".launcher-patch", "files[1].path .launcher-patch lies in the launcher's staging folder .launcher-patch"},
      {"data/.launcher-patch/x", ""},
      {".launcher-patches/x", ""},
      // What Windows misreads.
      {"data/x.bin:stream",
       "files[1].path data/x.bin:stream cannot be stored on Windows: x.bin:stream: the name contains ':', which "
       "Windows "
       "reads as an alternate data stream"},
      {"x/C:y",
       "files[1].path x/C:y cannot be stored on Windows: C:y: the name contains ':', which Windows reads as an "
       "alternate data stream"},
      {"data/CON", "files[1].path data/CON" + fmt::format(fmt::runtime(device), "CON")},
      {"Data/nul.txt", "files[1].path Data/nul.txt" + fmt::format(fmt::runtime(device), "nul.txt")},
      {"aux.tar.gz", "files[1].path aux.tar.gz" + fmt::format(fmt::runtime(device), "aux.tar.gz")},
      {"com1/x", "files[1].path com1/x" + fmt::format(fmt::runtime(device), "com1")},
      {"data/Lpt9.DAT", "files[1].path data/Lpt9.DAT" + fmt::format(fmt::runtime(device), "Lpt9.DAT")},
      {"data./x",
       "files[1].path data./x cannot be stored on Windows: data.: the name ends with a dot or a space, "
       "which Windows drops from file names"},
      {"data/x ",
       "files[1].path data/x  cannot be stored on Windows: x : the name ends with a dot or a space, which "
       "Windows drops from file names"},
      {"data/a?b",
       "files[1].path data/a?b cannot be stored on Windows: a?b: the name contains '?', which Windows does "
       "not allow in file names"},
      {"console/com10/lpt0.txt", ""},
      {"a.b/c d/\xC3\xA9t\xC3\xA9", ""},
      // The form of a short (8.3) name, which NTFS may give another entry:
      // LAUNCH~1 is usually the staging folder's.
      {"LAUNCH~1/x.part", "files[1].path LAUNCH~1/x.part cannot be stored on Windows: LAUNCH~1" + short_name},
      {"data/progra~2.txt", "files[1].path data/progra~2.txt cannot be stored on Windows: progra~2.txt" + short_name},
      {"data/backup~1x.txt", ""},
      {"data/file.txt~1", ""},
  };
  for (const Case& c : cases) {
    // The valid first entry puts the path under test at files[1], the index in all the expected
    // messages of the table.
    const auto status = validate_manifest(with_paths({"system/drellik.exe", c.path}), url);
    if (c.failure.empty()) {
      EXPECT_TRUE(status) << c.path << ": " << status.error().chain();
    } else {
      ASSERT_FALSE(status) << c.path;
      EXPECT_EQ(status.error().chain(), url + " is invalid: " + c.failure);
    }
  }
  // A path too long for one log line is cut in the message.
  std::string long_path = "data";
  while (long_path.size() < 100000) long_path += "/x";
  // The loop stops at 4 + 2 * 49998 = 100000 bytes, so the bad name lies far beyond the point
  // where the path is cut. The message still has to show it, which works because the name is given
  // separately after the shortened path.
  long_path += "/CON";
  const auto status = validate_manifest(with_paths({long_path}), url);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().cause()->message(),
            "files[0].path " + std::string(text::cut_utf8(long_path, text::log_text_limit)) +
                "\xE2\x80\xA6 cannot be stored on Windows: CON: the name is a device name that Windows reserves");
}

// A name longer than any client's file system holds (255 bytes on Linux, 255
// UTF-16 units on Windows) is refused before anything is fetched.
TEST(ValidateManifest, RejectsNamesTooLongForAnyFileSystem) {
  // Repeats a whole UTF-8 sequence. The std::string constructor that takes a count repeats a
  // single char and cannot do this for "€" or "ä".
  const auto repeat = [](std::string_view piece, size_t times) {
    std::string out;
    for (size_t k = 0; k < times; ++k) out += piece;
    return out;
  };
  struct Case {
    std::string path;
    std::string failure;  // what the message starts with; empty: valid
  };
  // The limit applies to each name, not to the path: "data/" plus 255 characters is 260 bytes and
  // valid. Bytes are what counts: 128 times "ä" is only 128 UTF-16 units but 256 bytes, and
  // refused. Since UTF-8 never takes fewer bytes than UTF-16 takes units, keeping to 255 bytes
  // also keeps to the limit on Windows.
  const Case cases[] = {
      {"data/" + std::string(255, 'x'), ""},
      {std::string(255, 'x') + "/a", ""},
      {"data/" + repeat("\xE2\x82\xAC", 85), ""},  // 85 x €: 255 bytes
      {"data/" + std::string(256, 'x'), "files[1].path data/"},
      {std::string(256, 'x') + "/a", "files[1].path xxx"},
      {"data/" + repeat("\xC3\xA4", 128), "files[1].path data/"},          // 128 x ä: 256 bytes
      {"data/" + repeat("\xF0\x9F\x98\x80", 128), "files[1].path data/"},  // 256 UTF-16 units, 512 bytes
  };
  for (const Case& c : cases) {
    const auto status = validate_manifest(with_paths({"system/drellik.exe", c.path}), url);
    if (c.failure.empty()) {
      EXPECT_TRUE(status) << c.path << ": " << status.error().chain();
      continue;
    }
    ASSERT_FALSE(status) << c.path;
    const std::string message = status.error().cause()->message();
    // Compares only the beginning and a fixed phrase, so the table need not spell out the names of
    // more than 255 bytes.
    EXPECT_TRUE(message.starts_with(c.failure)) << message;
    EXPECT_THAT(message, ::testing::HasSubstr("bytes, longer than file systems allow (255)")) << c.path;
  }
}

TEST(RequireGameExecutable, NeedsExactlySystemAndExecutable) {
  struct Case {
    std::string path;
    bool found;
  };
  // Letter case and the kind of separator are ignored, but nothing else is evened out.
  // "./system/drellik.exe" does not count, although it would resolve to the same destination.
  const Case cases[] = {
      {"system/drellik.exe", true},    {"System/Drellik.EXE", true},    {"system\\drellik.exe", true},
      {"SYSTEM\\DRELLIK.EXE", true},   {"./system/drellik.exe", false}, {"system/drellik.exe/", false},
      {"system//drellik.exe", false},  {"/system/drellik.exe", false},  {"game/system/drellik.exe", false},
      {"system/drellik.exe/x", false}, {"drellik.exe", false},          {"system/drellik.ex", false},
      {"systen/drellik.exe", false},
  };
  for (const Case& c : cases) {
    // The path under test comes second, so the search has to look beyond the first entry.
    const Manifest manifest = with_paths({"data/a.bin", c.path});
    EXPECT_EQ(require_game_executable(manifest).has_value(), c.found) << c.path;
  }
}

TEST(DebugVersion, WritesNoneOrAQuotedSome) {
  // An absent version and an empty one must remain distinguishable in the log: None against
  // Some("").
  EXPECT_EQ(debug_version(std::nullopt), "None");
  EXPECT_EQ(debug_version(""), "Some(\"\")");
  EXPECT_EQ(debug_version("1.2.3"), "Some(\"1.2.3\")");
  EXPECT_EQ(debug_version("a\"b\\c"), R"(Some("a\"b\\c"))");
  // The expected value is a raw string, so its backslashes are literal characters. The newline,
  // the tab and the escape character all appear as visible escapes and cannot break up a log line.
  EXPECT_EQ(debug_version("l1\nl2\t\x1b"), R"(Some("l1\nl2\t\u{1b}"))");
  EXPECT_EQ(debug_version("\xC3\xA9t\xC3\xA9"), "Some(\"\xC3\xA9t\xC3\xA9\")");
  // The literal is split because a hex escape takes in all the hex digits that follow it, and "b"
  // is one. The two bytes form the control character U+009B, which is escaped, whereas the
  // accented letters above stay as they are.
  EXPECT_EQ(debug_version("a\xC2\x9B"
                          "b"),
            R"(Some("a\u{9b}b"))");
  // Ten million characters are cut to log_text_limit, with the ellipsis inside the closing quote
  // so that the form stays complete.
  EXPECT_EQ(debug_version(std::string(10'000'000, 'v')),
            "Some(\"" + std::string(text::log_text_limit, 'v') + "\xE2\x80\xA6\")");
}

TEST(DownloadUrl, PrefersEntryUrlThenBaseUrlThenManifestFolder) {
  // Two entries depend on a base, one of them with a backslash and a space in its path; the third
  // has its own url, which is not even absolute.
  const ManifestFiles entries{{"a/b.bin", 1, digest_a, std::nullopt},
                              {"a\\b c.bin", 1, digest_a, std::nullopt},
                              {"a/b.bin", 1, digest_a, std::string("relative/x?y")}};
  const ManifestFile plain = entries[0];
  const ManifestFile backslashed = entries[1];
  const ManifestFile own = entries[2];
  Manifest no_base;
  Manifest based;
  // Trailing slashes of the base are dropped before one is added, so "files///" and "a/b.bin" give
  // "files/a/b.bin".
  based.baseUrl = "https://cdn.example.com/files///";
  Manifest empty_base;
  // An empty baseUrl is not the same as none: it is still used as the base and gives "/a/b.bin"
  // instead of falling back to the manifest's folder.
  empty_base.baseUrl = "";

  struct Case {
    // Rows point at the handles and manifests declared above, which outlive the table.
    const ManifestFile* file;
    const Manifest* manifest;
    std::string manifest_url;
    std::string expected;
  };
  const Case cases[] = {
      {&plain, &no_base, url, "https://patch.example.com/client/a/b.bin"},
      {&backslashed, &no_base, url, "https://patch.example.com/client/a\\b c.bin"},
      {&own, &based, url, "relative/x?y"},
      {&own, &no_base, "no-slash", "relative/x?y"},
      {&plain, &based, url, "https://cdn.example.com/files/a/b.bin"},
      {&plain, &based, "no-slash", "https://cdn.example.com/files/a/b.bin"},
      {&plain, &empty_base, url, "/a/b.bin"},
      {&plain, &no_base, "https://h.example.com/x?q=a/b", "https://h.example.com/x?q=a/a/b.bin"},
      {&plain, &no_base, "https://h.example.com//", "https://h.example.com/a/b.bin"},
  };
  for (const Case& c : cases) {
    const auto got = download_url(*c.file, *c.manifest, c.manifest_url);
    ASSERT_TRUE(got) << c.manifest_url;
    EXPECT_EQ(*got, c.expected);
  }

  // "manifest.json" has no slash to cut at, and the plain entry and this manifest offer no other
  // base, so an error comes back instead of a guessed address.
  const auto underivable = download_url(plain, no_base, "manifest.json");
  ASSERT_FALSE(underivable);
  EXPECT_EQ(underivable.error().chain(), "cannot derive a download base from manifest.json");

  // Goes through the reader to show that a url published as null behaves like a missing one when
  // the address is formed.
  Manifest null_url_doc = *parse_manifest(R"({"files": [["a/b.bin", 1, "ab", null]]})");
  EXPECT_EQ(*download_url(null_url_doc.files[0], null_url_doc, url), "https://patch.example.com/client/a/b.bin");
}

// --- Fetching ---------------------------------------------------------------

class FetchManifest : public ::testing::Test {
 protected:
  // Makes a client with default settings for each call and passes on the result of fetch_manifest.
  // A test that needs other settings has to build its own client and job.
  Result<Manifest> fetch(const std::string& manifest_url) {
    auto client = http::make_client(http::default_settings());
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns a Result.
    EXPECT_TRUE(client) << client.error().chain();
    PatchJob job;
    job.manifest_url = manifest_url;
    return fetch_manifest(job, **client);
  }

  // GoogleTest constructs the fixture anew for each test, so served paths, faults and recorded
  // requests do not carry over from one test to the next.
  test::FaultServer server;
};

TEST_F(FetchManifest, ReadsTheManifestWithOneUnrangedRequest) {
  server.serve("/client/manifest.json",
               R"({"version": "7", "files": [["system/drellik.exe", 3, ")" + digest_a + R"("]]})");
  const auto manifest = fetch(server.url("/client/manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->version, "7");
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].path(), "system/drellik.exe");
  const auto requests = server.requests_for("/client/manifest.json");
  // Exactly one request, so nothing is probed or asked for twice, and the empty range shows that
  // the manifest is requested whole.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "");
}

TEST_F(FetchManifest, WrapsABadStatusInTheRequestContext) {
  const std::string manifest_url = server.url("/missing.json");
  const auto manifest = fetch(manifest_url);
  ASSERT_FALSE(manifest);
  // The address appears twice by design, once in the context of the request and once in the status
  // error below it. Only the beginning is compared, so text after the 404 is left open.
  EXPECT_THAT(manifest.error().chain(), ::testing::StartsWith("requesting " + manifest_url + ": bad status from " +
                                                              manifest_url + ": HTTP status 404"));
}

TEST_F(FetchManifest, WrapsAFailedRequestInTheRequestContext) {
  std::string manifest_url;
  {
    // Lives in an inner block so that its destructor runs before the fetch. The address is thus
    // well formed and was valid a moment ago, but the request fails before there is any HTTP
    // status.
    test::FaultServer gone;
    manifest_url = gone.url("/manifest.json");
  }  // nothing listens on that port any more
  const auto manifest = fetch(manifest_url);
  ASSERT_FALSE(manifest);
  // The request is named once, and the cause follows it closely enough to
  // show in the status line, said once.
  const std::string chain = manifest.error().chain();
  const std::string requesting = "requesting " + manifest_url;
  EXPECT_THAT(chain, ::testing::StartsWith(requesting + ": "));
  // The search starts at position 1 to skip the word at the very beginning; a hit after that would
  // mean that the context was added twice.
  EXPECT_EQ(chain.find("requesting", 1), std::string::npos) << chain;
  const std::string cause = manifest.error().cause()->message();
  ASSERT_FALSE(cause.empty());
  // The first 20 characters of the cause, or all of it if it is shorter, must lie within the first
  // 100 of the chain. A cause starting at position 60 passes with 60 + 20 = 80.
  EXPECT_LE(chain.find(cause) + std::min<size_t>(cause.size(), 20), 100u) << chain;
  // The first and the last occurrence coincide only when the cause appears once.
  EXPECT_EQ(chain.find(cause), chain.rfind(cause)) << "said twice: " << chain;
}

TEST_F(FetchManifest, AManifestThatDripsInFailsAsTooSlow) {
  // The manifest itself is valid and the 20,000 spaces are mere trailing whitespace, so only the
  // pace of delivery can make this fail. They also keep the body from being complete before the
  // one-second window below has passed.
  server.serve("/client/manifest.json",
               R"({"files": [["system/drellik.exe", 3, ")" + digest_a + R"("]]})" + std::string(20'000, ' '));
  server.set_fault("/client/manifest.json", test::Fault::trickle(5, std::chrono::milliseconds(50)));
  // The settings are changed here, so the fixture's fetch(), which uses the defaults, cannot be
  // used. A window of one second keeps the test short.
  http::ClientSettings settings = http::default_settings();
  settings.low_speed_limit = 1000;
  settings.low_speed_window = std::chrono::seconds(1);
  auto client = http::make_client(settings);
  ASSERT_TRUE(client);
  PatchJob job;
  job.manifest_url = server.url("/client/manifest.json");
  const auto manifest = fetch_manifest(job, **client);
  ASSERT_FALSE(manifest);
  // The context is "reading" and not "requesting" because the response had already begun when the
  // transfer was given up.
  EXPECT_THAT(manifest.error().chain(), ::testing::StartsWith("reading " + job.manifest_url + ": transfer too slow: "));
}

TEST_F(FetchManifest, ReportsAnInvalidBodyWithTheReaderPosition) {
  struct Case {
    std::string body;
    std::string reader_message;
  };
  // The reader's messages are the same as in the ParseManifest tables. What is checked here is
  // that fetch_manifest passes them on unchanged behind the manifest's address.
  const Case cases[] = {
      {"{\"files\": []} x", "trailing characters at line 1 column 15"},
      {"\xEF\xBB\xBF{\"files\": []}", "byte-order mark is not allowed at line 1 column 1"},
      {"{\n  \"version\": \"1\"\n}", "missing field `files` at line 3 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Each round serves its body under the same path, so it takes the place of the one from the
    // round before.
    server.serve("/m.json", c.body);
    const std::string manifest_url = server.url("/m.json");
    const auto manifest = fetch(manifest_url);
    ASSERT_FALSE(manifest) << c.body;
    EXPECT_EQ(manifest.error().chain(), manifest_url + " is not a valid manifest: " + c.reader_message);
  }
}

TEST_F(FetchManifest, FailsReadingACutBody) {
  // The padding makes the body much longer than the 100 given to truncate, so the cut falls inside
  // the document.
  server.serve("/m.json", R"({"files": [], "padding": ")" + std::string(10000, 'x') + "\"}");
  server.set_fault("/m.json", test::Fault::truncate(100));
  const std::string manifest_url = server.url("/m.json");
  const auto manifest = fetch(manifest_url);
  ASSERT_FALSE(manifest);
  // A cut transfer has to be reported as a failure to read. If the part that arrived were handed
  // to the reader, the message would wrongly call the manifest invalid.
  EXPECT_THAT(manifest.error().chain(), ::testing::StartsWith("reading " + manifest_url + ": "));
}

TEST_F(FetchManifest, RefusesAnAnnouncedLengthAboveTheLimit) {
  // The header announces one byte more than the limit, while the body that follows is a small
  // valid manifest. The refusal can therefore come only from the announced length, not from
  // counting what arrives.
  test::CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(max_manifest_bytes + 1) +
                            "\r\nConnection: close\r\n\r\n{\"files\": []}");
  const std::string manifest_url = canned.url("/manifest.json");
  const auto manifest = fetch(manifest_url);
  ASSERT_FALSE(manifest);
  // 268435456 is 256 * 1024 * 1024. The number is written out here and in the next test, so
  // changing max_manifest_bytes means changing both messages.
  EXPECT_EQ(manifest.error().chain(), "reading " + manifest_url + ": manifest is larger than 268435456 bytes");
}

TEST_F(FetchManifest, StopsReadingABodyThatGrowsPastTheLimit) {
  // No length announced: the body is counted while it arrives.
  server.serve("/m.json", "{\"files\": [], \"x\": \"");
  // The served text leaves the string of "x" open and the fault keeps the body going, so there is
  // no end to wait for and the fetch finishes only because the limit stops it.
  server.set_fault("/m.json", test::Fault::endless());
  const std::string manifest_url = server.url("/m.json");
  const auto manifest = fetch(manifest_url);
  ASSERT_FALSE(manifest);
  // The same message as for an announced length, so a reader of the log sees one error for both
  // ways of exceeding the limit.
  EXPECT_EQ(manifest.error().chain(), "reading " + manifest_url + ": manifest is larger than 268435456 bytes");
}

}  // namespace
}  // namespace tervane
