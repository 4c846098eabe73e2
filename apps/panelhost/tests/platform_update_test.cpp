// The software and firmware updates against the stand-in board: the programs, their
// argument lists and order in the board's call log, and every way a step can end.
#include <signal.h>

#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/clock.hpp"
#include "panelhost/commands/software_update.hpp"
#include "panelhost/platform/update.hpp"
#include "panelhost/platform/update_status.hpp"
#include "panelhost/software_update/parts.hpp"
#include "state_test_support.hpp"

namespace panelhost::platform {
namespace {

using namespace std::chrono_literals;
using testing::put_file;
using testing::slurp;
namespace fs = std::filesystem;
using commands::core_update;
using commands::software_update;
using commands::software_update_finalise;
using commands::software_update_reboot;
using commands::software_update_revert;
using StartInstant = commands::Instant;

class UpdateTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    parts_ = testing::TestState::make();
    ui_ = parts_.state;
    put_file(at("var/lib/board-sim/flash_seconds"), "0\n");  // the firmware stand-in's pause
  }

  // Every call in the board's log, in order: program, then its arguments.
  std::vector<std::vector<std::string>> all_calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream log(slurp(at("var/log/board-sim/calls.log")));
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
      fields.erase(fields.begin());  // the time
      out.push_back(fields);
    }
    return out;
  }

  // An update archive holding etc/from-update, stored where the upload route puts it.
  void upload_archive() {
    const fs::path src = at("archive-src");
    put_file(src / "etc/from-update", "new root\n");
    fs::create_directories(at("mnt/sdcard/updates"));
    auto r = run_program("/bin/tar", {"-czf", at("mnt/sdcard/updates/update.tar.gz").string(), "-C", src.string(), "."},
                         {.resolve_program = false});
    ASSERT_TRUE(r && r->status.success());
  }

  // An update whose step hangs, without waiting its limit out: the update runs on a thread
  // of its own with a virtual clock in `limits`; once `hanging` holds, the clock is moved on
  // by `past`. What the update returned.
  template <typename Hanging>
  auto past_limit(UpdateLimits limits, Hanging hanging, std::chrono::milliseconds past) {
    auto clock = std::make_shared<kvr_interface::VirtualClock>();
    limits.clock = clock;
    // The lambda refers to `limits` on this stack frame; that holds because result.get() below
    // waits for the thread before the function returns.
    auto result = std::async(std::launch::async, [&] { return software_update(update_parts(), start_, limits); });
    // An expectation and not an assertion: the function returns a value, and the clock has to be
    // advanced in any case for the update to end.
    EXPECT_TRUE(testing::eventually(hanging)) << "the step never got to its hang";
    clock->advance(past);
    EXPECT_EQ(result.wait_for(300s), std::future_status::ready) << "the update outlived its limit";
    return result.get();
  }

  software_update::Parts update_parts() const { return software_update::Parts::of(*ui_); }
  // Copies the state out under the lock, which is released at the end of the statement.
  CommandState command_state() const { return ui_->live_data.lock_p()->command_state.get(); }
  std::string update_state() const { return ui_->live_data.lock_p()->update_status.get().update_state; }

  std::string card(const std::string& rel) const { return at("mnt/sdcard/" + rel).string(); }

  testing::TestState parts_;
  std::shared_ptr<UIState> ui_;
  StartInstant start_ = std::chrono::steady_clock::now();
};

TEST_F(UpdateTest, ASuccessfulUpdateRunsTheStepsInOrderAndIsReadyToReboot) {
  upload_archive();
  const auto r = software_update(update_parts(), start_);
  ASSERT_TRUE(r) << r.error();

  // tar is given update_running.tar.gz, so the uploaded archive has been renamed by the time it is
  // unpacked.
  const std::vector<std::vector<std::string>> expected = {
      {"upgrade_system.py", "validate"},
      {"upgrade_system.py", "prepare"},
      {"tar", "-xzf", root.string() + "/mnt/sdcard/updates/update_running.tar.gz", "-C",
       root.string() + "/mnt/other_root"},
  };
  EXPECT_EQ(all_calls(), expected);
  EXPECT_EQ(slurp(at("mnt/other_root/etc/from-update")), "new root\n");
  EXPECT_TRUE(fs::exists(at("mnt/other_root/etc/update_written")));
  EXPECT_FALSE(fs::exists(card("updates/update.tar.gz")));
  EXPECT_TRUE(fs::exists(card("updates/update_running.tar.gz")));
  EXPECT_EQ(update_state(), "Ready To Reboot");
  const auto cs = command_state();
  // The update leaves the state of its last step in place, still "running"; it does not mark the
  // command as finished itself.
  EXPECT_EQ(cs.command, "Update: extracting");
  EXPECT_EQ(cs.command_type, "software_update");
  EXPECT_EQ(cs.state, "running");
  EXPECT_FLOAT_EQ(cs.expected_duration, 300.0f);

  // A second upload while the flag is still there: it is opened again, and all is well.
  upload_archive();
  EXPECT_TRUE(software_update(update_parts(), start_));
}

