#include "core/patch/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/patch/install.hpp"
#include "core/patch/transfer.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Progress goes out at least once per this many bytes received.
constexpr uint64_t report_interval = 1024 * 1024;
// Files smaller than this are installed in batches: several verified part
// files synced together, then renamed, then one sync per folder. A batch
// holds at most this many files and bytes.
constexpr uint64_t batch_file_limit = 1024 * 1024;
constexpr size_t batch_max_files = 128;
constexpr uint64_t batch_max_bytes = 32 * 1024 * 1024;
// Files started ahead of the first one not yet installed. Each verified file
// stays open until its install, so this bounds the open files.
constexpr size_t lookahead = 512;
// The longest wait of the phase's own thread: the run's cancel flag is
// looked at between waits.
constexpr std::chrono::milliseconds cancel_poll{100};
// A file whose request got no answer while the server answered others is
// fetched again, at most this many times, after a pause that grows by this
// much each time.
constexpr int max_retries = 3;
constexpr std::chrono::milliseconds retry_pause{100};
// Transfers at most, however many requests the client may have in flight.
constexpr size_t max_multiplexed_transfers = 100;

// One planned file from the moment its transfer is first started until it is
// handed to the installer.
struct Slot {
  enum class State { running, queued, ready, failed };
  State state = State::running;
  fs::path part;       // chosen when its transfer first starts
  size_t ordinal = 0;  // of its part file's name among the files of its digest
  int retries = 0;     // requests that got no answer, each followed by another
  std::optional<Pending> pending;
  std::optional<Error> error;
};

// The download phase as it runs: transfer threads take planned files in
// order and produce their part files; this thread hands verified files to
// the installer in plan order and sends every event. One mutex guards the
// shared state; the installer and the sink are called without it.
class Phase {
 public:
  Phase(const DownloadPhase& phase, http::Client& client, ProgressSink& sink)
      : phase_(phase), client_(client), sink_(sink), installer_([this] { installer_progressed(); }) {}

