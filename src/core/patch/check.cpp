#include "core/patch/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/sha256.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The text of a manifest path up to its first separator (all of it when there
// is none). A plain loop: find_first_of with a set looks each byte up in the
// set, and this runs for every entry of the manifest.
std::string_view first_segment(std::string_view path) {
  size_t end = 0;
  while (end < path.size() && !is_separator(path[end])) ++end;
  return path.substr(0, end);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A manifest path cut before its last name: the folder as written ("" for
// the client root) and the name. Trailing separators are not a name.
std::pair<std::string_view, std::string_view> split_last_name(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  size_t name = path.size();  // where the last name begins
  while (name > 0 && !is_separator(path[name - 1])) --name;
  if (name == 0) return {std::string_view(), path};
  return {path.substr(0, name - 1), path.substr(name)};
}

// Where folders of the client lead, links followed as far as they exist: the
// part of a path that exists resolved by the system, the rest appended. Each
// path is resolved once.
class FolderResolver {
 public:
  const fs::path& resolve(const fs::path& lexical) {
    auto [it, fresh] = memo_.try_emplace(lexical.native());
    if (!fresh) return it->second;
    fs::path resolved;
    if (Result<fs::path> real = platform::canonical(lexical); real) {
      resolved = std::move(*real);
    } else if (lexical.has_relative_path() && lexical.has_parent_path() && lexical.parent_path() != lexical) {
      resolved = resolve(lexical.parent_path()) / lexical.filename();
    } else {
      resolved = lexical;
    }
    // The memo may have grown meanwhile: look the entry up again.
    return memo_[lexical.native()] = std::move(resolved);
  }

 private:
  std::unordered_map<fs::path::string_type, fs::path> memo_;
};

// A path as a key: folded by the rule for names, so that two spellings
// Windows takes for one path are one key.
std::string path_key(const fs::path& path) { return text::fold_case(platform::display(path)); }

}  // namespace

Status check_destinations(const Manifest& manifest, const fs::path& client_root) {
  const ManifestFiles& files = manifest.files;

  // Lengths: a UTF-8 path has at least as many bytes as it has units on
  // either system, so only paths whose bytes exceed the room are measured.
  const size_t limit = platform::max_path_length();
  const size_t root_length = platform::path_length(client_root);
  const size_t room = limit > root_length + 1 ? limit - root_length - 1 : 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].path().size() <= room) continue;
    const std::optional<fs::path> dest = resolve_destination(client_root, files[i].path());
    if (!dest) continue;  // validation refuses these
    if (const size_t length = platform::path_length(*dest); length > limit) {
      return fail(
          fmt::format("files[{}].path {} is too long for this system beneath {}: the path would be {} "
                      "long, more than the {} the system allows; choose an install folder with a shorter "
                      "path",
                      i, text::escape_for_log(files[i].path()), text::escape_for_log(platform::display(client_root)),
                      length, limit));
    }
  }

  // Links: a folder not created yet holds none.
  Result<fs::path> root = platform::canonical(client_root);
  if (!root) return {};
  FolderResolver resolver;
  struct Folder {
    std::string_view text;  // as written in the first entry that lies in it
    std::string key;        // where it leads, as a key
    bool linked = false;    // somewhere else than where it is written
  };
  std::vector<Folder> folders;
  std::unordered_map<std::string_view, size_t> by_text;
  for (const ManifestFile file : files) {
    const std::string_view text = split_last_name(file.path()).first;
    auto [it, fresh] = by_text.try_emplace(text, folders.size());
    if (!fresh) continue;
    // "" and "." name the client folder itself.
    const fs::path lexical = resolve_destination(*root, text).value_or(*root);
    Folder folder{text, path_key(resolver.resolve(lexical)), false};
    folder.linked = folder.key != path_key(lexical);
    folders.push_back(std::move(folder));
  }
  if (std::none_of(folders.begin(), folders.end(), [](const Folder& f) { return f.linked; })) return {};

  // Folders written apart that lead to one place, and then their entries.
  std::unordered_map<std::string_view, std::vector<size_t>> by_place;
  for (size_t f = 0; f < folders.size(); ++f) {
    by_place[folders[f].key].push_back(f);
  }
  const auto folder_of = [&](size_t i) { return by_text.at(split_last_name(files[i].path()).first); };
  std::unordered_map<std::string, size_t> entry_at;  // place of a file -> the first entry there
  for (size_t i = 0; i < files.size(); ++i) {
    const Folder& folder = folders[folder_of(i)];
    if (by_place[folder.key].size() < 2) continue;
    std::string place = folder.key + "/" + text::fold_case(split_last_name(files[i].path()).second);
    auto [it, fresh] = entry_at.try_emplace(std::move(place), i);
    if (fresh) continue;
    const size_t first = it->second;
    // The link: the shortest beginning of a linked folder that leads elsewhere.
    const Folder& linked = folder.linked ? folder : folders[folder_of(first)];
    std::string link(linked.text);
    fs::path target;
    for (size_t end = 0; end <= linked.text.size(); ++end) {
      if (end < linked.text.size() && linked.text[end] != '/' && linked.text[end] != '\\') continue;
      const std::string_view prefix = linked.text.substr(0, end);
      const std::optional<fs::path> lexical = resolve_destination(*root, prefix);
      if (!lexical) continue;
      const fs::path& leads_to = resolver.resolve(*lexical);
      if (path_key(leads_to) != path_key(*lexical)) {
        link = prefix;
        target = leads_to;
        break;
      }
    }
    return fail(
        fmt::format("files[{}].path {} and files[{}].path {} are one file on disk: {} in the client folder "
                    "is a link to {}; move one of them out of the other's way",
                    first, text::escape_for_log(files[first].path()), i, text::escape_for_log(files[i].path()),
                    text::escape_for_log(link), text::escape_for_log(platform::display(target))));
  }
  return {};
}

