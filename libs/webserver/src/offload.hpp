// Runs a blocking function on the blocking pool from a coroutine and resumes on the
// coroutine's own executor afterwards.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking_pool.hpp"

namespace webserver::detail {

// The pool's function refers to `f`, `error` and `result` in this coroutine's frame. That works
// because the coroutine stays suspended until the handler runs, and the handler is posted last.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(BlockingPool& pool, F f) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          // Taken before the handler is moved away; it is the coroutine's own executor.
          auto ex = net::get_associated_executor(handler);
          pool.submit([&, handler = std::move(handler), ex]() mutable {
            try {
              f();
            } catch (...) {
              // An exception must not escape into the pool's thread, so it is carried over and
              // thrown again once the coroutine resumes.
              error = std::current_exception();
            }
            // Posting, rather than calling the handler here, keeps the coroutine from resuming on
            // the pool's thread.
            net::post(ex, std::move(handler));
          });
        },
        net::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    // An optional, so R needs no default constructor.
    std::optional<R> result;
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto ex = net::get_associated_executor(handler);
          pool.submit([&, handler = std::move(handler), ex]() mutable {
            try {
              result.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            net::post(ex, std::move(handler));
          });
        },
        net::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace webserver::detail
