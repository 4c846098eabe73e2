// Scriptable faults of the stand-in services and the record of the calls they received.
//
// A fault is a JSON object {"service": S or "*", "command": C or "*", "mode": M, ...}
// applied to matching calls in order of addition; "count": n limits it to the next n.
// Modes: "error" (status, text), "delay" (seconds), "hang" (seconds), "empty", "raw"
// (payload_hex), for the router "down" and "disconnect", for the log intake "drop", "delay"
// and "hang", and for the logger "hold_commit".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/rpc.hpp"

namespace instrument_sim {

struct Fault {
  std::string service = "*";
  std::string command = "*";
  std::string mode;
  std::uint16_t status = 3;
  std::string text = "Simulated failure";
  double seconds = 0;
  serdesbuf::Bytes payload;
  long count = -1;  // -1: every matching call
};

std::expected<Fault, std::string> parse_fault(const nlohmann::json& j);

class Faults {
 public:
  // Adds the fault; an invalid one is refused with a reason.
  std::expected<Fault, std::string> add(const nlohmann::json& j);
  // Removes every fault and releases handlers that hang or wait; given a service, only the
  // faults naming that service, and only its held calls.
  void clear(const std::optional<std::string>& service = std::nullopt);
  // Whether the router refuses the service ("down").
  bool down(const std::string& service);
  // Removes the "disconnect" faults of the service; true when there was one.
  bool take_disconnect(const std::string& service);
  // Whether the log intake drops a pushed record of this stored format text ("drop", whose
  // "command" is the format text or "*"); a drop counts towards its fault's "count".
  bool take_drop(std::string_view format);
  // Whether the logger commits nothing now ("hold_commit" on "logger"): its rows stay
  // uncommitted, as they are in the instant before a commit that a power cut prevents.
  bool commit_held();

  // Holds the log intake before it stores a pushed record of this stored format text, while
  // a "delay" or "hang" of "service" "push" for it (or "*") applies; the record, and every
  // one after it on that connection, waits, and so does the answer to a ping after them.
  void hold_pushed(std::string_view format);

  // The wrapper that applies the faults to one service's calls and records them.
  kvr_interface::rpc::CallWrapper wrapper(std::string service);

  nlohmann::json calls(const std::optional<std::string>& service);
  void clear_calls();
  // The calls that a "delay" or "hang" holds right now, as "service/command", in the order
  // they came: a test can act while one is held.
  nlohmann::json held();

 private:
  std::optional<Fault> match(const std::string& service, std::string_view command);
  // Shown in held() as `held` while it waits up to `seconds`.
  void hold(const std::string& held, double seconds, const std::string& service);
  // Waits up to `seconds`; returns early when the faults (all, or the service's) are cleared.
  void wait(double seconds, const std::string& service);
  void record(const std::string& service, std::string_view command, std::span<const std::uint8_t> args,
              std::uint64_t t_us, std::uint16_t status);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Fault> faults_;
  std::uint64_t generation_ = 0;
  std::map<std::string, std::uint64_t> service_generation_;
  std::deque<nlohmann::json> calls_;
  std::vector<std::string> held_;
};

}  // namespace instrument_sim
