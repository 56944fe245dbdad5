// tervane-manifest, the manifest builder for the people who publish a client:
// lists every regular file under a folder, hashes them in parallel and writes
// the manifest the launcher reads. It refuses a tree the launcher would
// reject, or would install differently from how it lies on disk.
//
//   Options / parse_args / usage   the command line
//   scan_client                    the files of a client folder, and what is wrong with them
//   check_paths                    rules over the whole set of manifest paths
//   hash_files                     sizes and digests, in parallel, and the block indexes
//   manifest_json                  the document, one entry per line, paths sorted
//   verify_manifest                reads the document back as the launcher does
//   gzip, gzip_path                the compressed copy beside the manifest
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"

namespace tervane::manifest_tool {

inline constexpr int exit_ok = 0;
inline constexpr int exit_refused = 1;
inline constexpr int exit_usage = 2;

struct Options {
  std::filesystem::path dir;                     // the client folder (required)
  std::optional<std::string> version;            // --version TEXT
  std::optional<std::string> base_url;           // --base-url URL (http:// or https://)
  unsigned jobs = 0;                             // --jobs N; 0: one per hardware thread
  std::optional<std::filesystem::path> output;   // -o FILE; standard output when absent
  uint64_t blocks_min = 8ull * 1024 * 1024;      // --blocks-min BYTES: files this large get a block index
  bool blocks = true;                            // --no-blocks turns the indexes off
  std::optional<std::filesystem::path> objects;  // --objects FOLDER: content-addressed copies
  std::optional<std::string> objects_url;        // --objects-url URL: where FOLDER is published
  bool help = false;
};

// The folder beneath DIR that holds the block indexes, one per large file,
// named after the file's SHA-256; it is published with the files and never
// listed in the manifest.
inline constexpr const char* blocks_folder_name = ".launcher-blocks";

// Parses the arguments after the program name; the error says what is wrong.
Result<Options> parse_args(std::span<const std::string_view> args);

// The --help text (ends with a line feed).
std::string usage();

// A file to publish: its manifest path ("/" between segments) and where it is
// read from (a link inside the folder is read through the link).
struct SourceFile {
  std::string path;
  std::filesystem::path source;
};

struct Scan {
  std::vector<SourceFile> files;      // in no particular order
  std::vector<std::string> problems;  // each refuses the folder
  std::vector<std::string> notes;     // what was left out, and why
};

// Walks `dir`. Regular files are listed, each folder once, by its own path;
// links to files inside `dir` are listed as those files. Links to folders (a
// second way into a folder already listed, or a loop), links that are broken
// or lead outside `dir` or into the staging folder, special files
// (fifos, sockets, devices) and names the launcher cannot install as they are
// (a backslash, characters or names Windows forbids, text that is not UTF-8)
// are problems. The top-level staging folder and block index folder are left
// out, and so is `skip`
// (the manifest being written, when it lies inside `dir`).
Scan scan_client(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& skip = {});

// Rules over all paths together: every path must resolve beneath the client
// root as the launcher resolves it; no two paths may differ only in letter
// case (text::fold_case), nor may a file share a folder's name that way; and
// system/drellik.exe must be among them. Returns the problems found.
std::vector<std::string> check_paths(const std::vector<SourceFile>& files);

// Where block indexes go: files of at least `min_size` bytes get one,
// written into `folder` (created when missing) as "{sha256}.blocks", and
// their entries name it as "{blocks_folder_name}/{sha256}.blocks". With
// `url` (the --objects mode) they go beside the content-addressed copies, as
// `folder`/{xx}/{sha256}.blocks, and entries name them by their URL.
struct BlockOutput {
  std::filesystem::path folder;
  uint64_t min_size = 0;
  std::optional<std::string> url;
};

// The manifest being made: its entries as plain values, to be sorted and
// written out.
struct Published {
  std::optional<std::string> version;
  std::optional<std::string> baseUrl;
  std::vector<ManifestEntry> files;
};

// The size and SHA-256 of every file, computed by `jobs` threads (at least
// one), and with `blocks`, the block index of every large file, made in the
// same reading. A file that cannot be hashed, or that changes while it is
// hashed, is a problem, and so is an index that cannot be written. The
// result is in the order of `files`.
std::vector<ManifestEntry> hash_files(const std::vector<SourceFile>& files, unsigned jobs,
                                      std::vector<std::string>& problems,
                                      const std::optional<BlockOutput>& blocks = std::nullopt);

// Content-addressed copies: each file copied to
// `folder`/{first two digest characters}/{sha256}.bin (atomically; a copy of
// the right size already there is kept, since its name says its content),
// and each entry's url set to `url`/{xx}/{sha256}.bin. A URL names one content
// for ever, so caches may keep it as long as they like and never hand out a
// stale file. `files` and `entries` are in the same order. Returns the
// problems found.
std::vector<std::string> write_objects(const std::vector<SourceFile>& files, std::vector<ManifestEntry>& entries,
                                       const std::filesystem::path& folder, std::string_view url);

// The manifest document: an object with "version" and "baseUrl" when given
// and "files", one entry per line, entries sorted by the bytes of their paths.
std::string manifest_json(Published manifest);

// FILE.gz for a manifest FILE: its gzip copy.
std::filesystem::path gzip_path(const std::filesystem::path& manifest);

// `data` compressed as one gzip member (the best compression zlib offers).
// Up to 4 GiB of input.
Result<std::string> gzip(std::string_view data);

// Reads `document` with the launcher's own reader and rules
// (parse_manifest, validate_manifest, require_game_executable) and checks
// that it says what `expected` says. `label` names the document in errors.
Status verify_manifest(std::string_view document, const Published& expected, std::string_view label);

}  // namespace tervane::manifest_tool
