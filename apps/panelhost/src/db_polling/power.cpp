/*
 * Turns the logged battery, charger and USB-C rows into the live battery and power state. Streams
 * are matched by their text, each pass asks for column 0 of the matched ones, and the reply is
 * converted and stored under the live-state lock. The plain readings are independent of each
 * other, while four registers are collected over passes and only together give the charger
 * summary. A failed query puts both states back to their defaults.
 */
#include "panelhost/db_polling/power.hpp"

#include <cmath>
#include <optional>

#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

namespace {

float as_is(float x) { return x; }

// The position is the key: kReadings, the register constants below and the constructor all refer
// to a pattern by its index, so a new pattern goes at the end or all of them change.
constexpr std::array<std::string_view, 20> kPatterns = {
    "S:pwr:BATT_A_CHARGE: {}",       "S:pwr:BATT_B_CHARGE: {}",
    "S:pwr:BATT_A_TIME_REM: {}",     "S:pwr:BATT_B_TIME_REM: {}",
    "S:pwr:BATT_A_CURR: {}",         "S:pwr:BATT_B_CURR: {}",
    "S:pwr:BATT_A_TIME_TO_FULL: {}", "S:pwr:BATT_B_TIME_TO_FULL: {}",
    "S:pwr:CHARGER_A_V_BAT: {}",     "S:pwr:CHARGER_B_V_BAT: {}",
    "S:pwr:CHARGER_A_V_BUS: {}",     "S:pwr:CHARGER_B_V_BUS: {}",
    "S:pwr:CHARGER_A_IIN: {}",       "S:pwr:CHARGER_B_IIN: {}",
    "S:pwr:USB_PD_STAT: {}",         "S:pwr:USB_PD_PDSTAT: {}",
    "S:pwr:USB_PD_ACTIVE_PDO: {}",   "S:pwr:USB_PD_PWR_STAT: {}",
    "S:pwr:PIEZO_CURR: {}",          "S:pwr:OEM_CURR: {}",
};

// Index in the message set -> field; the four registers (14 to 17) are handled apart.
struct Field {
  // Exactly one of the two member pointers is set per row. The conversion is applied to PowerState
  // fields only; a battery value is stored as logged.
  std::size_t index;
  float BatteryState::*battery = nullptr;
  float PowerState::*power = nullptr;
  float (*convert)(float) = as_is;
};

const std::array<Field, 16> kReadings = {{
    {0, &BatteryState::batt_a_charge},
    {1, &BatteryState::batt_b_charge},
    {2, &BatteryState::batt_a_time_rem},
    {3, &BatteryState::batt_b_time_rem},
    {4, &BatteryState::batt_a_curr},
    {5, &BatteryState::batt_b_curr},
    {6, &BatteryState::batt_a_time_to_full},
    {7, &BatteryState::batt_b_time_to_full},
    {8, nullptr, &PowerState::charger_a_vbat, battery_volts},
    {9, nullptr, &PowerState::charger_b_vbat, battery_volts},
    {10, nullptr, &PowerState::charger_a_vbus, bus_volts},
    {11, nullptr, &PowerState::charger_b_vbus, bus_volts},
    {12, nullptr, &PowerState::charger_a_iin, input_amps},
    {13, nullptr, &PowerState::charger_b_iin, input_amps},
    {18, nullptr, &PowerState::piezo_curr, supply_amps},
    {19, nullptr, &PowerState::oem_curr, supply_amps},
}};

// These must stay consecutive and in this order: update() reads them as kStatus + 0 to 3 and pairs
// them with the register fields by position.
constexpr std::size_t kStatus = 14, kPdStat = 15, kPdo = 16, kPwrStat = 17;

}  // namespace

// The offset counts at 0 too: raw 0 gives 2.88 V, raw 20 gives 2.88 + 1.28 = 4.16 V.
float battery_volts(float x) { return 2.88f + x * 0.064f; }
float bus_volts(float x) { return x * 0.096f; }
float input_amps(float x) { return x * 0.05f; }

// The raw value is a signed 16-bit number logged as unsigned, so the upper half is folded to
// negative first: 16384 gives about 1.26 A, 49152 becomes -16384 and gives about -1.26 A.
float supply_amps(float x) {
  const float s = x >= 32768.0f ? x - 65536.0f : x;  // a NaN stays NaN
  return s * (1.0f / 32768.0f) * 4.096f / 1.62304f;
}

// Goes through a signed 64-bit integer so that a register logged as a negative number keeps its
// low 32 bits: -1 becomes 0xFFFFFFFF. Casting such a double straight to an unsigned type would be
// undefined.
std::uint32_t register_value(double x) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(saturating<std::int64_t>(x)) & 0xFFFFFFFFu);
}