  ~Phase() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.cancel();
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    // Verified files never handed over: their hints must not outlive them.
    for (Slot& slot : slots_) {
      if (slot.pending) installer_.forget(slot.pending->file.get());
    }
  }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

  Result<PatchSummary> run();

 private:
  class Observer;
  friend class Observer;

  const DownloadItem& item(size_t index) const { return phase_.plan[index]; }
  Slot& slot(size_t index) { return slots_[index - base_]; }

  void transfer_loop();
  bool can_start() const {
    return active_ < allowed_ &&
           (!retry_.empty() || (next_ < phase_.plan.size() && next_ < installed_ + lookahead));
  }
  bool out_of_work() const { return next_ >= phase_.plan.size() && retry_.empty() && active_ == 0; }
  std::expected<Pending, TransferFailure> transfer(size_t index, TransferTools& tools);
  void settle(size_t index, std::expected<Pending, TransferFailure> outcome);

  // Connections of the phase's limit that no transfer uses, up to `wanted`,
  // taken for the ranges of one file until it gives them back.
  size_t borrow_connections(size_t wanted) {
    std::lock_guard lock(mutex_);
    const size_t spare = allowed_ > active_ ? allowed_ - active_ : 0;
    const size_t taken = std::min(wanted, spare);
    active_ += taken;
    return taken;
  }
  // Whether the phase runs other transfers whose connections a file's
  // ranges could borrow once they are free.
  bool may_borrow_later() {
    std::lock_guard lock(mutex_);
    return allowed_ > 1;
  }
  void return_connections(size_t taken) {
    if (taken == 0) return;
    {
      std::lock_guard lock(mutex_);
      active_ -= taken;
      woken_ = true;
    }
    changed_.notify_all();
  }

  // Under the lock: once the server has answered over HTTP/2, one connection
  // carries many requests at once, and more transfers run, each on a thread
  // of its own as before (its bytes hashed and written there).
  void grow_transfers() {
    if (phase_.transfers > 0 || limited_ || !answered_) return;
    const size_t parallel = std::min(client_.parallel_requests(), max_multiplexed_transfers);
    if (parallel <= allowed_) return;
    allowed_ = parallel;
    const size_t wanted = std::min(phase_.plan.size(), allowed_);
    try {
      while (threads_.size() < wanted) threads_.emplace_back([this] { transfer_loop(); });
    } catch (const std::system_error&) {
      allowed_ = threads_.size();
    }
    changed_.notify_all();
  }

  void raise_stop() {
    stopping_ = true;
    stop_.cancel();
    changed_.notify_all();
  }
  void installer_progressed() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  // Part file names: the first file of a digest in flight gets
  // "{sha256}.part", further ones "{sha256}.{n}.part". Any of them holds a
  // prefix of the same content, so whichever a later run finds is resumed
  // correctly.
  size_t claim_name(const std::string& digest) {
    std::vector<bool>& used = names_[digest];
    const size_t free = static_cast<size_t>(std::find(used.begin(), used.end(), false) - used.begin());
    if (free == used.size()) used.push_back(false);
    used[free] = true;
    return free;
  }
  void release_name(const std::string& digest, size_t ordinal) {
    auto it = names_.find(digest);
    if (it == names_.end() || ordinal >= it->second.size()) return;
    it->second[ordinal] = false;
    if (std::find(it->second.begin(), it->second.end(), true) == it->second.end()) names_.erase(it);
  }
  fs::path part_path(const std::string& digest, size_t ordinal) const {
    return phase_.staging / (ordinal == 0 ? digest + ".part" : fmt::format("{}.{}.part", digest, ordinal));
  }

  // Events, under the lock: queued here, sent by the phase's thread in order.
  void queue_event() {
    if (named_ >= phase_.plan.size()) return;
    outbox_.push_back(event::Downloading{std::string(item(named_).file.path()), done_, phase_.total});
    last_event_done_ = done_;
    last_event_time_ = Clock::now();
    dirty_ = false;
  }
  void account(uint64_t bytes) {
    // Bytes kept from before (a resumed prefix, a complete part file) count
    // in `done` but are no reason for an event of their own.
    done_ += bytes;
    last_event_done_ += bytes;
  }

  const DownloadPhase& phase_;
  http::Client& client_;
  ProgressSink& sink_;
  CancelFlag stop_;  // raised when the phase ends early: every transfer stops

  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;  // something for the phase's thread to look at
  bool stopping_ = false;
  size_t next_ = 0;          // the next file of the plan to start
  std::set<size_t> retry_;   // files to start again, after a refused connection
  size_t base_ = 0;          // the file of slots_.front()
  std::deque<Slot> slots_;   // files [base_, next_): started, not yet handed over
  size_t active_ = 0;        // transfers running
  size_t allowed_ = 1;       // transfers that may run at once
  bool answered_ = false;    // some request of the phase got an answer
  bool limited_ = false;     // a refused connection lowered allowed_: it never grows again
  std::optional<size_t> first_failure_;  // the file whose failure ended the phase
  std::unordered_map<std::string, std::vector<bool>> names_;  // part file names in use

  size_t installed_ = 0;        // files installed (or failed to install) and accounted for
  std::deque<bool> handed_;     // files handed over, not yet installed: whether each sends an event
  size_t named_ = 0;            // the file events name: the first one not yet installed
  uint64_t done_ = 0;
  uint64_t last_event_done_ = 0;
  Clock::time_point last_event_time_ = Clock::now();
  bool dirty_ = false;          // something to report since the last event
  std::vector<event::Downloading> outbox_;

  Installer installer_;
  std::vector<std::thread> threads_;
};

