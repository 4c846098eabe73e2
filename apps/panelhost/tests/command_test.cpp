/*
 * Pins the text that debug_string gives for commands, the position of two commands in the Command
 * type and the JSON of a fresh CommandState, so that a change to any of these shows here.
 */
#include "panelhost/core/command.hpp"

#include <gtest/gtest.h>

#include "panelhost/util/record_json.hpp"

namespace panelhost {
namespace {

TEST(Command, DiagnosticTexts) {
  RetroactiveCalibrations tilt_only;
  tilt_only.apply_tilt = true;
  // Floats print in their shortest form, so 0.1f gives 0.1 and not the digits of its double value;
  // a whole number keeps ".0" and 1e-7f an exponent. Strings are quoted and escaped, so a newline
  // shows as a backslash and an n.
  const std::pair<Command, std::string> cases[] = {
      {cmd::Station{"A1", 3}, R"(Station(("A1", 3)))"},
      {cmd::MoveGimbalMotor{"Y", -2.0f}, R"(MoveGimbalMotor(("Y", -2.0)))"},
      {cmd::MoveGimbalMotor{"X", 0.1f}, R"(MoveGimbalMotor(("X", 0.1)))"},
      {cmd::MoveGimbalMotor{"X", 1e-7f}, R"(MoveGimbalMotor(("X", 1e-7)))"},
      {cmd::ConfigureGimbalMotorIds{false}, "ConfigureGimbalMotorIds(false)"},
      {cmd::CopyProjectFileTo{"a.wdb", "usb\"1"}, R"(CopyProjectFileTo(("a.wdb", "usb\"1")))"},
      {cmd::CalcDriftCalibration{"drift\n"}, R"(CalcDriftCalibration("drift\n"))"},
      {cmd::RetroactiveStationCal{tilt_only},
       "RetroactiveStationCal(RetroactiveCalibrations { apply_tilt: true, apply_bias: false, apply_sf: false, "
       "apply_drift: false, apply_temp: false, apply_pressure: false })"},
      {cmd::Level{}, "Level"},
      {cmd::CoreUpdate{}, "CoreUpdate"},
      {cmd::Null{}, "Null"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(debug_string(c), text);
  // The index counts from 0, so a command inserted ahead of Station would move both numbers.
  EXPECT_EQ(Command(cmd::Null{}).index(), 19u);
  EXPECT_EQ(Command(cmd::Station{}).index(), 3u);
}

TEST(CommandState, InitialRecord) {
  const CommandState s = CommandState::make();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.command, "none");
  EXPECT_EQ(s.command_id, 0u);
  // Compared as text, so the key order and the "0.0" form count as well as the values.
  EXPECT_EQ(to_json_text(s),
            R"({"command_id":0,"command":"none","command_type":"none","expected_duration":0.0,"elapsed":0.0,)"
            R"("state":"idle","error":"","cancelled":false})");
}

}  // namespace
}  // namespace panelhost
