/*
 * Judges three temperature loops with their heaters, the internal air and two fans, and derives a
 * pressure from the frontend reading. Log text is matched to message patterns, the matched
 * messages decide which columns are queried, and the result is checked against limits read afresh
 * on each pass. Parameters are gathered first, then every verdict is written under one live data
 * lock. A failed query resets the verdicts and the pressure.
 */
#include "panelhost/db_polling/temperature.hpp"

#include <cmath>
#include <cstring>

#include "kvr_interface/params.hpp"
#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

namespace {

using kvr_interface::params::get_param;

// These values index messages_, so their order must match the constructor's list. The first three
// also index the loops array and must stay 0 to 2.
enum Entry : std::size_t { kTec1, kTec2, kChip, kFrontend, kFan1, kFan2 };

// The initial verdict with the unit it keeps.
void unknown(QAStatus& v) { v = QAStatus::make(v.unit); }

float ui_limit(const PollContext& state, const char* member) {
  return state.ui_parameters.get_param_val<float>("QA_PARAMS", member).value_or(0.0f);
}

}  // namespace

// The limit is a lower bound here, hence false where the upper-bound check for the noise passes
// true.
void check_min_status(QAStatus& v, float value, float min_limit) {
  v.threshold_high = 0;
  v.threshold_low = min_limit;
  check_one_limit(v, value, min_limit, false, "error");
}

// Sets two verdicts from one control message: column 1 is the temperature, column 2 the controller
// output. An empty result changes nothing until the message is stale.
void check_temp_status(QAStatus& temp, QAStatus& heater, const MsgID& m, const PollResult& r, const TempLimits& l) {
  const auto view = m.matched() ? r.float_stream(m) : std::nullopt;
  if (!view || view->rows() == 0) {
    // A loop that stopped logging must not keep its last verdict for ever.
    if (stale(r, m, kQaMaxAge)) {
      unknown(temp);
      unknown(heater);
    }
    return;
  }
  const float t = static_cast<float>(column_mean(*view, 1));
  const float o = static_cast<float>(column_mean(*view, 2));

  temp.threshold_high = l.error_limit;
  temp.threshold_low = -l.error_limit;
  const float d = t - l.setpoint;
  // Written so that a temperature that is not a number fails.
  temp.status = (d >= -l.error_limit && d <= l.error_limit) ? "ok" : "error";
  temp.error = d;
  temp.value = t;

  // Heater power as a percentage of its maximum, taken as the square of the output ratio. An
  // output of 0.5 with a clamp maximum of 1.0 gives 0.25 * 100 = 25. The sign of the output is
  // lost in the square.
  const float ratio = o / l.clamp_max;
  const float p = ratio * ratio * 100.0f;
  heater.threshold_high = l.heater_high;
  heater.threshold_low = l.heater_low;
  heater.value = p;
  // A clamp maximum of zero with a nonzero output gives infinity, which lands in this branch. Zero
  // over zero gives NaN, which fails both comparisons and needs the isnan branch to keep it from
  // reading ok.
  if (p > l.heater_high) {
    heater.status = "warn";
    heater.error = p - l.heater_high;
  } else if (p < l.heater_low) {
    heater.status = "warn";
    heater.error = p - l.heater_low;
  } else if (std::isnan(p)) {
    heater.status = "warn";  // no output or no clamp maximum: not a working heater
    heater.error = 0;
  } else {
    heater.status = "ok";
    heater.error = 0;
  }
}

void check_air_status(QAStatus& v, float celsius, float high, float low) {
  v.threshold_high = high;
  v.threshold_low = low;
  v.value = celsius;
  // Both bounds count as ok, and NaN fails the test and reads warn. Unlike the loop temperatures,
  // the thresholds here are absolute temperatures, not deviations.
  v.status = (celsius >= low && celsius <= high) ? "ok" : "warn";
}

void update_air_status(QAStatus& v, const AirTemp& air, const PollResult& r, float high, float low) {
  if (!air.selected.matched()) return;
  if (auto view = r.float_stream(air.selected); view && view->rows() > 0) {
    check_air_status(v, static_cast<float>(air.to_celsius(column_mean(*view, 0))), high, low);
    return;
  }
  // The power board stopped logging the air: its last verdict must not stand for ever.
  if (stale(r, air.selected, kQaMaxAge)) unknown(v);
}

float pressure_bar(double raw) {
  // Returning one fixed quiet NaN keeps its bits the same from poll to poll, which the bytewise
  // comparison in process_logger_query relies on.
  if (std::isnan(raw)) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(frontend_pressure_bar(raw));
}

