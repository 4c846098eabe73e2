// instrument-sim as a whole: the service router on one HTTP endpoint, the services
// "logger", "drtu", "tilt", "pwr", "calib" and the control service "sim", the log intake
// at "/debug/push/", the pull of the GNSS service's records, and the simulation clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument_sim/faults.hpp"
#include "instrument_sim/instrument.hpp"
#include "instrument_sim/logger_service.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/rpc.hpp"

namespace instrument_sim {

struct SimOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 6674;  // 0: any free port
  std::string gps = "127.0.0.1:5761";
  bool no_gps = false;
  std::filesystem::path root = "/";
  std::filesystem::path params_dir;  // empty: <root>/var/lib/instrument-sim
  // The logger instance at start; unset: the one the last run on this board root left
  // running (as the board's service manager keeps a unit), else "<temp>".
  std::optional<std::string> logger_db;
  std::optional<nlohmann::json> state;
  std::uint64_t seed = 1;
  double speed = 1.0;
  bool legacy_calib = false;
};

// Splits "host:port"; nothing when it has no valid port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& addr);

class Simulator {
 public:
  explicit Simulator(SimOptions opt);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the router and starts the clock and the pull; fails when binding fails.
  std::expected<void, std::string> start();
  void stop();
  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:port"

  LoggerService& logger() { return *logger_; }
  Instrument& instrument() { return *instrument_; }
  Faults& faults() { return faults_; }

  // Control commands, as the "sim" channel answers them.
  nlohmann::json get_state();

 private:
  void route(kvr_interface::http_server::Connection conn, kvr_interface::http_server::Request req);
  void serve_push(kvr_interface::http_server::Connection conn, const kvr_interface::http_server::Request& req);
  void clock_loop();
  void pull_loop();
  // A record in the pushed form; false when it is not one. One that came in on the log
  // intake (`pushed`) may be dropped by a "drop" fault.
  bool store_record(std::string_view text, bool pushed = false);
  void register_control();
  void apply_connection_faults(const Fault& f);
  void close_push_connections();
  bool force_read_only();
  // The running logger instance ("" for none), kept in the parameter directory so that a
  // restart takes it up again.
  void remember_logger_unit();
  std::optional<std::string> remembered_logger_unit() const;
  void emit_lines(double now_s);

  SimOptions opt_;
  std::map<std::string, kvr_interface::rpc::RpcServer> rpc_;  // per service, "sim" included
  std::map<std::string, kvr_interface::ParameterStore> stores_;
  std::unique_ptr<Instrument> instrument_;
  std::unique_ptr<LoggerService> logger_;
  Faults faults_;
  std::unique_ptr<kvr_interface::http_server::HttpServer> http_;
  std::atomic<bool> running_{false};
  std::thread clock_thread_, pull_thread_;
  // Pushed records the intake took while no logger ran: dropped, as the router drops them.
  std::atomic<std::uint64_t> pushed_without_logger_{0};
  std::mutex push_mutex_;
  std::vector<kvr_interface::http_server::ConnectionHandle> push_conns_;
  std::mutex pull_mutex_;
  std::optional<kvr_interface::http_server::ConnectionHandle> pull_conn_unused_;
  double start_s_ = 0;
  double last_uptime_s_ = 0;
  std::atomic<std::uint64_t> pulled_{0};
};

}  // namespace instrument_sim