// Reports one transfer to the phase.
class Phase::Observer final : public TransferObserver {
 public:
  explicit Observer(Phase& phase) : phase_(phase) {}
  void answered(uint64_t offset) override {
    {
      std::lock_guard lock(phase_.mutex_);
      phase_.account(offset);
      phase_.answered_ = true;
      phase_.dirty_ = true;
      phase_.woken_ = true;
    }
    phase_.changed_.notify_all();
  }
  void received(uint64_t n) override {
    bool crossed = false;
    {
      std::lock_guard lock(phase_.mutex_);
      phase_.done_ += n;
      phase_.dirty_ = true;
      if (phase_.done_ - phase_.last_event_done_ >= report_interval) {
        phase_.queue_event();
        phase_.woken_ = true;
        crossed = true;
      }
    }
    if (crossed) phase_.changed_.notify_all();
  }
  void found_complete(uint64_t size) override {
    std::lock_guard lock(phase_.mutex_);
    phase_.account(size);
  }

 private:
  Phase& phase_;
};

void Phase::transfer_loop() {
  TransferTools tools;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || can_start() || out_of_work(); });
    if (stopping_ || !can_start()) return;
    size_t index;
    if (!retry_.empty()) {
      index = *retry_.begin();
      retry_.erase(retry_.begin());
      slot(index).state = Slot::State::running;
    } else {
      index = next_++;
      slots_.emplace_back();
    }
    ++active_;
    lock.unlock();
    std::expected<Pending, TransferFailure> outcome = [&]() -> std::expected<Pending, TransferFailure> {
      try {
        return transfer(index, tools);
      } catch (const std::bad_alloc&) {
        return std::unexpected(TransferFailure{Error("out of memory")});
      }
    }();
    lock.lock();
    --active_;
    settle(index, std::move(outcome));
    woken_ = true;
    changed_.notify_all();
  }
}

std::expected<Pending, TransferFailure> Phase::transfer(size_t index, TransferTools& tools) {
  const DownloadItem& planned = item(index);
  const ManifestFile file = planned.file;
  // A URL that cannot be derived is a fault of the manifest as a whole, not
  // of this file, so it is reported without the "updating" context.
  Result<std::string> url = download_url(file, phase_.manifest, phase_.job.manifest_url);
  if (!url) return std::unexpected(TransferFailure{std::move(url.error())});
  log::info(log::Target::patch, fmt::format("downloading {} ({} bytes) from {}", text::escape_for_log(file.path()),
                                            file.size(), text::escape_for_log(*url)));
  // The part file's name comes from the digest; a validated manifest only has
  // hex digests, and anything else must never become a path.
  if (file.sha256_text_kept()) {
    return std::unexpected(TransferFailure{updating(
        file, Error(fmt::format("sha256 {} is not 64 lowercase hex characters", text::escape_for_log(file.sha256_text()))))});
  }
  fs::path part;
  {
    std::unique_lock lock(mutex_);
    Slot& s = slot(index);
    if (s.retries > 0) {
      // Another request after one that got no answer: a moment later.
      changed_.wait_for(lock, retry_pause * s.retries, [&] { return stopping_; });
    }
    if (s.part.empty()) {
      const std::string digest = file.sha256().hex();
      s.ordinal = claim_name(digest);
      s.part = part_path(digest, s.ordinal);
    }
    part = s.part;
  }
  Observer observer(*this);
  SkipCounted after_blocks(observer);
  // Ranges recorded beside the part file: an earlier run fetched it whole, in
  // ranges, and this one resumes them.
  Result<platform::Entry> record = platform::inspect(ranges_record_path(part));
  const bool recorded = !record || record->kind != platform::Entry::Kind::missing;
  // A file with a block index is built from what the client already holds
  // and the ranges it lacks; what that leaves is a prefix for the transfer.
  if (file.blocks() && !recorded) {
    if (Result<std::string> index_url = block_index_url(*file.blocks(), phase_.manifest, phase_.job.manifest_url)) {
      auto built = produce_part_from_blocks(planned, *url, *index_url, part, client_, stop_, tools, observer,
                                            after_blocks);
      if (!built) {
        built.error().error = updating(file, std::move(built.error().error));
        return std::unexpected(std::move(built.error()));
      }
      if (*built) return std::move(**built);
    }
  }
  // A large file fetched whole goes in ranges, on connections no other
  // transfer uses; recorded ranges are resumed, on one connection at least.
  if (phase_.ranges > 1) {
    uint64_t kept = 0;
    if (Result<platform::Entry> entry = platform::inspect(part);
        entry && entry->kind == platform::Entry::Kind::plain_file && entry->size <= file.size()) {
      kept = entry->size;
    }
    if (recorded || file.size() - kept >= phase_.ranged_from) {
      const size_t extra = borrow_connections(phase_.ranges - 1);
      // With every connection busy now, the file still goes in ranges when
      // others may come free: the transfers beside it soon run out of files
      // they may fetch ahead of it, and their connections then serve its
      // ranges instead of idling while one stream carries the rest.
      if (extra > 0 || recorded || may_borrow_later()) {
        // Connections beyond this transfer's own that the ranges hold now:
        // those they no longer need go back at once, the rest at the end.
        std::atomic<size_t> held = extra;
        const RangePlan plan{1 + extra, phase_.ranges,
                             [&] {
                               --held;
                               return_connections(1);
                             },
                             [&] {
                               if (borrow_connections(1) == 0) return false;
                               ++held;
                               return true;
                             }};
        auto ranged = produce_part_in_ranges(planned, *url, part, client_, stop_, plan, tools, after_blocks);
        return_connections(held);
        if (!ranged) {
          ranged.error().error = updating(file, std::move(ranged.error().error));
          return std::unexpected(std::move(ranged.error()));
        }
        if (*ranged) return std::move(**ranged);
      }
    }
  }
  auto produced = produce_part(planned, *url, part, client_, stop_, installer_, tools, after_blocks);
  if (!produced) produced.error().error = updating(file, std::move(produced.error().error));
  return produced;
}

