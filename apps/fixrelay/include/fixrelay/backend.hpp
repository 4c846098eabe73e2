// The interface of the three GNSS back ends, the configure outcome, and the program's options.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixrelay/report.hpp"

namespace fixrelay {

// Result of one configuration pass.
struct ConfigureOutcome {
  std::size_t applied = 0;
  std::vector<std::string> rejected;
  std::string layers;
  std::string bands;

  bool operator==(const ConfigureOutcome&) const = default;

  // {"applied", "rejected", "layers", "bands"} in declaration order.
  nlohmann::ordered_json to_json() const;
  // An object with the four keys in any order, or an array of exactly four elements.
  static std::expected<ConfigureOutcome, std::string> from_json(const nlohmann::json& value);
};

using Unit = std::expected<void, std::string>;

// Raw receiver bytes gathered since the previous take and the bytes thrown away meanwhile.
struct RawTake {
  std::vector<std::uint8_t> bytes;
  std::uint64_t dropped = 0;
};

// One instance is shared by the publish thread, the RPC threads and the apply callback, so each
// implementation synchronises itself.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual FixReport report() = 0;
  virtual RawTake take_raw() { return {}; }
  virtual std::expected<ConfigureOutcome, std::string> configure() = 0;
  virtual Unit reload_settings() = 0;
  virtual Unit start_ntrip() = 0;
  virtual Unit stop_ntrip() = 0;
};

enum class BackendKind { Zedf9p, Nmea, Simulate };

const char* backend_name(BackendKind kind);

// The parsed command line.
struct Args {
  std::uint16_t listen = 5761;
  bool remote = false;
  std::string port = "/dev/ttyS2";
  std::optional<std::uint32_t> baud;
  BackendKind backend = BackendKind::Zedf9p;
  bool simulate = false;
  std::string param_file = "/mnt/config/gps/parameters.json";
  std::uint8_t verbose = 0;
};

// What the command line asks of the program: run with these options, or end at once with a
// status after printing `output` (help and version on standard output, errors on standard error).
struct ParseOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string output;
  bool to_stderr = false;
};

// Parses argv with the KVR_GPS_* environment fallbacks (read from the process environment).
ParseOutcome parse_args(int argc, const char* const* argv);

// Exactly "true", "yes" and "1" select the simulator.
bool simulate_env_selects(const char* value);

// The simulator when asked for by flag or environment; the backend option otherwise.
BackendKind choose_backend(const Args& args, const char* simulate_env);

namespace detail {
// How a JSON reader names an unexpected value: string "x", integer `5`, floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string json_unexpected(const nlohmann::json& value);
}  // namespace detail

}  // namespace fixrelay
