#include "core/patch/transfer_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/log.hpp"
#include "core/patch/ranges_record.hpp"
#include "core/patch/staging.hpp"
#include "core/patch/transfer_parts.hpp"
#include "core/sha256.hpp"
#include "http/ranges.hpp"
#include "platform/platform.hpp"

namespace tervane {

namespace fs = std::filesystem;
using namespace transfer_parts;

// Fetching in ranges.

namespace {

// While ranges arrive, the record is replaced this often (each time after a
// sync of the part file, so it never counts a byte the disk may not hold).
constexpr std::chrono::seconds record_interval{2};
// Ranges are no smaller than this.
constexpr uint64_t min_range = 64 * 1024;
// The longest wait of the hashing thread: the run's stop flag is looked at
// between waits.
constexpr std::chrono::milliseconds range_poll{100};
// How often ranges waiting for a connection ask the phase for a free one.
constexpr std::chrono::milliseconds borrow_interval{50};

using Range = ranges_record::Range;

bool present(const fs::path& path) {
  Result<platform::Entry> entry = platform::inspect(path);
  return !entry || entry->kind != platform::Entry::Kind::missing;
}

// Passes reports on one at a time: the range threads report at once.
class SerialObserver final : public TransferObserver {
 public:
  explicit SerialObserver(TransferObserver& inner) : inner_(inner) {}
  void answered(uint64_t offset) override {
    std::lock_guard lock(mutex_);
    inner_.answered(offset);
  }
  void received(uint64_t n) override {
    std::lock_guard lock(mutex_);
    inner_.received(n);
  }
  void found_complete(uint64_t size) override {
    std::lock_guard lock(mutex_);
    inner_.found_complete(size);
  }

 private:
  TransferObserver& inner_;
  std::mutex mutex_;
};

// One file fetched in ranges over several connections: the ranges are chosen
// (from a trusted record or split anew), one thread per connection fetches
// ranges from a shared list, and this thread hashes the file in order as far
// as it has arrived, saves the record now and then, and at the end verifies
// the file or keeps the record for the next run.
class RangedTransfer {
 public:
  using Outcome = std::expected<std::optional<Pending>, TransferFailure>;

  RangedTransfer(const DownloadItem& item, const std::string& url, const fs::path& part, http::Client& client,
                 const CancelFlag& stop, const RangePlan& plan, TransferTools& tools, TransferObserver& reports)
      : item_(item),
        file_(item.file),
        url_(url),
        part_(part),
        record_(staging::ranges_record_path(part)),
        client_(client),
        stop_(stop),
        plan_(plan),
        tools_(tools),
        observer_(reports) {}
  RangedTransfer(const RangedTransfer&) = delete;
  RangedTransfer& operator=(const RangedTransfer&) = delete;

  Outcome run() {
    if (file_.size() == 0) return std::optional<Pending>();  // nothing to split
    if (std::optional<Outcome> early = choose_ranges()) return std::move(*early);

    Result<platform::File> reader = platform::File::open_update(part_);
    if (!reader) return failure(std::move(reader.error()));
    reader_.emplace(std::move(*reader));

    kept_ = ranges_.front().first;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      kept_ += ranges_[i].written;
      if (!ranges_[i].complete()) todo_.push_back(i);
    }
    log::info(log::Target::patch, fmt::format("fetching {} in {} ranges on {} connections{} ({} bytes kept)",
                                              escaped_path(), todo_.size(), std::min(plan_.connections, todo_.size()),
                                              plan_.borrow_connection ? ", more as others come free" : "", kept_));

    // Connections the ranges were given beyond those they open.
    connections_ = std::min(plan_.connections, todo_.size());
    const size_t spare = plan_.connections > connections_ ? plan_.connections - connections_ : 0;

