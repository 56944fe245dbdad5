#include "core/progress.hpp"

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

bool EventSender::wake(const RedrawHandle& redraw) {
  if (!state_) return false;
  std::lock_guard wake_lock(state_->wake_mutex);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
  }
  if (redraw) redraw();
  return true;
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

void ProgressSink::send(PatchEvent event) {
  if (!sender_.send(std::move(event))) return;  // nobody listens: nothing to wake
  // The redraw request is made outside the queue's lock, so a toolkit
  // callback can never run while the queue is held.
  (void)sender_.wake(redraw_);
}

}  // namespace tervane
