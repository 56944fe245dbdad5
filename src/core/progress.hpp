// What a patch run tells the interface, and how: PatchEvent values sent
// through an unbounded one-way channel, each followed (at once, or coalesced
// with its neighbours) by a redraw request; and
// the CancelFlag through which the interface asks the run to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/cancel.hpp"

namespace tervane {

namespace event {
struct Started {};
struct Checking {
  uint64_t checked = 0;
  uint64_t total = 0;
};
struct Downloading {
  std::string path;    // the manifest path, as written in the manifest
  uint64_t done = 0;   // bytes of the whole plan accounted for so far
  uint64_t total = 0;  // sum of the sizes of all planned files
};
struct Finished {};
struct Failed {
  std::string message;  // "Cancelled" or the error chain
};
}  // namespace event

using PatchEvent = std::variant<event::Started, event::Checking, event::Downloading, event::Finished, event::Failed>;

// Asks the window to redraw; callable from any thread. It must not wait for
// the interface thread (it may run while that thread drops the receiver).
using RedrawHandle = std::function<void()>;

namespace detail {
struct ChannelState {
  std::mutex mutex;  // guards the queue and the flags
  std::deque<PatchEvent> queue;
  bool receiver_alive = true;
  bool sender_alive = true;
  // Held while a redraw request runs, and by the receiver while it goes away,
  // so that no request runs once the receiver is gone. Separate from `mutex`:
  // no callback ever runs while the queue is locked.
  std::mutex wake_mutex;
  // Raised when the receiver goes away while the run has not yet sent its
  // outcome: a window that closes mid-run stops it, but dropping the receiver
  // after Finished or Failed leaves the flag as it was (the interface reads
  // it to tell a late Cancel from a plain success).
  std::optional<CancelFlag> cancel_on_drop;
  bool outcome_sent = false;  // a Finished or Failed is queued or was received
};
}  // namespace detail

// The worker's end of the channel. Sending never blocks; once the receiver is
// gone, events are discarded.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // False when the event was discarded because the receiver is gone.
  bool send(PatchEvent event);
  // Calls `redraw` unless the receiver is gone; the receiver cannot go away
  // while the call runs. False when the receiver is gone.
  bool wake(const RedrawHandle& redraw);
  // `redraw` behind the same guard, callable from any thread for as long as
  // the channel exists (a coalescing sink's timer uses it).
  RedrawHandle guarded(RedrawHandle redraw) const;

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

// The interface's end of the channel.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The oldest queued event, or nullopt when none is queued. Never blocks.
  std::optional<PatchEvent> try_receive();
  // True once the sender is gone and every event has been received.
  bool disconnected() const;

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

struct Channel {
  EventSender sender;
  EventReceiver receiver;
};
Channel make_channel();
// A channel whose receiver, when it goes away, raises `cancel_on_drop`: a run
// whose interface is gone stops instead of working for nobody.
Channel make_channel(CancelFlag cancel_on_drop);

namespace detail {
class RedrawCoalescer;
}

// How often a coalescing sink asks for a redraw at most: often enough for a
// smooth progress bar, rarely enough that a burst of events costs the window
// a handful of frames instead of one per event.
inline constexpr std::chrono::milliseconds coalesced_redraw_interval{5};

// The worker's way to report: puts each event on the channel, then asks the
// window to redraw (when a handle was given), so an idle window wakes up.
// Once the receiver is gone neither happens: the worker no longer touches the
// interface in any way.
//
// Built with a minimum interval, the sink coalesces those requests: the
// handle is called at most once per interval however many events are sent,
// and still within about one interval after every event, the last one too
// (a timer thread of the sink makes the deferred call). A request still
// pending when the sink is destroyed is made then, right before its end of
// the channel closes; no call follows the disconnection.
class ProgressSink {
 public:
  // A redraw request after every event.
  ProgressSink(EventSender sender, RedrawHandle redraw);
  // At most one redraw request per `min_interval`.
  ProgressSink(EventSender sender, RedrawHandle redraw, std::chrono::nanoseconds min_interval);
  ProgressSink(ProgressSink&&) noexcept;
  ProgressSink& operator=(ProgressSink&&) noexcept;
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;
  ~ProgressSink();

  void send(PatchEvent event);

 private:
  void close();
  EventSender sender_;
  RedrawHandle redraw_;
  std::unique_ptr<detail::RedrawCoalescer> coalescer_;  // null: redraw after every event
};

}  // namespace tervane