    threads_.reserve(std::max<size_t>(plan_.connections, 1));
    struct Join {
      std::vector<std::thread>& threads;
      CancelFlag halt;
      ~Join() {
        halt.cancel();
        for (std::thread& t : threads) t.join();
      }
    } join{threads_, halt_};
    // One request first: a server that ignores Range answers it with the
    // whole file, and no other connection is opened for nothing.
    if (plan_.release_connection) {
      for (size_t i = 0; i < spare; ++i) plan_.release_connection();
    }
    if (!start(true)) return failure(Error("cannot start a transfer thread"));
    spread_ = connections_ <= 1;

    hash_in_order();
    halt_.cancel();
    for (std::thread& t : threads_) t.join();
    threads_.clear();

    return end();
  }

 private:
  enum class First { waiting, honoured, ignored };

  std::string escaped_path() const { return text::escape_for_log(file_.path()); }

  // The ranges still to fetch, in ranges_: those of a trusted record, or the
  // part file's tail split anew. An outcome instead when nothing is left to
  // fetch in ranges (the file is complete already, or starts over in one
  // stream).
  std::optional<Outcome> choose_ranges() {
    std::optional<uint64_t> length;  // of the part file, when it is a plain file of its own
    if (Result<platform::Entry> entry = platform::inspect(part_); entry) {
      if (entry->kind == platform::Entry::Kind::plain_file) {
        length = entry->size;
      } else if (Status s = staging::clear_foreign(part_); !s) {
        return failure(std::move(s.error()));
      }
    }

    // A record is trusted only when it is whole, names this file, and the part
    // file reaches every byte it counts.
    std::vector<Range>& ranges = ranges_;
    if (std::optional<std::vector<Range>> recorded = ranges_record::load(record_, file_.size(), file_.sha256())) {
      uint64_t reach = recorded->front().first;
      for (const Range& r : *recorded) {
        if (r.written > 0) reach = std::max(reach, r.first + r.written);
      }
      if (length && *length >= reach && *length <= file_.size()) ranges = std::move(*recorded);
    }
    if (ranges.empty()) {
      if (present(record_)) {
        log::warn(log::Target::patch, fmt::format("the ranges recorded for {} cannot be trusted; fetching it from the "
                                                  "start",
                                                  escaped_path()));
        if (Status s = forget_ranges(part_); !s) return failure(std::move(s.error()));
        length.reset();
      }
      // The part file is a prefix: the ranges split what follows it.
      uint64_t base = length && *length < file_.size() ? *length : 0;
      if (length && *length == file_.size()) {
        if (std::optional<platform::File> ready = complete_part(part_, file_, tools_.scratch())) {
          observer_.found_complete(file_.size());
          return std::optional<Pending>(
              Pending{&item_, part_, std::make_unique<platform::File>(std::move(*ready)), false});
        }
      }
      if (base == 0) {
        Result<platform::File> created = platform::File::create(part_);
        if (!created) return failure(std::move(created.error()));
        if (Status s = created->close(); !s) return failure(std::move(s.error()));
      }
      const uint64_t rest = file_.size() - base;
      const uint64_t count = std::clamp<uint64_t>(plan_.ranges, 1, std::max<uint64_t>(1, rest / min_range));
      const uint64_t step = (rest + count - 1) / count;
      for (uint64_t first = base; first < file_.size(); first += step) {
        ranges.push_back(Range{first, std::min(first + step, file_.size()), 0});
      }
      // Recorded before a byte lands outside the prefix.
      if (Status s = platform::write_file_atomically(record_,
                                                     ranges_record::format(file_.size(), file_.sha256(), ranges));
          !s) {
        return failure(std::move(s.error()).wrap(
            fmt::format("cannot record the ranges of {}", text::escape_for_log(platform::display(record_)))));
      }
    } else if (std::ranges::all_of(ranges, &Range::complete)) {
      // Every range arrived before; the run that fetched them ended before it
      // verified the file.
      if (std::optional<platform::File> ready = complete_part(part_, file_, tools_.scratch())) {
        (void)platform::remove_entry(record_);
        observer_.found_complete(file_.size());
        return std::optional<Pending>(
            Pending{&item_, part_, std::make_unique<platform::File>(std::move(*ready)), false});
      }
      log::warn(log::Target::patch, fmt::format("{} does not verify after its recorded ranges; fetching it from the "
                                                "start",
                                                escaped_path()));
      if (Status s = forget_ranges(part_); !s) return failure(std::move(s.error()));
      return std::optional<Pending>();
    }
    return std::nullopt;
  }

