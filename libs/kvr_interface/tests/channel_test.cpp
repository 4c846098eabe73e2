#include "kvr_interface/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace kvr_interface::channel {
namespace {

using namespace std::chrono_literals;

// A rendezvous hands a value to a receiver that waits. A sender that may wait is woken by a
// receiver that begins to wait after it (one between two of its receives), whatever the order
// in which the two arrive; one given a limit is refused once it passes with no receiver, and at
// once when the receiver is gone. The hour-long waits below never end otherwise.
TEST(Rendezvous, AWaitingSenderIsTakenByAReceiverThatComesLater) {
  for (const bool with_limit : {true, false}) {
    SCOPED_TRACE(with_limit ? "send_within" : "send");
    auto [tx, rx] = bounded<int>(0);
    std::thread receiver([&rx] {
      std::this_thread::sleep_for(20ms);  // busy between two receives
      auto got = rx.recv_timeout(1h);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 7);
    });
    EXPECT_TRUE(with_limit ? tx.send_within(7, 1h) : tx.send(7));
    receiver.join();
  }
}

// Of a crowd of senders only one can be taken by the next receive: the others are refused at
// once instead of each holding its thread for its limit.
TEST(Rendezvous, ALimitedSendDoesNotWaitBehindAnother) {
  auto [tx, rx] = bounded<int>(0);
  std::thread first([&tx] { EXPECT_TRUE(tx.send_within(1, 1h)); });
  while (tx.senders_waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(tx.send_within(2, 1h).error(), TrySendError::Full);
  auto got = rx.recv_timeout(1h);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  first.join();
}

// A hold keeps every other offer out, however many come, while its own pass; an offer that
// waits when the hold ends gets in.
TEST(Rendezvous, AHoldKeepsEveryOtherOfferOutUntilItEnds) {
  auto [tx, rx] = bounded<int>(0);
  std::optional<Sender<int>::Hold> held(tx.hold());
  std::thread receiver([&rx] {
    for (int want : {2, 3}) {
      auto got = rx.recv_timeout(1h);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }
  });
  while (!tx.receiver_waiting()) std::this_thread::yield();
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Full);
  EXPECT_EQ(tx.send_within(1, 10ms).error(), TrySendError::Full);
  EXPECT_TRUE(held->send_within(2, 1h));

  std::thread later([&tx] { EXPECT_TRUE(tx.send_within(3, 1h)); });
  while (tx.senders_waiting() == 0) std::this_thread::yield();
  held.reset();
  later.join();
  receiver.join();
}

TEST(Rendezvous, ALimitedSendIsRefusedWithoutAReceiver) {
  auto [tx, rx] = bounded<int>(0);
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Full);
  EXPECT_EQ(tx.send_within(1, 10ms).error(), TrySendError::Full);
  EXPECT_EQ(rx.recv_timeout(0ms).error(), RecvError::Timeout);  // nothing was left queued
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send_within(1, 1h).error(), TrySendError::Disconnected);
}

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

// Waiting to gather takes nothing and ends at its count or with the last sender (the
// hour-long waits never end otherwise); taking all empties the queue in one go, in order.
TEST(GatheringReceive, WaitingTakesNothingAndTakingAllEmptiesTheQueue) {
  auto [tx, rx] = bounded<int>(10);
  EXPECT_TRUE(rx.take_all().empty());
  std::optional<Sender<int>> more(tx);
  std::thread sender([&] {
    for (int v : {1, 2, 3}) {
      std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(more->try_send(v));
    }
  });
  rx.wait_gathering(1h, 3);
  sender.join();
  EXPECT_EQ(rx.queued(), 3u);
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.take_all(), (std::deque<int>{1, 2, 3, 4}));
  EXPECT_EQ(rx.queued(), 0u);

  std::thread last([&, t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(1ms);
    more.reset();
    { auto gone = std::move(t); }
  });
  rx.wait_gathering(1h, 3);
  last.join();
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace kvr_interface::channel
