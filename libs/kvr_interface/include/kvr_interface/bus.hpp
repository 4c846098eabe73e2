// An in-process broadcast bus: any number of senders on any threads, every receiver
// with its own bounded queue of 1000 records (a channel of that capacity). Sending never
// blocks: a receiver that falls behind loses records instead of slowing the senders.
//
// Each thread sends through its own BusSender, which keeps a snapshot of the subscriber
// list and refreshes it only when the shared version changed, so the common send takes
// no lock.
//
// A receiver that has just taken a record waits a little for the next ones without asking
// the senders to wake it (unless its queue fills up to half): while records come steadily
// the senders make no wake-up call, and the reader takes them in batches.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kvr_interface/channel.hpp"

namespace kvr_interface::bus {

inline constexpr std::size_t kQueueCapacity = 1000;
// How long a busy receiver gathers records before it looks at them, and how many records
// wake it sooner.
inline constexpr std::chrono::milliseconds kGatherTime{2};
inline constexpr std::size_t kGatherWakeAt = kQueueCapacity / 2;

// The receiving end of one queue. Dropping it unsubscribes it (the bus notices on the
// next send).
template <typename T>
class BusReceiver {
 public:
  explicit BusReceiver(channel::Receiver<T> rx) : rx_(std::move(rx)) {}

  // Blocks for the next record; nothing once every sender and the bus are gone.
  std::optional<T> recv() {
    std::optional<T> out;
    if (gather(kGatherTime, out)) return out;
    return take(rx_.recv());
  }
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto gather_time = std::min<std::chrono::steady_clock::duration>(
        kGatherTime, std::chrono::ceil<std::chrono::nanoseconds>(timeout));
    std::optional<T> out;
    if (gather(gather_time, out)) return out;
    return take(rx_.recv_timeout(deadline - std::chrono::steady_clock::now()));
  }
  std::optional<T> try_recv() { return take(rx_.try_recv()); }

  // Blocks for records and takes them as a batch: the first after a quiet spell comes with
  // what follows it within the gather time (a reader that writes each batch at once makes one
  // write for a burst); while records come steadily, each call waits the gather time (or
  // until the queue is half full) without any send waking it, then takes all that came.
  // Empty once every sender is gone and nothing is queued.
  std::deque<T> recv_batch(std::chrono::milliseconds gather = kGatherTime) {
    return rx_.recv_batch(gather, kGatherWakeAt, busy_);
  }

  std::size_t pending() const { return rx_.queued(); }
  // How many records ever reached this receiver's queue; safe from any thread.
  std::uint64_t arrived() const { return rx_.queued_ever(); }
  // How many records were dropped because this receiver's queue was full.
  std::uint64_t dropped() const { return rx_.refused_full(); }
  bool disconnected() const { return rx_.senders_gone(); }

 private:
  // After a record was taken, waits up to `time` for the next (takes it at once when one is
  // queued) and gives the result in `out`. False when this receiver was not busy or nothing
  // came: the next wait is then one that a send ends.
  bool gather(std::chrono::steady_clock::duration time, std::optional<T>& out) {
    if (!busy_) return false;
    auto got = rx_.recv_gathering(time, kGatherWakeAt);
    if (!got && got.error() == channel::RecvError::Timeout) {
      busy_ = false;
      return false;
    }
    out = take(std::move(got));
    return true;
  }
  std::optional<T> take(std::expected<T, channel::RecvError> got) {
    busy_ = got.has_value();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  channel::Receiver<T> rx_;
  bool busy_ = false;  // the last receive took a record
};

template <typename T>
class BusSender;

// The shared part: the subscriber list and its version.
template <typename T>
class BusInner : public std::enable_shared_from_this<BusInner<T>> {
 public:
  // A new sender on this bus with a fresh snapshot.
  BusSender<T> sender() {
    std::lock_guard lock(mutex_);
    return BusSender<T>(this->shared_from_this(), subscribers_, version_.load());
  }

  BusReceiver<T> subscribe() {
    auto [tx, rx] = channel::bounded<T>(kQueueCapacity);
    {
      std::lock_guard lock(mutex_);
      subscribers_.push_back(std::move(tx));
      version_.fetch_add(1);
    }
    return BusReceiver<T>(std::move(rx));
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

 private:
  friend class BusSender<T>;

  std::vector<channel::Sender<T>> copy_subscribers(std::uint64_t& version) {
    std::lock_guard lock(mutex_);
    version = version_.load();
    return subscribers_;
  }

  void remove(const channel::Sender<T>& gone) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const channel::Sender<T>& h) { return h.same_channel(gone); });
  }

  mutable std::mutex mutex_;
  std::vector<channel::Sender<T>> subscribers_;
  std::atomic<std::uint64_t> version_{0};
};

// One thread's sending end. Not for use by two threads at once: make one per thread
// with clone() (or BusInner::sender).
template <typename T>
class BusSender {
 public:
  // A new bus with no subscribers and its first sender.
  static BusSender create() {
    auto inner = std::make_shared<BusInner<T>>();
    return inner->sender();
  }

  // Another sender on the same bus with a fresh snapshot.
  BusSender clone() const { return inner_->sender(); }

  BusReceiver<T> receiver() const { return inner_->subscribe(); }

  // Offers a copy of the record to every receiver; never blocks, never fails.
  void send(const T& record) {
    if (inner_->version_.load() != version_) {
      snapshot_ = inner_->copy_subscribers(version_);
    }
    std::optional<std::size_t> gone;
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
      auto sent = snapshot_[i].try_send(record);
      if (!sent && sent.error() == channel::TrySendError::Disconnected) gone = i;
    }
    if (gone) {
      channel::Sender<T> handle = std::move(snapshot_[*gone]);
      snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(*gone));
      inner_->remove(handle);
    }
  }

  const std::shared_ptr<BusInner<T>>& inner() const { return inner_; }
  std::size_t snapshot_size() const { return snapshot_.size(); }

 private:
  friend class BusInner<T>;
  BusSender(std::shared_ptr<BusInner<T>> inner, std::vector<channel::Sender<T>> snapshot, std::uint64_t version)
      : inner_(std::move(inner)), snapshot_(std::move(snapshot)), version_(version) {}

  std::shared_ptr<BusInner<T>> inner_;
  std::vector<channel::Sender<T>> snapshot_;
  std::uint64_t version_;
};

}  // namespace kvr_interface::bus
