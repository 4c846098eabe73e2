// The system-status poller of "db_poll": the core's uptime line, and the SD card's free
// and total space measured again every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/project_list.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/project/card_space.hpp"

namespace panelhost::db_polling {

// The card is measured again after this long.
inline constexpr std::chrono::seconds kStorageInterval{30};

class SystemPoller : public DBPoller {
 public:
  using Clock = kvr_interface::Clock;

  explicit SystemPoller(std::shared_ptr<Clock> clock = Clock::steady());
  SystemPoller(project::StorageEnvironment env, std::shared_ptr<Clock> clock);

  std::string_view name() const override { return "system status"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;

  // The pass applied to the live data (the caller holds "live_data").
  void update(LiveData& live, const PollResult& result);

 private:
  MsgID uptime_{"D:Core uptime: {} {}"};
  project::StorageEnvironment env_;
  std::shared_ptr<Clock> clock_;
  // The change count of "storage_state" as last seen, and when it was seen to change: a
  // measurement by someone else (a route) counts from the pass that finds it.
  std::optional<std::uint64_t> seen_count_;
  Clock::time_point measured_at_;
};

}  // namespace panelhost::db_polling
