// Clock, device name, build text, update flag, card presence, motor ids and the tunnel
// unit's state, against the stand-in board.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "panelhost/platform/system.hpp"

namespace panelhost::platform {
namespace {

using testing::BoardFixture;
using testing::put_file;
using testing::slurp;

// In microseconds, this is 315'360'000 seconds, or 3650 days of 86'400 seconds with no leap days.
// It is the largest offset apply_time_sync accepts in either direction.
constexpr __int128 kTenYears = static_cast<__int128>(315'360'000'000'000);

// Keeps the steps asked for in a vector instead of letting them reach a clock, and lets a test
// choose what the stepper reports back.
class Board : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    // The lambda holds `this`, so TearDown has to unset it; the stepper must not be called once
    // the fixture is gone.
    set_clock_stepper([this](const ClockStep& s) {
      // The step is recorded before the result is returned, so a step that reports an error still
      // leaves an entry in `steps`.
      steps.push_back(s);
      return step_error;
    });
  }
  void TearDown() override {
    set_clock_stepper({});
    BoardFixture::TearDown();
  }
  // Compares the whole argument list, so stopping another unit, or the same unit with extra
  // arguments, does not count.
  bool time_service_stopped() {
    for (const auto& c : calls("systemctl"))
      if (c == Arguments{"stop", "systemd-timesyncd"}) return true;
    return false;
  }

  std::vector<ClockStep> steps;
  // A default error_code means success. A test that sets it has to clear it again before expecting
  // a step to work.
  std::error_code step_error;
};

