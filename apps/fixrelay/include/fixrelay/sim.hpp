// The simulator back end: no serial port, one record that describes the receiver a test bench
// wants to pretend to have, and a report made from it on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixrelay/backend.hpp"
#include "fixrelay/params.hpp"

namespace fixrelay {

struct SimState {
  bool connected = true;
  bool configured = true;
  std::string quality = "fixed";
  double lat_deg = 52.205338;
  double lon_deg = 0.121817;
  double height_m = 20.0;
  double geoid_separation_m = 45.5;
  double h_acc_m = 0.0;
  double v_acc_m = 0.0;
  std::uint32_t sats_used = 28;
  std::uint32_t sats_tracked = 34;
  std::uint32_t sats_rtcm_corrected = 0;
  double pdop = 1.2;
  double hdop = 0.7;
  double vdop = 1.0;
  double wander_m = 0.01;
  bool fix_stalled = false;
  double time_offset_s = 0.0;
  bool ntrip_supported = true;
  bool ntrip_configured = true;
  bool ntrip_enabled = true;
  bool ntrip_running = true;
  std::optional<std::string> ntrip_error;
  std::optional<std::string> last_error;
  std::uint64_t ntrip_rate_bps = 800;

  bool operator==(const SimState&) const = default;

  // Quality "fixed" and 28 satellites used, with the quality defaults applied.
  static SimState defaults();
  // Accuracies and corrected satellites that go with `quality` and `sats_used`.
  void apply_quality_defaults();

  // An object of the 25 members, written in ascending byte order of the names.
  nlohmann::json to_json() const;
  // Every member from the object, the default for a missing one; a member of the wrong type
  // fails with the reader's text ("invalid type: {}, expected {}").
  static std::expected<SimState, std::string> from_json(const nlohmann::json& object);
};

namespace sim {

// One JSON value with only white space after it and at most 128 levels of nesting; the error is
// the reader's text, "{} at line {} column {}".
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The report of a state `t` seconds after the simulator started, at wall-clock time `now`.
FixReport report_from_state(const SimState& state, double t, double now);

}  // namespace sim

class Simulator final : public Backend {
 public:
  // Does not read the parameters: the NTRIP flags keep their defaults until a reload.
  static std::shared_ptr<Simulator> start(ParameterStore store);

  std::expected<nlohmann::json, std::string> state_json();
  std::expected<nlohmann::json, std::string> patch_state(std::string_view text);
  Unit reset();

  FixReport report() override;
  std::expected<ConfigureOutcome, std::string> configure() override;
  Unit reload_settings() override;
  Unit start_ntrip() override;
  Unit stop_ntrip() override;

  explicit Simulator(ParameterStore store);

 private:
  // A holder that failed with an exception while holding the state leaves it poisoned.
  template <typename F>
  auto with_state(F&& f) -> decltype(f(std::declval<SimState&>()));

  const std::chrono::steady_clock::time_point started_;
  ParameterStore store_;
  std::mutex mutex_;
  bool poisoned_ = false;
  SimState state_;
};

}  // namespace fixrelay
