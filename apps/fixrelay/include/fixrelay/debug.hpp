// The two readers of the log bus: the console on standard output and the log stream that sends
// each record as JSON to a client of the path "debug" + "pull".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"

namespace fixrelay::debug {

// One log entry as the readers see it.
struct Entry {
  int level = 3;
  std::string message;   // the template with its placeholders filled
  std::string tpl;       // the template
  nlohmann::json items;  // placeholder values in order
  std::chrono::system_clock::time_point time;
};

// "CRIT", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; none for status records (level 6).
std::optional<std::string_view> console_name(int level);

// The console line without its line end ("WARN", two blanks to pad to 6, one blank, message);
// none for records the console leaves out.
std::optional<std::string> console_line(const Entry& entry);

// The template with "gps" inserted after its level letter: "S:GNSS ..." becomes "S:gps:GNSS ...".
std::string with_source(std::string_view tpl);

// Whole seconds since 1970 plus the sub-second part cut to microseconds, as seconds.
double stream_time(std::chrono::system_clock::time_point t);

// The compact JSON text sent on the log stream for one entry; none for the RPC server's own
// "I:Got command {}" and "I:Finished command {}" records.
std::optional<std::string> pull_message(const Entry& entry);

// Secrets never leave the process: a parameter change of the NTRIP password is shown with its
// value replaced. Returns true when the entry was changed.
bool redact(Entry& entry);

inline constexpr const char* kRedacted = "<redacted>";

// The entry of a log record, redacted and with its message complete; none for a bare text or a
// sensor record.
std::optional<Entry> entry_of(const kvr_interface::log::LogRecord& record);

// The console's line of a record (levels 0 to 5, redacted) with its line end, appended to out;
// nothing for any other record.
void append_console_line(const kvr_interface::log::LogRecord& record, std::string& out);

// Body of the thread "console": prints levels 0 to 5 on standard output (or fd) until the bus
// closes, the records that gathered since its last wake-up in one write.
void console_loop(kvr_interface::log::LogReceiver receiver, int fd = 1);

// Waits until the console has written every record that reached it before the call, at most
// `limit` (the process is about to end); false when it did not in time or no console runs.
bool wait_console_written(std::chrono::milliseconds limit);

// Body of a "log" thread: one text message per record until the client is gone or the bus
// closes. It never reads from the client.
void serve_pull(kvr_interface::http_server::ServerWebSocket ws, kvr_interface::log::LogReceiver receiver);

}  // namespace fixrelay::debug
