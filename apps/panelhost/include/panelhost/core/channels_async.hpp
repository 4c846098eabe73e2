// Waiting for the state-changed signal from an Asio coroutine or any other completion
// token. The wait supports per-operation cancellation, so it can be combined with a
// socket read (awaitable operators) or a timer.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "panelhost/core/channels.hpp"

namespace panelhost::channels {

// Completes with success once a send arrives that `rx` has not seen (at once when one is
// already pending), marking it seen; with operation_aborted when cancelled. `rx` must
// outlive the operation's start; the wait itself keeps what it needs alive.
template <typename CompletionToken>
auto async_wait_changed(StateChangedReceiver& rx, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, StateChangedReceiver* r) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto id = r->add_waiter([h = std::move(handler)](bool ok) mutable {
          boost::system::error_code ec;
          if (!ok) ec = boost::asio::error::operation_aborted;
          // Never complete inside the initiating call or inside send().
          boost::asio::post(boost::asio::append(std::move(h), ec));
        });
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
