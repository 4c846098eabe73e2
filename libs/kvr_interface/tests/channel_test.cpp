#include "kvr_interface/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace kvr_interface::channel {
namespace {

using namespace std::chrono_literals;

// A gathering receive takes what is queued at once; with nothing queued only the value that
// brings the queue to its count or the last sender's end wakes it (the hour-long waits below
// never end otherwise).
TEST(GatheringReceive, EndsAtItsCountOrWithTheLastSender) {
  auto [tx, rx] = bounded<int>(10);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.recv_gathering(0ms, 3), 1);
  EXPECT_EQ(rx.recv_gathering(0ms, 3).error(), RecvError::Timeout);

  std::optional<Sender<int>> more(tx);
  std::thread sender([&] {
    for (int v : {2, 3, 4}) {
      std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(more->try_send(v));
    }
  });
  EXPECT_EQ(rx.recv_gathering(1h, 3), 2);
  sender.join();
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(rx.recv_gathering(1h, 3), 3);
  EXPECT_EQ(rx.recv_gathering(1h, 3), 4);

  std::thread last([&, t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(1ms);
    more.reset();
    { auto gone = std::move(t); }
  });
  EXPECT_EQ(rx.recv_gathering(1h, 3).error(), RecvError::Disconnected);
  last.join();
  EXPECT_TRUE(rx.senders_gone());
}

// After a gathering receive a plain receive is woken by one value again.
TEST(GatheringReceive, APlainReceiveAfterItIsWokenByOneValue) {
  auto [tx, rx] = bounded<int>(10);
  EXPECT_EQ(rx.recv_gathering(1ms, 5).error(), RecvError::Timeout);
  std::thread sender([&] {
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tx.try_send(7));
  });
  EXPECT_EQ(rx.recv(), 7);
  sender.join();
}

}  // namespace
}  // namespace kvr_interface::channel
