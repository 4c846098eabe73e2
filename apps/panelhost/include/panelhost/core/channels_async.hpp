// Waiting for the state-changed signal from an Asio coroutine or any other completion
// token. The wait supports per-operation cancellation, so it can be combined with a
// socket read (awaitable operators) or a timer.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "panelhost/core/channels.hpp"

namespace panelhost::channels {

namespace detail {

// Knows the channels that hold waits completing on one event loop. When the loop shuts down
// it drops those waits uncalled, as the loop does with its own pending handlers: a waiting
// coroutine is then destroyed rather than kept alive by the channel, which is often owned by
// what the coroutine itself holds.
class WaitsOfContext : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitsOfContext(boost::asio::execution_context& ctx) : service(ctx) {}

  void track(const std::shared_ptr<WatchCore>& core) {
    std::lock_guard g(m_);
    std::erase_if(cores_, [](const std::weak_ptr<WatchCore>& w) { return w.expired(); });
    const bool known = std::ranges::any_of(cores_, [&](const std::weak_ptr<WatchCore>& w) {
      return !w.owner_before(core) && !core.owner_before(w);
    });
    if (!known) cores_.push_back(core);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WatchCore>> cores;
    {
      std::lock_guard g(m_);
      cores.swap(cores_);
    }
    for (auto& w : cores) {
      if (auto core = w.lock()) {
        auto dropped = StateChangedReceiver::drop_waiters(core, &context());
        dropped.clear();  // may end the coroutine that held the last owner of `core`
      }
    }
  }

  std::mutex m_;
  std::vector<std::weak_ptr<WatchCore>> cores_;
};

}  // namespace detail

// Completes with success once a send arrives that `rx` has not seen (at once when one is
// already pending), marking it seen; with operation_aborted when cancelled. `rx` must
// outlive the operation's start; the wait itself keeps what it needs alive. When the event
// loop of the handler's executor is destroyed first, the wait is dropped with the handler
// uncalled.
template <typename CompletionToken>
auto async_wait_changed(StateChangedReceiver& rx, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, StateChangedReceiver* r) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto& ctx = boost::asio::query(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::context);
        boost::asio::use_service<detail::WaitsOfContext>(ctx).track(r->core());
        auto id = r->add_waiter(
            [h = std::move(handler)](bool ok) mutable {
              boost::system::error_code ec;
              if (!ok) ec = boost::asio::error::operation_aborted;
              // Never complete inside the initiating call or inside send().
              boost::asio::post(boost::asio::append(std::move(h), ec));
            },
            &ctx);
        if (id && slot.is_connected()) {
          slot.assign([core = r->core(), wid = *id](boost::asio::cancellation_type type) {
            if (type != boost::asio::cancellation_type::none) {
              StateChangedReceiver::cancel_waiter(core, wid);
            }
          });
        }
      },
      token, &rx);
}

}  // namespace panelhost::channels
