#include "kvr_interface/websocket.hpp"

namespace kvr_interface::websocket {

struct Connection::Impl {};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<void, Error> Connection::send_binary(std::span<const std::uint8_t>, Deadline) {
  return std::unexpected(Error::already_closed());
}
std::expected<void, Error> Connection::send_text(std::string_view, Deadline) {
  return std::unexpected(Error::already_closed());
}
std::expected<void, Error> Connection::send_ping(std::span<const std::uint8_t>, Deadline) {
  return std::unexpected(Error::already_closed());
}
std::expected<Message, Error> Connection::read(Deadline) { return std::unexpected(Error::already_closed()); }
void Connection::close() {}
bool Connection::is_open() const { return false; }
std::string Connection::peer() const { return {}; }

std::expected<HandshakeRequest, Error> request_for_url(std::string_view url) {
  return std::unexpected(Error::invalid_uri(std::string(url)));
}

HandshakeRequest create_request(const HandshakeRequest& first, std::string uri) {
  HandshakeRequest r = first;
  r.uri = std::move(uri);
  return r;
}

std::expected<Connected, Error> try_client_handshake(const HandshakeRequest& request, const std::optional<Config>&,
                                                     Deadline) {
  return std::unexpected(Error::unable_to_connect(request.uri));
}

std::expected<Connected, Error> connect_with_config(std::string_view url, const std::optional<Config>&, std::uint8_t,
                                                    Deadline) {
  return std::unexpected(Error::unable_to_connect(std::string(url)));
}

}  // namespace kvr_interface::websocket