TEST_F(UpdateTest, AFailingStepEndsTheUpdateWithItsOutput) {
  struct Case {
    const char* what;
    std::string key;
    std::string err_lines;
    std::string error;
    // The number of programs started, the failing one included, so a later step that still ran
    // would raise it.
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"validation that prints nothing", "upgrade_system.py.validate", "", "Validation failed: \n", 1},
      {"validation with an error line", "upgrade_system.py.validate", "bad signature\n",
       "Validation failed: \nbad signature\n", 1},
      {"preparation", "upgrade_system.py.prepare", "no space\n", "Upgrade preperation failed: \nno space\n", 2},
      {"extraction", "tar", "tar: short read\n", "Upgrade extraction failed: \ntar: short read\n", 3},
  };
  for (const auto& c : cases) {
    fs::remove(at("var/log/board-sim/calls.log"));
    // Without this the failure of an earlier step would stay switched on and end every later case
    // too early.
    fs::remove_all(at("var/lib/board-sim/fail"));
    fail(c.key, 1, c.err_lines);
    // A failed update deletes its archive, so each case needs a new one.
    upload_archive();
    const auto r = software_update(update_parts(), start_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(all_calls().size(), c.calls) << c.what;
    // No archive is left on the card for an update that failed.
    EXPECT_FALSE(fs::exists(card("updates/update_running.tar.gz"))) << c.what;
    EXPECT_FALSE(fs::exists(card("updates/update.tar.gz"))) << c.what;
    EXPECT_FALSE(fs::exists(at("mnt/other_root/etc/update_written"))) << c.what;
    // The status is not read again after a failure; otherwise the boot loader's state would stand
    // here.
    EXPECT_EQ(update_state(), "unknown") << c.what;
  }
}

TEST_F(UpdateTest, AStepPastItsLimitIsKilledAndReported) {
  delay("upgrade_system.py.prepare", 3600);
  upload_archive();
  const auto r = past_limit(
      UpdateLimits{.script = 1s}, [&] { return all_calls().size() == 2; }, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upgrade preparation did not finish within 1 seconds");
  EXPECT_EQ(all_calls().size(), 2u) << "nothing runs after the hung step";

  delay("tar", 3600);
  upload_archive();
  // The preparation has to pass this time for the update to reach tar.
  fs::remove_all(at("var/lib/board-sim/delay/upgrade_system.py.prepare"));
  const auto x = past_limit(
      UpdateLimits{.extract = 1s}, [&] { return all_calls().size() == 5; }, 1s);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), "Upgrade extraction did not finish within 1 seconds");
  EXPECT_FALSE(fs::exists(card("updates/update_running.tar.gz")));
}

TEST_F(UpdateTest, AStepEndsWithItsScriptNotWithItsOutputs) {
  // A script that closes its outputs and then hangs is held to the limit all the same.
  script("/usr/bin/upgrade_system.py", "exec >/dev/null 2>&1\necho $$ > \"$KVR_ROOT/hanger.pid\"\nexec sleep 120\n");
  upload_archive();
  const auto hung = past_limit(
      UpdateLimits{.script = 1s},
      [&] {
        const auto pid = slurp(at("hanger.pid"));
        // The newline is written last, so it tells a complete process id from one still being
        // written.
        return !pid.empty() && pid.back() == '\n';
      },
      1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "Validation did not finish within 1 seconds");

  // A script that leaves a child holding its outputs has ended when it has.
  script("/usr/bin/upgrade_system.py", "sleep 120 &\necho $! >> \"$KVR_ROOT/children\"\nexit 0\n");
  upload_archive();
  // The limit lies well below the child's 120 seconds, so an update that waited for the outputs to
  // close would fail here.
  const auto r = software_update(update_parts(), start_, UpdateLimits{.script = 30s});
  std::istringstream children(slurp(at("children")));
  // Comes before the assertion, so the children are ended even when the update has failed.
  for (pid_t child; children >> child;) ::kill(child, SIGKILL);  // started for this test only
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(update_state(), "Ready To Reboot");
}