// Under the lock: records how a transfer ended.
void Phase::settle(size_t index, std::expected<Pending, TransferFailure> outcome) {
  Slot& s = slot(index);
  if (outcome) {
    s.state = Slot::State::ready;
    s.pending = std::move(*outcome);
    return;
  }
  TransferFailure& failure = *&outcome.error();
  // A request that got no answer at all while other transfers run, or from
  // a server that has answered others, is most likely a further connection
  // the server did not take (or had not yet let go of the one before): the
  // file goes again, a few times at most, and no more transfers than are
  // running now are started from then on. Alone with a server that never
  // answered, the failure is the phase's.
  const bool others = active_ > 0 && allowed_ > 1;
  if (failure.unanswered && !stopping_ && s.retries < max_retries && (others || answered_)) {
    ++s.retries;
    allowed_ = std::max<size_t>(1, active_);
    limited_ = true;
    s.state = Slot::State::queued;
    retry_.insert(index);
    log::info(log::Target::patch,
              fmt::format("no answer for {} while {} other transfers ran ({}); fetching it again, {} at a time",
                          text::escape_for_log(item(index).file.path()), active_, failure.error.chain(),
                          allowed_));
    return;
  }
  s.state = Slot::State::failed;
  s.error = std::move(failure.error);
  if (!stopping_) {
    first_failure_ = index;
    raise_stop();
  }
}

