/*
 * Gives each command its name and a readable text for logs, and writes the state of a command as
 * JSON. The name comes from a list indexed by the position of the alternative in the Command
 * variant, and debug_string adds the arguments of those alternatives that it knows.
 */
#include "panelhost/core/command.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "panelhost/util/debug_text.hpp"

namespace panelhost {
namespace {

// The order must be that of the alternatives in Command, since command_name uses the variant's
// index as the position here.
constexpr const char* kNames[] = {
    "Level",
    "MoveGimbalMotor",
    "ConfigureGimbalMotorIds",
    "Station",
    "DriftCalibration",
    "SoftwareUpdate",
    "SoftwareUpdateReboot",
    "SoftwareUpdateFinalise",
    "SoftwareUpdateRevert",
    "CopyProjectFileTo",
    "LoadProject",
    "TiltCalibration",
    "NLCalibration",
    "PhaseCalibration",
    "CalcDriftCalibration",
    "PressureCalibReadings",
    "CalcPressureCalibration",
    "RetroactiveStationCal",
    "CoreUpdate",
    "Null",
};
// Compares only the number of names. Two names swapped, or a new alternative put in at another
// place than its name, would still compile and label commands wrongly.
static_assert(std::size(kNames) == std::variant_size_v<Command>);

}  // namespace

std::string command_name(const Command& c) { return kNames[c.index()]; }

std::string debug_string(const Command& c) {
  const std::string name = command_name(c);
  // Double brackets mark a command with two values, single ones a command with one:
  // ConfigureGimbalMotorIds with value 3 gives "ConfigureGimbalMotorIds(3)", while Station prints
  // its name and repeats as a pair inside the call brackets.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::MoveGimbalMotor>) {
          return fmt::format("{}(({}, {}))", name, debug_text::quoted(v.axis), debug_text::f32(v.amount));
        } else if constexpr (std::is_same_v<T, cmd::ConfigureGimbalMotorIds>) {
          return fmt::format("{}({})", name, v.value);
        } else if constexpr (std::is_same_v<T, cmd::Station>) {
          return fmt::format("{}(({}, {}))", name, debug_text::quoted(v.name), v.repeats);
        } else if constexpr (std::is_same_v<T, cmd::CopyProjectFileTo>) {
          return fmt::format("{}(({}, {}))", name, debug_text::quoted(v.target), debug_text::quoted(v.destination));
        } else if constexpr (std::is_same_v<T, cmd::CalcDriftCalibration>) {
          return fmt::format("{}({})", name, debug_text::quoted(v.station_name));
        } else if constexpr (std::is_same_v<T, cmd::RetroactiveStationCal>) {
          return fmt::format("{}({})", name, v.calibrations.debug_string());
        } else {
          // An alternative without a branch above prints its bare name, even if it carries data.
          // One that gains fields needs a branch here before they show up.
          return name;
        }
      },
      c);
}

void write_json(JsonWriter& w, const CommandState& v) {
  w.begin_object();
  w.field("command_id", v.command_id);
  w.field("command", v.command);
  w.field("command_type", v.command_type);
  w.field("expected_duration", v.expected_duration);
  w.field("elapsed", v.elapsed);
  w.field("state", v.state);
  w.field("error", v.error);
  w.field("cancelled", v.cancelled);
  w.end_object();
}

}  // namespace panelhost
