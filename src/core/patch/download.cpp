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
#include "core/patch/delta.hpp"
#include "core/patch/install.hpp"
#include "core/patch/staging.hpp"
#include "core/patch/transfer.hpp"
#include "core/patch/transfer_ranges.hpp"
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
    // Verified files never handed over (the run ended early: an allocation
    // failure): their write-back hints must not outlive them.
    for (Slot& slot : slots_) {
      if (slot.pending) installer_.forget(slot.pending->file.get());
    }
    for (Pending& file : batch_) installer_.forget(file.file.get());
    for (auto& job : jobs_) {
      for (Pending& file : job) installer_.forget(file.file.get());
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

  Status start_transfers();
  void account_installs();
  void gather_ready(size_t waiting);
  void close_batch();
  Result<PatchSummary> finish();

  void transfer_loop();
  bool can_start() const {
    return active_ < allowed_ && (!retry_.empty() || (next_ < phase_.plan.size() && next_ < installed_ + lookahead));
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
  size_t next_ = 0;                      // the next file of the plan to start
  std::set<size_t> retry_;               // files to start again, after a refused connection
  size_t base_ = 0;                      // the file of slots_.front()
  std::deque<Slot> slots_;               // files [base_, next_): started, not yet handed over
  size_t active_ = 0;                    // transfers running
  size_t allowed_ = 1;                   // transfers that may run at once
  bool answered_ = false;                // some request of the phase got an answer
  bool limited_ = false;                 // a refused connection lowered allowed_: it never grows again
  std::optional<size_t> first_failure_;  // the file whose failure ended the phase
  staging::PartNames names_;             // part file names in use
  DeltaMemory delta_memory_;             // shared by the delta builds of the phase

  size_t installed_ = 0;  // files installed (or failed to install) and accounted for
  size_t named_ = 0;      // the file events name: the first one not yet installed
  uint64_t done_ = 0;
  uint64_t last_event_done_ = 0;
  Clock::time_point last_event_time_ = Clock::now();
  bool dirty_ = false;  // something to report since the last event
  std::vector<event::Downloading> outbox_;

  Installer installer_;
  std::vector<std::thread> threads_;

  // The phase's own thread's: the files handed to the installer, in plan
  // order, not yet accounted for (whether each sends an event, and its part
  // file's ordinal); the batch of small files being gathered; the jobs ready
  // for the installer.
  struct Handed {
    bool event;
    size_t ordinal;
  };
  std::deque<Handed> handed_;
  std::vector<Pending> batch_;
  uint64_t batch_bytes_ = 0;
  std::vector<std::vector<Pending>> jobs_;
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
        file,
        Error(fmt::format("sha256 {} is not 64 lowercase hex characters", text::escape_for_log(file.sha256_text()))))});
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
      s.ordinal = names_.claim(file.sha256());
      s.part = staging::part_path(phase_.staging, file.sha256(), s.ordinal);
    }
    part = s.part;
  }
  // Whatever lies at the part file's or its record's path and is not what
  // the launcher wrote there goes first (a folder, a link, a FIFO).
  for (const fs::path& own : {part, staging::ranges_record_path(part)}) {
    if (Status s = staging::clear_foreign(own); !s) {
      return std::unexpected(TransferFailure{updating(file, std::move(s.error()))});
    }
  }
  Observer observer(*this);
  SkipCounted after_blocks(observer);
  // Ranges recorded beside the part file: an earlier run fetched it whole, in
  // ranges, and this one resumes them.
  Result<platform::Entry> record = platform::inspect(staging::ranges_record_path(part));
  const bool recorded = !record || record->kind != platform::Entry::Kind::missing;
  // A file with a block index is built from what the client already holds
  // and the ranges it lacks; what that leaves is a prefix for the transfer.
  if (file.blocks() && !recorded) {
    Result<std::string> index_url = block_index_url(*file.blocks(), phase_.manifest, phase_.job.manifest_url);
    if (!index_url) {
      log::info(log::Target::patch, fmt::format("{}: {}; fetching the whole file", text::escape_for_log(file.path()),
                                                index_url.error().message()));
    } else {
      auto built = produce_part_from_blocks(planned, *url, *index_url, part, client_, stop_, tools, observer,
                                            after_blocks, &delta_memory_);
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
                          text::escape_for_log(item(index).file.path()), active_, failure.error.chain(), allowed_));
    return;
  }
  s.state = Slot::State::failed;
  s.error = std::move(failure.error);
  if (!stopping_) {
    first_failure_ = index;
    raise_stop();
  }
}

