/*
 * Turns text into a quoted, escaped literal for messages, and builds a command error's debug form
 * from its kind name and that literal, such as Failed("a\nb").
 */
#include "kvr_interface/rpc_error.hpp"

#include <fmt/format.h>

namespace kvr_interface {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative, pass
  // the test for control characters and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace rpc {

std::string_view kind_name(CommandError::Kind kind) {
  switch (kind) {
    case CommandError::Kind::WrongArguments: return "WrongArguments";
    case CommandError::Kind::NotFound: return "NotFound";
    case CommandError::Kind::Failed: return "Failed";
  }
  return "Failed";
}

std::string CommandError::debug_string() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += debug_quoted(text_);
  out += ')';
  return out;
}

}  // namespace rpc
}  // namespace kvr_interface
