// The tilt quality check of "db_poll": how far the sensor is from its level point, smoothed,
// and the range the gimbal can reach from the frame's tilt.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

// A tilt line older than this shows as unknown.
inline constexpr std::chrono::seconds kTiltMaxAge{10};

// Degrees of a raw tilt reading: asin(raw × 1.5e-5), narrowed to 32 bits.
float tilt_degrees(double raw);

// "OK" while both smoothed errors are under 0.01°, else "Not Zeroed".
std::string_view zeroing_verdict(float x_err, float y_err);

// The parameters the check reads.
struct TiltLimits {
  float tilt_max_x = 0;
  float tilt_max_y = 0;
  std::array<float, 4> range{};  // range_min_x, range_max_x, range_min_y, range_max_y
};

// One pass applied to "tilt_status" (the caller holds "live_data").
void update_tilt_status(ChangeTracker<TiltStatus>& status, const MsgID& sensor, const MsgID& frame, const PollResult& r,
                        const TiltLimits& l);

class TiltPoller : public DBPoller {
 public:
  TiltPoller();
  std::string_view name() const override { return "tilt QA"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;
  void query_failed(const PollContext& state) override;

 private:
  std::array<MsgID, 2> messages_;
};

}  // namespace panelhost::db_polling
