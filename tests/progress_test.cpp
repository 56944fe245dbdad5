#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tervane {
namespace {

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
  auto [sender, receiver] = make_channel();
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(sender.send(event::Started{}));
  EXPECT_TRUE(sender.send(event::Checking{1, 2}));
  {
    EventSender gone = std::move(sender);
  }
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

TEST(CancelFlag, CopiesShareOneFlag) {
  CancelFlag flag;
  const CancelFlag worker_copy = flag;
  EXPECT_FALSE(worker_copy.is_set());
  flag.cancel();
  EXPECT_TRUE(worker_copy.is_set());
}

}  // namespace
}  // namespace tervane
