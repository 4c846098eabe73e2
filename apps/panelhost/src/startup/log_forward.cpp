#include "panelhost/startup/log_forward.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/websocket.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::log_forward {

namespace lg = kvr_interface::log;

std::string rfc3339_millis(Clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic on the UTC time point: fmt's time-point formatter uses the local zone.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string console_line(const lg::LogEntry& e) { return rfc3339_millis(e.time) + " " + e.message + "\n"; }

std::string with_source(std::string_view tmpl, std::string_view source) {
  auto colon = tmpl.find(':');
  if (colon == std::string_view::npos) return std::string(tmpl);
  return fmt::format("{}:{}:{}", tmpl.substr(0, colon), source, tmpl.substr(colon + 1));
}

double timestamp_seconds(Clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return static_cast<double>(secs.time_since_epoch().count()) + static_cast<double>(micros) / 1e6;
}

std::string pushed_record(const lg::LogEntry& e, std::string_view source) {
  using nlohmann::json;
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  json items = json::array();
  for (const auto& a : e.args()) items.push_back(a);
  std::string ts = dump(json(timestamp_seconds(e.time)));
  // Written by hand so that the member order is fixed whatever the JSON library does.
  return fmt::format(R"({{"items":{},"raw_timestamp":{},"source_id":{},"string":{},"timestamp":{}}})", dump(items), ts,
                     dump(json(std::string(source))), dump(json(with_source(e.tmpl(), source))), ts);
}

std::optional<std::string> push_payload(const lg::LogRecord& r, std::string_view source) {
  if (auto* e = std::get_if<lg::LogEntry>(&r)) return pushed_record(*e, source);
  if (auto* t = std::get_if<lg::LogText>(&r)) return t->text;
  return std::nullopt;
}

std::string push_url_from_env() {
  std::string addr = "127.0.0.1:6674";
  // A value that is not UTF-8 counts as unset, as for the service connections.
  if (const char* v = std::getenv("SERIAL_LINK_ADDR"); v != nullptr && debug_text::valid_utf8(v)) addr = v;
  return fmt::format("ws://{}/debug/push/", addr);
}

void term_debug_loop(lg::LogReceiver rx) {
  for (;;) {
    auto rec = rx.recv();
    if (!rec) throw std::runtime_error("log bus closed");
    auto* e = std::get_if<lg::LogEntry>(&*rec);
    if (!e) continue;
    auto line = console_line(*e);
    // One fwrite holds the stream's lock for the whole line.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0)
      throw std::runtime_error("cannot write to standard error");
  }
}

void remote_log_loop(lg::LogReceiver rx, PushOptions options) {
  namespace ws = kvr_interface::websocket;
  std::optional<ws::Connection> conn;
  bool in_outage = false;
  for (;;) {
    auto rec = rx.recv();
    if (!rec) throw std::runtime_error("log bus closed");
    auto payload = push_payload(*rec, options.source);
    if (!payload) continue;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
    for (;;) {
      if (!conn) {
        auto c = ws::connect_with_config(options.url, std::nullopt, 3, ws::Clock::now() + options.connect_timeout);
        if (!c) {
          // Once per outage: a warning every few seconds would fill the push queue
          // and crowd out the station and project lines behind it.
          if (!in_outage) lg::warn("W:Error reconnecting log push: {}", {c.error().debug_string()});
          in_outage = true;
          options.retry_clock->sleep(options.retry_pause);
          continue;
        }
        in_outage = false;
        conn.emplace(std::move(c->connection));
      }
      if (conn->send_binary(bytes, ws::Clock::now() + options.send_timeout)) break;
      conn->close();
      conn.reset();
    }
  }
}

}  // namespace panelhost::log_forward
