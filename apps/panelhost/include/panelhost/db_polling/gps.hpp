// The GNSS poller of "db_poll": the GNSS service's once-a-second status lines, read back
// from the project database, become the logged half of the live value "gps_state".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "panelhost/db_polling/poller.hpp"
#include "panelhost/gps/gps_state.hpp"

namespace panelhost::db_polling {

// A measurement group whose newest line is older than this is shown absent.
inline constexpr std::uint64_t kGnssMaxAgeUs = 5'000'000;

// The eleven status lines, in their fixed order.
enum class GnssLine : std::size_t {
  Solution,
  Position,
  Satellites,
  Dop,
  Time,
  Baseline,
  Corrections,
  Link,
  Receiver,
  Error,
  CorrectionError,
  Count
};

using GnssMessages = std::array<MsgID, static_cast<std::size_t>(GnssLine::Count)>;
GnssMessages gnss_messages();

// The newest value of each of the columns 0 to n-1, in column order; nothing when any of
// them has no value.
std::optional<std::vector<double>> latest_row(const StreamView<double>& view, std::size_t n);

// The groups rebuilt from one line's newest values (its columns in order).
GpsSolution solution_from(const std::vector<double>& c);
GpsPosition position_from(const std::vector<double>& c);
GpsSatellites satellites_from(const std::vector<double>& c);
GpsDop dop_from(const std::vector<double>& c);
GnssTime time_from(const std::vector<double>& c);
GpsBaseline baseline_from(const std::vector<double>& c);
GpsCorrections corrections_from(const std::vector<double>& c);
GpsLink link_from(const std::vector<double>& c);

// One pass applied to a copy of the state: what process_logger_query writes.
void update_gps_state(GpsState& state, const GnssMessages& messages, const PollResult& result);

class GpsPoller : public DBPoller {
 public:
  std::string_view name() const override { return "GNSS data"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;

 private:
  GnssMessages messages_ = gnss_messages();
};

}  // namespace panelhost::db_polling
