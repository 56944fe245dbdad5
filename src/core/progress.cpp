#include "core/progress.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace tervane {

Channel make_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return Channel{EventSender(state), EventReceiver(state)};
}

Channel make_channel(CancelFlag cancel_on_drop) {
  auto state = std::make_shared<detail::ChannelState>();
  state->cancel_on_drop = std::move(cancel_on_drop);
  return Channel{EventSender(state), EventReceiver(state)};
}

void EventSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { close(); }

bool EventSender::send(PatchEvent event) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  if (std::holds_alternative<event::Finished>(event) || std::holds_alternative<event::Failed>(event)) {
    state_->outcome_sent = true;
  }
  state_->queue.push_back(std::move(event));
  return true;
}

namespace {

// Calls `redraw` unless the receiver is gone; the receiver's destructor waits
// for a call in progress, and none starts after it.
bool wake_channel(detail::ChannelState& state, const RedrawHandle& redraw) {
  std::lock_guard wake_lock(state.wake_mutex);
  {
    std::lock_guard lock(state.mutex);
    if (!state.receiver_alive) return false;
  }
  if (redraw) redraw();
  return true;
}

}  // namespace

bool EventSender::wake(const RedrawHandle& redraw) {
  if (!state_) return false;
  return wake_channel(*state_, redraw);
}

RedrawHandle EventSender::guarded(RedrawHandle redraw) const {
  return [state = state_, redraw = std::move(redraw)] {
    if (state) (void)wake_channel(*state, redraw);
  };
}

void EventReceiver::close() {
  if (!state_) return;
  // Waits for a redraw request in progress; none starts afterwards.
  std::lock_guard wake_lock(state_->wake_mutex);
  std::deque<PatchEvent> dropped;
  bool run_ended = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    run_ended = state_->outcome_sent || !state_->sender_alive;
  }
  if (state_->cancel_on_drop && !run_ended) state_->cancel_on_drop->cancel();
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

std::optional<PatchEvent> EventReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  PatchEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

bool EventReceiver::disconnected() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sender_alive && state_->queue.empty();
}

namespace detail {

// Makes redraw requests at most once per interval. A request that comes too
// soon after the last redraw is marked pending and made by a timer thread
// when the interval has passed; requests that arrive while one is pending
// are covered by it. The thread is started at the first deferral, so a sink
// whose events come slowly never starts it.
class RedrawCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  RedrawCoalescer(RedrawHandle redraw, std::chrono::nanoseconds interval)
      : redraw_(std::move(redraw)), interval_(std::chrono::duration_cast<Clock::duration>(interval)) {}
  ~RedrawCoalescer() { finish(); }
  RedrawCoalescer(const RedrawCoalescer&) = delete;
  RedrawCoalescer& operator=(const RedrawCoalescer&) = delete;

  // Called after an event was queued.
  void request() {
    std::unique_lock lock(mutex_);
    if (pending_ || stopping_) return;  // the coming redraw shows this event too
    const Clock::time_point now = Clock::now();
    if (!drawn_ || now - last_ >= interval_) {
      drawn_ = true;
      last_ = now;
      lock.unlock();
      redraw_();
      return;
    }
    pending_ = true;
    if (timer_.joinable()) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    try {
      timer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No timer: redraw now rather than risk a stale window.
      pending_ = false;
      last_ = now;
      lock.unlock();
      redraw_();
    }
  }

  // Stops the timer and makes a pending request at once. No request may
  // follow.
  void finish() {
    bool flush = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      flush = pending_;
      pending_ = false;
    }
    wake_.notify_one();
    if (timer_.joinable()) timer_.join();
    if (flush) redraw_();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      wake_.wait_until(lock, last_ + interval_, [this] { return stopping_; });
      if (stopping_) return;  // finish() makes the pending request
      pending_ = false;
      last_ = Clock::now();
      // The handle is called without the lock, so a request from the
      // sending thread never waits for the toolkit.
      lock.unlock();
      redraw_();
      lock.lock();
    }
  }

  const RedrawHandle redraw_;
  const Clock::duration interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // an event has come since the last redraw
  bool stopping_ = false;
  bool drawn_ = false;        // last_ is set
  Clock::time_point last_{};  // when the last redraw was made
  std::thread timer_;
};

}  // namespace detail

ProgressSink::ProgressSink(EventSender sender, RedrawHandle redraw)
    : sender_(std::move(sender)), redraw_(std::move(redraw)) {}

ProgressSink::ProgressSink(EventSender sender, RedrawHandle redraw, std::chrono::nanoseconds min_interval)
    : sender_(std::move(sender)), redraw_(std::move(redraw)) {
  if (redraw_ && min_interval > std::chrono::nanoseconds::zero()) {
    // The deferred calls come from the coalescer's timer thread: they go
    // through the same guard, so none reaches a receiver that is gone.
    coalescer_ = std::make_unique<detail::RedrawCoalescer>(sender_.guarded(redraw_), min_interval);
  }
}

ProgressSink::ProgressSink(ProgressSink&&) noexcept = default;

ProgressSink& ProgressSink::operator=(ProgressSink&& other) noexcept {
  if (this != &other) {
    close();
    sender_ = std::move(other.sender_);
    redraw_ = std::move(other.redraw_);
    coalescer_ = std::move(other.coalescer_);
  }
  return *this;
}

ProgressSink::~ProgressSink() { close(); }

void ProgressSink::close() {
  // A pending redraw is made before the channel closes: a receiver that has
  // seen the disconnection gets no call from this sink any more.
  if (coalescer_) {
    coalescer_->finish();
    coalescer_.reset();
  }
  { EventSender closing = std::move(sender_); }
}

void ProgressSink::send(PatchEvent event) {
  if (!sender_.send(std::move(event))) return;  // nobody listens: nothing to wake
  // The redraw request is made outside the queue's lock, so a toolkit
  // callback can never run while the queue is held.
  if (coalescer_) {
    coalescer_->request();
  } else {
    (void)sender_.wake(redraw_);
  }
}

}  // namespace tervane
