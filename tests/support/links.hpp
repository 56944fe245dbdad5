// Links and other odd entries that tests plant in a client folder, on both
// systems, and looks at a path without following a link.
//
// Windows makes a symbolic link only with Developer Mode or as an
// administrator, a junction (a link to a folder) always; Wine 8 makes neither
// (its CreateSymbolicLinkW reports success and creates nothing). The planting
// calls therefore say whether a link was made, and a test skips what the
// system cannot hold. Windows has no FIFOs in the file system.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace tervane::test {

// A symbolic link at `link` to the file `target` (relative to the link's
// folder when relative). False when the system cannot make one here.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);
// A link at `link` to the folder `target` (relative to the link's folder when
// relative): a symbolic link, or on Windows a junction when a symbolic link
// cannot be made. False when the system can make neither.
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);
// A FIFO at `path`; false on Windows, which has none in the file system.
bool make_fifo(const std::filesystem::path& path);

// A FIFO at a path with a reader that keeps draining it while the object
// lives, so that a program that wrongly opens it to write goes on (and fails a
// test) instead of hanging. made() is false on Windows.
class DrainedFifo {
 public:
  explicit DrainedFifo(const std::filesystem::path& path);
  ~DrainedFifo();
  DrainedFifo(const DrainedFifo&) = delete;
  DrainedFifo& operator=(const DrainedFifo&) = delete;
  bool made() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// Something is at `path`, a link to nowhere too.
bool entry_exists(const std::filesystem::path& path);
// `path` is a link (a symbolic link, or on Windows also a junction).
bool is_link(const std::filesystem::path& path);
// `path` is a plain file or a folder, not a link to one.
bool is_real_file(const std::filesystem::path& path);
bool is_real_folder(const std::filesystem::path& path);

// Why make_*_link failed, for the skip message.
inline constexpr const char* no_links_here =
    "this system makes no links here (Windows needs Developer Mode; Wine makes none)";
inline constexpr const char* no_fifos_here = "Windows has no FIFOs in the file system";

}  // namespace tervane::test
