// What the receiving side of a patch run has seen: the newest event and, once
// it came, the run's outcome (its Finished or Failed event). The launcher
// window and tervane-patch keep their run's bookkeeping in one of these, so
// both read a run's events the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/progress.hpp"

namespace tervane {

// True for Finished and Failed, the events that end a run.
bool is_terminal(const PatchEvent& event);
// True for Started, Checking and Downloading: a run that shows one of these
// is still going.
bool is_running(const PatchEvent& event);

class RunState {
 public:
  RunState() = default;
  // Starts with `shown` as the newest event (an interface shows Started
  // before the worker has said anything).
  explicit RunState(PatchEvent shown) : last_(std::move(shown)) {}

  // One received event: it becomes the newest; the first terminal event is
  // the run's outcome, and later events never replace it.
  void record(PatchEvent event);

  // Receives, without blocking, every event queued on `events`, in order;
  // records each and hands it to `each` first when given. Returns how many
  // were received.
  size_t drain(EventReceiver& events, const std::function<void(const PatchEvent&)>& each = {});

  const std::optional<PatchEvent>& last() const { return last_; }
  const std::optional<PatchEvent>& outcome() const { return outcome_; }
  bool ended() const { return outcome_.has_value(); }

  // True when the worker's end of `events` is gone and everything it sent has
  // been received, but no outcome came: the worker died, and nothing more
  // will arrive. Observers log abandoned_log_line at ERROR then.
  bool abandoned(const EventReceiver& events) const { return !outcome_ && events.disconnected(); }
  static constexpr std::string_view abandoned_log_line = "the patch worker ended without reporting an outcome";

 private:
  std::optional<PatchEvent> last_;
  std::optional<PatchEvent> outcome_;
};

}  // namespace tervane
