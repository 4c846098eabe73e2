// The system-status poller of "db_poll": the core's uptime line, and the SD card's free
// and total space, with the oldest trashed projects deleted while the card runs short.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  using Clock = std::chrono::steady_clock;

  SystemPoller();
  SystemPoller(StorageEnvironment env, std::function<Clock::time_point()> now);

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
  std::function<Clock::time_point()> now_;
};

}  // namespace panelhost::db_polling
