/*
 * Turns one matched logger message into a noise verdict and two amplitude verdicts. The poller
 * requests the columns, then update_reading_checks averages the returned rows and writes the
 * verdicts into the shared live data under its lock. Without rows the old verdicts stand until the
 * message is too old, then become Unknown. A failed query resets them at once.
 */
#include "panelhost/db_polling/stddev.hpp"

#include <cmath>

#include "kvr_interface/params.hpp"
#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

namespace {

constexpr double kCountHz = 1.4210854715202004e-7;
constexpr double kAmplitudeVolts = 9.651639380325857e-7;

void unknown(QAStatus& v, float high, float low) {
  v.status = "Unknown";
  v.value = kNaN;
  v.error = 0;
  v.threshold_high = high;
  v.threshold_low = low;
}

}  // namespace

void check_stddev_status(QAStatus& v, float value, float warn_limit) {
  v.threshold_high = warn_limit;
  v.threshold_low = 0;
  check_one_limit(v, value, warn_limit, true, "warn");
}

// The thresholds bound the deviation from nominal, not the value itself. With nominal 1.0 and
// limit 0.25, a value of 1.5 gives d = 0.5 and reads error, while 1.25 gives exactly 0.25 and is
// still ok.
void check_amplitude_status(QAStatus& v, float value, float nominal, float error_limit) {
  v.value = value;
  v.threshold_high = error_limit;
  v.threshold_low = -error_limit;
  // NaN would make both comparisons below false and so read as ok.
  if (!std::isfinite(value)) {
    v.status = "Unknown";
    v.error = 0;
    return;
  }
  const float d = value - nominal;
  v.error = d;
  v.status = (d > error_limit || d < -error_limit) ? "error" : "ok";
}

void update_reading_checks(ChangeTracker<QAValues>& qa, const MsgID& m, const PollResult& r, const ReadingLimits& l) {
  if (auto view = m.matched() ? r.float_stream(m) : std::nullopt; view && view->rows() > 0) {
    // A missing scale factor arrives as 0.0, so the division gives infinity, or NaN when the mean
    // is zero.
    const float noise = std::fabs(static_cast<float>(column_mean(*view, 6) * kCountHz / l.scale_factor / 9.81));
    const float a1 = static_cast<float>(column_mean(*view, 2) * kAmplitudeVolts);
    const float a2 = static_cast<float>(column_mean(*view, 3) * kAmplitudeVolts);
    QAValues& v = qa.get_mut();
    check_stddev_status(v.hf_stddev, noise, l.hf_stddev_warn_limit);
    check_amplitude_status(v.amp1, a1, l.amplitude_nominal, l.amplitude_error_limit);
    check_amplitude_status(v.amp2, a2, l.amplitude_nominal, l.amplitude_error_limit);
    return;
  }
  // An empty poll within the age limit returns before get_mut(), so the verdicts stay untouched.
  // An unmatched message or an absent age falls through to Unknown.
  const auto age = r.age(m);
  if (m.matched() && age && *age <= static_cast<std::uint64_t>(std::chrono::microseconds(kReadingMaxAge).count())) {
    return;
  }
  QAValues& v = qa.get_mut();
  unknown(v.hf_stddev, l.hf_stddev_warn_limit, 0);
  unknown(v.amp1, l.amplitude_error_limit, -l.amplitude_error_limit);
  unknown(v.amp2, l.amplitude_error_limit, -l.amplitude_error_limit);
}

void StdDevPoller::poll_messages(std::uint32_t stream, std::string_view text) { match_message(message_, stream, text); }

void StdDevPoller::clear_messages() { message_.id.reset(); }

// Keep these indexes in step with the column_mean calls in update_reading_checks.
void StdDevPoller::add_logger_query(PollQuery& query) const { add_columns(query.floats, message_, {2, 3, 6}); }

bool StdDevPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  ReadingLimits l;
  {
    // The inner block releases this lock before the live data lock is taken.
    auto drtu = state.drtu_parameters.lock_p();
    l.scale_factor = kvr_interface::params::get_param<double>(*drtu, "CHIP_CALIB_PARAMS", "scale_factor").value_or(0.0);
  }
  auto limit = [&](const char* member) {
    return state.ui_parameters.get_param_val<float>("QA_PARAMS", member).value_or(0.0f);
  };
  l.hf_stddev_warn_limit = limit("hf_stddev_warn_limit");
  l.amplitude_nominal = limit("amplitude_nominal");
  l.amplitude_error_limit = limit("amplitude_error_limit");
  auto live = state.live_data.lock_p();
  update_reading_checks(live->qa_values, message_, result, l);
  return true;
}

void StdDevPoller::query_failed(const PollContext& state) {
  auto live = state.live_data.lock_p();
  QAValues& v = live->qa_values.get_mut();
  for (QAStatus* s : {&v.amp1, &v.amp2, &v.hf_stddev}) *s = QAStatus::make(s->unit);
}

}  // namespace panelhost::db_polling