Result<PatchSummary> Phase::run() {
  const size_t planned = phase_.plan.size();
  {
    std::lock_guard lock(mutex_);
    const size_t transfers =
        phase_.transfers > 0 ? phase_.transfers : static_cast<size_t>(build::max_connections_per_host);
    // Connections: one per transfer thread, and those no thread uses serve
    // the ranges of large files.
    allowed_ = std::max<size_t>(transfers, 1);
  }
  const size_t wanted = std::min(planned, allowed_);
  try {
    while (threads_.size() < wanted) threads_.emplace_back([this] { transfer_loop(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) return fail("cannot start a transfer thread");
    std::lock_guard lock(mutex_);
    allowed_ = threads_.size();
  }

  struct Handed {
    bool event;
    size_t ordinal;
  };
  std::deque<Handed> handed;  // handed to the installer, in plan order, not yet accounted for
  std::vector<Pending> batch;
  uint64_t batch_bytes = 0;
  std::vector<event::Downloading> outgoing;
  std::vector<std::vector<Pending>> jobs;
  // Files still held here when the run ends early (an allocation failure):
  // their write-back hints must not outlive them.
  struct Forget {
    Installer& installer;
    std::vector<Pending>& batch;
    std::vector<std::vector<Pending>>& jobs;
    ~Forget() {
      for (Pending& file : batch) installer.forget(file.file.get());
      for (auto& job : jobs) {
        for (Pending& file : job) installer.forget(file.file.get());
      }
    }
  } forget{installer_, batch, jobs};

  std::unique_lock lock(mutex_);
  // Accounts for the files the installer has put in place: their events,
  // their part file names, and room for the transfers to go on.
  const auto account_installs = [&] {
    const size_t now_installed = installer_.installed();
    if (installed_ == now_installed) return;
    while (installed_ < now_installed) {
      const Handed h = handed.front();
      handed.pop_front();
      release_name(item(installed_).file.sha256().hex(), h.ordinal);
      named_ = installed_;
      if (h.event) queue_event();
      named_ = ++installed_;
    }
    // The next file is named by the next timed event, if nothing else names it first.
    dirty_ = named_ < planned;
    changed_.notify_all();
  };

  for (;;) {
    if (!stopping_ && (phase_.job.cancel.is_set() || installer_.failed())) raise_stop();
    account_installs();
    if (!stopping_) grow_transfers();

    // Verified files go to the installer in plan order: small ones gathered
    // into a batch, large ones each as a job of its own. At most two jobs
    // wait at the installer; a batch goes as soon as the installer is idle.
    const size_t waiting = installer_.jobs();
    const auto room = [&] { return waiting + jobs.size() < 2; };
    while (!slots_.empty() && slots_.front().state == Slot::State::ready) {
      Slot& s = slots_.front();
      const uint64_t size = s.pending->item->file.size();
      const bool small = size < batch_file_limit;
      if (small && batch.size() < batch_max_files && batch_bytes + size <= batch_max_bytes) {
        batch_bytes += size;
      } else if (!batch.empty()) {
        if (!room()) break;
        jobs.push_back(std::move(batch));
        batch.clear();
        batch_bytes = 0;
        continue;  // this file again, with an empty batch
      } else if (!room()) {
        break;
      }
      handed.push_back(Handed{s.pending->event, s.ordinal});
      if (small) {
        batch.push_back(std::move(*s.pending));
      } else {
        std::vector<Pending> job;
        job.push_back(std::move(*s.pending));
        jobs.push_back(std::move(job));
      }
      slots_.pop_front();
      ++base_;
    }
    const bool last = base_ == planned || (stopping_ && active_ == 0);
    if (!batch.empty() && (last || waiting + jobs.size() == 0)) {
      jobs.push_back(std::move(batch));
      batch.clear();
      batch_bytes = 0;
    }

    // While files arrive or start, progress goes out by time as well.
    const auto now = Clock::now();
    if (dirty_ && now - last_event_time_ >= phase_.progress_interval) queue_event();

    outgoing.swap(outbox_);
    woken_ = false;
    lock.unlock();
    for (event::Downloading& e : outgoing) sink_.send(std::move(e));
    outgoing.clear();
    for (std::vector<Pending>& job : jobs) installer_.install(std::move(job));
    jobs.clear();
    if (last) break;
    lock.lock();

    auto wait = cancel_poll;
    if (dirty_) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(last_event_time_ + phase_.progress_interval - now);
      wait = std::clamp(due, std::chrono::milliseconds(1), cancel_poll);
    }
    changed_.wait_for(lock, wait, [&] { return woken_; });
  }

  // Every transfer has ended; what was handed over is installed now.
  Status installed = installer_.wait();
  lock.lock();
  account_installs();
  stopping_ = true;
  changed_.notify_all();
  outgoing.swap(outbox_);
  lock.unlock();
  for (event::Downloading& e : outgoing) sink_.send(std::move(e));
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();

  // An install failure is of a file before every other failure.
  if (!installed) return fail(std::move(installed.error()));
  if (installed_ == planned) {
    // Plain removal: it only succeeds when nothing (say a stray part file of
    // an older release) is left in the folder.
    (void)platform::remove_entry(phase_.staging);
    return PatchSummary{phase_.checked, installer_.files(), installer_.bytes()};
  }
  if (first_failure_) return fail(std::move(*slot(*first_failure_).error));
  for (Slot& s : slots_) {
    if (s.error) return fail(std::move(*s.error));
  }
  return fail("cancelled");
}

}  // namespace

