#include "panelhost/core/channels.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "panelhost/core/channels_async.hpp"

namespace panelhost::channels {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Rendezvous, SendSucceedsOnlyWhileTheReceiverWaits) {
  auto [tx, rx] = bounded<int>(0);
  EXPECT_EQ(tx.try_send(1).error(), TrySendError::Full);  // nobody waits

  std::atomic<int> got{0};
  std::thread receiver([&, r = std::move(rx)]() mutable {
    auto v = r.recv_timeout(20s);
    got = v ? *v : -1;
  });
  // Offer until the receiver is waiting (generous bound).
  bool sent = false;
  for (int i = 0; i < 2000 && !sent; ++i) {
    sent = tx.try_send(7).has_value();
    if (!sent) std::this_thread::sleep_for(5ms);
  }
  receiver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 7);
  // The receiver is gone.
  EXPECT_EQ(tx.try_send(8).error(), TrySendError::Disconnected);
}

TEST(Rendezvous, ABusyReceiverRefusesASecondCommand) {
  auto [tx, rx] = bounded<int>(0);
  std::atomic<bool> took_first{false};
  std::atomic<bool> release{false};
  std::thread receiver([&, r = std::move(rx)]() mutable {
    if (r.recv_timeout(20s)) took_first = true;
    while (!release) std::this_thread::sleep_for(1ms);  // "running" the command
  });
  while (!tx.try_send(1)) std::this_thread::sleep_for(1ms);
  while (!took_first) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::Full);
  release = true;
  receiver.join();
}

TEST(Rendezvous, ReceiveTimesOutAndSeesSendersGo) {
  auto [tx, rx] = bounded<int>(0);
  EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvError::Timeout);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(5s).error(), RecvError::Disconnected);
}

TEST(WakeChannel, HoldsOneWakeUp) {
  auto [tx, rx] = bounded<Wake>(1);
  EXPECT_TRUE(tx.try_send(Wake{}));
  EXPECT_EQ(tx.try_send(Wake{}).error(), TrySendError::Full);
  const WakeSender copy = tx;  // senders are shared
  EXPECT_EQ(copy.try_send(Wake{}).error(), TrySendError::Full);
  EXPECT_TRUE(rx.recv_timeout(1s));
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);
  EXPECT_TRUE(copy.try_send(Wake{}));
}

// On a virtual clock a receive that finds nothing times out at once, at its deadline.
TEST(ClockedReceive, AVirtualClockTimesOutAtOnceAndTakesWhatIsQueuedFirst) {
  auto [tx, rx] = bounded<int>(1);
  kvr_interface::VirtualClock clock;
  const auto t0 = clock.now();
  EXPECT_EQ(rx.recv_timeout(1s, clock).error(), RecvError::Timeout);
  EXPECT_EQ(clock.now() - t0, 1s);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.recv_timeout(1s, clock), 5);
  EXPECT_EQ(clock.now() - t0, 1s) << "a value waiting is no time-out";
}

// The receiver's end going drops what is queued, so a reply end inside a message tells its
// waiter at once; an unbounded channel is never full.
TEST(ChannelEnds, TheLastReceiverDropsTheQueueAndUnboundedIsNeverFull) {
  auto [tx, rx] = kvr_interface::channel::unbounded<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(1);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.try_send(held));
  EXPECT_EQ(held.use_count(), 5001);
  { auto gone = std::move(rx); }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(tx.try_send(held).error(), TrySendError::Disconnected);
}

TEST(StateChanged, SeveralSendsCountAsOne) {
  auto [tx, rx] = state_changed_channel();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.wait_for(10ms));
  tx.send();
  tx.send();
  StateChangedReceiver clone = rx;  // starts from what rx has seen
  EXPECT_TRUE(rx.wait_for(1s));
  EXPECT_FALSE(rx.wait_for(10ms));
  EXPECT_TRUE(clone.has_changed());
  clone.mark_seen();
  EXPECT_FALSE(clone.has_changed());

  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    tx.send();
  });
  EXPECT_TRUE(rx.wait_for(20s));
  later.join();
}

asio::awaitable<void> wait_once(StateChangedReceiver& rx, std::atomic<int>& done) {
  co_await async_wait_changed(rx, asio::use_awaitable);
  done = 1;
}

TEST(StateChanged, CoroutinesWaitForASend) {
  asio::io_context io;
  auto [tx, rx] = state_changed_channel();
  std::atomic<int> done{0};
  asio::co_spawn(io, wait_once(rx, done), asio::detached);
  std::thread runner([&] { io.run_for(20s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done, 0);
  tx.send();
  runner.join();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(rx.has_changed());  // the wait marked the send seen
}

asio::awaitable<void> wait_or_time_out(StateChangedReceiver& rx, std::atomic<int>& which) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
  auto r = co_await (async_wait_changed(rx, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  which = static_cast<int>(r.index()) + 1;
}

TEST(StateChanged, AWaitCanBeCancelled) {
  asio::io_context io;
  auto [tx, rx] = state_changed_channel();
  std::atomic<int> which{0};
  asio::co_spawn(io, wait_or_time_out(rx, which), asio::detached);
  io.run_for(20s);
  EXPECT_EQ(which, 2);  // the timer won and the signal wait ended
  tx.send();            // no waiter is left to wake
  EXPECT_TRUE(rx.has_changed());

  // A send that is already pending completes the next wait at once.
  which = 0;
  io.restart();
  asio::co_spawn(io, wait_or_time_out(rx, which), asio::detached);
  io.run_for(20s);
  EXPECT_EQ(which, 1);
}

// The waiting coroutine holds the channel's owner, as a live-state connection holds the state.
asio::awaitable<void> wait_holding(std::shared_ptr<StateChangedReceiver> owner) {
  co_await async_wait_changed(*owner, asio::use_awaitable);
}

TEST(StateChanged, AWaitIsDroppedWithItsEventLoop) {
  std::weak_ptr<StateChangedReceiver> left;
  {
    asio::io_context io;
    auto [tx, rx] = state_changed_channel();
    auto owner = std::make_shared<StateChangedReceiver>(std::move(rx));
    left = owner;
    asio::co_spawn(io, wait_holding(std::move(owner)), asio::detached);
    io.poll();  // the coroutine now waits in the channel
    EXPECT_FALSE(left.expired());
  }
  EXPECT_TRUE(left.expired());  // the coroutine, and what it held, went with the loop
}

}  // namespace
}  // namespace panelhost::channels
