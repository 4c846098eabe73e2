// The CPU share of panelhost's thread "db_poll" while the whole system idles: instrument-sim
// with its logger on a project database, fixrelay with its simulated receiver, panelhost,
// and one browser subscribed to the page's keys. Reports the thread's CPU seconds per
// second (and the whole process's) over the run.
//
//   panelhost_db_poll_idle [seconds]    (default 60, after 10 s of warm-up)
#include <atomic>
#include <cstdio>
#include <thread>

#include "system_processes.hpp"
#include "test_http.hpp"
#include "thread_cpu.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  e2e::SystemProcesses sys("db-poll-idle");
  std::string failed = sys.prepare();
  if (failed.empty()) failed = sys.start_fixrelay();
  if (failed.empty()) failed = sys.start_sim({"--logger-db", "2024_05_01_grav-07_idle.wdb"});
  if (failed.empty()) failed = sys.start_panelhost();
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const std::string pid = std::to_string(sys.panelhost->pid());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> messages{0};
  std::thread browser([&] {
    test_http::WsClient ws(sys.http_port, "/api/state_ws");
    ws.send(R"({"command_state":true,"project_settings":true,"current_db_file":true,"station_list":true,)"
            R"("tilt_status":true,"battery_state":true,"power_state":true,"storage_state":true,"log_status":true,)"
            R"("qa_values":true,"gps_state":true,"pressure_state":true,"uptime_status":true})");
    while (!stop) {
      if (ws.quiet_for(200ms)) continue;
      (void)ws.recv();
      ++messages;
    }
  });

  const auto poll_cpu = [&] {
    return bench::threads_cpu_seconds(pid, [](std::string_view n) { return n == "db_poll"; });
  };
  const auto all_cpu = [&] { return bench::threads_cpu_seconds(pid, [](std::string_view) { return true; }); };
  std::this_thread::sleep_for(10s);
  const auto t0 = std::chrono::steady_clock::now();
  const double poll0 = poll_cpu(), all0 = all_cpu();
  const auto m0 = messages.load();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double poll = poll_cpu() - poll0, all = all_cpu() - all0;
  const auto m = messages.load() - m0;
  stop = true;
  browser.join();

  std::printf("idle system, one subscriber, %.0f s\n", wall);
  std::printf("db_poll   CPU %.3f s = %.2f %% of one core\n", poll, 100.0 * poll / wall);
  std::printf("panelhost CPU %.3f s = %.2f %% of one core\n", all, 100.0 * all / wall);
  std::printf("live-state messages to the subscriber: %.1f per second\n", static_cast<double>(m) / wall);
  return sys.panelhost->running() ? 0 : 1;
}
