// Big projects: the whole system (instrument-sim, fixrelay, panelhost) loading a project of
// many stations, and its live state afterwards.
//
//   panelhost_big_project [stations...]          (default 100 500 2000)
//   panelhost_big_project --subscribers N --seconds S [stations...]
//
// For each size a project is built in a fresh board root, as the logger stores a campaign:
// each station a 60 s reading (its start, length and stop events around every line the
// stand-in instrument writes in that minute) and 30 s to the next, with the GNSS status
// lines that the GNSS service publishes every second all the while (its simulator's fix),
// about 2,530 rows in 43 streams per station, written straight into the stand-in logger's
// project database in one transaction.
// Then the programs start, the project is loaded over HTTP and the run reports
//   - how long the Load command took (the request until "command_state" says done),
//     while N subscribers (default 40) of the operator page's own keys
//     (static/assets/app.js) follow the live state,
//   - panelhost's resident size once it is done,
//   - then, with nothing running, for S seconds (default 30) after a settling time:
//     messages per second per subscriber, their mean JSON size, panelhost's CPU share and
//     its CPU time (whole process) per subscriber-message,
// and at the end the ratio of each figure between the largest and the smallest size.
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixrelay/debug.hpp"
#include "fixrelay/sensor.hpp"
#include "fixrelay/sim.hpp"
#include "instrument_sim/instrument.hpp"
#include "instrument_sim/logger_db.hpp"
#include "instrument_sim/logger_service.hpp"
#include "page_subscription.hpp"
#include "panelhost/core/records.hpp"
#include "system_processes.hpp"
#include "test_http.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace is = instrument_sim;

constexpr double kReadingSeconds = 60;
constexpr double kGapSeconds = 30;

std::string gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

std::string uuid_of(std::mt19937_64& rng) {
  const std::uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff, b >> 52,
                     b & 0xffffffffffffull);
}

struct Built {
  std::uint64_t rows = 0;
  std::size_t streams = 0;
  double seconds = 0;
};

// Writes the project into `file` below the board root, as the logger would have stored it.
Built build_project(const std::filesystem::path& root, const std::string& file, int stations) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto params = root / "var/lib/big-project-builder";
  std::filesystem::create_directories(params);
  kvr_interface::ParameterStore drtu(params / "drtu.json"), tilt(params / "tilt.json"), pwr(params / "pwr.json");
  is::Instrument::add_drtu_params(drtu, false);
  is::Instrument::add_tilt_params(tilt, false);
  is::Instrument::add_pwr_params(pwr);
  is::Instrument instrument(is::InstrumentOptions{}, std::move(drtu), std::move(tilt), std::move(pwr));

  auto db = is::LoggerDb::open_file(is::board_path(root, "/mnt/sdcard/" + file), false);
  if (!db) throw std::runtime_error(db.error());
  Built b;
  const auto sink = [&](const std::string& format, json items, std::uint64_t ts) {
    db->insert(format, items, ts);
    ++b.rows;
  };
  panelhost::StationCalibration cal;
  cal.scale_factor = 15000;
  cal.alpha_factor = 1;
  cal.temp_sensor = 2;
  const std::string cal_text = cal.to_json();
  std::mt19937_64 rng(static_cast<std::uint64_t>(stations));
  const double span = kReadingSeconds + kGapSeconds;
  const double first = std::floor(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()) -
                                  span * stations - 3600);
  const auto us = [](double s) { return static_cast<std::uint64_t>(std::llround(s * 1e6)); };
  // The GNSS service's lines, once a second from the first station's start on.
  double gnss_time = first;
  const auto gnss_created = fixrelay::sensor::Publisher::Clock::time_point{};
  fixrelay::sensor::Publisher gnss(
      [&](fixrelay::sensor::StatusRecord rec) {
        sink(fixrelay::debug::with_source(rec.tpl), rec.items, us(gnss_time));
      },
      gnss_created);
  const auto gnss_until = [&](double until) {
    for (; gnss_time < until; gnss_time += 1) {
      const double t = gnss_time - first;
      gnss.publish(fixrelay::sim::report_from_state(fixrelay::SimState::defaults(), t, gnss_time),
                   gnss_created + std::chrono::seconds(static_cast<long long>(t)));
    }
  };
  for (int i = 0; i < stations; ++i) {
    const double start = first + span * i;
    gnss_until(start);
    const std::string uuid = uuid_of(rng);
    sink("I:ui:Start station uuid: {}, name: {}, calibration: {}",
         json::array({uuid, fmt::format("Station {}", i + 1), cal_text}), us(start));
    sink("I:ui:Station length uuid: {}, seconds: {}", json::array({uuid, "60"}), us(start));
    for (int t = 1; t <= static_cast<int>(kReadingSeconds * 10); ++t) {
      instrument.tick(start + t * 0.1, sink, false);
      if (t % 10 == 0) gnss_until(start + t * 0.1);
    }
    sink("I:ui:Stop station uuid: {}", json::array({uuid}), us(start + kReadingSeconds + 0.05));
  }
  if (auto c = db->commit(); !c) throw std::runtime_error(c.error());
  b.streams = db->streams().size();
  b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return b;
}

