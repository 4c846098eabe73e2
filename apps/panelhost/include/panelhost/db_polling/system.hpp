// The system-status poller of "db_poll": the core's uptime line, and the SD card's free
// and total space, with the oldest trashed projects deleted while the card runs short.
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
#include "panelhost/platform/storage_space.hpp"

namespace panelhost::db_polling {

// Below this much free space the trash gives up its oldest projects.
inline constexpr std::uint64_t kLowSpaceBytes = 500'000'000;
// The card is measured again after this long.
inline constexpr std::chrono::seconds kStorageInterval{30};

// What measuring the card needs from outside: the file-system figures and the trash listing
// (newest deletion first) of a card directory.
struct StorageEnvironment {
  platform::SpaceProbe probe;
  std::function<std::vector<TrashedProject>(const std::filesystem::path& card)> list_trash;
};

StorageEnvironment default_storage_environment();

// Measures the card into "storage_state" (free space counting what the trash holds), after
// deleting trashed projects, oldest first, until 500,000,000 bytes are free or the trash is
// empty. The caller holds "live_data" for the whole call.
void update_storage_space(LiveData& live);
void update_storage_space(LiveData& live, const StorageEnvironment& env);

class SystemPoller : public DBPoller {
 public:
  using Clock = kvr_interface::Clock;

  explicit SystemPoller(std::shared_ptr<Clock> clock = Clock::steady());
  SystemPoller(StorageEnvironment env, std::shared_ptr<Clock> clock);

  std::string_view name() const override { return "system status"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;

  // The pass applied to the live data (the caller holds "live_data").
  void update(LiveData& live, const PollResult& result);

 private:
  MsgID uptime_{"D:Core uptime: {} {}"};
  StorageEnvironment env_;
  std::shared_ptr<Clock> clock_;
  // The change count of "storage_state" as last seen, and when it was seen to change: a
  // measurement by someone else (a route) counts from the pass that finds it.
  std::optional<std::uint64_t> seen_count_;
  Clock::time_point measured_at_;
};

}  // namespace panelhost::db_polling