// The checks run from the most basic state on, and the first that applies ends the call with all
// amounts at 0. Past them, the current advertised by the USB-C connection is the starting point,
// which a fixed-supply contract replaces.
void derive_power_delivery(PowerState& p, std::uint32_t status, std::uint32_t pdstat, std::uint32_t pdo,
                           std::uint32_t pwr) {
  p.pd_seen = true;
  p.pd_plug_present = (status & 0x01u) != 0;
  auto nothing = [&](const char* text) {
    p.pd_charger = text;
    p.pd_available_volts = 0;
    p.pd_available_amps = 0;
    p.pd_available_watts = 0;
  };
  if ((status & 0x01u) == 0) return nothing("No plug detected");
  if ((pdstat & 0x40u) != 0) return nothing("Sourcing power");
  // Both bits are needed: a status of 0x05 has the plug but only one of them, and counts as not
  // connected.
  if ((status & 0x0Cu) != 0x0Cu) return nothing("Plug detected, not connected");
  std::string label = "USB-C default";
  std::uint32_t milliamps = 0;
  // Codes 0 and 1 keep the default label with 0 mA, so the offer reads 5 V, 0 A and 0 W. A pdstat
  // of 0x08 is code 2: 5 V at 1.5 A, 7.5 W.
  switch ((pdstat >> 2) & 3u) {
    case 2: label = "USB-C 1.5 A", milliamps = 1500; break;
    case 3: label = "USB-C 3.0 A", milliamps = 3000; break;
    default: break;
  }
  std::uint32_t millivolts = 5000;
  // A fixed-supply power data object: bits 31 and 30 clear.
  if (pdo != 0 && (pdo & 0xC0000000u) == 0) {
    label = "USB-PD";
    // Voltage comes in steps of 50 mV and current in steps of 10 mA. For 0x0004B12C both fields
    // are 300: 15000 mV and 3000 mA, which makes 45 W.
    millivolts = ((pdo >> 10) & 0x3FFu) * 50;
    milliamps = (pdo & 0x3FFu) * 10;
  }
  p.pd_available_volts = static_cast<float>(millivolts) / 1000.0f;
  p.pd_available_amps = static_cast<float>(milliamps) / 1000.0f;
  p.pd_available_watts = p.pd_available_volts * p.pd_available_amps;
  // Without the power bit only the label changes; the volts, amps and watts still tell what the
  // charger offers.
  p.pd_charger = (pwr & 0x01u) != 0 ? label : label + " (no power)";
}

PowerPoller::PowerPoller()
    : messages_{MsgID{kPatterns[0]},  MsgID{kPatterns[1]},  MsgID{kPatterns[2]},  MsgID{kPatterns[3]},
                MsgID{kPatterns[4]},  MsgID{kPatterns[5]},  MsgID{kPatterns[6]},  MsgID{kPatterns[7]},
                MsgID{kPatterns[8]},  MsgID{kPatterns[9]},  MsgID{kPatterns[10]}, MsgID{kPatterns[11]},
                MsgID{kPatterns[12]}, MsgID{kPatterns[13]}, MsgID{kPatterns[14]}, MsgID{kPatterns[15]},
                MsgID{kPatterns[16]}, MsgID{kPatterns[17]}, MsgID{kPatterns[18]}, MsgID{kPatterns[19]}} {}

void PowerPoller::poll_messages(std::uint32_t stream, std::string_view text) {
  match_messages(messages_, stream, text);
}

void PowerPoller::clear_messages() { clear_message_ids(messages_); }

void PowerPoller::add_logger_query(PollQuery& query) const {
  for (const auto& m : messages_) add_columns(query.floats, m, {0});
}

void PowerPoller::update(LiveData& live, const PollResult& r) const {
  for (const auto& f : kReadings) {
    r.live_value(messages_[f.index], kPowerMaxAge, [&](float x) {
      if (f.battery) {
        live.battery_state.get_mut().*f.battery = x;
      } else {
        live.power_state.get_mut().*f.power = f.convert(x);
      }
    });
  }
  // Collected apart first, so that a pass without a new register row returns before it asks for
  // write access to the power state.
  std::array<std::optional<std::uint32_t>, 4> read;
  bool any = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const MsgID& m = messages_[kStatus + i];
    if (!m.matched()) continue;
    auto view = r.float_stream(m);
    if (!view) continue;
    if (auto v = view->latest(0)) {
      read[i] = register_value(*v);
      any = true;
    }
  }
  if (!any) return;
  PowerState& p = live.power_state.get_mut();
  std::optional<std::uint32_t>* fields[4] = {&p.pd_status_reg, &p.pd_pdstat_reg, &p.pd_pdo_reg, &p.pd_pwr_stat_reg};
  for (std::size_t i = 0; i < 4; ++i) {
    // A reply holds only rows newer than the last pass, so a register missing from it keeps its
    // earlier value.
    if (read[i]) *fields[i] = read[i];
  }
  // No summary is made from a partial set: after a reset it waits until each of the four registers
  // has been read once.
  if (p.pd_status_reg && p.pd_pdstat_reg && p.pd_pdo_reg && p.pd_pwr_stat_reg) {
    derive_power_delivery(p, *p.pd_status_reg, *p.pd_pdstat_reg, *p.pd_pdo_reg, *p.pd_pwr_stat_reg);
  }
}

bool PowerPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  auto live = state.live_data.lock_p();
  update(*live, result);
  return true;
}

// The remembered registers go too, so the charger summary comes back only after all four have been
// read again.
void PowerPoller::query_failed(const PollContext& state) {
  auto live = state.live_data.lock_p();
  live->battery_state.set(BatteryState{});
  PowerState& p = live->power_state.get_mut();
  // Every reading unknown and the power-delivery summary cleared; a fresh value is exactly that.
  p = PowerState{};
}

}  // namespace panelhost::db_polling
