// Threads for blocking handler code, started on demand up to a cap and kept for reuse,
// so that a handler waiting on a slow service never holds an I/O thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webserver::detail {

class BlockingPool {
public:
    BlockingPool(unsigned max_threads, std::string thread_name);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::move_only_function<void()> task);
    // Finishes queued tasks and joins the threads.
    void stop();

private:
    void worker();

    unsigned max_threads_;
    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace webserver::detail
