/*
 * Turns the command line into an Args value and a choice of receiver kind, and carries the result
 * of a configuration run as JSON. parse_args neither prints nor exits: help, version and error
 * text come back in a ParseOutcome with an exit code for the caller to act on. choose_backend
 * combines parsed Args with the text of an environment value. ConfigureOutcome::to_json and
 * from_json are a pair and have to change together; from_json describes a mismatch as text in
 * std::expected.
 */
#include "fixrelay/backend.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "kvr_interface/paths.hpp"

namespace fixrelay {

using nlohmann::json;

namespace detail {

// Words the value that was found, for the middle of an "invalid type: {}, expected ..." text. The
// JSON parser stores 5 as unsigned and -5 as signed, so the two integer cases read through
// different 64-bit types. A string is dumped as JSON to get its quotes and escapes.
std::string json_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", display_float(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", json(v.get<std::string>()).dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace detail

// The ordered type keeps this sequence in the output. Conversion to a plain json, as
// Worker::run_job does, sorts the members by name; from_json still reads that because it looks
// object members up by name.
nlohmann::ordered_json ConfigureOutcome::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["applied"] = static_cast<std::uint64_t>(applied);
  j["rejected"] = rejected;
  j["layers"] = layers;
  j["bands"] = bands;
  return j;
}

namespace {

// is_number_integer is also true for unsigned values, so the order of the tests matters. The
// second test takes non-negative numbers stored as signed, which leaves only negative ones for the
// third: -3 gives "invalid value: integer `-3`, expected usize", while 2.5 falls through to the
// "invalid type" text.
std::expected<std::size_t, std::string> read_applied(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected usize", detail::json_unexpected(v)));
  return std::unexpected(fmt::format("invalid type: {}, expected usize", detail::json_unexpected(v)));
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(fmt::format("invalid type: {}, expected a string", detail::json_unexpected(v)));
}

// The first element that is not a string fails the whole list; no partial list is returned.
std::expected<std::vector<std::string>, std::string> read_texts(const json& v) {
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", detail::json_unexpected(v)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = read_text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// Takes an object by member name or an array by position, in the order of kNames. Extra object
// members are ignored, but an array must have exactly four elements. All four values are located
// before the first is converted, so a missing field is reported ahead of a wrong type.
std::expected<ConfigureOutcome, std::string> ConfigureOutcome::from_json(const json& value) {
  const json* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  static constexpr const char* kNames[4] = {"applied", "rejected", "layers", "bands"};
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      const auto it = value.find(kNames[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
      // Points into `value`, so nothing is copied until the field is read below.
      fields[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct ConfigureOutcome with 4 elements", value.size()));
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ConfigureOutcome", detail::json_unexpected(value)));
  }
  ConfigureOutcome out;
  auto applied = read_applied(*fields[0]);
  if (!applied) return std::unexpected(applied.error());
  out.applied = *applied;
  auto rejected = read_texts(*fields[1]);
  if (!rejected) return std::unexpected(rejected.error());
  out.rejected = std::move(*rejected);
  auto layers = read_text(*fields[2]);
  if (!layers) return std::unexpected(layers.error());
  out.layers = std::move(*layers);
  auto bands = read_text(*fields[3]);
  if (!bands) return std::unexpected(bands.error());
  out.bands = std::move(*bands);
  return out;
}

const char* backend_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Zedf9p: return "zedf9p";
    case BackendKind::Nmea: return "nmea";
    case BackendKind::Simulate: return "simulate";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "zedf9p";
}

// The match is exact and case-sensitive: "TRUE" or "on" does not select the simulator. Null, which
// getenv returns for an unset variable, counts as no.
bool simulate_env_selects(const char* value) {
  if (value == nullptr) return false;
  return std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0 || std::strcmp(value, "1") == 0;
}

// Either simulate switch overrides the backend option: `--backend nmea --simulate` gives Simulate.
BackendKind choose_backend(const Args& args, const char* simulate_env) {
  if (args.simulate || simulate_env_selects(simulate_env)) return BackendKind::Simulate;
  return args.backend;
}

ParseOutcome parse_args(int argc, const char* const* argv) {
  Args args;
  // Resolved before the options are registered, because capture_default_str copies the value of
  // that moment into the help text.
  args.port = kvr_interface::paths::resolve_str(args.port);
  args.param_file = kvr_interface::paths::resolve_str(args.param_file);

  CLI::App app("GNSS RPC server", "fixrelay");
  app.set_version_flag("-V,--version", "fixrelay 0.1.0");
  app.get_formatter()->column_width(34);

  app.add_option("-l,--listen", args.listen, "RPC port to listen on")
      ->envname("KVR_GPS_RPC_PORT")
      ->type_name("LISTEN")
      ->default_str(std::to_string(5761));
  app.add_flag("-r,--remote", args.remote, "Listen on every interface rather than localhost only");
  app.add_option("-p,--port", args.port, "Serial port the receiver is attached to")
      ->envname("KVR_GPS_PORT")
      ->type_name("PORT")
      ->capture_default_str();
  // A plain local that is copied to args.baud only if the option was given, by flag or
  // environment, so that "no rate given" stays distinct from a rate of 0.
  std::uint32_t baud = 0;
  auto* baud_opt = app.add_option("-b,--baud", baud, "Baud rate. Omit to find the receiver at the usual rates")
                       ->envname("KVR_GPS_BAUD")
                       ->type_name("BAUD");
  std::string backend = "zedf9p";
  app.add_option("--backend", backend,
                 "Which receiver is on the port. Set by whatever brings the server up, which is what knows "
                 "the board\n"
                 "  zedf9p:   A u-blox ZED-F9P on a two-way UART: configured on startup, RTK, and RTCM "
                 "corrections pulled from an NTRIP caster\n"
                 "  nmea:     Any GNSS module, read-only: the fix is taken from the NMEA sentences it emits on "
                 "its own. No configuration and no corrections\n"
                 "  simulate: No receiver at all; the fix comes from a test harness")
      ->envname("KVR_GPS_BACKEND")
      ->type_name("BACKEND")
      ->check(CLI::IsMember({"zedf9p", "nmea", "simulate"}))
      ->capture_default_str();
  app.add_flag("--simulate", args.simulate,
               "Serve dummy data from the simulator instead of opening a receiver. Shorthand for "
               "`--backend simulate`");
  app.add_option("-c,--param-file", args.param_file, "JSON parameter file")
      ->envname("KVR_GPS_PARAM_FILE")
      ->type_name("PARAM_FILE")
      ->capture_default_str();
  int verbose = 0;
  app.add_flag("-v,--verbose", verbose, "Increase log verbosity of the receiver library (-v debug, -vv trace)");

  ParseOutcome out;
  // CLI11 signals help and version with exceptions derived from ParseError, so their handlers must
  // come before the general one. Otherwise `--help` would end as an error with exit code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.output = app.help();
    out.exit_code = 0;
    return out;
  } catch (const CLI::CallForAllHelp&) {
    out.output = app.help("", CLI::AppFormatMode::All);
    out.exit_code = 0;
    return out;
  } catch (const CLI::CallForVersion& e) {
    out.output = std::string(e.what()) + "\n";
    out.exit_code = 0;
    return out;
  } catch (const CLI::ParseError& e) {
    std::ostringstream msg;
    msg << "error: " << e.what() << "\n\nUsage: fixrelay [OPTIONS]\n\nFor more information, try '--help'.\n";
    out.output = msg.str();
    out.exit_code = 2;
    out.to_stderr = true;
    return out;
  }
  if (*baud_opt) args.baud = baud;
  if (backend == "nmea")
    args.backend = BackendKind::Nmea;
  else if (backend == "simulate")
    args.backend = BackendKind::Simulate;
  else
    args.backend = BackendKind::Zedf9p;
  // Counted as an int and clamped before the cast, since 256 repeats would wrap to 0 in eight
  // bits.
  args.verbose = static_cast<std::uint8_t>(std::clamp(verbose, 0, 255));
  out.args = args;
  return out;
}

}  // namespace fixrelay
