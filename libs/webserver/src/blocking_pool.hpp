// Threads for blocking handler code, started on demand up to a cap, so that a handler
// waiting on a slow service never holds an I/O thread. A thread left without work for a
// while ends, so that a burst of requests leaves no crowd of sleeping threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webserver::detail {

class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::string thread_name, std::chrono::milliseconds idle_end);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> task);
  // Finishes queued tasks and joins the threads.
  void stop();

 private:
  void worker(std::list<std::thread>::iterator self);
  // Joins the threads that ended for want of work (called without the lock).
  void join_ended(std::vector<std::thread>& ended);

  unsigned max_threads_;
  std::string name_;
  std::chrono::milliseconds idle_end_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // idle threads on their way out, joined later
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace webserver::detail
