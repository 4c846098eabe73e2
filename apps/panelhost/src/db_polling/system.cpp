/*
 * Copies the latest logged uptimes into the live data and refreshes the storage figures at
 * intervals. Both happen in update, which runs with the live data locked; the storage part runs
 * even when the result holds no uptime rows.
 */
#include "panelhost/db_polling/system.hpp"

#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

SystemPoller::SystemPoller(std::shared_ptr<Clock> clock)
    : SystemPoller(project::default_storage_environment(), std::move(clock)) {}

SystemPoller::SystemPoller(project::StorageEnvironment env, std::shared_ptr<Clock> clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

void SystemPoller::poll_messages(std::uint32_t stream, std::string_view text) { match_message(uptime_, stream, text); }

void SystemPoller::clear_messages() { uptime_.id.reset(); }

void SystemPoller::add_logger_query(PollQuery& query) const { add_columns(query.floats, uptime_, {0, 1}); }

void SystemPoller::update(LiveData& live, const PollResult& result) {
  if (auto view = uptime_.matched() ? result.float_stream(uptime_) : std::nullopt) {
    auto core = view->latest(0);
    auto system = view->latest(1);
    // Both values must be present, so the pair is replaced together or left as it was.
    if (core && system) {
      live.uptime_status.get_mut().core_uptime = saturating<std::uint64_t>(*core);
      live.uptime_status.get_mut().system_uptime = saturating<std::uint64_t>(*system);
    }
  }
  const auto now = clock_->now();
  // A changed count means the storage state was written elsewhere, which restarts the interval. A
  // total of zero bytes still forces a measurement on every update.
  if (live.storage_state.count() != seen_count_) {
    seen_count_ = live.storage_state.count();
    measured_at_ = now;
  }
  if (now - measured_at_ > kStorageInterval || live.storage_state->total_bytes == 0) {
    project::update_storage_space(live, env_);
    // Records this poller's own write, so the next update does not take it for an outside one.
    seen_count_ = live.storage_state.count();
    measured_at_ = now;
  }
}

bool SystemPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  auto live = state.live_data.lock_p();
  update(*live, result);
  return true;
}

}  // namespace panelhost::db_polling
