/*
 * Turns JSON fault descriptions into a list that the services' calls, the router, the log intake
 * and the logger's commit consult. A wrapped call looks up its fault first, is then failed, held,
 * answered with fixed bytes or passed on, and is recorded once its result is known. Lookups go
 * through the list in order of addition. One mutex guards the faults, the call record, the held
 * names and the generation counters; it is free while a call sleeps, so a clear can get in and
 * wake it.
 */
#include "instrument_sim/faults.hpp"
#include "instrument_sim/clock.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace instrument_sim {

using kvr_interface::rpc::CommandError;
using kvr_interface::rpc::CommandResult;
using nlohmann::json;

namespace {

// Beyond this many recorded calls the oldest are dropped.
constexpr std::size_t kMaxCalls = 1000;

// Spaces and colons are skipped wherever they stand, so "a:b" is the single byte 0xab. An odd
// number of digits, as in "0a:f", gives nothing, and so does any other character; an empty text
// gives zero bytes.
std::optional<serdesbuf::Bytes> from_hex(const std::string& hex) {
  serdesbuf::Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::expected<Fault, std::string> parse_fault(const json& j) {
  if (!j.is_object()) return std::unexpected("A fault is a JSON object");
  Fault f;
  // An absent member keeps the default of Fault; only a present one that is not a text fails.
  auto text = [&](const char* k, std::string& out) -> bool {
    if (!j.contains(k)) return true;
    if (!j[k].is_string()) return false;
    out = j[k].get<std::string>();
    return true;
  };
  if (!text("service", f.service) || !text("command", f.command) || !text("mode", f.mode) || !text("text", f.text)) {
    return std::unexpected("Fault members service, command, mode and text are texts");
  }
  // Without these a fault would silently match nothing, or everything.
  if (!j.contains("service")) return std::unexpected("A fault names its service, or \"*\" for every one");
  static const std::vector<std::string> modes{"error", "delay",      "hang", "empty",      "raw",
                                              "down",  "disconnect", "drop", "hold_commit"};
  // "error, delay, ... disconnect or drop"
  static const std::string mode_list = [] {
    std::string out;
    for (std::size_t i = 0; i < modes.size(); ++i)
      out += (i == 0 ? "" : i + 1 == modes.size() ? " or " : ", ") + modes[i];
    return out;
  }();
  if (!j.contains("mode")) return std::unexpected("A fault needs a mode: " + mode_list);
  if (std::find(modes.begin(), modes.end(), f.mode) == modes.end()) {
    return std::unexpected("Unknown fault mode: " + f.mode + " (" + mode_list + ")");
  }
  if (j.contains("status")) {
    // The type test comes first because it refuses negative numbers and fractions before the value
    // is read. The wrapper later casts this number to an error kind, so the range matters there.
    if (!j["status"].is_number_unsigned() || j["status"].get<unsigned>() < 1 || j["status"].get<unsigned>() > 3) {
      return std::unexpected("Fault status must be 1, 2 or 3");
    }
    f.status = static_cast<std::uint16_t>(j["status"].get<unsigned>());
  }
  // Set before "seconds" is read, so that a given value replaces the hour.
  if (f.mode == "hang") f.seconds = 3600;
  if (j.contains("seconds")) {
    if (!j["seconds"].is_number() || !std::isfinite(j["seconds"].get<double>()) || j["seconds"].get<double>() < 0) {
      return std::unexpected("Fault seconds must be a number of seconds");
    }
    f.seconds = j["seconds"].get<double>();
  }
  if (f.mode == "delay" && !j.contains("seconds")) return std::unexpected("A delay needs seconds");
  if (j.contains("count")) {
    // A count of 0 would otherwise apply to every call, the opposite of what it says.
    if (!j["count"].is_number_unsigned() || j["count"].get<unsigned long>() == 0) {
      return std::unexpected("Fault count must be a positive number");
    }
    f.count = j["count"].get<long>();
  }
  if (f.mode == "raw") {
    if (!j.contains("payload_hex") || !j["payload_hex"].is_string())
      return std::unexpected("A raw fault needs payload_hex");
    auto bytes = from_hex(j["payload_hex"].get<std::string>());
    if (!bytes) return std::unexpected("payload_hex is not hexadecimal");
    f.payload = std::move(*bytes);
  }
  return f;
}

std::expected<Fault, std::string> Faults::add(const json& j) {
  auto f = parse_fault(j);
  if (!f) return f;
  std::lock_guard lk(mutex_);
  faults_.push_back(*f);
  return f;
}

void Faults::clear(const std::optional<std::string>& service) {
  std::lock_guard lk(mutex_);
  if (service) {
    // Only the exact name is removed: clearing "tilt" leaves a "*" fault in place, yet the counter
    // below still releases a "tilt" call which that "*" fault holds.
    std::erase_if(faults_, [&](const Fault& f) { return f.service == *service; });
    ++service_generation_[*service];
  } else {
    faults_.clear();
    ++generation_;
  }
  // Every waiter wakes and compares its own counters; those of other services go back to sleep for
  // the rest of their time.
  cv_.notify_all();
}

bool Faults::down(const std::string& service) {
  std::lock_guard lk(mutex_);
  for (const auto& f : faults_) {
    // A "*" fault spares "sim", so the control service stays reachable; only a fault naming "sim"
    // takes it down.
    if (f.mode == "down" && (f.service == service || (f.service == "*" && service != "sim"))) return true;
  }
  return false;
}

bool Faults::take_disconnect(const std::string& service) {
  std::lock_guard lk(mutex_);
  bool found = false;
  std::erase_if(faults_, [&](const Fault& f) {
    const bool hit = f.mode == "disconnect" && (f.service == service || f.service == "*");
    found = found || hit;
    return hit;
  });
  return found;
}

bool Faults::take_drop(std::string_view format) {
  std::lock_guard lk(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->mode != "drop" || (it->command != "*" && it->command != format)) continue;
    // With a count of 2 the first drop leaves 1 and the second erases the fault; -1 is never
    // counted down. The erase invalidates the iterator, so the loop must end here.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

bool Faults::commit_held() {
  std::lock_guard lk(mutex_);
  return std::any_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.mode == "hold_commit"; });
}

// The first matching fault wins and hides later ones until its count runs out: an "error" with
// count 1 followed by a "delay" fails one call and delays the next. The result is a copy, since
// the entry may be erased and the caller uses it without the lock.
std::optional<Fault> Faults::match(const std::string& service, std::string_view command) {
  std::lock_guard lk(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // These modes are applied elsewhere. Let through, they would reach the wrapper's last branch
    // and be answered with their payload.
    if (it->mode == "down" || it->mode == "disconnect" || it->mode == "drop" || it->mode == "hold_commit") continue;
    if (it->service != "*" && it->service != service) continue;
    if (it->command != "*" && it->command != command) continue;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Faults::wait(double seconds, const std::string& service) {
  std::unique_lock lk(mutex_);
  // Waiters compare counters instead of sharing a flag, so one clear releases them all and nothing
  // has to be reset for the next wait.
  const auto gen = generation_;
  const auto own = service_generation_[service];
  cv_.wait_for(lk, std::chrono::duration<double>(seconds),
               [&] { return generation_ != gen || service_generation_[service] != own; });
}

void Faults::hold(const std::string& held, double seconds, const std::string& service) {
  {
    std::lock_guard lk(mutex_);
    held_.push_back(held);
  }
  // The lock above is already released, because wait() takes the same non-recursive mutex.
  wait(seconds, service);
  std::lock_guard lk(mutex_);
  // Equal names may be listed several times; each holder removes one, and its own push guarantees
  // that one is found.
  held_.erase(std::find(held_.begin(), held_.end(), held));
}

void Faults::hold_pushed(std::string_view format) {
  // Carries the duration out of the locked block, as hold() locks again. A fault on "*" does not
  // hold pushed records; the service must be "push".
  std::optional<double> seconds;
  {
    std::lock_guard lk(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->service != "push" || (it->mode != "delay" && it->mode != "hang")) continue;
      if (it->command != "*" && it->command != format) continue;
      seconds = it->seconds;
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      break;
    }
  }
  if (seconds) hold("push/" + std::string(format), *seconds, "push");
}

void Faults::record(const std::string& service, std::string_view command, std::span<const std::uint8_t> args,
                    std::uint64_t t_us, std::uint16_t status) {
  serdesbuf::DesBuf d(args);
  // Decoded before locking; arguments that do not decode to a list are shown as "[]".
  auto list = d.pop_all_values_typed().into_list();
  json c = {{"t", t_us},
            {"service", service},
            {"command", std::string(command)},
            {"args", list ? serdesbuf::debug_string(*list) : std::string("[]")},
            {"status", status}};
  std::lock_guard lk(mutex_);
  calls_.push_back(std::move(c));
  while (calls_.size() > kMaxCalls) calls_.pop_front();
}

// The returned function keeps a pointer to this object, which must outlive it. For "error",
// "empty" and "raw" the real handler never runs.
kvr_interface::rpc::CallWrapper Faults::wrapper(std::string service) {
  return [this, service](std::string_view name, std::span<const std::uint8_t> args,
                         const std::function<CommandResult()>& call) -> CommandResult {
    // Taken before any hold, so "t" is the arrival time, while the record's order is that of
    // completion: a held call is listed after later ones that finished first.
    const std::uint64_t t = now_us();
    CommandResult r;
    if (auto f = match(service, name)) {
      if (f->mode == "error") {
        r = std::unexpected(CommandError(static_cast<CommandError::Kind>(f->status), f->text));
      } else if (f->mode == "delay" || f->mode == "hang") {
        hold(service + "/" + std::string(name), f->seconds, service);
        // The handler runs after the hold whether the time ran out or a clear ended it.
        r = call();
      } else if (f->mode == "empty") {
        r = serdesbuf::Bytes{};
      } else {
        r = f->payload;
      }
    } else {
      r = call();
    }
    record(service, name, args, t, r ? 0 : r.error().status());
    return r;
  };
}

json Faults::calls(const std::optional<std::string>& service) {
  std::lock_guard lk(mutex_);
  json out = json::array();
  for (const auto& c : calls_) {
    if (!service || c["service"] == *service) out.push_back(c);
  }
  return out;
}

json Faults::held() {
  std::lock_guard lk(mutex_);
  return held_;
}

// A call still held is not recorded yet, so it appears in the list after this once it finishes.
void Faults::clear_calls() {
  std::lock_guard lk(mutex_);
  calls_.clear();
}

}  // namespace instrument_sim
