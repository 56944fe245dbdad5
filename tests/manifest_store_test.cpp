// The stored copy of the manifest: the record it is kept in, the
// conditional request that asks whether it is still current, and the checks
// a stored copy goes through like a fetched one.
#include "core/patch/manifest_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/patch/manifest.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "manifest-tool/builder.hpp"
#include "support/canned_server.hpp"
#include "support/fault_server.hpp"
#include "support/gzip.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

const std::string digest_a(64, 'a');

// A valid manifest of release `version`.
std::string release(std::string_view version) {
  return fmt::format(R"({{"version": "{}", "files": [["system/drellik.exe", 3, "{}"]]}})", version, digest_a);
}

class StoredManifestCheck : public ::testing::Test {
 protected:
  StoredManifestCheck() { server.serve(path, release("1")); }

  PatchJob job() const {
    PatchJob job;
    job.manifest_url = server.url(path);
    job.client_root = client.path();
    job.manifest_store = store_folder.path();
    return job;
  }
  ManifestStore store() const { return ManifestStore(store_folder.path(), client.path(), server.url(path)); }

  Result<Manifest> check(uint64_t limit = max_manifest_bytes) {
    auto http_client = http::make_client(http::default_settings());
    EXPECT_TRUE(http_client) << http_client.error().chain();
    return obtain_manifest(job(), **http_client, nullptr, limit);
  }

  // The version of a check's manifest, or its error chain.
  std::string version_of(const Result<Manifest>& manifest) {
    if (!manifest) return "error: " + manifest.error().chain();
    return manifest->version.value_or("none");
  }

  // The last request for the manifest.
  test::RecordedRequest last_request() const {
    const auto requests = server.requests_for(path);
    return requests.empty() ? test::RecordedRequest{} : requests.back();
  }

  const std::string path = "/client/manifest.json";
  test::FaultServer server;
  test::TempDir store_folder;
  test::TempDir client;
};

TEST_F(StoredManifestCheck, AnUnchangedManifestIsReadFromTheStoredCopyAfterA304) {
  test::LogCapture log;
  EXPECT_EQ(version_of(check()), "1");
  const test::RecordedRequest first = last_request();
  EXPECT_EQ(first.header("If-None-Match"), "");
  EXPECT_EQ(first.header("If-Modified-Since"), "");
  const auto stored = store().load(max_manifest_bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->manifest.read_all(), release("1"));
  EXPECT_FALSE(stored->etag.empty());
  EXPECT_FALSE(stored->last_modified.empty());

  // The second check names the stored copy, still asks caches to check with
  // the server, and gets no body: the stored bytes are parsed and checked.
  EXPECT_EQ(version_of(check()), "1");
  const test::RecordedRequest second = last_request();
  EXPECT_EQ(second.header("If-None-Match"), stored->etag);
  EXPECT_EQ(second.header("If-Modified-Since"), stored->last_modified);
  EXPECT_EQ(second.header("Cache-Control"), "no-cache");
  EXPECT_EQ(second.header("Accept-Encoding"), "gzip");
  EXPECT_TRUE(log.contains("manifest " + server.url(path) + " not modified since the last check"));
  EXPECT_TRUE(log.contains("manifest " + server.url(path) + ": version Some(\"1\"), 1 files"));

  // Another client folder, or another URL, has a record of its own.
  EXPECT_FALSE(ManifestStore(store_folder.path(), client / "other", server.url(path)).load(max_manifest_bytes));
  EXPECT_FALSE(ManifestStore(store_folder.path(), client.path(), server.url("/other.json")).load(max_manifest_bytes));
}

TEST_F(StoredManifestCheck, ANewReleaseAfterA304IsFetchedAndStored) {
  EXPECT_EQ(version_of(check()), "1");
  EXPECT_EQ(version_of(check()), "1");  // 304
  server.serve(path, release("2"));
  EXPECT_EQ(version_of(check()), "2");
  EXPECT_NE(last_request().header("If-None-Match"), "");  // asked, and got the new release
  EXPECT_EQ(store().load(max_manifest_bytes)->manifest.read_all(), release("2"));
  EXPECT_EQ(version_of(check()), "2");  // 304 again, for the new copy
  EXPECT_EQ(server.requests_for(path).size(), 4u);
}

