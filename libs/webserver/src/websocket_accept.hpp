// The hand-over of an upgraded HTTP connection to a WebSocket (implemented in
// websocket.cpp, the one unit that includes Beast's WebSocket).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "blocking_pool.hpp"
#include "webserver/config.hpp"
#include "webserver/http.hpp"
#include "webserver/websocket.hpp"

namespace webserver::detail {

// Answers the handshake with 101 plus the extra headers and returns the session's stream,
// which takes messages up to `message_max` bytes (none: 16 MiB).
boost::asio::awaitable<std::expected<WebSocket, boost::system::error_code>> accept_websocket(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::empty_body> req,
    std::vector<Header> extra_headers, BlockingPool& pool, const Config& config,
    std::optional<std::uint64_t> message_max);

}  // namespace webserver::detail
