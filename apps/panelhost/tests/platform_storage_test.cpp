// USB storage discovery and the project copy with progress, cancellation and every
// failure text, against the stand-in board.
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "panelhost/commands/project.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::copy_project_to;
using testing::put_file;
using testing::slurp;

const std::string kStick = "platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1";

TEST(CopyEstimate, FromTheShareCopiedSoFar) {
  EXPECT_NEAR(copy_duration_estimate(2000, 12'400'000, 50'000'000), 13.06, 0.01);
  EXPECT_FLOAT_EQ(copy_duration_estimate(1000, 50'000'000, 50'000'000), 6.0f);
  // Nothing copied yet (or an empty source): no estimate, which the live value shows as null.
  for (auto [copied, source] : {std::pair{0.0f, 50'000'000.0f}, std::pair{0.0f, 0.0f}, std::pair{5.0f, 0.0f}})
    EXPECT_TRUE(std::isnan(copy_duration_estimate(2000, copied, source)));
  CommandState s;
  s.expected_duration = copy_duration_estimate(2000, 0, 50'000'000);
  EXPECT_NE(to_json_text(s).find("\"expected_duration\":null"), std::string::npos);
}

class UsbCopy : public testing::BoardStateFixture {
 protected:
  void SetUp() override {
    BoardStateFixture::SetUp();
    mount_point = (root / "mnt/data_usb_drive").string();
    device = (root / "dev/disk/by-path" / kStick).string();
    // The executor gives every command a fresh id; none is cancelled.
    {
      auto live = state->live_data.lock_p();
      live->command_state.get_mut().command_id = 5;
      live->running_command = 5;
    }
  }
  void plug_in() { put_file(at("dev/disk/by-path/" + kStick), ""); }
  Storage stick() const { return Storage{"/dev/disk/by-path/" + kStick, "USB"}; }
  void project(const std::string& name, std::size_t bytes) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131) >> 3);
    put_file(at("mnt/sdcard/" + name), data);
  }
  CommandState command() { return state->live_data.lock_p()->command_state.get(); }
  bool stick_mounted() { return fs::exists(at("var/lib/board-sim/mounted_usb")); }
  std::future<std::expected<void, std::string>> copy_async(std::string name) {
    return std::async(std::launch::async,
                      [this, name] { return copy_project_to(commands::ProcedureContext::of(*state), name, stick()); });
  }

  std::string mount_point;
  std::string device;
};

TEST_F(UsbCopy, OnlyFirstPartitionsOnTheUsbPortAreStorage) {
  EXPECT_TRUE(poll_storage().empty());
  for (const char* name : {"platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part2", "platform-2190000.usdhc-part1",
                           "platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1"})
    put_file(at("dev/disk/by-path") / name, "");
  EXPECT_EQ(poll_storage(), (std::vector<Storage>{stick()}));
  fs::remove_all(at("dev/disk/by-path"));
  EXPECT_TRUE(poll_storage().empty());
}

TEST_F(UsbCopy, CopiesWithProgressAndUnmounts) {
  plug_in();
  project("p.wdb", 20'000'000);
  put_file(at("var/lib/board-sim/cp_rate"), "8000000\n");
  auto done = copy_async("p.wdb");
  // Progress shows while it runs.
  std::vector<CommandState> seen;
  while (done.wait_for(20ms) != std::future_status::ready) {
    auto c = command();
    if (c.command.starts_with("Copy ") && c.command.ends_with("/20MB")) seen.push_back(c);
  }
  auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(seen.empty());
  bool estimated = false;
  for (const auto& c : seen) {
    EXPECT_GE(c.elapsed, 0.0f);
    EXPECT_FALSE(std::isinf(c.expected_duration)) << c.command;
    estimated = estimated || std::isfinite(c.expected_duration);
  }
  EXPECT_TRUE(estimated);
  EXPECT_EQ(command().command, "Copy");
  EXPECT_EQ(slurp(at("mnt/data_usb_drive/p.wdb")), slurp(at("mnt/sdcard/p.wdb")));
  EXPECT_FALSE(stick_mounted());

  EXPECT_EQ(calls("mountpoint"), (std::vector<Arguments>{{"-q", mount_point}}));
  // Untrusted media: mounted without set-user-id programs, device files or execution.
  EXPECT_EQ(calls("mount"), (std::vector<Arguments>{{"-o", "nosuid,nodev,noexec", device, mount_point}}));
  EXPECT_EQ(
      calls("cp"),
      (std::vector<Arguments>{{(root / "mnt/sdcard/p.wdb").string(), (root / "mnt/data_usb_drive/p.wdb").string()}}));
  EXPECT_EQ(calls("umount"), (std::vector<Arguments>{{mount_point}}));
}

TEST_F(UsbCopy, CancelStopsOnlyTheRunningCommand) {
  plug_in();
  project("p.wdb", 20'000'000);
  put_file(at("var/lib/board-sim/cp_rate"), "1000000\n");
  {
    auto live = state->live_data.lock_p();
    live->command_state.get_mut().command_id = 77;
    live->running_command = 77;
  }
  *state->cancelled_command.lock_p() = 76;
  auto done = copy_async("p.wdb");
  // Another command's id is ignored: progress goes on past it.
  ASSERT_TRUE(testing::eventually([&] { return command().command.starts_with("Copy "); }));
  const float first = command().elapsed;
  ASSERT_TRUE(testing::eventually([&] { return command().elapsed > first; }));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  *state->cancelled_command.lock_p() = 77;
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Copy cancelled");
  EXPECT_EQ(command().command, "Copy");
  EXPECT_FALSE(stick_mounted());
  // The partial file stays on the stick.
  EXPECT_LT(fs::file_size(at("mnt/data_usb_drive/p.wdb")), 20'000'000u);
  EXPECT_EQ(calls("umount").size(), 1u);
}

TEST_F(UsbCopy, FailuresInTheOperatorsWords) {
  project("p.wdb", 1000);
  const std::string os_not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Mounting USB drive failed: \nmount: " + mount_point + ": special device " + device + " does not exist.\n");
  plug_in();

  // A failed copy leaves the stick mounted; the next copy unmounts it first.
  fail("cp", 1, "cp: error writing: No space left on device\n");
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Error running copy, exit code: Some(1)\nOutput: cp: error writing: No space left on device\n\n");
  EXPECT_TRUE(stick_mounted());
  fs::remove(at("var/lib/board-sim/fail/cp"));
  put_file(at("var/log/board-sim/calls.log"), "");
  EXPECT_TRUE(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()));
  EXPECT_EQ(calls("umount"), (std::vector<Arguments>{{mount_point}, {mount_point}}));

  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "missing.wdb", stick()).error(),
            "Failed to get DB size: " + os_not_found);
  EXPECT_TRUE(stick_mounted());
  fail("umount.once", 32, "umount: target is busy.\n");
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Unmounting already-mounted USB drive failed: \numount: target is busy.\n");
  fail("umount.once", 16, "umount: target is busy.\n");
  // (this time the stick was unmounted first, so the final unmount takes the failure)
  EXPECT_TRUE(
      copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error().starts_with("Unmounting"));

  fs::remove(at("usr/bin/mountpoint"));
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Failed to run mountpoint: " + os_not_found);
}

TEST_F(UsbCopy, ProjectNameIsOneFileName) {
  plug_in();
  for (const char* name : {"../p.wdb", "a/p.wdb", "..", ".", ""}) {
    EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), name, stick()).error(),
              std::string(name) + " is not a single file name");
  }
  EXPECT_TRUE(calls("mountpoint").empty());
}

}  // namespace
}  // namespace panelhost::platform
