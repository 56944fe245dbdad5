// The staging folder beneath the client root and every name in it:
//
//   {sha256}.part          a part file: the content of the first entry of a
//                          digest being fetched (a prefix of it, or its
//                          regions while ranges are recorded beside it)
//   {sha256}.{n}.part      the part file of a further entry with the same
//                          digest in flight at once (n = 1, 2, ...)
//   {stem}.ranges          the ranges recorded beside {stem}.part
//   signed-release.json    the newest signed release this client accepted
//   temporaries            of a record being replaced (the platform's names,
//                          platform::temporary_file_target)
//
// Every part file name of a digest holds the same content, so whichever a
// later run finds is resumed correctly. The folder is prepared before the
// first write of a run and cleaned after a successful one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"
#include "core/sha256.hpp"

namespace tervane {

// The staging folder's name beneath the client root.
inline constexpr const char* staging_folder_name = ".launcher-patch";

namespace staging {

// The file in the staging folder that keeps the newest signed release.
inline constexpr const char* release_record_name = "signed-release.json";

std::filesystem::path folder(const std::filesystem::path& client_root);
std::filesystem::path release_record_path(const std::filesystem::path& client_root);

// The part file of the entry of `digest` with this ordinal among the entries
// of that digest in flight: "{sha256}.part" for 0, "{sha256}.{n}.part" after.
std::filesystem::path part_path(const std::filesystem::path& staging, const Digest& digest, size_t ordinal);

// The record beside a part file that is being fetched in ranges:
// "{stem}.ranges" for "{stem}.part".
std::filesystem::path ranges_record_path(const std::filesystem::path& part);

// What a name in the staging folder is.
struct Name {
  enum class Kind { part, ranges_record, release_record, record_temporary, other };
  Kind kind = Kind::other;
  // For a part file or a ranges record: the digest its name carries, and
  // its ordinal (0 for "{sha256}.part"). Nullopt for such a name that
  // carries no digest (a name of an older release's format, say).
  std::optional<Digest> digest;
  size_t ordinal = 0;
};
Name classify(const std::filesystem::path& name);

// The part file names in use by the transfers of one run: the first entry of
// a digest in flight gets ordinal 0, further ones the lowest ordinal free.
class PartNames {
 public:
  size_t claim(const Digest& digest);
  void release(const Digest& digest, size_t ordinal);

 private:
  std::unordered_map<std::string, std::vector<bool>> used_;  // by digest text
};

// The error of a folder of the client that cannot be created: "cannot create
// {folder}" over the system's error, or, when the system refused access, a
// sentence that tells the player what to do: "cannot write to {client}:
// permission denied — choose an install folder you can write to (for example
// {suggestion})", {client} being the folder's parent.
Error folder_creation_error(const std::filesystem::path& folder, Error error);

// Makes `staging` a real folder of its own: created when missing (with its
// parents); a link, a file or anything else in its place is removed first, so
// part files never land outside the client. "cannot create {staging}" when
// that fails.
Status prepare(const std::filesystem::path& staging);

// Every name in the folder is the launcher's: what lies at a part file's,
// a ranges record's or another record's path and is not what the launcher
// wrote there is removed, never followed. remove_any() takes whatever is at
// `path` (a folder with all it holds; a link itself, never what it leads to);
// clear_foreign() leaves a plain file of its own (which the caller then
// checks) and removes anything else (a folder, a link, a FIFO, a device, a
// file with other links). Nothing there is success. The error names the
// path: "cannot remove {path}, which is not a file the launcher wrote".
Status remove_any(const std::filesystem::path& path);
Status clear_foreign(const std::filesystem::path& path);

// After a successful run: deletes the part files (and ranges records) in
// `staging` whose digest is that of no file of `manifest` (a release that is
// no longer published), and temporaries of records left behind by a killed
// run, then the folder itself when it is left empty. Part files of a
// published digest stay, whatever their ordinal; other files, and a staging
// folder that is not a real folder, are left alone; failures are ignored.
void remove_stale_files(const std::filesystem::path& staging, const Manifest& manifest);

}  // namespace staging
}  // namespace tervane
