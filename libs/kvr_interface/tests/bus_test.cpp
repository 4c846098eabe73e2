#include "kvr_interface/bus.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace kvr_interface::bus {
namespace {

using namespace std::chrono_literals;
using Sender = BusSender<int>;

std::vector<int> drain(BusReceiver<int>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

TEST(BusTest, SendWithoutReceiversDropsTheRecord) {
  Sender tx = Sender::create();
  tx.send(1);
  EXPECT_EQ(tx.inner()->subscriber_count(), 0u);
  auto rx = tx.receiver();
  tx.send(2);
  EXPECT_EQ(drain(rx), std::vector<int>{2}) << "nothing is replayed";
}

TEST(BusTest, FullQueueKeepsTheFirstThousandAndNeverBlocks) {
  Sender tx = Sender::create();
  auto stalled = tx.receiver();
  auto reading = tx.receiver();
  for (int i = 0; i < 1500; ++i) {
    tx.send(i);
    if (i % 100 == 99) drain(reading);
  }
  EXPECT_EQ(stalled.pending(), kQueueCapacity);
  auto got = drain(stalled);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 999);
  // Room again: the next records arrive.
  tx.send(2000);
  EXPECT_EQ(drain(stalled), std::vector<int>{2000});
}

TEST(BusTest, SenderMadeBeforeASubscriptionDeliversFromItsNextSend) {
  Sender first = Sender::create();
  Sender other = first.clone();
  auto rx = first.receiver();
  other.send(1);
  first.send(2);
  EXPECT_EQ(drain(rx), (std::vector<int>{1, 2}));
}

TEST(BusTest, DroppedReceiverIsRemovedByTheNextSend) {
  Sender a = Sender::create();
  Sender b = a.clone();
  auto keep = std::make_unique<BusReceiver<int>>(a.receiver());
  auto gone = std::make_unique<BusReceiver<int>>(a.receiver());
  a.send(0);
  b.send(0);
  EXPECT_EQ(a.snapshot_size(), 2u);
  gone.reset();
  b.send(1);
  EXPECT_EQ(b.snapshot_size(), 1u);
  EXPECT_EQ(a.inner()->subscriber_count(), 1u);
  EXPECT_EQ(a.snapshot_size(), 2u) << "other senders drop their own handles when they meet it";
  a.send(2);
  EXPECT_EQ(a.snapshot_size(), 1u);
  EXPECT_EQ(drain(*keep), (std::vector<int>{0, 0, 1, 2}));
}

TEST(BusTest, TwoDroppedReceiversGoOnePerSendLaterFirst) {
  Sender tx = Sender::create();
  auto r1 = std::make_unique<BusReceiver<int>>(tx.receiver());
  auto r2 = std::make_unique<BusReceiver<int>>(tx.receiver());
  auto r3 = tx.receiver();
  tx.send(0);
  r1.reset();
  r2.reset();
  tx.send(1);
  EXPECT_EQ(tx.inner()->subscriber_count(), 2u);
  tx.send(2);
  EXPECT_EQ(tx.inner()->subscriber_count(), 1u);
  EXPECT_EQ(drain(r3), (std::vector<int>{0, 1, 2}));
}

TEST(BusTest, RecordsOfOneThreadKeepTheirOrderAcrossThreads) {
  Sender tx = Sender::create();
  auto rx = tx.receiver();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;  // 800 in all: below the bound, nothing is lost
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx.clone(), t]() mutable {
      for (int i = 0; i < kEach; ++i) sender.send(t * 10000 + i);
    });
  }
  for (auto& th : threads) th.join();
  auto got = drain(rx);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> last(kThreads, -1);
  for (int v : got) {
    int t = v / 10000;
    EXPECT_GT(v % 10000, last[t]);
    last[t] = v % 10000;
  }
}

TEST(BusTest, BlockingReceiveEndsOnlyWhenTheBusIsGone) {
  auto tx = std::make_unique<Sender>(Sender::create());
  auto rx = tx->receiver();
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    tx->send(7);
    std::this_thread::sleep_for(50ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.disconnected());
  producer.join();
}

// A reader that keeps up with a steady stream gathers records between its looks; after a
// quiet spell its wait is one that a single record ends again (a wait still set to the
// gathering count would never end here).
TEST(BusTest, ABusyReaderGetsEveryRecordInOrderAndAQuietOneIsWokenByOne) {
  Sender tx = Sender::create();
  auto rx = tx.receiver();
  static constexpr int kSteady = 300;
  std::thread producer([sender = tx.clone()]() mutable {
    for (int i = 0; i < kSteady; ++i) {
      sender.send(i);
      std::this_thread::sleep_for(50us);
    }
    std::this_thread::sleep_for(50ms);  // the reader's gathering ends with nothing
    sender.send(kSteady);
  });
  std::vector<int> got;
  for (int i = 0; i <= kSteady; ++i) got.push_back(*rx.recv());
  producer.join();
  std::vector<int> want(kSteady + 1);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

// Batches hold every record once and in order, whether a record finds the reader gathering or
// waiting after a quiet spell; the bus's end ends them once all is taken (a wait still set to
// the gathering count would never end after the quiet spell).
TEST(BusTest, BatchesHoldEveryRecordInOrderAndEndWithTheBus) {
  auto tx = std::make_unique<Sender>(Sender::create());
  auto rx = tx->receiver();
  static constexpr int kSteady = 300;
  std::thread producer([&, sender = tx->clone()]() mutable {
    for (int i = 0; i < kSteady; ++i) {
      sender.send(i);
      std::this_thread::sleep_for(50us);
    }
    std::this_thread::sleep_for(50ms);
    sender.send(kSteady);
    tx.reset();
  });
  std::vector<int> got;
  for (auto batch = rx.recv_batch(); !batch.empty(); batch = rx.recv_batch()) got.insert(got.end(), batch.begin(), batch.end());
  producer.join();
  std::vector<int> want(kSteady + 1);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(rx.disconnected());
}

// The time-out of a timed receive holds whatever part of it is spent gathering.
TEST(BusTest, TimedReceivesOfABusyReaderEndWithTheirTimeOutAndKeepTheQueue) {
  Sender tx = Sender::create();
  auto rx = tx.receiver();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.recv_for(0ms), 1);
  EXPECT_EQ(rx.recv_for(0ms), 2);
  EXPECT_EQ(rx.recv_for(0ms), std::nullopt);
  EXPECT_EQ(rx.recv_for(1ms), std::nullopt);
  tx.send(3);
  EXPECT_EQ(rx.recv_for(0ms), 3);
  EXPECT_EQ(rx.pending(), 0u);
  EXPECT_FALSE(rx.disconnected());
}

}  // namespace
}  // namespace kvr_interface::bus
