/*
 * Makes links and FIFOs, turning a refusal by the system into false, and inspects paths through
 * symlink_status, so a link is judged as itself and not as its target. A DrainedFifo gives the
 * descriptor it opened to a thread that reads and discards until the destructor stops it.
 */
#include "support/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace tervane::test {

namespace fs = std::filesystem;

bool make_file_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

bool make_folder_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

bool make_fifo(const fs::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

DrainedFifo::DrainedFifo(const fs::path& path) {
  if (!make_fifo(path)) return;
  // Holding the write end too keeps read() from reporting end-of-file when a writer leaves;
  // O_NONBLOCK makes it fail on an empty FIFO, so the thread gets back to checking stop_.
  fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  drain_ = std::thread([this] {
    char sink[65536];
    while (!stop_) {
      while (::read(fd_, sink, sizeof sink) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

DrainedFifo::~DrainedFifo() {
  stop_ = true;
  // The thread reads fd_, so it must be finished before the descriptor is closed.
  if (drain_.joinable()) drain_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool entry_exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }
bool is_real_file(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }
bool is_real_folder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

}  // namespace tervane::test
