// Where a manifest entry lands on disk, and the rules its path must keep:
// confinement beneath the client root, names every client's file system can
// hold, and one entry per destination (letter case folded as Windows folds
// it, files and folders alike). The launcher checks a manifest by these rules
// before it uses it, and the manifest tool checks a client folder by the
// same rules before it publishes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"

namespace tervane {

// Where an entry's path lands beneath `root`, by the Windows path rules on
// every platform; nullopt when it would not lie strictly beneath `root`.
std::optional<std::filesystem::path> resolve_destination(const std::filesystem::path& root, std::string_view path);

// Why an entry's path must not be installed, or nullopt when it may be. The
// message follows "files[{index}].path {path} ". `key` receives the entry's
// destination beneath the root, segments folded by the rule for names
// (text::fold_case) and joined with "/": two entries land on one file when
// their keys are equal. Neither depends on the player's folder.
std::optional<std::string> path_problem(std::string_view path, std::string& key);

// Two entries whose destinations cannot both exist.
struct DestinationClash {
  enum class Kind {
    same,               // the entry lands on the earlier entry's file
    file_where_folder,  // the entry is a file where the earlier one needs a folder of that name
    folder_where_file,  // the entry needs a folder where the earlier one is a file
  };
  Kind kind;
  size_t earlier;  // the index of the earlier entry
};

// The destination keys (path_problem's) of the entries added so far, and the
// folders they lie in, without a copy of any key: an open-addressing table
// of 64-bit key hashes, each with the index of the entry it came from and how
// many segments of that entry's key it covers (all of them for the file
// itself, fewer for a folder on its way). A file's hash seen before is
// confirmed by rebuilding the earlier entry's key from its path (`path_of`);
// equal hashes of different keys are rare, so each entry costs two hashes (its
// key and its folder's) and about two probes, and the table 16 bytes per
// slot. Folders are trusted by their hash: two folders of one hash that
// differ could hide a file that shares a folder's name, which then fails to
// install; nothing is installed wrongly.
class DestinationSet {
 public:
  // `entries`: about how many entries will be added (the table grows beyond).
  // `path_of(index)`: the path of an entry added before.
  DestinationSet(size_t entries, std::function<std::string_view(size_t index)> path_of);

  // A key with its hashes, ready to add.
  struct Key {
    std::string text;          // path_problem's key
    uint64_t hash = 0;         // of the key
    uint64_t folder_hash = 0;  // of the folder it lies in; unused for a file in the root
  };
  // Fills in the hashes of `key.text` and starts fetching the memory they
  // go to, so that add() a few entries later finds it in the caches.
  void prepare(Key& key) const;

  // Adds the destination of entry `index` and the folders it lies in, or
  // returns the clash with an earlier entry (the entry is then not added
  // whole). Entries are added in order; `key` was prepared.
  std::optional<DestinationClash> add(size_t index, const Key& key);

 private:
  struct Earlier {
    size_t index;     // the entry the key came from
    size_t segments;  // segments of its key
    bool file;        // the entry's own key, not a folder on its way
  };
  struct Slot {
    uint64_t hash = 0;
    uint32_t index_plus_one = 0;  // 0: empty
    uint32_t segments = 0;        // with file_bit for an entry's own key
  };
  static constexpr uint32_t file_bit = 0x8000'0000u;

  static uint64_t hash_of(std::string_view key);
  static uint64_t mix(uint64_t x);
  void prefetch(uint64_t hash) const;
  // Adds one key (`segments` segments; a folder unless `file`). When an
  // earlier key of the same hash is there: a folder meeting a folder returns
  // it at once (the folder is known); otherwise it is returned when its key,
  // built again from its entry's path, equals `key` (the new key is then not
  // added).
  std::optional<Earlier> insert(uint64_t hash, size_t index, size_t segments, bool file, std::string_view key);
  void grow();

  std::function<std::string_view(size_t)> path_of_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
  std::string other_;  // an earlier entry's key, built again
};

// Digest syntax, confinement and duplicate destinations, in document order,
// stopping at the first violation; wrapped in "{url} is invalid".
Status validate_manifest(const Manifest& manifest, std::string_view manifest_url);

// The manifest must publish system/drellik.exe (exactly two segments, ASCII
// case ignored).
Status require_game_executable(const Manifest& manifest);

}  // namespace tervane
