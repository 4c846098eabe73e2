// Error texts of the WebSocket client (no Beast here: this unit is cheap to build).
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kvr_interface/os_error.hpp"
#include "kvr_interface/rpc_error.hpp"
#include "kvr_interface/websocket.hpp"

namespace kvr_interface::websocket {

// Compares names without regard to ASCII case and returns the first match. The sizes are compared
// first because std::equal gets no end for name and would read past a shorter one.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

Error Error::io(std::error_code ec) {
  Error e(Kind::Io, {});
  e.io_ = ec;
  return e;
}

// A missed deadline is expressed as EAGAIN in the generic category, the form is_would_block()
// recognises, so callers can tell it from a real I/O failure.
Error Error::timed_out() { return io(std::make_error_code(std::errc::resource_unavailable_try_again)); }

Error Error::unable_to_connect(std::string uri) {
  // The detail is already quoted here, which is why debug_string() puts Url details in without
  // quoting them again.
  return Error(Kind::Url, "UnableToConnect(" + debug_quoted(uri) + ")");
}

Error Error::http(Response response) {
  Error e(Kind::Http, {});
  // Copies of the error share this one unchangeable response instead of copying its body.
  e.response_ = std::make_shared<const Response>(std::move(response));
  return e;
}

// The category is part of the test because the same number means something else in another
// category, such as the resolver's. POSIX lets the two constants differ, so both are compared.
bool Error::is_would_block() const {
  return kind_ == Kind::Io && io_.category() == std::generic_category() &&
         (io_.value() == EAGAIN || io_.value() == EWOULDBLOCK);
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::ConnectionClosed: return "Connection closed normally";
    case Kind::AlreadyClosed: return "Trying to work with closed connection";
    case Kind::Io: return "IO error: " + io_.message();
    case Kind::Protocol: return "WebSocket protocol error: " + detail_;
    case Kind::Url: return "URL error: " + detail_;
    case Kind::Http:
      return fmt::format("HTTP error: {} {}", response_ ? response_->status : 0, response_ ? response_->reason : "");
    case Kind::InvalidHeaderValue: return "HTTP format error: invalid header value";
    case Kind::InvalidUri: return "HTTP format error: invalid URI: " + detail_;
  }
  return "unknown error";
}

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::AlreadyClosed: return "AlreadyClosed";
    case Kind::Io:
      // Only these categories hold operating system codes that os_error can name. Others, such as
      // resolver errors, are shown by message alone.
      if (io_.category() == std::generic_category() || io_.category() == std::system_category()) {
        if (is_would_block()) return "Io(Kind(WouldBlock))";
        return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", io_.value(),
                           os_error::kind_name(io_.value()), debug_quoted(io_.message()));
      }
      return fmt::format("Io(Custom {{ message: {} }})", debug_quoted(io_.message()));
    case Kind::Protocol: return "Protocol(" + debug_quoted(detail_) + ")";
    case Kind::Url: return "Url(" + detail_ + ")";
    case Kind::Http:
      return fmt::format("Http(Response {{ status: {}, reason: {} }})", response_ ? response_->status : 0,
                         debug_quoted(response_ ? response_->reason : ""));
    case Kind::InvalidHeaderValue: return "HttpFormat(InvalidHeaderValue)";
    case Kind::InvalidUri: return "HttpFormat(InvalidUri(" + debug_quoted(detail_) + "))";
  }
  return "Unknown";
}

}  // namespace kvr_interface::websocket
