// The reading-noise and drive-amplitude quality checks of "db_poll".
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

// Without a reading row for this long the three verdicts are unknown.
inline constexpr std::chrono::seconds kReadingMaxAge{1};

// Upper-limit check: "warn" above the limit; "Unknown" for a value that is not finite.
void check_stddev_status(QAStatus& v, float value, float warn_limit);
// Band check around a nominal value: "error" outside ±limit; "Unknown" when not finite.
void check_amplitude_status(QAStatus& v, float value, float nominal, float error_limit);

struct ReadingLimits {
  double scale_factor = 0;
  float hf_stddev_warn_limit = 0;
  float amplitude_nominal = 0;
  float amplitude_error_limit = 0;
};

// One pass applied to "qa_values" (the caller holds "live_data").
void update_reading_checks(ChangeTracker<QAValues>& qa, const MsgID& m, const PollResult& r, const ReadingLimits& l);

class StdDevPoller : public DBPoller {
 public:
  std::string_view name() const override { return "reading QA"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;
  void query_failed(const PollContext& state) override;

 private:
  MsgID message_{"S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}"};
};

}  // namespace panelhost::db_polling