// Starts the transfer threads: one per transfer that may run at once, no
// more than there are files.
Status Phase::start_transfers() {
  {
    std::lock_guard lock(mutex_);
    const size_t transfers = phase_.transfers > 0 ? phase_.transfers
                                                  : static_cast<size_t>(build::max_connections_per_host);
    // Connections: one per transfer thread, and those no thread uses serve
    // the ranges of large files.
    allowed_ = std::max<size_t>(transfers, 1);
  }
  const size_t wanted = std::min(phase_.plan.size(), allowed_);
  try {
    while (threads_.size() < wanted) threads_.emplace_back([this] { transfer_loop(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) return fail("cannot start a transfer thread");
    std::lock_guard lock(mutex_);
    allowed_ = threads_.size();
  }
  return {};
}

// Under the lock: accounts for the files the installer has put in place:
// their events, their part file names, and room for the transfers to go on.
void Phase::account_installs() {
  const size_t now_installed = installer_.installed();
  if (installed_ == now_installed) return;
  while (installed_ < now_installed) {
    const Handed h = handed_.front();
    handed_.pop_front();
    names_.release(item(installed_).file.sha256(), h.ordinal);
    named_ = installed_;
    if (h.event) queue_event();
    named_ = ++installed_;
  }
  // The next file is named by the next timed event, if nothing else names it first.
  dirty_ = named_ < phase_.plan.size();
  changed_.notify_all();
}

// Under the lock: verified files go to the installer in plan order, small
// ones gathered into a batch, large ones each as a job of its own. At most
// two jobs wait at the installer (`waiting` of them are there now).
void Phase::gather_ready(size_t waiting) {
  const auto room = [&] { return waiting + jobs_.size() < 2; };
  while (!slots_.empty() && slots_.front().state == Slot::State::ready) {
    Slot& s = slots_.front();
    const uint64_t size = s.pending->item->file.size();
    const bool small = size < batch_file_limit;
    if (small && batch_.size() < batch_max_files && batch_bytes_ + size <= batch_max_bytes) {
      batch_bytes_ += size;
    } else if (!batch_.empty()) {
      if (!room()) break;
      close_batch();
      continue;  // this file again, with an empty batch
    } else if (!room()) {
      break;
    }
    handed_.push_back(Handed{s.pending->event, s.ordinal});
    if (small) {
      batch_.push_back(std::move(*s.pending));
    } else {
      std::vector<Pending> job;
      job.push_back(std::move(*s.pending));
      jobs_.push_back(std::move(job));
    }
    slots_.pop_front();
    ++base_;
  }
}

void Phase::close_batch() {
  jobs_.push_back(std::move(batch_));
  batch_.clear();
  batch_bytes_ = 0;
}

Result<PatchSummary> Phase::run() {
  if (Status started = start_transfers(); !started) return fail(std::move(started.error()));
  const size_t planned = phase_.plan.size();
  std::vector<event::Downloading> outgoing;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && (phase_.job.cancel.is_set() || installer_.failed())) raise_stop();
    account_installs();
    if (!stopping_) grow_transfers();

    // A batch goes as soon as the installer is idle, or with the last files.
    const size_t waiting = installer_.jobs();
    gather_ready(waiting);
    const bool last = base_ == planned || (stopping_ && active_ == 0);
    if (!batch_.empty() && (last || waiting + jobs_.size() == 0)) close_batch();

    // While files arrive or start, progress goes out by time as well.
    const auto now = Clock::now();
    if (dirty_ && now - last_event_time_ >= phase_.progress_interval) queue_event();

    outgoing.swap(outbox_);
    woken_ = false;
    lock.unlock();
    for (event::Downloading& e : outgoing) sink_.send(std::move(e));
    outgoing.clear();
    for (std::vector<Pending>& job : jobs_) installer_.install(std::move(job));
    jobs_.clear();
    if (last) break;
    lock.lock();

    auto wait = cancel_poll;
    if (dirty_) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(last_event_time_ + phase_.progress_interval - now);
      wait = std::clamp(due, std::chrono::milliseconds(1), cancel_poll);
    }
    changed_.wait_for(lock, wait, [&] { return woken_; });
  }
  return finish();
}

// After every transfer has ended: what was handed over is installed, the
// last events go out, and the phase's outcome is decided.
Result<PatchSummary> Phase::finish() {
  Status installed = installer_.wait();
  std::vector<event::Downloading> outgoing;
  {
    std::lock_guard lock(mutex_);
    account_installs();
    stopping_ = true;
    changed_.notify_all();
    outgoing.swap(outbox_);
  }
  for (event::Downloading& e : outgoing) sink_.send(std::move(e));
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();

  // An install failure is of a file before every other failure.
  if (!installed) return fail(std::move(installed.error()));
  if (installed_ == phase_.plan.size()) {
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

Result<PatchSummary> download_all(const DownloadPhase& phase, http::Client& client, ProgressSink& sink) {
  Phase running(phase, client, sink);
  return running.run();
}

}  // namespace tervane