Error folder_creation_error(const fs::path& folder, Error error) {
  if (platform::permission_denied(error)) {
    // A folder under Program Files, or one guarded against unknown programs,
    // refuses every write: retrying will not help, another folder will.
    const fs::path client = folder.has_parent_path() ? folder.parent_path() : folder;
    return Error(fmt::format(
        "cannot write to {}: permission denied \u2014 choose an install folder you can write to (for example {})",
        text::escape_for_log(platform::display(client)),
        text::escape_for_log(platform::display(LauncherConfig::defaults().install_dir))));
  }
  return std::move(error).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(folder))));
}

Status prepare_staging_folder(const fs::path& staging) {
  const auto cannot_create = [&](Error error) {
    return fail(std::move(error).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(staging)))));
  };
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind == platform::Entry::Kind::folder) return {};
  if (entry->kind != platform::Entry::Kind::missing) {
    // A link here would put the part files wherever it leads.
    if (Status s = platform::remove_entry(staging); !s) {
      return cannot_create(std::move(s.error()).wrap(
          "a link or a file is in its place and cannot be removed"));
    }
  }
  if (Status created = platform::create_folders(staging); !created) {
    return fail(folder_creation_error(staging, std::move(created.error())));
  }
  // Whatever created it, it must be a real folder now.
  entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind != platform::Entry::Kind::folder) {
    return cannot_create(Error("something other than a folder appeared in its place"));
  }
  return {};
}

void remove_stale_part_files(const fs::path& staging, const Manifest& manifest) {
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry || entry->kind != platform::Entry::Kind::folder) return;
  // The part files first (a few), then the entries that still want theirs:
  // no copy of a large manifest's digests.
  struct Part {
    std::optional<Digest> digest;
    fs::path path;
  };
  std::vector<Part> parts;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::display(it->path().filename());
    // A record of ranges left half-replaced by a run that was killed
    // (write_file_atomically's ".{name}.{pid}.{n}.tmp").
    if (name.starts_with('.') && name.ends_with(".tmp") && name.find(".ranges.") != std::string::npos) {
      (void)platform::remove_entry(it->path());
      continue;
    }
    // Part files and the ranges recorded beside them.
    std::string_view suffix;
    for (const std::string_view known : {std::string_view(".part"), std::string_view(".ranges")}) {
      if (name.ends_with(known)) suffix = known;
    }
    if (suffix.empty()) continue;
    parts.push_back(Part{Digest::from_hex(std::string_view(name).substr(0, name.size() - suffix.size())), it->path()});
  }
  std::vector<Digest> wanted;
  for (const Part& part : parts) {
    if (part.digest) wanted.push_back(*part.digest);
  }
  std::ranges::sort(wanted);
  std::vector<Digest> published;
  if (!wanted.empty()) {
    for (const ManifestFile file : manifest.files) {
      if (std::ranges::binary_search(wanted, file.sha256()) && !file.sha256_text_kept()) published.push_back(file.sha256());
    }
  }
  std::ranges::sort(published);
  for (const Part& part : parts) {
    if (part.digest && std::ranges::binary_search(published, *part.digest)) continue;
    (void)platform::remove_entry(part.path);  // the entry itself, never what a link leads to
  }
  // Plain removal: only succeeds when nothing is left.
  (void)platform::remove_entry(staging);
}

Result<PatchSummary> download_all(const DownloadPhase& phase, http::Client& client, ProgressSink& sink) {
  Phase running(phase, client, sink);
  return running.run();
}

}  // namespace tervane
