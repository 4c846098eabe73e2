#include "blocking_pool.hpp"

#include <pthread.h>

namespace webserver::detail {

BlockingPool::BlockingPool(unsigned max_threads, std::string thread_name)
    : max_threads_(max_threads ? max_threads : 1), name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::move_only_function<void()> task) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
    cv_.notify_one();
}

void BlockingPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void BlockingPool::worker() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mu_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            cv_.wait(lock);
            --idle_;
        }
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace webserver::detail
