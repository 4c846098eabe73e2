// The temperature quality checks of "db_poll": the sensor readout's three temperature
// control loops (temperature held at the set point, heater power within its band), the
// inside air, the two fans, and the live pressure.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "panelhost/db_polling/poller.hpp"
#include "panelhost/db_polling/sensors.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

// A control-loop, fan or pressure line older than this shows as unknown.
inline constexpr std::chrono::seconds kQaMaxAge{10};

// The limits of one control loop: set point, clamp maximum, temperature error limit and the
// heater's upper and lower warning limits.
struct TempLimits {
  float setpoint = 0;
  float clamp_max = 0;
  float error_limit = 0;
  float heater_high = 0;
  float heater_low = 0;
};

// Lower-limit check (fans): "error" below the limit; "Unknown" when not finite.
void check_min_status(QAStatus& v, float value, float min_limit);
// Temperature held at the set point ("error" outside ±limit) and heater power in percent of
// the clamp ("warn" outside its band), from the means of the loop's new rows. A reading
// that is not a number fails its check. A loop whose line is older than kQaMaxAge, or not
// seen, shows both verdicts unknown; a fresh loop without new rows keeps them.
void check_temp_status(QAStatus& temp, QAStatus& heater, const MsgID& m, const PollResult& r, const TempLimits& l);
// The inside air against its two warning limits; not a number is outside them.
void check_air_status(QAStatus& v, float celsius, float high, float low);
// The inside-air verdict from the mean of the selected air-temperature stream's new rows.
// A stream older than kQaMaxAge shows as unknown, like the control loops; a fresh stream
// without new rows, or none selected, keeps the verdict.
void update_air_status(QAStatus& v, const AirTemp& air, const PollResult& r, float high, float low);

// The pressure in bar from the front end's raw reading; NaN stays NaN.
float pressure_bar(double raw);

class TemperaturePoller : public DBPoller {
 public:
  TemperaturePoller();
  std::string_view name() const override { return "temperature QA"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;
  void query_failed(const PollContext& state) override;

 private:
  std::array<MsgID, 6> messages_;
  AirTemp air_;
};

}  // namespace panelhost::db_polling
