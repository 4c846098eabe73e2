// The live "update_status" from the stand-in board and stored parameters.
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "panelhost/platform/update_status.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/status.hpp"

namespace panelhost::platform {
namespace {

namespace fs = std::filesystem;
using kvr_interface::params::ParamMember;
using kvr_interface::params::ParamStruct;
using serdesbuf::SerdesValue;
using software_update::check_update_status;
using testing::put_file;

TEST(FirmwareName, VersionIsUpToThreePiecesAfterTheFirstDash) {
  // The name must begin with grav_drtu, or there is no version at all. The rest is split at dashes
  // and the first three pieces are joined again: 2.1.0, rc1 and x are kept and y is dropped. A
  // name without a dash gives an empty version, which is not the same as none, and an empty piece
  // counts as one, hence "-a".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"grav_drtu-2.1.0-rc1-x-y", "2.1.0-rc1-x"},
      {"grav_drtu-2.4.0", "2.4.0"},
      {"grav_drtu", ""},
      {"grav_drtu_v2-3", "3"},
      {"grav_drtu--a", "-a"},
      {"drtu-1.0", std::nullopt},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(firmware_version(name), version) << name;
}

class UpdateStatusCheck : public testing::BoardStateFixture {
 protected:
  // Returns a copy, and the lock lasts only for this statement, so a test can call
  // check_update_status straight afterwards without holding it.
  UpdateStatus status() { return state->live_data.lock_p()->update_status.get(); }
  std::uint64_t count() { return state->live_data.lock_p()->update_status.count(); }
  // The values are passed as they are, so a test can also store a member of the wrong type.
  void drtu(SerdesValue fpga, SerdesValue build) {
    auto p = state->drtu_parameters.lock_p();
    p->insert("DRTU_INFO_PARAMS", ParamStruct("info", {{"fpga_version", ParamMember("FPGA", std::move(fpga))}}, 1));
    p->insert("BUILD_PARAMS", ParamStruct("build", {{"build_version", ParamMember("build", std::move(build))}}, 1));
  }
  void power(std::vector<std::pair<std::string, ParamMember>> members) {
    state->power_board_parameters.lock_p()->insert("POWER_BOARD_VERSION", ParamStruct("version", members, 1));
  }
};

TEST_F(UpdateStatusCheck, FromTheBoardAlone) {
  auto rx = state->subscribe_state_changed();
  // Clears whatever the set-up signalled, so has_changed below speaks for the check alone.
  rx.mark_seen();
  const auto before = count();
  check_update_status(software_update::Parts::of(*state));
  auto s = status();
  EXPECT_EQ(s.update_ver, "kvr-os 2024.05.1 (build 512)\n");  // untrimmed
  EXPECT_EQ(s.update_state,
            "bootstate.system0.priority=20\nbootstate.system0.remaining_attempts=3\n"
            "bootstate.system1.priority=10\nbootstate.system1.remaining_attempts=3\n");
  EXPECT_EQ(s.new_drtu_version, "2.4.0");
  // No parameters read yet: these keep their values.
  EXPECT_EQ(s.current_drtu_version, "unknown");
  EXPECT_EQ(s.current_fpga_version, "unknown");
  EXPECT_EQ(s.current_power_board_version, "unknown");
  EXPECT_EQ(s.new_fpga_version, "unknown");
  // Three fields had a source to read, the build text, the boot state and the firmware name, and
  // the count rises by three. It counts updates, not differences, as the second check shows.
  EXPECT_EQ(count(), before + 3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(calls("barebox-state"), (std::vector<Arguments>{{"-d"}}));

  // Unchanged sources still count and still signal.
  rx.mark_seen();
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(count(), before + 6);
  EXPECT_TRUE(rx.has_changed());
}

TEST_F(UpdateStatusCheck, FlagMeansReadyToReboot) {
  // The file is empty: its existence is enough, and it takes the place of the boot loader's state
  // in update_state.
  put_file(at("mnt/other_root/etc/update_written"), "");
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(status().update_state, "Ready To Reboot");
}

TEST_F(UpdateStatusCheck, VersionsFromTheParameters) {
  struct Case {
    std::uint32_t fpga;
    std::string text;
  };
  // The FPGA number is shown in lower-case hexadecimal without prefix or leading zeros: 4660 is
  // 0x1234 and gives "1234".
  for (const auto& c : {Case{4660, "1234"}, Case{0, "0"}, Case{0xDEADBEEF, "deadbeef"}}) {
    drtu(SerdesValue::uint32(c.fpga), SerdesValue::str("v3.1-12"));
    check_update_status(software_update::Parts::of(*state));
    EXPECT_EQ(status().current_fpga_version, c.text);
    EXPECT_EQ(status().current_drtu_version, "v3.1-12");
  }
  // Both members are needed, since the text is the version and the build date joined by a slash.
  power({{"version", ParamMember("v", SerdesValue::str("1.7"))},
         {"build_date", ParamMember("d", SerdesValue::str("2024-03-02"))}});
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(status().current_power_board_version, "1.7/2024-03-02");

  // A version without a build date, or members of another type, leave the fields alone.
  power({{"version", ParamMember("v", SerdesValue::str("1.8"))}});
  drtu(SerdesValue::str("4660"), SerdesValue::uint32(3));
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(status().current_power_board_version, "1.7/2024-03-02");
  // This is still the value from the last round of the loop above, because a string member is not
  // converted to a number.
  EXPECT_EQ(status().current_fpga_version, "deadbeef");
  EXPECT_EQ(status().current_drtu_version, "v3.1-12");
}

TEST_F(UpdateStatusCheck, UnreadableSourcesKeepTheirFields) {
  check_update_status(software_update::Parts::of(*state));
  // The first check fills the fields, so the comparison below would notice one that was reset to
  // "unknown" or emptied.
  const auto good = status();
  fs::remove(at("etc/kvr-os-build"));
  fs::remove(at("usr/bin/barebox-state"));
  fs::remove_all(at("opt/firmware"));
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(status(), good);

  // The last matching firmware file in listing order wins; names that are not UTF-8 and
  // other files are skipped.
  put_file(at("opt/firmware/grav_drtu-9.9.9"), "x");
  // The byte FF cannot occur in UTF-8. The name does start with the right prefix, so only its
  // encoding rules it out.
  put_file(at("opt/firmware/grav_drtu-\xFF"), "x");
  put_file(at("opt/firmware/drtu-1.0"), "x");
  check_update_status(software_update::Parts::of(*state));
  EXPECT_EQ(status().new_drtu_version, "9.9.9");
}

}  // namespace
}  // namespace panelhost::platform
