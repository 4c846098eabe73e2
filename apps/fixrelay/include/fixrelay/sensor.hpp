// The once-a-second status records "S:GNSS ...". The web server reads them back from the
// logger's database by template and item position, so templates and items are an interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixrelay/report.hpp"

namespace fixrelay {

class Backend;

namespace sensor {

inline constexpr const char* kSolution =
    "S:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
    "differential: {} carrier: {} sv: {}";
inline constexpr const char* kPosition = "S:GNSS position: lat: {} lon: {} height: {} msl: {} h_acc: {} v_acc: {}";
inline constexpr const char* kSatellites = "S:GNSS satellites: used: {} tracked: {} corrected: {}";
inline constexpr const char* kDop = "S:GNSS dop: pdop: {} hdop: {} vdop: {}";
inline constexpr const char* kTime = "S:GNSS time: utc: {} age: {} offset: {}";
inline constexpr const char* kBaseline =
    "S:GNSS baseline: length: {} station: {} valid: {} carrier: {} obs_missing: {}";
inline constexpr const char* kCorrections =
    "S:GNSS corrections: configured: {} enabled: {} running: {} bytes: {} frames: {} rejected: {} "
    "received: {} used: {} station: {} data_age: {} age_min: {} age_max: {} supported: {}";
inline constexpr const char* kLink =
    "S:GNSS link: in: {} out: {} ubx: {} nmea: {} rtcm: {} dropped: {} bad_checksum: {}";
inline constexpr const char* kReceiver =
    "S:GNSS receiver: hardware: {} software: {} firmware: {} protocol: {} module: {}";
inline constexpr const char* kError = "S:GNSS error: {}";
inline constexpr const char* kCorrectionError = "S:GNSS correction error: {}";
inline constexpr const char* kRawObservations = "S:GNSS raw observations: {} dropped: {}";

// Log level of status records on the log bus.
inline constexpr int kStatusLevel = 6;

// One status record: the template, its items as JSON values and the filled-in message.
struct StatusRecord {
  const char* tpl = nullptr;
  nlohmann::json items;
  std::string message;
};

using StatusSink = std::function<void(StatusRecord)>;

// The display form of one item: booleans, integers, floats as above, texts unchanged, and
// "not available" for null (a value the receiver did not give).
std::string display_item(const nlohmann::json& item);

// The template with each "{}" replaced by the display form of the next item.
std::string fill_template(std::string_view tpl, const nlohmann::json& items);

// Standard Base64 (RFC 4648 alphabet) with "=" padding; empty for no bytes.
std::string base64(std::span<const std::uint8_t> bytes);

// Keeps what some lines need to be published only on change. Those lines are also restated now
// and then: a record sent while the logger is not yet recording (or into another project's
// database) is lost, and a line sent only on change would leave the operator without the
// current state until the next change.
class Publisher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds error_restate_interval{5};

  explicit Publisher(StatusSink sink, Clock::time_point created = Clock::now());

  void publish(const FixReport& report, Clock::time_point now);
  void publish(const FixReport& report) { publish(report, Clock::now()); }
  void publish_raw(std::span<const std::uint8_t> bytes, std::uint64_t dropped);

 private:
  void emit(const char* tpl, nlohmann::json items);

  StatusSink sink_;
  Clock::time_point next_receiver_;
  Clock::time_point next_errors_;
  std::string last_error_;
  std::string last_correction_error_;
  std::optional<ReceiverInfo> last_receiver_;
};

// A sink that hands every record to the calling thread's logger at the status level.
StatusSink logger_sink();

// Body of the "publish" thread: sleep a second, publish the report, publish the raw bytes.
[[noreturn]] void publish_loop(std::shared_ptr<Backend> backend);

}  // namespace sensor
}  // namespace fixrelay