TEST_F(UpdateTest, ProgramsThatCannotStartAndAMissingArchive) {
  // No archive was uploaded. The empty log below shows that the move comes before validation, so
  // nothing is started without an archive.
  const auto none = software_update(update_parts(), start_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Failed to move the update archive into place: Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }");
  EXPECT_TRUE(all_calls().empty());

  // Validation and preparation still succeed, and only the third step finds its program missing.
  // The message then carries the system error, as there is no program output to show.
  fs::remove(at("usr/bin/tar"));
  upload_archive();
  const auto r = software_update(update_parts(), start_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to run extraction: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  fs::remove(at("usr/bin/upgrade_system.py"));
  const auto v = software_update_reboot(update_parts(), start_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Failed to run reboot: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST_F(UpdateTest, TheScriptVerbsAfterTheUpdate) {
  struct Case {
    UpdateOutcome (*run)(const software_update::Parts&, StartInstant);
    std::string verb, command, command_type, failure;
    bool refreshes_status;
  };
  const std::vector<Case> cases = {
      {&software_update_reboot, "reboot", "Rebooting", "reboot", "reboot failed: \nno boot slot\n", false},
      {&software_update_finalise, "finalise", "Finalising", "finalise", "finalise failed: \nno boot slot\n", true},
      {&software_update_revert, "revert", "Revert", "revert", "revert failed: \nno boot slot\n", true},
  };
  for (const auto& c : cases) {
    fs::remove(at("var/log/board-sim/calls.log"));
    {
      auto live = ui_->live_data.lock_p();
      // Set to a known value so that the check below can tell whether the command read the status
      // again.
      live->update_status.get_mut().update_state = "unknown";
      live->command_state.get_mut().expected_duration = 0;  // as the executor starts each command
    }
    ASSERT_TRUE(c.run(update_parts(), start_)) << c.verb;
    // Finalise and revert read the outcome back: the boot loader's state, with no flag.
    EXPECT_EQ(update_state().find("bootstate.system0") != std::string::npos, c.refreshes_status) << c.verb;
    // The verb is the only argument, and one call means that the command does not try again.
    EXPECT_EQ(calls("upgrade_system.py"), (std::vector<std::vector<std::string>>{{c.verb}})) << c.verb;
    const auto cs = command_state();
    EXPECT_EQ(cs.command, c.command);
    EXPECT_EQ(cs.command_type, c.command_type);
    EXPECT_FLOAT_EQ(cs.expected_duration, 5.0f);

    // The same command runs a second time, now with the verb failing, which covers success and
    // failure in one round.
    fail("upgrade_system.py." + c.verb + ".once", 3, "no boot slot\n");
    const auto r = c.run(update_parts(), start_);
    ASSERT_FALSE(r) << c.verb;
    EXPECT_EQ(r.error(), c.failure);
  }
  // Revert is the last case, and its failing second call has not changed the state that the first
  // one left.
  EXPECT_EQ(state("bootstate"), "reverted\n");
}

class CoreUpdateTest : public UpdateTest {
 protected:
  // The firmware images in the order the directory lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at("opt/firmware"))) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::vector<std::string>> writes() const { return calls("python3"); }
  static std::vector<std::string> write_args(const fs::path& image) {
    return {"-m", "bin.write_spi_flash", "upgrade", "--board", "sens", image.string()};
  }
};

TEST_F(CoreUpdateTest, EveryImageIsWrittenInDirectoryOrder) {
  // Only names that begin with the whole prefix count: grav_drt is too short and xgrav_drtu-1 has
  // it in the wrong place. The two that match join the one image already on the board, which makes
  // three.
  for (const char* name : {"grav_drtu-2.5.0", "grav_drtu-2.5.1-rc", "notes.txt", "grav_drt", "xgrav_drtu-1"}) {
    put_file(at(std::string("opt/firmware/") + name), "image\n");
  }
  const auto r = core_update(update_parts(), start_);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::vector<std::string>> expected;
  for (const auto& name : listing()) {
    if (name.starts_with("grav_drtu")) expected.push_back(write_args(at("opt/firmware/" + name)));
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(writes(), expected);
  // The update status is read again afterwards: it names the last image listed.
  std::string last;
  for (const auto& name : listing()) {
    if (name.starts_with("grav_drtu")) last = name;
  }
  // The last image listed need not be the highest version. The dereference is sound because a name
  // with the prefix has a version.
  EXPECT_EQ(ui_->live_data.lock_p()->update_status.get().new_drtu_version, *firmware_version(last));
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Core update");
  EXPECT_EQ(cs.command_type, "software_update");
  EXPECT_FLOAT_EQ(cs.expected_duration, 60.0f);
}

TEST_F(CoreUpdateTest, TheWriterRunsInTheInterfaceDirectory) {
  script("/usr/bin/python3", "pwd > \"$KVR_ROOT/writer-dir\"\n");
  ASSERT_TRUE(core_update(update_parts(), start_));
  EXPECT_EQ(slurp(at("writer-dir")), at("opt/interface").string() + "\n");
}

TEST_F(CoreUpdateTest, TheFirstFailureEndsIt) {
  put_file(at("opt/firmware/grav_drtu-2.5.0"), "image\n");
  const auto order = listing();
  // The front entry is the first image written only while the directory holds nothing but images,
  // so another file added to the board's set could break this test.
  const std::string first = order.front();
  fail("python3.write_spi_flash.once", 2, "flash id mismatch\n");
  const auto r = core_update(update_parts(), start_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Firmware write of " + first + " failed: \nflash id mismatch\n");
  // The failure is set for one call only, so a second write would have succeeded and shown up
  // here.
  EXPECT_EQ(writes().size(), 1u) << "the later image is not written";

  put_file(at("var/lib/board-sim/flash_seconds"), "3600\n");
  // No virtual clock is set in these limits, so the test waits the one second out.
  const auto hung = core_update(update_parts(), start_, UpdateLimits{.firmware = 1s});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "Firmware write of " + first + " did not finish within 1 seconds");
}

// A directory listing that fails after `fail_after` entries, as a card read error would.
struct FailingListing {
  struct Entry {
    fs::path name;
    const fs::path& path() const { return name; }
  };
  std::shared_ptr<const std::vector<Entry>> entries;  // none at the end
  std::size_t at = 0;
  std::size_t fail_after = std::numeric_limits<std::size_t>::max();

  const Entry* operator->() const { return &(*entries)[at]; }
  void increment(std::error_code& ec) {
    // Failure is tested before the end, so fail_after equal to the number of entries fails instead
    // of ending normally. In both cases the iterator becomes the end iterator, and only the error
    // code tells them apart.
    if (++at == fail_after) {
      ec = std::make_error_code(std::errc::io_error);
      entries.reset();
    } else if (at == entries->size()) {
      entries.reset();
    }
  }
  friend bool operator==(const FailingListing& a, const FailingListing& b) {
    // Two iterators at the end are equal whatever their positions; without that, a finished
    // listing would never match a default-constructed end.
    return a.entries == b.entries && (!a.entries || a.at == b.at);
  }
};

TEST(FirmwareListing, AListingThatFailsPartWayFailsWhole) {
  const auto entries = std::make_shared<const std::vector<FailingListing::Entry>>(
      std::vector<FailingListing::Entry>{{"grav_drtu-2.5.0"}, {"notes.txt"}, {"grav_drtu-2.5.1"}, {"grav_drtu-2.6.0"}});
  using Names = std::vector<std::string>;
  const auto whole = detail::names_with_prefix(FailingListing{entries}, "grav_drtu");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Names{"grav_drtu-2.5.0", "grav_drtu-2.5.1", "grav_drtu-2.6.0"}));
  // A default listing is at its end from the start, which gives an empty list and no error.
  EXPECT_EQ(detail::names_with_prefix(FailingListing{}, "grav_drtu"), Names{});

  // After one entry one image has been seen, and after three entries two, as notes.txt does not
  // count. Neither partial list is returned, since a caller could take it for the complete set.
  for (std::size_t fail_after : {1u, 3u}) {
    const auto part = detail::names_with_prefix(FailingListing{entries, 0, fail_after}, "grav_drtu");
    ASSERT_FALSE(part) << "failing after " << fail_after;
    EXPECT_EQ(part.error(), std::make_error_code(std::errc::io_error));
  }
}

TEST_F(CoreUpdateTest, NoImageIsNoFailure) {
  // An existing directory without images is a success with nothing to do, while a missing
  // directory, tested below, is an error.
  fs::remove_all(at("opt/firmware"));
  fs::create_directories(at("opt/firmware"));
  put_file(at("opt/firmware/README"), "nothing to write\n");
  ASSERT_TRUE(core_update(update_parts(), start_));
  EXPECT_TRUE(writes().empty());

  fs::remove_all(at("opt/firmware"));
  const auto r = core_update(update_parts(), start_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "Failed to list the firmware images: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

}  // namespace
}  // namespace panelhost::platform
