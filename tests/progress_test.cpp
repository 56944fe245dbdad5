#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tervane {
namespace {

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
  auto [sender, receiver] = make_channel();
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(sender.send(event::Started{}));
  EXPECT_TRUE(sender.send(event::Checking{1, 2}));
  { EventSender gone = std::move(sender); }
  EXPECT_FALSE(receiver.disconnected());  // events still queued
  EXPECT_TRUE(std::holds_alternative<event::Started>(*receiver.try_receive()));
  auto checking = std::get<event::Checking>(*receiver.try_receive());
  EXPECT_EQ(checking.checked, 1u);
  EXPECT_EQ(checking.total, 2u);
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(receiver.disconnected());
}

TEST(Channel, SendAfterReceiverDroppedIsDiscardedSilently) {
  auto channel = make_channel();
  EventSender sender = std::move(channel.sender);
  { EventReceiver gone = std::move(channel.receiver); }
  EXPECT_FALSE(sender.send(event::Finished{}));
}

TEST(ProgressSink, EveryEventIsFollowedByARedrawAcrossThreads) {
  auto [sender, receiver] = make_channel();
  std::atomic<int> redraws{0};
  constexpr int events = 2000;
  std::thread worker([s = std::move(sender), &redraws]() mutable {
    ProgressSink sink(std::move(s), [&redraws] { redraws.fetch_add(1); });
    for (int i = 1; i <= events; ++i) sink.send(event::Checking{static_cast<uint64_t>(i), events});
    sink.send(event::Finished{});
  });
  uint64_t last = 0;
  bool finished = false;
  while (!finished) {
    if (auto e = receiver.try_receive()) {
      if (auto* c = std::get_if<event::Checking>(&*e)) {
        EXPECT_EQ(c->checked, last + 1);
        last = c->checked;
      } else {
        finished = std::holds_alternative<event::Finished>(*e);
      }
    } else {
      std::this_thread::yield();
    }
  }
  worker.join();
  EXPECT_EQ(last, static_cast<uint64_t>(events));
  EXPECT_EQ(redraws.load(), events + 1);
  EXPECT_TRUE(receiver.disconnected());
}

// The receiver going away ends the sender's every use of the interface: no
// event is queued and no redraw requested once the receiver's destructor has
// returned (one in progress finishes first), and the linked flag is raised.
TEST(ProgressSink, NothingReachesTheInterfaceOnceTheReceiverIsGone) {
  CancelFlag cancel;
  auto channel = make_channel(cancel);
  EventReceiver receiver = std::move(channel.receiver);
  std::atomic<int> redraws{0};
  std::atomic<bool> receiver_gone{false};
  std::atomic<int> late_redraws{0};
  std::thread worker([&, s = std::move(channel.sender)]() mutable {
    ProgressSink sink(std::move(s), [&] {
      if (receiver_gone) late_redraws.fetch_add(1);
      redraws.fetch_add(1);
    });
    for (int i = 0; i < 1'000'000 && !cancel.is_set(); ++i) sink.send(event::Checking{1, 2});
    for (int i = 0; i < 100; ++i) sink.send(event::Checking{2, 2});
  });
  while (redraws < 100) std::this_thread::yield();
  { EventReceiver gone = std::move(receiver); }
  receiver_gone = true;
  worker.join();
  EXPECT_TRUE(cancel.is_set());
  EXPECT_EQ(late_redraws.load(), 0);
}

// Once the run has sent its outcome, dropping the receiver (as the window does
// when it handles Finished) must not raise the flag: the window reads the flag
// afterwards to tell a late Cancel from a plain success.
TEST(Channel, DroppingTheReceiverRaisesTheFlagOnlyWhileTheRunHasNoOutcome) {
  const PatchEvent outcomes[] = {event::Finished{}, event::Failed{"x"}};
  for (const PatchEvent& outcome : outcomes) {
    CancelFlag cancel;
    auto [sender, receiver] = make_channel(cancel);
    ASSERT_TRUE(sender.send(outcome));
    { EventReceiver gone = std::move(receiver); }
    EXPECT_FALSE(cancel.is_set()) << outcome.index();
  }
  CancelFlag cancel;
  auto [sender, receiver] = make_channel(cancel);
  ASSERT_TRUE(sender.send(event::Checking{1, 2}));
  { EventReceiver gone = std::move(receiver); }
  EXPECT_TRUE(cancel.is_set());
}

// Events sent from a worker thread through a coalescing sink, in bursts of
// several sizes, with the sink living on after the last event or ending right
// after it. The redraw hook drains the channel, so what it has received when
// it runs is exactly what that redraw shows: the last event must always be
// shown, by the timer or by the sink's end, and redraws come at most once
// per interval, far fewer than the events of a burst.
TEST(ProgressSink, CoalescedRedrawsAreRareAndAlwaysFollowTheLastEvent) {
  using Clock = std::chrono::steady_clock;
  constexpr auto interval = std::chrono::milliseconds(5);
  struct Case {
    int events;
    bool sink_ends;  // destroyed right after the last event
  };
  const Case cases[] = {{1, false}, {2, false}, {10000, false}, {1, true}, {2, true}, {10000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.events << " events, sink ends: " << c.sink_ends);
    Channel channel = make_channel();
    std::mutex mutex;  // the hook may be called from the sender and from the sink's timer
    int redraws = 0;
    uint64_t shown = 0;  // events received by the hook so far
    std::atomic<bool> release{false};
    const Clock::time_point start = Clock::now();
    std::thread worker([&, sender = std::move(channel.sender)]() mutable {
      ProgressSink sink(
          std::move(sender),
          [&] {
            std::lock_guard lock(mutex);
            ++redraws;
            while (auto e = channel.receiver.try_receive()) {
              EXPECT_EQ(std::get<event::Checking>(*e).checked, shown + 1);
              ++shown;
            }
          },
          interval);
      for (int i = 1; i <= c.events; ++i) sink.send(event::Checking{static_cast<uint64_t>(i), 0});
      if (c.sink_ends) return;
      // Keep the sink until the test has seen the last event shown (or gave up).
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    if (c.sink_ends) {
      worker.join();
    } else {
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (shown == static_cast<uint64_t>(c.events)) break;
        }
        if (Clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto elapsed = Clock::now() - start;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(shown, static_cast<uint64_t>(c.events));
      EXPECT_GE(redraws, 1);
      // One more for the sink's end, which shows a pending event at once.
      EXPECT_LE(redraws, (c.sink_ends ? 2 : 1) + static_cast<int>(elapsed / interval));
      if (c.events >= 1000) {
        EXPECT_LT(redraws, c.events / 10);
      }
    }
    release.store(true);
    if (worker.joinable()) worker.join();
  }
}

TEST(ProgressSink, WithoutAnIntervalEveryEventIsFollowedByItsOwnRedraw) {
  for (const auto interval : {std::chrono::nanoseconds::zero(), -std::chrono::nanoseconds(1)}) {
    auto [sender, receiver] = make_channel();
    int redraws = 0;
    {
      ProgressSink sink(
          std::move(sender), [&redraws] { ++redraws; }, interval);
      for (int i = 0; i < 100; ++i) sink.send(event::Started{});
    }
    EXPECT_EQ(redraws, 100);
  }
}

TEST(CancelFlag, CopiesShareOneFlag) {
  CancelFlag flag;
  const CancelFlag worker_copy = flag;
  EXPECT_FALSE(worker_copy.is_set());
  flag.cancel();
  EXPECT_TRUE(worker_copy.is_set());
}

}  // namespace
}  // namespace tervane