TEST_F(StoredManifestCheck, AMissingOrDamagedStoredCopyMeansAnOrdinaryRequest) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& record)> damage;
  };
  const auto edit = [](const std::filesystem::path& record, const std::function<void(std::string&)>& change) {
    std::string bytes = test::read_file(record);
    change(bytes);
    test::write_file(record, bytes);
  };
  // The record with its header line `name` changed by `change` (the header
  // may grow or shrink: the parts' lengths still add up).
  const auto edit_line = [&](const std::string& name, const std::function<void(std::string&)>& change) {
    return [&edit, name, change](const std::filesystem::path& record) {
      edit(record, [&](std::string& b) {
        const size_t start = b.find("\n" + name + " ") + 1;
        const size_t end = b.find('\n', start);
        std::string line = b.substr(start, end - start);
        change(line);
        b.replace(start, end - start, line);
      });
    };
  };
  const Case cases[] = {
      {"missing", [](const auto& record) { std::filesystem::remove(record); }},
      {"an ETag ending in CR", edit_line("etag", [](std::string& line) { line += '\r'; })},
      {"a Last-Modified with a control character",
       edit_line("last-modified", [](std::string& line) { line[20] = '\x01'; })},
      {"an ETag with DEL",
       // Built whole: GCC 12 warns falsely (-Werror=restrict) on an insert here.
       edit_line("etag", [](std::string& line) { line = fmt::format("{}\x7f{}", line.substr(0, 6), line.substr(6)); })},
      {"an ETag too long to send", edit_line("etag", [](std::string& line) { line += std::string(2000, 'x'); })},
      {"an empty ETag", edit_line("etag", [](std::string& line) { line = "etag "; })},
      {"an ETag given twice", edit_line("etag", [](std::string& line) { line += "\netag \"other\""; })},
      {"the key given twice", edit_line("key", [](std::string& line) { line += "\n" + line; })},
      {"empty", [](const auto& record) { test::write_file(record, ""); }},
      {"cut short", [&](const auto& record) { edit(record, [](std::string& b) { b.pop_back(); }); }},
      {"one more byte", [&](const auto& record) { edit(record, [](std::string& b) { b += ' '; }); }},
      {"a changed byte", [&](const auto& record) { edit(record, [](std::string& b) { b[b.size() - 5] ^= 1; }); }},
      {"another format", [&](const auto& record) { edit(record, [](std::string& b) { b[0] = 'T'; }); }},
      {"no header end", [](const auto& record) { test::write_file(record, "tervane stored manifest 1\nkey x\n"); }},
      {"of another folder",
       [&](const auto& record) {
         (void)ManifestStore(store_folder.path(), client / "other", server.url(path))
             .save({"\"x\"", "", release("0"), {}});
         std::filesystem::rename(ManifestStore(store_folder.path(), client / "other", server.url(path)).path(), record);
       }},
      {"a folder in its place",
       [](const auto& record) {
         std::filesystem::remove(record);
         std::filesystem::create_directories(record / "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store().path());
    EXPECT_EQ(version_of(check()), "1");
    c.damage(store().path());
    // The server would confirm any copy it is asked about: only a request
    // that names none gets the body.
    EXPECT_EQ(version_of(check()), "1");
    EXPECT_EQ(last_request().header("If-None-Match"), "");
    EXPECT_EQ(last_request().header("If-Modified-Since"), "");
    // A record that cannot be used is forgotten, also when no check follows
    // to write a new one.
    if (std::filesystem::is_regular_file(store().path())) {
      c.damage(store().path());
      EXPECT_FALSE(store().load(max_manifest_bytes));
      EXPECT_FALSE(std::filesystem::exists(store().path()));
    }
  }
  // The record was written anew where it could be.
  EXPECT_FALSE(store().load(max_manifest_bytes));  // the folder is still in the way
  std::filesystem::remove_all(store().path());
  EXPECT_EQ(version_of(check()), "1");
  EXPECT_TRUE(store().load(max_manifest_bytes));
}

TEST_F(StoredManifestCheck, A304ToARequestThatNamedNoStoredCopyIsAnError) {
  const std::string manifest_url = server.url(path);
  const std::string error = "error: requesting " + manifest_url +
                            ": the server answered 304 Not Modified to a request that named no stored copy";
  // Without a stored copy, and with one that cannot be used.
  server.set_fault(path, test::Fault::not_modified());
  EXPECT_EQ(version_of(check()), error);
  server.clear_fault(path);
  EXPECT_EQ(version_of(check()), "1");
  test::write_file(store().path(), "damaged");
  server.set_fault(path, test::Fault::not_modified());
  EXPECT_EQ(version_of(check()), error);
  EXPECT_EQ(last_request().header("If-None-Match"), "");
}

TEST_F(StoredManifestCheck, AStoredCopyGoesThroughTheSameChecksAndIsForgottenWhenItFails) {
  // A copy that this launcher rejects (kept by one with other rules, say),
  // confirmed by the server.
  const std::string no_game = fmt::format(R"({{"files": [["data/a.bin", 1, "{}"]]}})", digest_a);
  ASSERT_TRUE(store().save({"\"v0\"", "", no_game, {}}));
  server.set_fault(path, test::Fault::not_modified());
  EXPECT_EQ(version_of(check()), "error: manifest does not publish system/drellik.exe");
  EXPECT_EQ(last_request().header("If-None-Match"), "\"v0\"");
  EXPECT_FALSE(std::filesystem::exists(store().path()));

  ASSERT_TRUE(store().save({"\"v0\"", "", "{\"files\": []} x", {}}));
  EXPECT_EQ(version_of(check()),
            "error: " + server.url(path) + " is not a valid manifest: trailing characters at line 1 column 15");
  EXPECT_FALSE(std::filesystem::exists(store().path()));
}

TEST_F(StoredManifestCheck, OnlyAManifestThatPassedEveryCheckIsStored) {
  server.serve(path, fmt::format(R"({{"files": [["data/a.bin", 1, "{}"]]}})", digest_a));
  EXPECT_EQ(version_of(check()), "error: manifest does not publish system/drellik.exe");
  EXPECT_FALSE(std::filesystem::exists(store().path()));
  // A server without validators gives nothing to ask with: nothing is kept.
  test::CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(release("1").size()) +
                            "\r\nConnection: close\r\n\r\n" + release("1"));
  PatchJob plain = job();
  plain.manifest_url = canned.url("/manifest.json");
  auto http_client = http::make_client(http::default_settings());
  ASSERT_TRUE(http_client);
  EXPECT_TRUE(obtain_manifest(plain, **http_client));
  EXPECT_FALSE(ManifestStore(store_folder.path(), client.path(), plain.manifest_url).load(max_manifest_bytes));
}

TEST_F(StoredManifestCheck, TheDownloadedCopyIsRemovedOnceChecked) {
  // The body is written beside the record as it arrives: it becomes the
  // record when it passes, and nothing is left of it when it fails.
  const auto in_folder = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store_folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  EXPECT_EQ(version_of(check()), "1");
  EXPECT_THAT(in_folder(), ::testing::ElementsAre(store().path().filename().string()));
  server.serve(path, "{\"files\": [}");
  EXPECT_THAT(version_of(check()), ::testing::HasSubstr("is not a valid manifest"));
  EXPECT_THAT(in_folder(), ::testing::IsEmpty());
  server.serve(path, release("2"));
  EXPECT_EQ(version_of(check(10)), "error: reading " + server.url(path) + ": manifest is larger than 10 bytes");
  EXPECT_THAT(in_folder(), ::testing::IsEmpty());
}

TEST(ManifestStoreRecord, KeepsASignatureAndDropsValidatorsAHeaderCannotCarry) {
  test::TempDir folder;
  const ManifestStore store(folder.path(), folder / "client", "https://example.com/manifest.json");
  ASSERT_TRUE(store.save({"\"a\"", "Wed, 01 Jan 2025 00:00:00 GMT", "{}\n", std::string("sig\0nature", 10)}));
  {
    // A loaded copy is read from the record itself and holds it open until
    // it goes; a run closes it before it saves a new one, and so does this
    // test (Wine, unlike NTFS, never replaces a file that is open).
    const auto loaded = store.load(max_manifest_bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->etag, "\"a\"");
    EXPECT_EQ(loaded->last_modified, "Wed, 01 Jan 2025 00:00:00 GMT");
    EXPECT_EQ(loaded->manifest.read_all(), "{}\n");
    EXPECT_EQ(loaded->signature, std::string("sig\0nature", 10));
    // A part above the caller's limit is not read.
    EXPECT_FALSE(store.load(2));
  }

  ASSERT_TRUE(store.save({"\"a\"\r\nX-Injected: 1", "", "{}", {}}));
  const auto loaded = store.load(max_manifest_bytes);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->etag, "");
  EXPECT_EQ(loaded->signature, std::nullopt);
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// --- Compressed manifests ----------------------------------------------------

// Every backend asks for gzip and passes the bytes as they came; they are
// decoded before they are read as the manifest.
TEST_F(StoredManifestCheck, ReadsAGzipManifestAndStoresItDecoded) {
  auto compressed = manifest_tool::gzip(release("1"));
  ASSERT_TRUE(compressed);
  server.serve(path, *compressed);
  server.set_fault(path, test::Fault::content_encoding("gzip"));
  EXPECT_EQ(version_of(check()), "1");
  EXPECT_EQ(last_request().header("Accept-Encoding"), "gzip");
  EXPECT_EQ(store().load(max_manifest_bytes)->manifest.read_all(), release("1"));
  EXPECT_EQ(version_of(check()), "1");  // 304
  EXPECT_EQ(server.requests_for(path).size(), 2u);
}

// A body that unpacks far beyond the limit ends with the limit's message,
// after no more than the limit was decoded; one that is not a single gzip
// member ends with a message of ours. Nothing is stored either way.
TEST_F(StoredManifestCheck, GzipBombsAndMalformedGzipEndInOurOwnWords) {
  const std::string too_large = "manifest is larger than 1048576 bytes";
  const std::string too_large_for_the_default = fmt::format("manifest is larger than {} bytes", max_manifest_bytes);
  const std::string malformed = "the manifest's compressed data is malformed";
  const std::string one = manifest_tool::gzip(release("1")).value();
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // after "error: reading {url}: "
    uint64_t limit = 1u << 20;
  };
  const std::vector<Case> cases = {
      // About 16 KiB on the wire.
      {"16 MiB of spaces in a document",
       manifest_tool::gzip(R"({"files": [], "x": ")" + std::string(16u << 20, ' ') + "\"}").value(), too_large},
      // About 1 MiB on the wire, each 256 KiB of it worth 256 MiB.
      {"1 GiB of spaces", test::gzip_of_repeated(uint64_t{1} << 30), too_large},
      {"1 GiB of spaces, read up to the usual limit", test::gzip_of_repeated(uint64_t{1} << 30),
       too_large_for_the_default, max_manifest_bytes},
      {"two members", one + one, malformed + ": a second gzip member follows the first"},
      {"bytes after the member", one + "\n", malformed + ": data follows the end of the gzip data"},
      {"cut short", one.substr(0, one.size() - 1), malformed + ": the gzip data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(path, c.body);
    server.set_fault(path, test::Fault::content_encoding("gzip"));
    EXPECT_EQ(version_of(check(c.limit)), "error: reading " + server.url(path) + ": " + c.error);
    EXPECT_FALSE(std::filesystem::exists(store().path()));
  }
}

TEST_F(StoredManifestCheck, RefusesAnEncodingItDidNotAskFor) {
  auto compressed = manifest_tool::gzip(release("1"));
  ASSERT_TRUE(compressed);
  const std::string manifest_url = server.url(path);
  const std::vector<std::string> encodings = {"br", "deflate", "gzip, gzip", "compress", "zstd"};
  for (const std::string& encoding : encodings) {
    SCOPED_TRACE(encoding);
    server.serve(path, *compressed);
    server.set_fault(path, test::Fault::content_encoding(encoding));
    EXPECT_EQ(version_of(check()), fmt::format("error: requesting {}: the body came with Content-Encoding {}, "
                                               "which was never asked for",
                                               manifest_url, encoding));
  }
  EXPECT_FALSE(std::filesystem::exists(store().path()));
}

}  // namespace
}  // namespace tervane
