/*
 * Follows patch events through a channel into RunState, the receiving side's memory of a run.
 * Draining takes what is queued, and the state then answers for the newest event, the first
 * terminal one and whether the worker left without any. The last test fixes which events count as
 * running and which as terminal.
 */
#include "core/patch/run_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervane {
namespace {

TEST(RunState, KeepsTheNewestEventAndTheFirstOutcome) {
  auto [sender, receiver] = make_channel();
  // The event given here counts as the newest until a drain brings another, and draining an empty
  // queue returns 0 and leaves it in place.
  RunState seen(event::Started{});
  EXPECT_EQ(seen.drain(receiver), 0u);
  EXPECT_TRUE(std::holds_alternative<event::Started>(*seen.last()));
  EXPECT_FALSE(seen.ended());

  sender.send(event::Checking{0, 2});
  sender.send(event::Checking{2, 2});
  std::vector<uint64_t> each;
  // The return value counts the events taken, here two, while the callback sees each of them.
  EXPECT_EQ(
      seen.drain(receiver, [&each](const PatchEvent& e) { each.push_back(std::get<event::Checking>(e).checked); }), 2u);
  EXPECT_EQ(each, (std::vector<uint64_t>{0, 2}));  // every event, in order
  EXPECT_EQ(std::get<event::Checking>(*seen.last()).checked, 2u);
  EXPECT_FALSE(seen.outcome());

  // Only the first terminal event is the outcome; the newest is still shown.
  sender.send(event::Failed{"first"});
  sender.send(event::Finished{});
  seen.drain(receiver);
  EXPECT_EQ(std::get<event::Failed>(*seen.outcome()).message, "first");
  EXPECT_TRUE(std::holds_alternative<event::Finished>(*seen.last()));
  EXPECT_TRUE(seen.ended());
}

TEST(RunState, AWorkerThatLeavesWithoutAnOutcomeHasAbandonedTheRun) {
  auto channel = make_channel();
  RunState seen;
  channel.sender.send(event::Checking{1, 3});
  { EventSender gone = std::move(channel.sender); }
  EXPECT_FALSE(seen.abandoned(channel.receiver));  // an event is still queued
  seen.drain(channel.receiver);
  EXPECT_TRUE(seen.abandoned(channel.receiver));

  auto finished = make_channel();
  RunState done;
  finished.sender.send(event::Finished{});
  { EventSender gone = std::move(finished.sender); }
  done.drain(finished.receiver);
  // This sender is gone and the queue is empty too; the drained Finished alone makes the
  // difference.
  EXPECT_FALSE(done.abandoned(finished.receiver));
}

TEST(RunState, RunningAndTerminalEvents) {
  const std::vector<std::pair<PatchEvent, bool>> cases = {
      {event::Started{}, true},   {event::Checking{1, 2}, true}, {event::Downloading{"p", 1, 2}, true},
      {event::Finished{}, false}, {event::Failed{"x"}, false},
  };
  for (const auto& [e, running] : cases) {
    EXPECT_EQ(is_running(e), running) << e.index();
    // Each event must be exactly one of the two, so the same table serves both functions.
    EXPECT_EQ(is_terminal(e), !running) << e.index();
  }
}

}  // namespace
}  // namespace tervane
