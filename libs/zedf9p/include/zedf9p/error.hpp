#pragma once
// The one error type of the receiver library and the names of UBX message identities.
// Their texts reach RPC results and the status line of the GNSS service, so the wording is fixed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zedf9p {

// A UBX message identity (class, id).
struct MsgKey {
  std::uint8_t cls = 0;
  std::uint8_t id = 0;

  // Known identities: "UBX-CFG-VALSET (0x06 0x8A)"; others: "UBX 0xF5 0x01".
  std::string display() const;
  // The bare name of a known identity ("UBX-CFG-VALSET"), empty otherwise.
  std::string_view name() const;

  friend bool operator==(const MsgKey&, const MsgKey&) = default;
};

namespace error {

enum class Kind : std::uint8_t {
  Serial,       // "serial port error: {}"
  Io,           // "io error: {}"
  Timeout,      // "timed out waiting for {}"
  Rejected,     // "receiver rejected {}"
  Malformed,    // "malformed {}: {}"
  UnknownKey,   // "unknown configuration key '{}'"
  BadValue,     // "bad value for {}: {}"
  NotDetected,  // "could not detect a receiver on {} at any of {}"
  Other,        // "{}"
};

class Error {
 public:
  static Error serial(std::string library_text);
  static Error io(std::string system_text);
  static Error io(const std::error_code& ec);
  static Error timeout(std::string what);
  static Error rejected(MsgKey key);
  static Error malformed(std::string_view message_name, std::string detail);
  static Error unknown_key(std::string key_name);
  static Error bad_value(std::string key_name, std::string detail);
  static Error not_detected(std::string port, std::vector<std::uint32_t> bauds_tried);
  static Error other(std::string text);

  Kind kind() const { return kind_; }
  // The text form, the only form callers show.
  std::string text() const;

  // Parts of the error for callers and tests that need them.
  const std::string& subject() const { return subject_; }  // port, key name, awaited thing, message name, plain text
  const std::string& detail() const { return detail_; }
  MsgKey key() const { return key_; }
  const std::vector<std::uint32_t>& bauds() const { return bauds_; }

 private:
  Error(Kind kind, std::string subject, std::string detail = {});

  Kind kind_ = Kind::Other;
  std::string subject_;
  std::string detail_;
  MsgKey key_{};
  std::vector<std::uint32_t> bauds_;
};

}  // namespace error

using Error = error::Error;

template <class T>
using Result = std::expected<T, error::Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<error::Error> fail(error::Error e) { return std::unexpected(std::move(e)); }

}  // namespace zedf9p

template <>
struct fmt::formatter<zedf9p::MsgKey> : fmt::formatter<std::string_view> {
  auto format(const zedf9p::MsgKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.display(), ctx);
  }
};

template <>
struct fmt::formatter<zedf9p::error::Error> : fmt::formatter<std::string_view> {
  auto format(const zedf9p::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
