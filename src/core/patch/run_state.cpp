/*
 * Tells the events that end a patch run from those that show it going, and keeps the newest event
 * and the first ending one; drain shows each queued event to the caller before record stores it.
 */
#include "core/patch/run_state.hpp"

#include <utility>

namespace tervane {

bool is_terminal(const PatchEvent& event) {
  return std::holds_alternative<event::Finished>(event) || std::holds_alternative<event::Failed>(event);
}

bool is_running(const PatchEvent& event) {
  return std::holds_alternative<event::Started>(event) || std::holds_alternative<event::Checking>(event) ||
         std::holds_alternative<event::Downloading>(event);
}

void RunState::record(PatchEvent event) {
  // Copied, because the move below takes the event.
  if (!outcome_ && is_terminal(event)) outcome_ = event;
  last_ = std::move(event);
}

size_t RunState::drain(EventReceiver& events, const std::function<void(const PatchEvent&)>& each) {
  size_t received = 0;
  while (auto event = events.try_receive()) {
    if (each) each(*event);
    record(std::move(*event));
    ++received;
  }
  return received;
}

}  // namespace tervane