std::vector<ManifestFile> select_files(const Manifest& manifest, CheckMode mode) {
  std::vector<ManifestFile> selection;
  for (const ManifestFile file : manifest.files) {
    if (mode == CheckMode::Full || text::ascii_iequals(first_segment(file.path()), "system")) {
      selection.emplace_back(file);
    }
  }
  return selection;
}

namespace {

constexpr size_t k_hash_buffer_size = size_t{1} << 20;

// How a file compared with its entry; a failed hash is kept so that the
// caller can log it.
struct Match {
  bool matches = false;
  std::optional<Error> hash_error;
};

Match compare_file(const std::filesystem::path& path, const ManifestFile& file, std::span<std::byte> buffer,
                   const std::function<bool()>& stop) {
  // Links are followed: what counts is the file the game would open.
  const Result<platform::Target> target = platform::inspect_target(path);
  if (!target || !target->regular) return {};
  if (target->size != file.size()) return {};  // only a file of the right size is worth hashing

  Result<std::string> digest = sha256_file(path, buffer, stop);
  if (!digest) return Match{false, std::move(digest.error())};
  return Match{*digest == file.sha256(), std::nullopt};
}

void warn_unhashable(const std::filesystem::path& path, const Error& error) {
  log::warn(log::Target::patch,
            fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(path)), error.message()));
}

// What examining one selected entry found. The destination itself is not
// kept: the caller resolves it again for the few entries it plans, so that
// the plan is allocated on its own thread, not on the examining threads'
// heaps.
struct Examined {
  bool examined = false;  // false: skipped because the run was cancelled first
  bool escapes = false;   // the path does not resolve beneath the root
  Match match;
};

Examined examine(const ManifestFile& file, const std::filesystem::path& root, std::span<std::byte> buffer,
                 const std::function<bool()>& stop) {
  Examined out;
  out.examined = true;
  const std::optional<std::filesystem::path> dest = resolve_destination(root, file.path());
  out.escapes = !dest;
  if (dest) out.match = compare_file(*dest, file, buffer, stop);
  return out;
}

