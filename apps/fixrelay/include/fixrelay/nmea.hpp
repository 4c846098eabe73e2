// The back end of a receiver that only emits NMEA sentences: read-only, never writes to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "fixrelay/backend.hpp"
#include "fixrelay/nmea/parse.hpp"
#include "zedf9p/device.hpp"

namespace fixrelay {

namespace nmea {

inline constexpr const char* kReadOnly =
    "the receiver is read only: this build talks plain NMEA to a module it cannot configure";
inline constexpr const char* kNoCorrections =
    "the receiver is read only: this build talks plain NMEA to a module it cannot configure, so it cannot use "
    "RTCM corrections";

inline constexpr std::uint32_t kBaudSearch[] = {9600, 38400, 115200, 4800, 19200, 57600};

struct Slot {
  std::mutex mutex;
  bool poisoned = false;
  FixReport report;
};

struct WorkerTimings {
  std::chrono::milliseconds read_timeout{50};
  std::chrono::milliseconds search_window{2200};
  std::chrono::milliseconds search_event_wait{50};
  std::chrono::milliseconds pass_length{50};
  std::chrono::milliseconds event_wait{10};
  std::chrono::milliseconds open_pause{2000};
  std::chrono::milliseconds idle_pause{100};
  std::chrono::milliseconds publish_interval{250};
};

struct WorkerOptions {
  std::string port;
  std::optional<std::uint32_t> baud;
  zedf9p::DeviceIo io = zedf9p::DeviceIo::system();
  WorkerTimings timings;
  double built = parse::build_date();  // no receiver's date is before it
};

// Owned by the thread "gnss".
class Worker {
 public:
  Worker(WorkerOptions options, std::shared_ptr<Slot> slot);

  // Repeats cycle() until a stop is requested (the back end is dropped).
  void run(std::stop_token stop);
  // One cycle: open when due, read for one pass, report when due, pause when closed.
  void cycle();

  // The port opened at the given baud, or found by listening for NMEA at each search rate.
  zedf9p::Result<zedf9p::Device> open();
  void publish();

  bool port_open() const { return device_.has_value(); }
  const parse::Tracker& tracker() const { return tracker_; }

 private:
  WorkerOptions options_;
  parse::Tracker tracker_;
  parse::TimeRefusals time_refusals_;
  std::optional<zedf9p::Device> device_;
  std::chrono::steady_clock::time_point next_open_;
  std::chrono::steady_clock::time_point last_publish_;
  std::optional<std::string> last_error_;
  std::shared_ptr<Slot> slot_;
  std::stop_token stop_;  // ends the search for the receiver's rate too
};

}  // namespace nmea

class Nmea final : public Backend {
 public:
  static std::shared_ptr<Nmea> start(nmea::WorkerOptions options);
  static std::shared_ptr<Nmea> start(const Args& args);

  // Dropping the back end stops the thread "gnss" and waits for it.
  explicit Nmea(std::shared_ptr<nmea::Slot> slot) : slot_(std::move(slot)) {}

  FixReport report() override;
  std::expected<ConfigureOutcome, std::string> configure() override;
  Unit reload_settings() override { return {}; }
  Unit start_ntrip() override;
  Unit stop_ntrip() override;

 private:
  std::shared_ptr<nmea::Slot> slot_;
  std::jthread worker_;
};

}  // namespace fixrelay
