// Logging of both programs. A record carries the finished text together with its
// template, its arguments as JSON values, its level and its UTC time, so receivers can
// print it, forward it as JSON, or store it as one stream per template.
//
// A program installs one logger with set_logger before it starts threads that log; each
// thread logs through its own copy (made on its first log call), so log calls on
// different threads share no lock.
//
//   log::info("I:Project Settings: {}", {settings_text});
//   log::warn("W:Only {} of {} pressure calibration readings had loaded before fitting", {n, total});
//
// Templates are fixed texts: "{}" shows an argument's display text, "{:?}" its
// diagnostic text, "{{" and "}}" are literal braces. Arguments are never parsed as
// templates.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/bus.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::log {

// Level numbers; the template's first letter names the same level.
inline constexpr std::uint32_t kError = 1;   // "E:"
inline constexpr std::uint32_t kWarn = 2;    // "W:"
inline constexpr std::uint32_t kInfo = 3;    // "I:"
inline constexpr std::uint32_t kDebug = 4;   // "D:"
inline constexpr std::uint32_t kStatus = 6;  // "S:"

// One argument of a log call: the JSON value the record carries and the two texts a
// placeholder can show.
struct LogArg {
  nlohmann::json json;
  std::string display;  // shown by "{}"
  std::string debug;    // shown by "{:?}"

  LogArg(std::string_view text);  // a JSON string; its diagnostic form is quoted
  LogArg(const std::string& text) : LogArg(std::string_view(text)) {}
  LogArg(const char* text) : LogArg(std::string_view(text)) {}
  LogArg(bool v);
  LogArg(int v) : LogArg(static_cast<long long>(v)) {}
  LogArg(long v) : LogArg(static_cast<long long>(v)) {}
  LogArg(long long v);
  LogArg(unsigned v) : LogArg(static_cast<unsigned long long>(v)) {}
  LogArg(unsigned long v) : LogArg(static_cast<unsigned long long>(v)) {}
  LogArg(unsigned long long v);
  LogArg(float v);
  LogArg(double v);
  // Any other JSON value; both texts are its compact JSON text.
  LogArg(nlohmann::json v);
  LogArg(nlohmann::json v, std::string display_text, std::string debug_text)
      : json(std::move(v)), display(std::move(display_text)), debug(std::move(debug_text)) {}

  // A value of the value encoding: its JSON conversion, shown in its diagnostic form.
  static LogArg value(const serdesbuf::SerdesValue& v);
};

// The template filled with the arguments' texts; placeholders without an argument are
// kept as they are.
std::string render(std::string_view tmpl, std::span<const LogArg> args);

// The ordinary log record. A copy copies the message and shares template and arguments.
struct LogEntry {
  struct Shared {
    std::string tmpl;
    std::vector<nlohmann::json> args;
  };

  std::string message;
  std::chrono::system_clock::time_point time;
  std::uint32_t level = 0;
  // The process's log context when the record was logged (see set_log_context); 0: none set.
  std::uint64_t context = 0;
  std::shared_ptr<const Shared> shared;

  const std::string& tmpl() const { return shared->tmpl; }
  const std::vector<nlohmann::json>& args() const { return shared->args; }
};

// A record whose template and arguments never change, made once and logged many times
// (a service's per-command records): logging it renders nothing and converts nothing again,
// it only stamps the time on a copy and sends it.
struct PreparedRecord {
  PreparedRecord(std::uint32_t level, std::string_view tmpl, std::initializer_list<LogArg> args);

  std::vector<LogArg> args;
  LogEntry entry;  // everything but the time
};

struct LogText {
  std::string text;
};

struct LogSensorRecord {
  std::array<std::uint8_t, 16> fixed{};
  std::uint64_t value = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::string name;
  std::vector<std::uint8_t> data;
};

using LogSensor = std::shared_ptr<const LogSensorRecord>;
using LogRecord = std::variant<LogEntry, LogText, LogSensor>;

using LogBusSender = bus::BusSender<LogRecord>;
using LogReceiver = bus::BusReceiver<LogRecord>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual std::unique_ptr<Logger> clone_box() const = 0;
  // Publishes one Entry stamped with the current UTC time; never fails.
  virtual void log(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args) = 0;
  // Publishes one Entry stamped with the given time: a record that stands for an event of
  // that moment, logged again because it was lost on its way.
  virtual void log_at(std::chrono::system_clock::time_point time, std::uint32_t level, std::string_view tmpl,
                      std::span<const LogArg> args) = 0;
  // Publishes the caller's sensor record (its value and data are taken, the rest copied);
  // a record whose first 32-bit value is 0 is not published.
  virtual void log_sensor(LogSensorRecord& record) = 0;
  // Publishes a prepared record, the same Entry that log() makes from its parts.
  virtual void log_prepared(const PreparedRecord& record) { log(record.entry.level, record.entry.tmpl(), record.args); }
};

// The one implementation: publishes on the log bus.
class AsyncLogger final : public Logger {
 public:
  // A new log bus with its first sender.
  AsyncLogger();
  // Another sender on the same bus.
  AsyncLogger(const AsyncLogger& other);
  AsyncLogger& operator=(const AsyncLogger& other);
  AsyncLogger(AsyncLogger&&) noexcept = default;
  AsyncLogger& operator=(AsyncLogger&&) noexcept = default;

  // A new receiver with its own queue of 1000 records.
  LogReceiver listener() const;

  std::unique_ptr<Logger> clone_box() const override;
  void log(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args) override;
  void log_at(std::chrono::system_clock::time_point time, std::uint32_t level, std::string_view tmpl,
              std::span<const LogArg> args) override;
  void log_sensor(LogSensorRecord& record) override;
  void log_prepared(const PreparedRecord& record) override;

 private:
  explicit AsyncLogger(LogBusSender sender) : sender_(std::move(sender)) {}
  LogBusSender sender_;
};

// Installs the process-wide logger; one installed before is dropped. Threads that
// already logged keep their copies.
void set_logger(std::unique_ptr<Logger> logger);

// The calling thread's own logger (LOGGER), copied from the installed one on first use;
// null while none is installed (records logged then are dropped).
Logger* thread_logger();

// A number the process stamps on every entry logged from now on (0 at start): what the
// record was logged for, as the process counts it (a program that switches its store
// counts the switches, so that a record can be delivered to the store it was made for).
void set_log_context(std::uint64_t context);
std::uint64_t log_context();

// Log through the calling thread's logger.
void log(std::uint32_t level, std::string_view tmpl, std::initializer_list<LogArg> args = {});
void log(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args);
void log(const PreparedRecord& record);
void log_at(std::chrono::system_clock::time_point time, std::uint32_t level, std::string_view tmpl,
            std::initializer_list<LogArg> args = {});
inline void error(std::string_view tmpl, std::initializer_list<LogArg> args = {}) { log(kError, tmpl, args); }
inline void warn(std::string_view tmpl, std::initializer_list<LogArg> args = {}) { log(kWarn, tmpl, args); }
inline void info(std::string_view tmpl, std::initializer_list<LogArg> args = {}) { log(kInfo, tmpl, args); }
inline void debug(std::string_view tmpl, std::initializer_list<LogArg> args = {}) { log(kDebug, tmpl, args); }
inline void status(std::string_view tmpl, std::initializer_list<LogArg> args = {}) { log(kStatus, tmpl, args); }

}  // namespace kvr_interface::log