// CPU nanoseconds of a process's threads by name, the numbered ones ("http_io3") together.
std::map<std::string, std::uint64_t> cpu_by_thread(int pid) {
  std::map<std::string, std::uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e :
       std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    std::uint64_t ns = 0;
    if (std::ifstream(e.path() / "schedstat") >> ns) out[name] += ns;
  }
  return out;
}

double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Figures {
  int stations = 0;
  Built built;
  double load_s = 0;
  double rss = 0;
  double msgs_per_s = 0;                       // per subscriber
  double mean_json = 0;                        // bytes
  double cpu_share = 0;                        // of one core
  double us_per_msg = 0;                       // CPU per subscriber-message
  std::map<std::string, double> thread_share;  // CPU share of one core by thread name
};

// Reads one subscriber's messages, counting them and their JSON bytes while `counting`.
struct Subscriber {
  std::unique_ptr<test_http::WsClient> ws;
  std::atomic<std::uint64_t> messages{0}, json_bytes{0};
  std::thread reader;
};

Figures run(int stations, int subscribers, int seconds) {
  Figures f;
  f.stations = stations;
  e2e::SystemProcesses sys("big-project");
  std::string failed = sys.prepare();
  const std::string file = fmt::format("2026_01_01_grav-07_Big{}.wdb", stations);
  if (failed.empty()) f.built = build_project(sys.dir.path(), file, stations);
  if (failed.empty()) failed = sys.start_fixrelay();
  if (failed.empty()) failed = sys.start_sim();
  if (failed.empty()) failed = sys.start_panelhost();
  if (!failed.empty()) throw std::runtime_error(failed);
  const int pid = sys.panelhost->pid();
  std::this_thread::sleep_for(3s);

  // The page's subscribers, open through the load as the operator's page would be; the
  // first also watches the load through the command state.
  std::atomic<bool> stop{false}, counting{false}, running_seen{false}, load_done{false};
  std::vector<std::unique_ptr<Subscriber>> subs;
  // The readers end before anything they use, also when the run fails.
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::unique_ptr<Subscriber>>& subs;
    ~Join() {
      stop = true;
      for (auto& s : subs)
        if (s->reader.joinable()) s->reader.join();
    }
  } join{stop, subs};
  for (int i = 0; i < subscribers; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->ws = std::make_unique<test_http::WsClient>(sys.http_port, "/api/state_ws");
    s->ws->send(bench::kPageSubscription);
    subs.push_back(std::move(s));
  }
  for (int i = 0; i < subscribers; ++i) {
    Subscriber* p = subs[static_cast<std::size_t>(i)].get();
    const bool watcher = i == 0;
    p->reader = std::thread([p, watcher, &stop, &counting, &running_seen, &load_done] {
      while (!stop) {
        if (p->ws->quiet_for(100ms)) continue;
        auto m = p->ws->recv();
        if (m.opcode != 2) continue;
        if (watcher && !load_done) {
          auto j = json::parse(gunzip(m.payload), nullptr, false);
          if (j.contains("command_state") && j["command_state"].value("command_type", "") == "load") {
            const std::string st = j["command_state"].value("state", "");
            if (st == "running") running_seen = true;
            if (running_seen && st == "done") load_done = true;
          }
        }
        if (!counting) continue;
        ++p->messages;
        p->json_bytes += gunzip(m.payload).size();
      }
    });
  }
  std::this_thread::sleep_for(5s);

  // The load.
  const auto l0 = std::chrono::steady_clock::now();
  auto r = test_http::request(sys.http_port, "POST", "/api/load_project",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=" + file);
  if (r.status != 200) throw std::runtime_error("load_project: " + std::to_string(r.status) + " " + r.body);
  while (!load_done) {
    if (std::chrono::steady_clock::now() - l0 > 900s) throw std::runtime_error("the load did not finish");
    std::this_thread::sleep_for(20ms);
  }
  f.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count();
  std::this_thread::sleep_for(2s);
  f.rss = rss_mb(pid);
  std::this_thread::sleep_for(10s);
  const std::string spid = std::to_string(pid);
  const auto all = [&] { return bench::threads_cpu_seconds(spid, [](std::string_view) { return true; }); };
  // For a profiler to attach to the steady phase.
  std::fprintf(stderr, "%d stations: loaded in %.1f s; panelhost %d measured for %d s\n", stations, f.load_s, pid,
               seconds);
  counting = true;
  const auto m0 = std::chrono::steady_clock::now();
  const double cpu0 = all();
  const auto threads0 = cpu_by_thread(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = all() - cpu0;
  const auto threads1 = cpu_by_thread(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
  for (const auto& [name, ns] : threads1) {
    const auto before = threads0.find(name);
    const std::uint64_t spent = ns - (before == threads0.end() || before->second > ns ? 0 : before->second);
    if (spent > 0) f.thread_share[name] = static_cast<double>(spent) * 1e-9 / wall;
  }
  counting = false;
  std::uint64_t messages = 0, bytes = 0;
  for (auto& s : subs) {
    messages += s->messages;
    bytes += s->json_bytes;
  }
  f.msgs_per_s = static_cast<double>(messages) / subscribers / wall;
  f.mean_json = messages ? static_cast<double>(bytes) / static_cast<double>(messages) : 0;
  f.cpu_share = cpu / wall;
  f.us_per_msg = messages ? cpu / static_cast<double>(messages) * 1e6 : 0;
  if (!sys.panelhost->running()) throw std::runtime_error("panelhost stopped");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int subscribers = 40, seconds = 30;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--subscribers" && i + 1 < argc) {
      subscribers = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {100, 500, 2000};
  std::vector<Figures> all;
  std::printf(
      "stations  rows      streams built  load      per station  RSS      msgs/s/sub  mean JSON  CPU     "
      "CPU/sub-msg\n");
  for (int n : sizes) {
    try {
      const Figures f = run(n, subscribers, seconds);
      std::printf("%-9d %-9llu %-7zu %5.1f s  %6.1f s  %7.1f ms  %5.1f MB  %6.2f      %6.0f B   %5.1f %%  %6.0f us\n",
                  f.stations, static_cast<unsigned long long>(f.built.rows), f.built.streams, f.built.seconds, f.load_s,
                  1000.0 * f.load_s / f.stations, f.rss, f.msgs_per_s, f.mean_json, 100.0 * f.cpu_share, f.us_per_msg);
      std::printf("          CPU by thread:");
      for (const auto& [name, share] : f.thread_share) {
        if (share >= 0.0005) std::printf(" %s %.2f%%", name.c_str(), 100.0 * share);
      }
      std::printf("\n");
      std::fflush(stdout);
      all.push_back(f);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%d stations: %s\n", n, e.what());
      return 1;
    }
  }
  if (all.size() >= 2) {
    const Figures& a = all.front();
    const Figures& b = all.back();
    std::printf(
        "%d/%d stations: load per station %.2fx, RSS %.2fx, messages %.2fx, mean JSON %.2fx, "
        "CPU per subscriber-message %.2fx\n",
        b.stations, a.stations, (b.load_s / b.stations) / (a.load_s / a.stations), b.rss / a.rss,
        b.msgs_per_s / a.msgs_per_s, b.mean_json / a.mean_json, b.us_per_msg / a.us_per_msg);
  }
  return 0;
}
