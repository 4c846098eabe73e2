/*
 * Runs queued tasks on threads that submit starts when the queue outgrows the idle workers, up to
 * the cap. One mutex guards the queue, the idle count and both thread lists, while tasks run and
 * joins wait outside it. A worker that times out leaves its handle for the next submit or stop to
 * join.
 */
#include "blocking_pool.hpp"

#include <pthread.h>

namespace webserver::detail {

BlockingPool::BlockingPool(unsigned max_threads, std::string thread_name, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads ? max_threads : 1), name_(std::move(thread_name)), idle_end_(idle_end) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::join_ended(std::vector<std::thread>& ended) {
  for (auto& t : ended)
    if (t.joinable()) t.join();
  ended.clear();
}

void BlockingPool::submit(std::move_only_function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    ended.swap(ended_);
    queue_.push_back(std::move(task));
    // A woken worker counts as idle until it has the lock back, and its task stays queued as long:
    // with one idle worker, a second quick submit sees 2 > 1 and starts a thread.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      auto self = threads_.emplace(threads_.end());
      *self = std::thread([this, self] { worker(self); });
    }
    cv_.notify_one();
  }
  join_ended(ended);
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The handles are moved out because a worker needs the mutex to finish, so joining under it
    // would deadlock.
    for (auto& t : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  cv_.notify_all();
  join_ended(threads);
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    bool timed_out = false;
    while (queue_.empty() && !stopping_ && !timed_out) {
      ++idle_;
      timed_out = cv_.wait_for(lock, idle_end_) == std::cv_status::timeout;
      --idle_;
    }
    if (queue_.empty()) {
      // Stopping: stop() has taken this thread's handle and joins it. Idle: the handle
      // moves to the ended list, and the next submit or stop joins it.
      if (!stopping_) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
      }
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace webserver::detail