  // The first failure of a range thread: it is kept, and every range thread
  // stops.
  void fail_with(TransferFailure f, bool discard = false) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(f);
    discard_ = discard_ || discard;
    halt_.cancel();
  }

  // One connection: fetches ranges from the list until it is empty. The
  // first failure stops every other; a further connection the server did
  // not answer while others run leaves its range to them.
  void fetch(bool leader) {
    try {
      std::vector<std::byte> buffer(chunk_size);
      Result<platform::File> out = platform::File::open_update(part_);
      if (!out) return fail_with(TransferFailure{std::move(out.error())});
      for (;;) {
        size_t index = 0;
        Range range;
        {
          std::lock_guard lock(mutex_);
          if (todo_.empty() || halt_.is_set()) break;
          index = todo_.front();
          todo_.pop_front();
          range = ranges_[index];
        }
        const http::ByteRange want{range.first + range.written, range.end - 1};
        auto answer = http::http_get_ranges(client_, url_, std::span(&want, 1), file_.size(), halt_);
        if (!answer) {
          const bool unanswered = !answer.error().mismatch && !halt_.is_set() &&
                                  answer.error().error.kind() != ErrorKind::bad_status;
          {
            std::lock_guard lock(mutex_);
            if (unanswered && !leader && running_ > 1) {
              todo_.push_front(index);
              refused_ = true;  // and no further connection is asked for
              break;
            }
          }
          return fail_with(TransferFailure{std::move(answer.error().error), unanswered},
                           answer.error().mismatch || answer.error().error.http_status() == 416);
        }
        if (!answer->honoured) {
          {
            std::lock_guard lock(mutex_);
            if (first_ == First::waiting) {
              first_ = First::ignored;
              halt_.cancel();
              break;
            }
          }
          return fail_with(TransferFailure{
              Error(fmt::format("the server answered a range of {} with the whole file", text::escape_for_log(url_)))});
        }
        bool first_answer = false;
        {
          std::lock_guard lock(mutex_);
          first_answer = first_ == First::waiting;
          if (first_answer) first_ = First::honoured;
        }
        if (first_answer) observer_.answered(kept_);
        changed_.notify_all();

        Result<std::optional<size_t>> next = answer->parts->next_part();
        if (!next || !*next) {
          return fail_with(TransferFailure{next ? Error(fmt::format("the server answered no range for bytes {}-{}",
                                                                    want.first, want.last))
                                                : std::move(next.error())},
                           !next && answer->parts->mismatch());
        }
        if (Status s = out->seek(want.first); !s) return fail_with(TransferFailure{std::move(s.error())});
        // Handed to the disk as it goes, so that the syncs before a record
        // and before the install have only a tail to wait for.
        uint64_t at = want.first;
        uint64_t writeback_from = at;
        for (;;) {
          if (halt_.is_set()) break;
          Result<size_t> n = answer->parts->read(buffer);
          if (!n) {
            return fail_with(TransferFailure{std::move(n.error()).wrap("connection dropped")},
                             answer->parts->mismatch());
          }
          if (*n == 0) break;
          if (Status s = out->write(std::span(buffer).first(*n)); !s) {
            return fail_with(TransferFailure{std::move(s.error())});
          }
          at += *n;
          if (at - writeback_from >= writeback_step) {
            out->start_writeback(writeback_from, at - writeback_from);
            writeback_from = at;
          }
          {
            std::lock_guard lock(mutex_);
            ranges_[index].written += *n;
          }
          changed_.notify_all();
          observer_.received(*n);
        }
        if (!halt_.is_set() && answer->parts->served().last < want.last) {
          // The server sent less than asked, as it may: the rest of the
          // range is asked for next.
          std::lock_guard lock(mutex_);
          todo_.push_front(index);
        }
      }
      if (Status s = out->close(); !s) return fail_with(TransferFailure{std::move(s.error())});
    } catch (const std::bad_alloc&) {
      return fail_with(TransferFailure{Error("out of memory")});
    }
  }

