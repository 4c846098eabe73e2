// The power poller of "db_poll": the power board's one-value status lines become the live
// values "battery_state" and "power_state", the USB power-delivery summary included.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

// Readings older than this show as NaN.
inline constexpr std::chrono::seconds kPowerMaxAge{10};

// Conversions of the board's raw readings (32-bit float arithmetic).
float battery_volts(float x);            // 2.88 + x × 0.064
float bus_volts(float x);                // x × 0.096
float input_amps(float x);               // x × 0.05
float supply_amps(float x);              // x as a 16-bit two's-complement count, × 2^-15 × 4.096 / 1.62304
std::uint32_t register_value(double x);  // the low 32 bits of x as a saturated signed 64-bit integer

// The power-delivery summary from the four registers: `pd_seen`, `pd_plug_present`,
// `pd_charger` and the available volts, amps and watts.
void derive_power_delivery(PowerState& p, std::uint32_t status, std::uint32_t pdstat, std::uint32_t pdo,
                           std::uint32_t pwr);

class PowerPoller : public DBPoller {
 public:
  PowerPoller();
  std::string_view name() const override { return "power"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;
  void query_failed(const PollContext& state) override;

  // The pass applied to the two live values (the caller holds "live_data").
  void update(LiveData& live, const PollResult& result) const;

 private:
  std::array<MsgID, 20> messages_;
};

}  // namespace panelhost::db_polling