// Examines the entries of a check on several threads, each with its own read
// buffer, while the caller takes the results one by one in manifest order.
// Workers run at most 64 entries per thread ahead of the caller, so memory
// stays bounded however long the selection is. An entry that no worker has started
// once the run is cancelled is never examined. Destruction stops the workers:
// entries still being hashed then are abandoned (they were never taken) and
// the threads are joined.
class ExaminePool {
 public:
  ExaminePool(const std::vector<ManifestFile>& selection, const PatchJob& job, size_t threads)
      : selection_(selection),
        job_(job),
        slots_(std::min<size_t>(selection.size(), 64 * threads)),
        workers_wanted_(std::max<size_t>(1, threads)) {
    // Every read buffer is allocated here, on the caller's thread, where a
    // failed allocation ends the run with an error; on a worker it would end
    // the program.
    for (size_t t = 0; t < workers_wanted_; ++t) {
      buffers_.push_back(std::make_unique_for_overwrite<std::byte[]>(k_hash_buffer_size));
    }
    for (size_t t = 0; t < threads; ++t) {
      try {
        workers_.emplace_back([this, t] { work(std::span(buffers_[t].get(), k_hash_buffer_size)); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: take() then examines on the caller's thread
      }
    }
  }

  ~ExaminePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  ExaminePool(const ExaminePool&) = delete;
  ExaminePool& operator=(const ExaminePool&) = delete;

  // The outcome of entry `index`, which must be the next one in order.
  Examined take(size_t index) {
    if (workers_.empty()) {
      if (job_.cancel.is_set()) return {};
      return examine(selection_[index], job_.client_root, std::span(buffers_[0].get(), k_hash_buffer_size), {});
    }
    if (taken_here_.empty()) {
      // Every outcome that is ready from `index` on, under one lock.
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return slots_[index % slots_.size()].done; });
      // A worker that ran out of memory hands the failure over to this thread.
      if (slots_[index % slots_.size()].out_of_memory) throw std::bad_alloc();
      for (size_t i = index; i < selection_.size(); ++i) {
        Slot& slot = slots_[i % slots_.size()];
        if (!slot.done || slot.out_of_memory || taken_here_.size() == slots_.size()) break;
        taken_here_.push_back(std::move(slot.outcome));
        slot = Slot{};
      }
      taken_ = index + taken_here_.size();
      lock.unlock();
      room_.notify_all();
    }
    Examined out = std::move(taken_here_.front());
    taken_here_.pop_front();
    return out;
  }

 private:
  struct Slot {
    bool done = false;
    bool out_of_memory = false;  // the worker could not examine this entry
    Examined outcome;
  };

  // Each worker claims a run of entries at once, up to this many or about
  // this many bytes to hash, so that small files do not pay a hand-over each.
  static constexpr size_t k_run_entries = 16;
  static constexpr uint64_t k_run_bytes = uint64_t{1} << 20;

  void work(std::span<std::byte> view) {
    // Only a hash that nobody will take is given up: the entry the caller
    // waits for is always finished, as in a check on one thread.
    const std::function<bool()> stop = [this] { return stopping_.load(std::memory_order_relaxed); };
    const size_t total = selection_.size();
    const size_t run_limit = std::max<size_t>(1, std::min(k_run_entries, slots_.size() / workers_wanted_));
    std::vector<Examined> run;
    std::unique_lock lock(mutex_);
    for (;;) {
      room_.wait(lock, [&] {
        return stopping_.load(std::memory_order_relaxed) || next_ >= total || next_ < taken_ + slots_.size();
      });
      if (stopping_.load(std::memory_order_relaxed) || next_ >= total) return;
      const size_t first = next_;
      const size_t room = std::min(total, taken_ + slots_.size()) - first;
      size_t count = 0;
      uint64_t bytes = 0;
      while (count < std::min(room, run_limit) && (count == 0 || bytes < k_run_bytes)) {
        bytes += selection_[first + count].size();
        ++count;
      }
      next_ = first + count;
      lock.unlock();
      run.clear();
      size_t published = first;  // entries of the run before this one are in their slots
      try {
        for (size_t i = first; i < first + count; ++i) {
          // The outcomes so far go out before a file that takes long to hash,
          // so the caller never waits for it to take them.
          if (i > published && selection_[i].size() >= k_run_bytes / 16) {
            lock.lock();
            publish(published, run);
            lock.unlock();
            published = i;
            run.clear();
          }
          Examined out;
          // Checked before each entry: one not started when the run is
          // cancelled is never opened.
          if (!job_.cancel.is_set() && !stopping_.load(std::memory_order_relaxed)) {
            out = examine(selection_[i], job_.client_root, view, stop);
          }
          run.push_back(std::move(out));
        }
        lock.lock();
        publish(published, run);
      } catch (const std::bad_alloc&) {
        // What was examined goes out; the rest of the run is marked, so the
        // caller raises the failure when it reaches the first of them.
        if (!lock.owns_lock()) lock.lock();
        publish(published, run);
        for (size_t i = published + run.size(); i < first + count; ++i) {
          Slot& slot = slots_[i % slots_.size()];
          slot.out_of_memory = true;
          slot.done = true;
        }
        ready_.notify_one();
      }
    }
  }

