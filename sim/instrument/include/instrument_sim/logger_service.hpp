// The logger service: at most one running instance ("logger@NAME") on one project
// database; stores every record it is given and answers the logger commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "instrument_sim/logger_db.hpp"
#include "kvr_interface/params.hpp"
#include "kvr_interface/rpc.hpp"

namespace instrument_sim {

inline constexpr const char* kTempDb = "<temp>";

class LoggerService {
 public:
  // `root` is the board root; project files live in "/mnt/sdcard/" below it.
  LoggerService(std::filesystem::path root, kvr_interface::ParameterStore params);

  static void add_params(kvr_interface::ParameterStore& s);

  // Service-manager actions on "logger@..." units: "start", "stop", "restart",
  // "is-active". Returns the unit's state word.
  std::expected<std::string, std::string> unit(const std::string& verb, const std::string& unit, bool force_read_only);
  std::expected<void, std::string> start(const std::string& name, bool force_read_only);
  void stop();
  bool running();
  std::string instance();

  // One record; dropped (and counted) while no instance runs, and then false. A resend
  // (`once`) is stored only when it is not stored already.
  bool store(const std::string& format, const nlohmann::json& items, std::uint64_t ts_us, bool once = false);
  void count_dropped();

  // Periodic work: commits while writing (at least once a second), prunes "<temp>".
  void tick(std::uint64_t now_us);

  bool highrate();
  nlohmann::json status();

  void register_commands(kvr_interface::rpc::RpcServer& rpc);

  // While this says so the logger commits nothing: its periodic commit waits, "write_db",
  // "start_write", "stop_write" and "rename_db" fail with "The commit is held", and a stop
  // of the instance drops the uncommitted rows, as a power cut before the commit would.
  std::function<bool()> commit_held;

 private:
  // Commits the open transaction, unless the commit is held.
  std::expected<void, std::string> commit(LoggerDb& db);
  bool held() const { return commit_held && commit_held(); }
  void set_db_params();
  kvr_interface::rpc::CommandResult with_db(const std::function<kvr_interface::rpc::CommandResult(LoggerDb&)>& fn);

  std::filesystem::path root_;
  kvr_interface::ParameterStore params_;
  std::mutex mutex_;
  std::optional<LoggerDb> db_;
  std::string name_;
  bool writing_ = false;
  bool highrate_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t last_commit_us_ = 0;
  std::uint64_t last_prune_us_ = 0;
};

// The reply time of a query: the clock, never before the newest stored row.
std::uint64_t reply_time_us(LoggerDb& db);

}  // namespace instrument_sim