  // A range thread's whole life. A range thread that ends while others go on
  // frees its connection.
  void run_fetch(bool leader) {
    fetch(leader);
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      --running_;
      release = plan_.release_connection && running_ > 0 && released_ + 1 < connections_;
      if (release) ++released_;
    }
    changed_.notify_all();
    if (release) plan_.release_connection();
  }

  // Starts a range thread; false when the system has none to give.
  bool start(bool leader) {
    std::lock_guard lock(mutex_);
    ++running_;
    try {
      threads_.emplace_back([this, leader] { run_fetch(leader); });
      return true;
    } catch (const std::system_error&) {
      --running_;
      return false;
    }
  }

  // While ranges wait with no connection to fetch them, asks the phase for
  // one more, at most every borrow_interval, and starts a range thread on it.
  void borrow() {
    if (!plan_.borrow_connection) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - borrowed_at_ < borrow_interval) return;
    borrowed_at_ = now;
    {
      std::lock_guard lock(mutex_);
      // Only once the server has honoured a range: one that ignores Range
      // gets no further connection for nothing.
      if (todo_.empty() || halt_.is_set() || first_ != First::honoured || refused_) return;
    }
    if (!plan_.borrow_connection()) return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    if (start(false)) return;
    {
      std::lock_guard lock(mutex_);
      --connections_;
    }
    if (plan_.release_connection) plan_.release_connection();
  }

  // Saves what has arrived: the part file is synced first, so the record
  // never counts a byte the disk may not hold.
  void save_record() {
    std::vector<Range> now;
    {
      std::lock_guard lock(mutex_);
      now = ranges_;
    }
    Status saved = reader_->sync();
    if (saved)
      saved = platform::write_file_atomically(record_, ranges_record::format(file_.size(), file_.sha256(), now));
    if (!saved) {
      log::warn(log::Target::patch,
                fmt::format("cannot record the ranges of {}: {}", escaped_path(), saved.error().chain()));
    }
  }

  // Under the lock: where the bytes written in order from the start end.
  uint64_t in_order() const {
    uint64_t frontier = ranges_.front().first;
    for (const Range& r : ranges_) {
      frontier = r.first + r.written;
      if (!r.complete()) break;
    }
    return frontier;
  }

  // Hashes the file in order as far as it has arrived, reading back what the
  // ranges wrote, until it is all hashed or every range thread has ended.
  // Starts the other connections once the server honours a range, asks for
  // more while ranges wait for one, and saves the record every
  // record_interval.
  void hash_in_order() {
    auto saved_at = std::chrono::steady_clock::now();
    const std::span<std::byte> scratch = tools_.scratch();
    for (;;) {
      if (stop_.is_set()) halt_.cancel();
      if (spread_) borrow();
      bool widen = false;
      {
        std::lock_guard lock(mutex_);
        widen = !spread_ && first_ == First::honoured;
      }
      if (widen) {
        // The server honours ranges: the other connections start.
        spread_ = true;
        for (size_t i = 1; i < connections_ && start(false); ++i) {
        }
      }
      if (std::chrono::steady_clock::now() - saved_at >= record_interval) {
        save_record();
        saved_at = std::chrono::steady_clock::now();
      }
      uint64_t frontier = 0;
      bool ended = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, range_poll, [&] {
          return in_order() != hashed_ || running_ == 0 || (!spread_ && first_ != First::waiting);
        });
        frontier = in_order();
        ended = running_ == 0;
      }
      if (ended && halt_.is_set()) break;  // stopped or failed: the rest is not hashed now
      if (hashed_ < frontier) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), frontier - hashed_));
        Result<size_t> n = reader_->read(scratch.first(want));
        if (!n || *n == 0) {
          read_error_ = n ? Error(fmt::format("{} is shorter than the bytes written to it",
                                              text::escape_for_log(platform::display(part_))))
                          : std::move(n.error());
          halt_.cancel();
          break;
        }
        hasher_.update(scratch.first(*n));
        hashed_ += *n;
      } else if (ended) {
        break;
      }
    }
  }

  // After every range thread has ended: the verified file, a fallback to one
  // stream, or the failure, with the record kept or forgotten.
  Outcome end() {
    if (first_ == First::ignored && !error_) {
      log::info(log::Target::patch,
                fmt::format("the server does not answer ranges of {}; fetching it in one stream", escaped_path()));
      return std::optional<Pending>();
    }
    if (hashed_ == file_.size() && !error_ && !read_error_) {
      const std::string digest = std::move(hasher_).finalize();
      if (digest == file_.sha256()) {
        (void)platform::remove_entry(record_);
        return std::optional<Pending>(
            Pending{&item_, part_, std::make_unique<platform::File>(std::move(*reader_)), true});
      }
      (void)reader_->close();
      (void)forget_ranges(part_);
      return failure(Error(fmt::format("sha256 mismatch: got {}, expected {}", digest, file_.sha256().hex())));
    }
    // Stopped or failed: what arrived stays recorded for the next run, unless
    // the server's answers do not fit the part file.
    if (discard_) {
      (void)reader_->close();
      (void)forget_ranges(part_);
    } else {
      save_record();
      (void)reader_->close();
    }
    if (read_error_) return failure(std::move(*read_error_));
    if (error_) return failure(std::move(error_->error), error_->unanswered);
    return failure(Error("cancelled"));
  }

  const DownloadItem& item_;
  const ManifestFile& file_;
  const std::string& url_;
  const fs::path& part_;
  const fs::path record_;
  http::Client& client_;
  const CancelFlag& stop_;
  const RangePlan& plan_;
  TransferTools& tools_;
  SerialObserver observer_;

  std::optional<platform::File> reader_;  // the part file, read back by the hashing thread
  uint64_t kept_ = 0;                     // bytes the part file held when the transfer began
  size_t connections_ = 0;            // connections the ranges were given and kept; grows as they borrow (under mutex_)
  std::vector<std::thread> threads_;  // the range threads, started by this thread only

  // Shared by the range threads and this one, which hashes.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Range> ranges_;
  std::deque<size_t> todo_;  // ranges not yet complete and not being fetched
  First first_ = First::waiting;
  size_t running_ = 0;   // range threads
  size_t released_ = 0;  // connections handed back through plan.release_connection
  std::optional<TransferFailure> error_;
  bool discard_ = false;  // the server's answers do not fit the part file
  bool refused_ = false;  // a further connection went unanswered: the server takes no more
  CancelFlag halt_;       // every range thread stops

  // The hashing thread's own.
  bool spread_ = false;  // every connection the ranges were given at the start has been started
  std::chrono::steady_clock::time_point borrowed_at_{};  // when borrow() last asked
  Sha256 hasher_;
  uint64_t hashed_ = 0;
  std::optional<Error> read_error_;
};

}  // namespace

std::expected<std::optional<Pending>, TransferFailure> produce_part_in_ranges(
    const DownloadItem& item, const std::string& url, const fs::path& part, http::Client& client,
    const CancelFlag& stop, const RangePlan& plan, TransferTools& tools, TransferObserver& reports) {
  RangedTransfer transfer(item, url, part, client, stop, plan, tools, reports);
  return transfer.run();
}

}  // namespace tervane