  // Puts the outcomes of entries `first`... into their slots (lock held).
  void publish(size_t first, std::vector<Examined>& outcomes) {
    for (size_t k = 0; k < outcomes.size(); ++k) {
      Slot& slot = slots_[(first + k) % slots_.size()];
      slot.outcome = std::move(outcomes[k]);
      slot.done = true;
    }
    // The caller waits only for the entry after the last one it took.
    if (first <= taken_ && taken_ < first + outcomes.size()) ready_.notify_one();
  }

  const std::vector<ManifestFile>& selection_;
  const PatchJob& job_;
  std::mutex mutex_;
  std::condition_variable room_;   // workers wait for a free slot
  std::condition_variable ready_;  // the caller waits for its entry
  std::vector<Slot> slots_;        // entry i lives in slots_[i % size] until taken
  size_t next_ = 0;                // the next entry a worker claims
  size_t taken_ = 0;               // entries the caller has taken
  std::atomic<bool> stopping_{false};
  size_t workers_wanted_;                              // threads asked for: they share the slots
  std::vector<std::unique_ptr<std::byte[]>> buffers_;  // one per worker; the first is the caller's
                                                       // own when no worker could start
  std::vector<std::thread> workers_;
  std::deque<Examined> taken_here_;  // taken from the slots, not yet returned (caller only)
};

size_t examine_threads(size_t entries) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, entries);
}

}  // namespace

bool file_matches(const std::filesystem::path& path, const ManifestFile& file) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_hash_buffer_size);
  Match match = compare_file(path, file, std::span(buffer.get(), k_hash_buffer_size), {});
  if (match.hash_error) warn_unhashable(path, *match.hash_error);
  return match.matches;
}

Result<std::vector<DownloadItem>> build_plan(const std::vector<ManifestFile>& selection, const PatchJob& job,
                                             ProgressSink& sink) {
  const uint64_t total = selection.size();
  std::vector<DownloadItem> plan;
  if (selection.empty()) return plan;
  // Files are read and hashed on all cores; results, log lines and events
  // still come in manifest order, from this thread.
  ExaminePool pool(selection, job, examine_threads(selection.size()));
  for (size_t i = 0; i < selection.size(); ++i) {
    if (job.cancel.is_set()) return fail("cancelled");
    Examined out = pool.take(i);
    if (!out.examined) return fail("cancelled");
    const ManifestFile file = selection[i];
    // Validation resolved the same text already, so this only fails for a
    // manifest that skipped validation; such an entry is refused, never used.
    if (out.escapes) return fail(fmt::format("{} escapes the client root", text::escape_for_log(file.path())));
    if (!out.match.matches) {
      std::optional<std::filesystem::path> dest = resolve_destination(job.client_root, file.path());
      if (!dest) return fail(fmt::format("{} escapes the client root", text::escape_for_log(file.path())));
      if (out.match.hash_error) warn_unhashable(*dest, *out.match.hash_error);
      plan.push_back(DownloadItem{file, std::move(*dest)});
    }
    sink.send(event::Checking{i + 1, total});
  }
  return plan;
}

}  // namespace tervane
