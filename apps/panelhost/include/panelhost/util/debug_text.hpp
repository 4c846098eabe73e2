// Diagnostic text forms of values as they appear in log lines and error texts: quoted
// texts with escapes, optional values as Some(x)/None, floats in their shortest form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::debug_text {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none starts there
// (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD; `changed` tells whether any was.
std::string lossy_utf8(std::string_view s, bool* changed = nullptr);

// A text between double quotes: quote and backslash escaped, \t \r \n \0, any other
// control or non-printable character as \u{hex}.
std::string quoted(std::string_view s);

// Some("text") or None.
std::string optional_text(const std::optional<std::string>& s);

// ["a", "b"]
std::string text_list(const std::vector<std::string>& items);

// Shortest form that reads back to the same value, always with a decimal point or an
// exponent (1.0, 0.5, 1e-7, 1e16), NaN, inf and -inf.
std::string f64(double v);
std::string f32(float v);

// A diagnostic line on standard output (not a log record), flushed at once.
void print_line(std::string_view line);

// A diagnostic line for standard output from a busy path (one per request): a writer thread of
// its own writes the lines that gathered since its last wake-up in one write, within a few
// milliseconds, so the caller makes no system call per line. Queued lines keep their order
// among themselves; a line that another thread prints at once meanwhile may come first. While
// 4096 lines wait (standard output blocked), the caller waits for room.
void queue_line(std::string line);

// Returns once as many lines as had been queued when it was called have been written (at once
// when none ever was).
void flush_queued_lines();

}  // namespace panelhost::debug_text
