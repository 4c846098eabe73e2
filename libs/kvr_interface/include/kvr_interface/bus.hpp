// An in-process broadcast bus: any number of senders on any threads, every receiver
// with its own bounded queue of 1000 records. Sending never blocks: a receiver that
// falls behind loses records instead of slowing the senders.
//
// Each thread sends through its own BusSender, which keeps a snapshot of the subscriber
// list and refreshes it only when the shared version changed, so the common send takes
// no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvr_interface::bus {

inline constexpr std::size_t kQueueCapacity = 1000;

enum class TrySend : std::uint8_t { Accepted, Full, Disconnected };

// A bounded multi-producer queue. Producers hold it through QueueHandle; the queue
// reports its end to the receiver when the last handle is gone.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  TrySend try_send(const T& value) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return TrySend::Disconnected;
      if (items_.size() >= capacity_) return TrySend::Full;
      items_.push_back(value);
    }
    // Woken after the lock is let go, the receiver does not wait on it again at once.
    ready_.notify_one();
    return TrySend::Accepted;
  }

  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    return pop_locked();
  }

  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_ == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool senders_gone() const {
    std::lock_guard lock(mutex_);
    return senders_ == 0;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) ready_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// One sending handle of a queue; copies are further handles.
template <typename T>
class QueueHandle {
 public:
  explicit QueueHandle(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) { q_->add_sender(); }
  QueueHandle(const QueueHandle& o) : q_(o.q_) { q_->add_sender(); }
  QueueHandle& operator=(const QueueHandle& o) {
    if (this != &o) {
      QueueHandle tmp(o);
      std::swap(q_, tmp.q_);
    }
    return *this;
  }
  QueueHandle(QueueHandle&& o) noexcept = default;
  QueueHandle& operator=(QueueHandle&& o) noexcept {
    if (this != &o) {
      release();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~QueueHandle() { release(); }

  TrySend try_send(const T& v) const { return q_->try_send(v); }
  bool same_queue(const QueueHandle& o) const { return q_ == o.q_; }

 private:
  void release() {
    if (q_) {
      q_->drop_sender();
      q_.reset();
    }
  }
  std::shared_ptr<Queue<T>> q_;
};

// The receiving end of one queue. Dropping it unsubscribes it (the bus notices on the
// next send).
template <typename T>
class BusReceiver {
 public:
  explicit BusReceiver(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  BusReceiver(BusReceiver&&) noexcept = default;
  BusReceiver& operator=(BusReceiver&& o) noexcept {
    if (this != &o) {
      release();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  BusReceiver(const BusReceiver&) = delete;
  BusReceiver& operator=(const BusReceiver&) = delete;
  ~BusReceiver() { release(); }

  // Blocks for the next record; nothing once every sender and the bus are gone.
  std::optional<T> recv() { return q_->recv(); }
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return q_->recv_for(timeout);
  }
  std::optional<T> try_recv() { return q_->try_recv(); }
  std::size_t pending() const { return q_->size(); }
  bool disconnected() const { return q_->senders_gone(); }

 private:
  void release() {
    if (q_) {
      q_->drop_receiver();
      q_.reset();
    }
  }
  std::shared_ptr<Queue<T>> q_;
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
    auto q = std::make_shared<Queue<T>>(kQueueCapacity);
    QueueHandle<T> handle(q);
    {
      std::lock_guard lock(mutex_);
      subscribers_.push_back(std::move(handle));
      version_.fetch_add(1);
    }
    return BusReceiver<T>(std::move(q));
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

 private:
  friend class BusSender<T>;

  std::vector<QueueHandle<T>> copy_subscribers(std::uint64_t& version) {
    std::lock_guard lock(mutex_);
    version = version_.load();
    return subscribers_;
  }

  void remove(const QueueHandle<T>& gone) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const QueueHandle<T>& h) { return h.same_queue(gone); });
  }

  mutable std::mutex mutex_;
  std::vector<QueueHandle<T>> subscribers_;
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
      if (snapshot_[i].try_send(record) == TrySend::Disconnected) gone = i;
    }
    if (gone) {
      QueueHandle<T> handle = std::move(snapshot_[*gone]);
      snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(*gone));
      inner_->remove(handle);
    }
  }

  const std::shared_ptr<BusInner<T>>& inner() const { return inner_; }
  std::size_t snapshot_size() const { return snapshot_.size(); }

 private:
  friend class BusInner<T>;
  BusSender(std::shared_ptr<BusInner<T>> inner, std::vector<QueueHandle<T>> snapshot, std::uint64_t version)
      : inner_(std::move(inner)), snapshot_(std::move(snapshot)), version_(version) {}

  std::shared_ptr<BusInner<T>> inner_;
  std::vector<QueueHandle<T>> snapshot_;
  std::uint64_t version_;
};

}  // namespace kvr_interface::bus