TEST(ClockOffset, SplitsTowardsMinusInfinity) {
  // Seconds are rounded down and the microseconds stay within 0 to 999'999. So -1'500'000 becomes
  // -2 seconds plus 500'000, where plain C++ division would truncate to -1 and leave -500'000.
  const std::pair<__int128, ClockStep> cases[] = {
      {0, {0, 0}},
      {-1, {-1, 999'999}},
      {-1'500'000, {-2, 500'000}},
      {-1'000'000, {-1, 0}},
      {1'500'000, {1, 500'000}},
      {kTenYears, {315'360'000, 0}},
      {-kTenYears - 1 + 1, {-315'360'000, 0}},
  };
  for (const auto& [offset, step] : cases) EXPECT_EQ(split_clock_offset(offset), step);
}

TEST_F(Board, TimeSyncStepsWithinTenYearsAndRefusesBeyond) {
  struct Case {
    __int128 offset;
    bool applied;
  };
  // The limit is inclusive on both sides: exactly ten years is applied, and one microsecond more
  // is refused.
  const Case cases[] = {
      {kTenYears, true}, {-kTenYears, true}, {-1'500'000, true}, {kTenYears + 1, false}, {-kTenYears - 1, false}};
  for (const auto& c : cases) {
    steps.clear();
    // The log and `steps` both grow from case to case, so they are emptied here; the checks below
    // expect exactly one entry or none.
    put_file(at("var/log/board-sim/calls.log"), "");
    auto r = apply_time_sync(c.offset);
    EXPECT_EQ(r.has_value(), c.applied);
    EXPECT_EQ(steps.size(), c.applied ? 1u : 0u);
    // A refused step leaves the time service running.
    EXPECT_EQ(time_service_stopped(), c.applied);
    EXPECT_EQ(calls("hwclock").size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_EQ(steps[0], split_clock_offset(c.offset));
      // --systohc copies the system time to the hardware clock, so it makes sense only after a
      // step and must be absent for a refused one.
      EXPECT_EQ(calls("hwclock")[0], Arguments{"--systohc"});
    }
  }
  EXPECT_EQ(apply_time_sync(kTenYears + 1).error(),
            "Refusing to move the system clock by 315360000000001us, which is too far to be real");
  EXPECT_EQ(apply_time_sync(-kTenYears - 1).error(),
            "Refusing to move the system clock by -315360000000001us, which is too far to be real");
}

TEST_F(Board, TimeSyncFailures) {
  // A failing real-time clock only prints.
  fail("hwclock", 1, "hwclock: Cannot access the Hardware Clock via any known method.\n");
  EXPECT_TRUE(apply_time_sync(5));
  std::filesystem::remove(at("var/lib/board-sim/fail/hwclock"));

  step_error = std::error_code(EPERM, std::generic_category());
  EXPECT_EQ(apply_time_sync(5).error(), "Failed to step the system clock: Operation not permitted (os error 1)");
  step_error = {};

  fail("systemctl.stop", 5, "Failed to stop systemd-timesyncd.service: Access denied\n");
  // Both calls above left an entry, the failing one included, so the vector is emptied before the
  // check that no step was made.
  steps.clear();
  EXPECT_EQ(
      apply_time_sync(5).error(),
      "/usr/bin/systemctl stop systemd-timesyncd failed: \nFailed to stop systemd-timesyncd.service: Access denied");
  // The time service is stopped before the clock is stepped. If it cannot be stopped, the clock
  // stays as it was.
  EXPECT_TRUE(steps.empty());
}

TEST_F(Board, BoardStepperRecordsTheOffsetAndHasAFailureSwitch) {
  set_clock_stepper({});  // chosen again: KVR_ROOT is set, so the board's recorder
  ASSERT_TRUE(apply_time_sync(-1'500'000));
  ASSERT_TRUE(apply_time_sync(42));
  // The recorder writes the offset back as one number per line, although it is handed a split
  // step: {-2, 500'000} reads -1500000 again.
  EXPECT_EQ(state("clock_steps"), "-1500000\n42\n");
  put_file(at("var/lib/board-sim/fail/clock_step"), "1\n");
  EXPECT_EQ(apply_time_sync(7).error(), "Failed to step the system clock: Operation not permitted (os error 1)");
  // A refused step adds no line here, unlike the fixture's own stepper, which records first and
  // then reports the error.
  EXPECT_EQ(state("clock_steps"), "-1500000\n42\n");
}

TEST_F(Board, DeviceNameRules) {
  // A valid name has 1 to 63 characters, made of lower-case letters, digits and hyphens, with no
  // hyphen at either end. The bytes C3 A4 are one letter in UTF-8, but not an ASCII one.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(63, 'x'), true},
      {"grav-07", true},
      {"", false},
      {std::string(64, 'x'), false},
      {"Grav", false},
      {"grav.07", false},
      {"grav_07", false},
      {"gr\xC3\xA4v", false},
      {"-grav", false},
      {"grav-", false},
      {"a b", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(valid_device_name(name), ok) << name;
    if (!ok) {
      EXPECT_EQ(rename_olvex(name).error(), "Invalid hostname: " + name);
    }
  }
  EXPECT_TRUE(calls("mount").empty());  // a refused name touches nothing
}

TEST_F(Board, RenameRemountsAroundTheWrite) {
  ASSERT_TRUE(rename_olvex("field-3"));
  EXPECT_EQ(slurp(at("mnt/calib/admin/hostname")), "field-3");
  const auto calib = (root / "mnt/calib").string();
  // The order matters: the partition is made writable, the file is written, and the partition goes
  // back to read-only.
  EXPECT_EQ(calls("mount"), (std::vector<Arguments>{{"-o", "remount,rw", calib}, {"-o", "remount,ro", calib}}));
  EXPECT_EQ(state("calib_rw"), "ro\n");

  // A failed write still leaves the partition read-only.
  std::filesystem::remove(at("mnt/calib/admin/hostname"));
  // A directory in the file's place makes the write fail with error 21 after the remount has
  // already succeeded, which is the case where the second remount could be missed.
  std::filesystem::create_directory(at("mnt/calib/admin/hostname"));
  auto r = rename_olvex("field-4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to write to /mnt/calib/admin/hostname: Os { code: 21, kind: IsADirectory, message: \"Is a "
            "directory\" }");
  // Two calls come from the first rename and two from this one, so the read-only remount ran in
  // spite of the write error.
  EXPECT_EQ(calls("mount").size(), 4u);
  EXPECT_EQ(state("calib_rw"), "ro\n");

  fail("mount.remount", 32, "mount: /mnt/calib: cannot remount read-write.\n");
  // The path here includes the board's root, because it is the argument given to mount; the write
  // error above names the path without the root.
  EXPECT_EQ(rename_olvex("field-5").error(),
            "/usr/bin/mount -o remount,rw " + calib + " failed: \nmount: /mnt/calib: cannot remount read-write.");
}

TEST_F(Board, BuildText) {
  EXPECT_EQ(os_build_info(), "kvr-os 2024.05.1 (build 512)");
  // The padding shows that each line is trimmed and the lines are joined by one space.
  put_file(at("etc/kvr-os-build"), "kvr-os 2024.06   \n  (build 600)  \n");
  EXPECT_EQ(os_build_info(), "kvr-os 2024.06 (build 600)");
  std::filesystem::remove(at("etc/kvr-os-build"));
  // The result is plain text in every case, so an unreadable file is reported inside the text and
  // not as an error.
  EXPECT_EQ(os_build_info(), "unknown (No such file or directory (os error 2))");
}

TEST_F(Board, UpdateFlagIsCreatedAndNeverTruncated) {
  const auto flag = at("mnt/other_root/etc/update_written");
  ASSERT_TRUE(touch());
  EXPECT_TRUE(std::filesystem::exists(flag));
  // Opening the flag with truncation would empty it, and the content makes that visible.
  put_file(flag, "kept");
  ASSERT_TRUE(touch());
  EXPECT_EQ(slurp(flag), "kept");
  // touch creates the file but not its directory, so a missing etc ends in ENOENT.
  std::filesystem::remove_all(at("mnt/other_root/etc"));
  auto r = touch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

TEST_F(Board, CardIsAvailableOnlyAsAFileSystemOfItsOwn) {
  if (!std::filesystem::is_symlink(at("mnt/sdcard"))) GTEST_SKIP() << "no separate file system for the card here";
  EXPECT_TRUE(error_log_available());
  auto card = std::filesystem::read_symlink(at("mnt/sdcard"));
  std::filesystem::remove(at("mnt/sdcard"));
  // A plain directory inside the root shares the root's file system, so the path exists and the
  // card still counts as absent.
  std::filesystem::create_directory(at("mnt/sdcard"));
  EXPECT_FALSE(error_log_available());
  std::filesystem::remove(at("mnt/sdcard"));
  EXPECT_FALSE(error_log_available());
  std::filesystem::create_directory_symlink(card, at("mnt/sdcard"));  // removed with the root
}

TEST_F(Board, MotorIdConfiguration) {
  ASSERT_TRUE(configure_gimbal_motor_ids(false));
  ASSERT_TRUE(configure_gimbal_motor_ids(true));
  EXPECT_EQ(calls("python3"), (std::vector<Arguments>{{"-m", "bin.configure_xeryon_can_ids"},
                                                      {"-m", "bin.configure_xeryon_can_ids", "--reverse"}}));
  fail("python3.configure_xeryon_can_ids", 2, "no CAN bus\n");
  // The program's error output is passed on with its final newline, whereas the systemctl errors
  // have it trimmed.
  EXPECT_EQ(configure_gimbal_motor_ids(false).error(), "Configuring the motor ids failed: \nno CAN bus\n");
  std::filesystem::remove(at("usr/bin/python3"));
  EXPECT_EQ(configure_gimbal_motor_ids(false).error(),
            "Failed to run the motor id configuration: Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }");
}

TEST_F(Board, TunnelUnitState) {
  EXPECT_EQ(ssh_tunnel_state().value(), "inactive");  // exit status 3 is not looked at
  // The answer is the word systemctl prints, without its newline, so states other than active and
  // inactive come through unchanged.
  put_file(at("var/lib/board-sim/ssh-support-tunnel"), "activating\n");
  EXPECT_EQ(ssh_tunnel_state().value(), "activating");
  EXPECT_EQ(calls("systemctl").back(), (Arguments{"is-active", "ssh-support-tunnel"}));
  // With no state word to return, the error output becomes the reason given.
  fail("systemctl.is-active", 1, "Failed to connect to bus: No such file or directory\n");
  EXPECT_EQ(
      ssh_tunnel_state().error(),
      "systemctl did not say what ssh-support-tunnel is doing: Failed to connect to bus: No such file or directory");
  std::filesystem::remove(at("usr/bin/systemctl"));
  EXPECT_EQ(ssh_tunnel_state().error(), "Failed to run systemctl: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace panelhost::platform
