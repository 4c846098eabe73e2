/*
 * Builds the library's error values and turns them, and message keys, into readable text. Each
 * factory stores a kind plus only the fields that kind needs, and Error::text later picks the
 * wording by kind from those same fields. A rejection keeps the message key itself, and its text
 * goes through MsgKey::display, which looks the name up in a fixed table.
 */
#include "zedf9p/error.hpp"

#include <array>

#include <fmt/ranges.h>

namespace zedf9p {

namespace {

struct KnownMessage {
  std::uint8_t cls;
  std::uint8_t id;
  std::string_view name;
};

// The size is fixed by hand and must grow with the list: too many entries fail to compile, while
// too few leave blank ones with key 0x00 0x00 and no name.
constexpr std::array<KnownMessage, 30> known_messages{{
    {0x01, 0x03, "UBX-NAV-STATUS"},    {0x01, 0x04, "UBX-NAV-DOP"},      {0x01, 0x07, "UBX-NAV-PVT"},
    {0x01, 0x13, "UBX-NAV-HPPOSECEF"}, {0x01, 0x14, "UBX-NAV-HPPOSLLH"}, {0x01, 0x20, "UBX-NAV-TIMEGPS"},
    {0x01, 0x35, "UBX-NAV-SAT"},       {0x01, 0x3B, "UBX-NAV-SVIN"},     {0x01, 0x3C, "UBX-NAV-RELPOSNED"},
    {0x01, 0x43, "UBX-NAV-SIG"},       {0x02, 0x13, "UBX-RXM-SFRBX"},    {0x02, 0x15, "UBX-RXM-RAWX"},
    {0x02, 0x32, "UBX-RXM-RTCM"},      {0x04, 0x00, "UBX-INF-ERROR"},    {0x04, 0x01, "UBX-INF-WARNING"},
    {0x04, 0x02, "UBX-INF-NOTICE"},    {0x04, 0x03, "UBX-INF-TEST"},     {0x04, 0x04, "UBX-INF-DEBUG"},
    {0x05, 0x00, "UBX-ACK-NAK"},       {0x05, 0x01, "UBX-ACK-ACK"},      {0x06, 0x00, "UBX-CFG-PRT"},
    {0x06, 0x04, "UBX-CFG-RST"},       {0x06, 0x09, "UBX-CFG-CFG"},      {0x06, 0x8A, "UBX-CFG-VALSET"},
    {0x06, 0x8B, "UBX-CFG-VALGET"},    {0x06, 0x8C, "UBX-CFG-VALDEL"},   {0x0A, 0x04, "UBX-MON-VER"},
    {0x0A, 0x09, "UBX-MON-HW"},        {0x0A, 0x36, "UBX-MON-COMMS"},    {0x0A, 0x38, "UBX-MON-RF"},
}};

}  // namespace

// A linear search that returns a view of a string literal, so it stays valid for the whole
// program. An unlisted pair gives an empty view.
std::string_view MsgKey::name() const {
  for (const auto& m : known_messages) {
    if (m.cls == cls && m.id == id) return m.name;
  }
  return {};
}

// 0x06 0x8A gives "UBX-CFG-VALSET (0x06 0x8A)"; a pair not in the table, such as 0x01 0x02, gives
// "UBX 0x01 0x02".
std::string MsgKey::display() const {
  auto n = name();
  if (n.empty()) return fmt::format("UBX 0x{:02X} 0x{:02X}", cls, id);
  return fmt::format("{} (0x{:02X} 0x{:02X})", n, cls, id);
}

namespace error {

Error::Error(Kind kind, std::string subject, std::string detail)
    : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

Error Error::serial(std::string t) { return {Kind::Serial, std::move(t)}; }
Error Error::io(std::string t) { return {Kind::Io, std::move(t)}; }
Error Error::io(const std::error_code& ec) { return io(ec.message()); }
Error Error::timeout(std::string what) { return {Kind::Timeout, std::move(what)}; }
// The subject stays empty because text() works from the key.
Error Error::rejected(MsgKey k) {
  Error e{Kind::Rejected, {}};
  e.key_ = k;
  return e;
}
Error Error::malformed(std::string_view name, std::string detail) {
  return {Kind::Malformed, std::string(name), std::move(detail)};
}
Error Error::unknown_key(std::string k) { return {Kind::UnknownKey, std::move(k)}; }
Error Error::bad_value(std::string k, std::string d) { return {Kind::BadValue, std::move(k), std::move(d)}; }
// The subject holds the port, and the rates are kept as numbers until text() joins them, as in
// "[9600, 38400]".
Error Error::not_detected(std::string port, std::vector<std::uint32_t> bauds) {
  Error e{Kind::NotDetected, std::move(port)};
  e.bauds_ = std::move(bauds);
  return e;
}
Error Error::other(std::string t) { return {Kind::Other, std::move(t)}; }

// Must read the fields the matching factory filled. There is no default case, so a compiler can
// warn when a new kind is left out.
std::string Error::text() const {
  switch (kind_) {
    case Kind::Serial: return fmt::format("serial port error: {}", subject_);
    case Kind::Io: return fmt::format("io error: {}", subject_);
    case Kind::Timeout: return fmt::format("timed out waiting for {}", subject_);
    case Kind::Rejected: return fmt::format("receiver rejected {}", key_.display());
    case Kind::Malformed: return fmt::format("malformed {}: {}", subject_, detail_);
    case Kind::UnknownKey: return fmt::format("unknown configuration key '{}'", subject_);
    case Kind::BadValue: return fmt::format("bad value for {}: {}", subject_, detail_);
    case Kind::NotDetected:
      return fmt::format("could not detect a receiver on {} at any of [{}]", subject_, fmt::join(bauds_, ", "));
    case Kind::Other: return subject_;
  }
  // Reached only if kind_ holds a value outside the listed kinds.
  return subject_;
}

}  // namespace error
}  // namespace zedf9p
