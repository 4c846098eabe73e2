#include "kvr_interface/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kvr_interface/rpc_error.hpp"

namespace kvr_interface::log {

LogArg::LogArg(std::string_view text) : json(std::string(text)), display(text), debug(debug_quoted(text)) {}
LogArg::LogArg(bool v) : json(v), display(v ? "true" : "false"), debug(display) {}
LogArg::LogArg(long long v) : json(v), display(std::to_string(v)), debug(display) {}
LogArg::LogArg(unsigned long long v) : json(v), display(std::to_string(v)), debug(display) {}
LogArg::LogArg(float v)
    : json(static_cast<double>(v)), display(fmt::format("{}", v)), debug(serdesbuf::debug_float(v)) {}
LogArg::LogArg(double v) : json(v), display(fmt::format("{}", v)), debug(serdesbuf::debug_float(v)) {}
LogArg::LogArg(nlohmann::json v) : json(std::move(v)) {
  // A log call never fails: text that is not UTF-8 is shown with replacement characters.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  display = json.is_string() ? json.get<std::string>() : json.dump(-1, ' ', false, kReplace);
  debug = json.dump(-1, ' ', false, kReplace);
}

LogArg LogArg::value(const serdesbuf::SerdesValue& v) {
  std::string text = v.debug_string();
  return LogArg(v.to_json(), text, text);
}

namespace {

// One argument under a format conversion such as ":02X" (templates like "0x{:02X}"). Only the
// argument's value goes through the formatter, never the template; a conversion that does
// not suit the value shows the plain text.
std::string with_conversion(const LogArg& arg, std::string_view conversion) {
  const std::string pattern = "{" + std::string(conversion) + "}";
  try {
    const auto& j = arg.json;
    if (j.is_number_unsigned()) return fmt::format(fmt::runtime(pattern), j.get<std::uint64_t>());
    if (j.is_number_integer()) return fmt::format(fmt::runtime(pattern), j.get<std::int64_t>());
    if (j.is_number_float()) return fmt::format(fmt::runtime(pattern), j.get<double>());
    return fmt::format(fmt::runtime(pattern), arg.display);
  } catch (const fmt::format_error&) {
    return arg.display;
  }
}

}  // namespace

std::string render(std::string_view tmpl, std::span<const LogArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == '{' && tmpl.substr(i, 2) == "{}") {
      if (next < args.size()) {
        out += args[next++].display;
      } else {
        out += "{}";
      }
      i += 2;
    } else if (c == '{' && tmpl.substr(i, 4) == "{:?}") {
      if (next < args.size()) {
        out += args[next++].debug;
      } else {
        out += "{:?}";
      }
      i += 4;
    } else if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == ':' && next < args.size() &&
               tmpl.find('}', i) != std::string_view::npos) {
      const std::size_t close = tmpl.find('}', i);
      out += with_conversion(args[next++], tmpl.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

std::atomic<std::uint64_t> g_log_context{0};

}  // namespace

void set_log_context(std::uint64_t context) { g_log_context.store(context); }
std::uint64_t log_context() { return g_log_context.load(); }

namespace {

// An Entry without its time.
LogEntry make_entry(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args) {
  LogEntry entry;
  auto shared = std::make_shared<LogEntry::Shared>();
  shared->tmpl = std::string(tmpl);
  shared->args.reserve(args.size());
  for (const auto& a : args) shared->args.push_back(a.json);
  entry.message = args.empty() ? std::string(tmpl) : render(tmpl, args);
  entry.level = level;
  entry.shared = std::move(shared);
  return entry;
}

}  // namespace

PreparedRecord::PreparedRecord(std::uint32_t level, std::string_view tmpl, std::initializer_list<LogArg> args_in)
    : args(args_in), entry(make_entry(level, tmpl, args)) {}

// ---- AsyncLogger -----------------------------------------------------------------

AsyncLogger::AsyncLogger() : sender_(LogBusSender::create()) {}
AsyncLogger::AsyncLogger(const AsyncLogger& other) : sender_(other.sender_.clone()) {}
AsyncLogger& AsyncLogger::operator=(const AsyncLogger& other) {
  if (this != &other) sender_ = other.sender_.clone();
  return *this;
}

LogReceiver AsyncLogger::listener() const { return sender_.receiver(); }

std::unique_ptr<Logger> AsyncLogger::clone_box() const {
  return std::unique_ptr<Logger>(new AsyncLogger(sender_.clone()));
}

void AsyncLogger::log(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args) {
  log_at(std::chrono::system_clock::now(), level, tmpl, args);
}

void AsyncLogger::log_at(std::chrono::system_clock::time_point time, std::uint32_t level, std::string_view tmpl,
                         std::span<const LogArg> args) {
  LogEntry entry = make_entry(level, tmpl, args);
  entry.time = time;
  entry.context = log_context();
  sender_.send(LogRecord(std::move(entry)));
}

void AsyncLogger::log_prepared(const PreparedRecord& record) {
  LogRecord out(std::in_place_type<LogEntry>, record.entry);
  std::get<LogEntry>(out).time = std::chrono::system_clock::now();
  std::get<LogEntry>(out).context = log_context();
  sender_.send(out);
}

void AsyncLogger::log_sensor(LogSensorRecord& record) {
  if (record.first == 0) return;
  auto copy = std::make_shared<LogSensorRecord>();
  copy->fixed = record.fixed;
  copy->value = record.value;
  copy->first = record.first;
  copy->second = record.second;
  copy->name = record.name;
  copy->data = std::move(record.data);
  record.data.clear();
  record.value = 0;
  sender_.send(LogRecord(LogSensor(std::move(copy))));
}

// ---- process-wide logger and the per-thread copies --------------------------------

namespace {

struct BaseLogger {
  std::mutex mutex;
  std::unique_ptr<Logger> logger;
};

BaseLogger& base_logger() {
  static BaseLogger* base = new BaseLogger();  // outlives every thread's last log call
  return *base;
}

// Set when the thread's slot has been destroyed: code in a thread's own clean-up
// must not reach the dead copy.
thread_local bool slot_gone = false;

struct ThreadSlot {
  std::unique_ptr<Logger> logger;
  ~ThreadSlot() { slot_gone = true; }
};

thread_local ThreadSlot slot;

}  // namespace

void set_logger(std::unique_ptr<Logger> logger) {
  auto& base = base_logger();
  std::unique_ptr<Logger> old;
  {
    std::lock_guard lock(base.mutex);
    old = std::move(base.logger);
    base.logger = std::move(logger);
  }
}

Logger* thread_logger() {
  if (slot_gone) return nullptr;
  if (!slot.logger) {
    auto& base = base_logger();
    std::lock_guard lock(base.mutex);
    if (!base.logger) {
      static std::once_flag warned;
      std::call_once(warned, [] { std::fputs("log record dropped: no logger installed\n", stderr); });
      return nullptr;
    }
    slot.logger = base.logger->clone_box();
  }
  return slot.logger.get();
}

void log(std::uint32_t level, std::string_view tmpl, std::span<const LogArg> args) {
  if (Logger* logger = thread_logger()) logger->log(level, tmpl, args);
}

void log(const PreparedRecord& record) {
  if (Logger* logger = thread_logger()) logger->log_prepared(record);
}

void log_at(std::chrono::system_clock::time_point time, std::uint32_t level, std::string_view tmpl,
            std::initializer_list<LogArg> args) {
  if (Logger* logger = thread_logger())
    logger->log_at(time, level, tmpl, std::span<const LogArg>(args.begin(), args.size()));
}

void log(std::uint32_t level, std::string_view tmpl, std::initializer_list<LogArg> args) {
  log(level, tmpl, std::span<const LogArg>(args.begin(), args.size()));
}

}  // namespace kvr_interface::log
