#include "fixrelay/debug.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "fixrelay/sensor.hpp"
#include "kvr_interface/output.hpp"

namespace fixrelay::debug {

using nlohmann::json;

std::optional<std::string_view> console_name(int level) {
  switch (level) {
    case 0: return "CRIT";
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    case 4: return "DEBUG";
    case 5: return "TRACE";
    default: return std::nullopt;
  }
}

namespace {

constexpr std::string_view kSetParameterTemplate = "I:Setting parameter {}/{} to {:?}";

// The level's name padded with blanks to 6 characters, one blank, the message.
void append_console_text(std::string_view name, std::string_view message, std::string& out) {
  out += name;
  out.append(name.size() < 6 ? 6 - name.size() : 0, ' ');
  out += ' ';
  out += message;
}

}  // namespace

std::optional<std::string> console_line(const Entry& entry) {
  const auto name = console_name(entry.level);
  if (!name) return std::nullopt;
  std::string line;
  append_console_text(*name, entry.message, line);
  return line;
}

std::string with_source(std::string_view tpl) {
  const auto colon = tpl.find(':');
  if (colon == std::string_view::npos) return std::string(tpl);
  std::string out;
  out.reserve(tpl.size() + 4);
  out.append(tpl.substr(0, colon));
  out += ":gps:";
  out.append(tpl.substr(colon + 1));
  return out;
}

double stream_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Floor division keeps the sub-second part in [0, 1 s) for times before 1970 as well.
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  return static_cast<double>(secs * 1'000'000 + frac) / 1e6;
}

std::optional<std::string> pull_message(const Entry& entry) {
  if (entry.tpl == "I:Got command {}" || entry.tpl == "I:Finished command {}") return std::nullopt;
  const double t = stream_time(entry.time);
  json j = json::object();
  j["items"] = entry.items.is_array() ? entry.items : json::array();
  j["raw_timestamp"] = t;
  j["source_id"] = "gps";
  j["string"] = with_source(entry.tpl);
  j["timestamp"] = t;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool redact(Entry& entry) {
  if (entry.tpl != kSetParameterTemplate) return false;
  if (!entry.items.is_array() || entry.items.size() < 3) return false;
  const auto& group = entry.items[0];
  const auto& member = entry.items[1];
  if (!group.is_string() || !member.is_string()) return false;
  if (group.get<std::string>() != "NTRIP_PARAMS" || member.get<std::string>() != "password") return false;
  entry.items[2] = kRedacted;
  entry.message =
      fmt::format("I:Setting parameter {}/{} to {}", group.get<std::string>(), member.get<std::string>(), kRedacted);
  return true;
}

std::optional<Entry> entry_of(const kvr_interface::log::LogRecord& record) {
  const auto* e = std::get_if<kvr_interface::log::LogEntry>(&record);
  if (!e) return std::nullopt;
  Entry entry;
  entry.level = static_cast<int>(e->level);
  entry.message = e->message;
  entry.time = e->time;
  if (e->shared) {
    entry.tpl = e->tmpl();
    entry.items = json(e->args());
  } else {
    entry.items = json::array();
  }
  redact(entry);
  return entry;
}

void append_console_line(const kvr_interface::log::LogRecord& record, std::string& out) {
  const auto* e = std::get_if<kvr_interface::log::LogEntry>(&record);
  if (!e) return;
  const auto name = console_name(static_cast<int>(e->level));
  if (!name) return;
  // Only a parameter change can need redacting: every other entry's message is printed as it is.
  if (e->shared && e->tmpl() == kSetParameterTemplate) {
    append_console_text(*name, entry_of(record)->message, out);
  } else {
    append_console_text(*name, e->message, out);
  }
  out += '\n';
}

namespace {

// How far the console has written, for the end of the process.
struct ConsoleProgress {
  std::mutex mutex;
  std::condition_variable written_more;
  const kvr_interface::log::LogReceiver* receiver = nullptr;  // the running console's
  std::uint64_t written = 0;                                  // records taken and written
};

ConsoleProgress& console_progress() {
  static ConsoleProgress progress;
  return progress;
}

}  // namespace

void console_loop(kvr_interface::log::LogReceiver receiver, int fd) {
  auto& progress = console_progress();
  {
    std::lock_guard lock(progress.mutex);
    progress.receiver = &receiver;
    progress.written = 0;
  }
  // What gathered since the last wake-up goes out in one write: the thread costs the threads
  // that log one wake-up and one write per batch, not one per record. Its lines are for the
  // journal, so it gathers for longer than a reader that serves a client: a wake-up at most
  // every 20 ms (or at half its queue) while commands come steadily keeps it out of all but a
  // few of their round trips. A stop signal waits for what it holds (wait_console_written).
  constexpr auto kGather = std::chrono::milliseconds(20);
  std::string text;
  for (auto batch = receiver.recv_batch(kGather); !batch.empty(); batch = receiver.recv_batch(kGather)) {
    text.clear();
    for (const auto& record : batch) append_console_line(record, text);
    kvr_interface::output::write_lines(fd, text);  // nowhere to print: the lines are dropped
    std::lock_guard lock(progress.mutex);
    progress.written += batch.size();
    progress.written_more.notify_all();
  }
  std::lock_guard lock(progress.mutex);
  progress.receiver = nullptr;
}

bool wait_console_written(std::chrono::milliseconds limit) {
  auto& progress = console_progress();
  std::unique_lock lock(progress.mutex);
  if (!progress.receiver) return false;
  const std::uint64_t arrived = progress.receiver->arrived();
  return progress.written_more.wait_for(lock, limit, [&] { return progress.written >= arrived || !progress.receiver; }) &&
         progress.receiver;
}

void serve_pull(kvr_interface::http_server::ServerWebSocket ws, kvr_interface::log::LogReceiver receiver) {
  // The client's frames (Pings, its Close) are looked at between records and at least every
  // 20 ms while none come.
  constexpr auto kFrameCheck = std::chrono::milliseconds(20);
  while (ws.serve_client_frames(std::chrono::milliseconds(0))) {
    auto record = receiver.recv_for(kFrameCheck);
    if (!record) {
      if (receiver.disconnected() && receiver.pending() == 0) break;
      continue;
    }
    const auto entry = entry_of(*record);
    if (!entry) continue;
    const auto message = pull_message(*entry);
    if (!message) continue;
    if (!ws.send_text(*message)) return;
  }
  ws.close();
}

}  // namespace fixrelay::debug
