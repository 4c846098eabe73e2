// The long actions that the routes hand to the executor thread "cmd_loop", and the
// progress record of the running one (live key "command_state").
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "panelhost/core/records.hpp"

namespace panelhost {

namespace cmd {
struct Level {};
struct MoveGimbalMotor {
  std::string axis;
  float amount = 0;
};
struct ConfigureGimbalMotorIds {
  bool value = false;
};
struct Station {
  std::string name;
  std::uint32_t repeats = 0;
};
struct DriftCalibration {};
struct SoftwareUpdate {};
struct SoftwareUpdateReboot {};
struct SoftwareUpdateFinalise {};
struct SoftwareUpdateRevert {};
struct CopyProjectFileTo {
  std::string target;
  std::string destination;
};
struct LoadProject {};
struct TiltCalibration {};
struct NLCalibration {};
struct PhaseCalibration {};
struct CalcDriftCalibration {
  std::string station_name;
};
struct PressureCalibReadings {};
struct CalcPressureCalibration {};
struct RetroactiveStationCal {
  RetroactiveCalibrations calibrations;
};
struct CoreUpdate {};
// Carries no work: offered to learn whether the executor is idle; dropped unlogged.
struct Null {};
}  // namespace cmd

// The variant index is the command's number (Level 0 ... Null 19).
using Command =
    std::variant<cmd::Level, cmd::MoveGimbalMotor, cmd::ConfigureGimbalMotorIds, cmd::Station, cmd::DriftCalibration,
                 cmd::SoftwareUpdate, cmd::SoftwareUpdateReboot, cmd::SoftwareUpdateFinalise, cmd::SoftwareUpdateRevert,
                 cmd::CopyProjectFileTo, cmd::LoadProject, cmd::TiltCalibration, cmd::NLCalibration,
                 cmd::PhaseCalibration, cmd::CalcDriftCalibration, cmd::PressureCalibReadings,
                 cmd::CalcPressureCalibration, cmd::RetroactiveStationCal, cmd::CoreUpdate, cmd::Null>;

// The variant's name alone ("Station").
std::string command_name(const Command& c);

// The diagnostic text of the executor's log lines: Station(("A1", 3)),
// MoveGimbalMotor(("Y", -2.0)), ConfigureGimbalMotorIds(false), Null.
std::string debug_string(const Command& c);

// Progress of the running or last command.
struct CommandState {
  std::uint32_t command_id = 0;
  std::string command = "none";
  std::string command_type = "none";
  float expected_duration = 0;
  float elapsed = 0;
  std::string state = "idle";  // "idle", then "running" and "done"
  std::string error;
  bool cancelled = false;

  // The initial record: "idle", "none", id 0.
  static CommandState make() { return CommandState{}; }

  bool operator==(const CommandState&) const = default;
};

void write_json(JsonWriter& w, const CommandState& v);

}  // namespace panelhost
