// The threads that carry log records out of the process: "console" writes each record
// with a time stamp to standard error; "log" keeps each one on the card (the RecordLedger),
// from where "log_send" pushes it as a JSON object to the router's "/debug/push/" endpoint,
// where the logger service stores it. The push proves what it sent stored by a ping
// answered, and sends it again, marked as a resend, over the next connection when that
// proof does not come.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/core/push_delivery.hpp"

namespace panelhost::log_forward {

using Clock = std::chrono::system_clock;

// "2024-01-02T03:04:05.678+00:00": UTC, milliseconds cut, never "Z".
std::string rfc3339_millis(Clock::time_point t);
// The console line of a record: time, a blank, the message and a newline.
std::string console_line(const kvr_interface::log::LogEntry& e);

// The template with the source name after the level: "I:Start..." -> "I:ui:Start...".
std::string with_source(std::string_view tmpl, std::string_view source);
// Seconds since 1970 with the microseconds of the time (nanoseconds cut) as fraction.
double timestamp_seconds(Clock::time_point t);
// The pushed log record: compact JSON, members "items", "raw_timestamp", "source_id",
// "string", "timestamp" in that order.
std::string pushed_record(const kvr_interface::log::LogEntry& e, std::string_view source);
// What goes out for a record: the JSON for an entry, the text of a text record, nothing
// for a sensor record.
std::optional<std::string> push_payload(const kvr_interface::log::LogRecord& r, std::string_view source);

// "ws://" + SERIAL_LINK_ADDR (default "127.0.0.1:6674") + "/debug/push/".
std::string push_url_from_env();

struct PushOptions {
  std::string url;
  std::string source = "ui";
  std::chrono::milliseconds retry_pause{3000};
  std::shared_ptr<kvr_interface::Clock> retry_clock = kvr_interface::Clock::steady();  // the pause's
  std::chrono::seconds connect_timeout{10};
  // A router that stops taking data in would otherwise hold the thread for good.
  std::chrono::seconds send_timeout{60};
  // How long the router has to answer the ping that proves the records before it stored.
  std::chrono::seconds proof_timeout{10};
  // The logger openings to send into; none: every record goes, and leaves the ledger once
  // proven stored.
  PushDelivery* delivery = &push_delivery();
  // Where the records are kept until written out; none: the delivery's, or one in memory only
  // (which the delivery then holds).
  std::shared_ptr<RecordLedger> ledger;
  // Told how many records were lost (the bus's full queue dropped them, or the ledger was
  // at its bound), once the ledger has room again.
  std::function<void(std::uint64_t lost)> tell_lost{};
  // Told at once when the ledger, at its bound, turns records away (once until it has room).
  std::function<void()> tell_full{};
  // Called each time the sender goes round its loop (tests wait on it to see what it holds back).
  std::function<void()> on_pass{};
};

// A record sent again after a lost connection: the JSON object with "resent": true added,
// so that the logger stores it only when it has not stored it yet. A text that is not an
// object goes as it was.
std::string resent_payload(std::string payload);

// Thread bodies. They return only by a fatal error (an exception): a failed write to
// standard error, or the log bus gone. remote_log_loop is the intake; it starts the
// sender itself.
[[noreturn]] void term_debug_loop(kvr_interface::log::LogReceiver rx);
[[noreturn]] void remote_log_loop(kvr_interface::log::LogReceiver rx, PushOptions options);

}  // namespace panelhost::log_forward