// The placeholders count from 0, so in the three control patterns temp is column 1 and output is
// column 2. The additional output_raw of the TEC patterns is not queried.
TemperaturePoller::TemperaturePoller()
    : messages_{MsgID{"S:drtu:TEC1 TEMP Control raw: {} temp: {} output: {} output_raw: {}"},
                MsgID{"S:drtu:TEC2 TEMP Control raw: {} temp: {} output: {} output_raw: {}"},
                MsgID{"S:drtu:CHIP Control raw: {} temp: {} output: {}"},
                MsgID{"S:drtu:Frontend ADC values: {} {}"},
                MsgID{"S:pwr:FAN1_RPM: {}"},
                MsgID{"S:pwr:FAN2_RPM: {}"}} {}

void TemperaturePoller::poll_messages(std::uint32_t stream, std::string_view text) {
  match_messages(messages_, stream, text);
  air_.poll_messages(stream, text);
}

void TemperaturePoller::clear_messages() {
  clear_message_ids(messages_);
  air_.clear_messages();
}

void TemperaturePoller::add_logger_query(PollQuery& query) const {
  for (std::size_t i : {kTec1, kTec2, kChip}) add_columns(query.floats, messages_[i], {1, 2});
  for (std::size_t i : {kFrontend, kFan1, kFan2}) add_columns(query.floats, messages_[i], {0});
  add_columns(query.floats, air_.selected, {0});
}

bool TemperaturePoller::process_logger_query(const PollContext& state, const PollResult& result) {
  std::array<TempLimits, 3> loops;
  {
    // The block ends this lock before the live data lock is taken. A missing setpoint or clamp
    // maximum becomes 0.
    auto drtu = state.drtu_parameters.lock_p();
    const char* groups[3] = {"PID_TEC1_PARAMS", "PID_TEC2_PARAMS", "PID_CHIP_PARAMS"};
    for (std::size_t i = 0; i < 3; ++i) {
      loops[i].setpoint = get_param<float>(*drtu, groups[i], "setpoint").value_or(0.0f);
      loops[i].clamp_max = get_param<float>(*drtu, groups[i], "clamp_max").value_or(0.0f);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const bool chip = i == kChip;
    // Both box loops share one set of limits and the chip has its own. A missing error limit
    // becomes 0, so only a temperature exactly on the setpoint would then read ok.
    loops[i].error_limit = ui_limit(state, chip ? "chip_error_limit" : "boxtemp_error_limit");
    loops[i].heater_high = ui_limit(state, chip ? "chip_heater_warn_high" : "box_heater_warn_high");
    loops[i].heater_low = ui_limit(state, chip ? "chip_heater_warn_low" : "box_heater_warn_low");
  }
  const float air_high = ui_limit(state, "internal_air_temp_warn_high");
  const float air_low = ui_limit(state, "internal_air_temp_warn_low");
  const float fan_limit = ui_limit(state, "fan_rpm_error_limit");

  auto live = state.live_data.lock_p();
  QAValues& qa = live->qa_values.get_mut();
  check_temp_status(qa.box1_temp, qa.box1_heat, messages_[kTec1], result, loops[kTec1]);
  check_temp_status(qa.box2_temp, qa.box2_heat, messages_[kTec2], result, loops[kTec2]);
  check_temp_status(qa.chip_temp, qa.chip_heat, messages_[kChip], result, loops[kChip]);

  update_air_status(qa.internal_air_temp, air_, result, air_high, air_low);

  result.live_value(messages_[kFan1], kQaMaxAge, [&](float rpm) { check_min_status(qa.fan1_rpm, rpm, fan_limit); });
  result.live_value(messages_[kFan2], kQaMaxAge, [&](float rpm) { check_min_status(qa.fan2_rpm, rpm, fan_limit); });

  // The pressure is compared through read access first, so get_mut() is called only when there is
  // a new value to store.
  result.live_value(messages_[kFrontend], kQaMaxAge, [&](float raw) {
    const float p = pressure_bar(raw);
    const float stored = live->pressure_state->pressure;
    // Bit for bit: a second NaN is no change either.
    if (std::memcmp(&p, &stored, sizeof p) != 0) live->pressure_state.get_mut().pressure = p;
  });
  return true;
}

// Unlike an empty result, a failed query does not wait for kQaMaxAge: the verdicts fall back to
// their initial state, keeping their units, and the pressure becomes NaN.
void TemperaturePoller::query_failed(const PollContext& state) {
  auto live = state.live_data.lock_p();
  QAValues& qa = live->qa_values.get_mut();
  for (QAStatus* v : {&qa.box1_temp, &qa.box2_temp, &qa.chip_temp, &qa.internal_air_temp, &qa.box1_heat, &qa.box2_heat,
                      &qa.chip_heat, &qa.fan1_rpm, &qa.fan2_rpm}) {
    unknown(*v);
  }
  live->pressure_state.get_mut().pressure = std::numeric_limits<float>::quiet_NaN();
}

}  // namespace panelhost::db_polling
