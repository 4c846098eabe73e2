// Installs a fresh process logger and collects what threads started afterwards log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixrelay/debug.hpp"
#include "kvr_interface/log.hpp"
#include "test_util.hpp"

namespace fixrelay::test {

// Keeps its own handle to the logger it installs. rx_ is built from logger_, so logger_ has to
// stay declared first, and the listener exists before set_logger makes the logger current.
class LogTap {
 public:
  LogTap() : rx_(logger_.listener()) {
    kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger_));
  }

  // Every entry received so far (messages as the console would show them).
  std::vector<debug::Entry> entries() {
    std::lock_guard lock(mutex_);
    // Empties the receiver into seen_, since a record can be taken only once; returning the
    // accumulated list lets repeated calls see earlier entries.
    while (auto record = rx_.try_recv()) {
      if (auto e = debug::entry_of(*record)) seen_.push_back(std::move(*e));
    }
    return seen_;
  }

  // Matches the template before formatting, level prefix included, such as "W:{}"; saw_message
  // compares the finished text.
  std::size_t count(const std::string& tpl) {
    std::size_t n = 0;
    for (const auto& e : entries()) n += e.tpl == tpl;
    return n;
  }

  bool saw_message(const std::string& message) {
    for (const auto& e : entries())
      if (e.message == message) return true;
    return false;
  }

  bool wait_for(const std::string& tpl, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return count(tpl) > 0; }, limit);
  }

  kvr_interface::log::AsyncLogger& logger() { return logger_; }

 private:
  kvr_interface::log::AsyncLogger logger_;
  kvr_interface::log::LogReceiver rx_;
  std::mutex mutex_;
  std::vector<debug::Entry> seen_;
};

}  // namespace fixrelay::test
