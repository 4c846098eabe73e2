// The error of command handlers and parameter lookups; a server sends it as the
// reply status (1 wrong arguments, 2 not found, 3 failed) with its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvr_interface {

// A text in double quotes, escaped the way diagnostic output shows strings:
// "a\"b\n" for a"b plus a line feed; other control characters as \u{1b}.
std::string debug_quoted(std::string_view text);

namespace rpc {

class CommandError {
 public:
  // The enumerator values are the wire statuses.
  enum class Kind : std::uint16_t { WrongArguments = 1, NotFound = 2, Failed = 3 };

  CommandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static CommandError wrong_arguments(std::string text) { return {Kind::WrongArguments, std::move(text)}; }
  static CommandError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CommandError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return static_cast<std::uint16_t>(kind_); }

  // Failed("Unknown Param struct X"): the only text form this error has.
  std::string debug_string() const;

  bool operator==(const CommandError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(CommandError::Kind kind);

}  // namespace rpc
}  // namespace kvr_interface
