// The board stand-in programs, run as the programs under test run them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "instrument_sim/testkit.hpp"

namespace fs = std::filesystem;
using namespace instrument_sim::testkit;

namespace {

// Creates any missing parent directories first, so a test can set a switch below var/lib/board-sim
// without knowing whether its directory exists yet. An existing file is replaced, not appended to.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a program started next reads the whole text.
  std::ofstream(p) << text;
}

class BoardRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-built
    // root.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    root = dir.path();
  }
  EnvChanges env() const {
    return {{"KVR_ROOT", root.string()}, {"PATH", (root / "bin").string() + ":" + std::getenv("PATH")}};
  }
  // Runs one program to its end and returns its exit code and output. Entries in extra replace
  // those of env() as a whole, so a caller that passes its own PATH must put the root's bin
  // directory in it again.
  RunResult prog(const std::string& path, std::vector<std::string> args, EnvChanges extra = {},
                 const fs::path& cwd = {}) {
    std::vector<std::string> argv{path.starts_with("/") ? (root / path.substr(1)).string() : path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return run(argv, e, cwd);
  }
  std::string state(const std::string& name) { return read_file(root / "var/lib/board-sim" / name); }
  std::string calls() { return read_file(root / "var/log/board-sim/calls.log"); }

  // A member rather than a local of SetUp, so that the directory object lasts as long as the test
  // body that works in it.
  TempDir dir{"kvr-board"};
  fs::path root;
};

TEST_F(BoardRoot, LayoutHoldsTheProgramsAndFilesTheCallersRead) {
  for (const char* p :
       {"usr/bin/systemctl", "usr/bin/journalctl", "usr/bin/barebox-state", "usr/bin/mount", "usr/bin/umount",
        "usr/bin/mountpoint", "usr/bin/cp", "usr/bin/tar", "usr/bin/upgrade_system.py",
        "usr/bin/apply_network_config.py", "usr/sbin/wpa_cli", "usr/sbin/ip", "usr/sbin/hwclock", "usr/bin/python3",
        "usr/sbin/reboot", "bin/mount", "bin/reboot", "bin/python3"}) {
    // access() follows symbolic links, so a link whose target is missing fails here as well as a
    // file without its execute bit.
    EXPECT_EQ(::access((root / p).c_str(), X_OK), 0) << p;
  }
  EXPECT_EQ(read_file(root / "etc/kvr-os-build"), "kvr-os 2024.05.1 (build 512)\n");
  EXPECT_TRUE(fs::exists(root / "opt/firmware/grav_drtu-2.4.0"));
  EXPECT_EQ(read_file(root / "sys/class/rfkill/rfkill0/type"), "wlan\n");
  EXPECT_TRUE(fs::is_directory(root / "dev/disk/by-path"));
  // An empty directory means that no USB stick is plugged in; UsbStickMountsOnlyWhenPluggedIn
  // starts from this state.
  EXPECT_TRUE(fs::is_empty(root / "dev/disk/by-path"));
  // file_size throws when the file is missing, so this line checks that the key exists as well as
  // its upper limit.
  EXPECT_LE(fs::file_size(root / "mnt/config/admin/ssh-tunnel-key.pub"), 4096u);

  // The card lies on another file system than the root, links followed.
  ASSERT_TRUE(fs::is_symlink(root / "mnt/sdcard"));
  struct stat a {
  }, b{};
  // stat() measures the link's target. With lstat() the link itself would be measured, which lies
  // on the root's own file system, and the device numbers below would be equal.
  ASSERT_EQ(::stat((root / "mnt/sdcard").c_str(), &a), 0);
  ASSERT_EQ(::stat(root.c_str(), &b), 0);
  EXPECT_NE(a.st_dev, b.st_dev);
}

// Changes one file in the root and adds one on the card, then runs make-root again over the same
// directory. Both must survive, and the card must still be the same one.
TEST_F(BoardRoot, MakeRootIsIdempotentAndKeepsChangedFiles) {
  // The link's target is noted before the second run: a run that made a new card directory would
  // still leave a valid link, and only the changed target would show it.
  auto card = fs::read_symlink(root / "mnt/sdcard");
  write(root / "etc/kvr-os-build", "kvr-os test\n");
  write(root / "mnt/sdcard/project.wdb", "x");
  auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(root / "mnt/sdcard"), card);
  EXPECT_EQ(read_file(root / "etc/kvr-os-build"), "kvr-os test\n");
  EXPECT_TRUE(fs::exists(root / "mnt/sdcard/project.wdb"));
}

// Uses TEST and its own directory because the BoardRoot fixture has already run make-root without
// --plain-sdcard by the time a test body starts.
TEST(BoardRootPlain, PlainCardDirectoryMeansNotMounted) {
  TempDir d{"kvr-board"};
  auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", d.str(), "--plain-sdcard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(d.path() / "mnt/sdcard"));
  // is_directory follows links and would also hold for the linked card, so this check is the one
  // that tells the two layouts apart.
  EXPECT_FALSE(fs::is_symlink(d.path() / "mnt/sdcard"));
}

TEST_F(BoardRoot, EveryCallIsLoggedWithEscapedArguments) {
  // The second argument holds a real tab, a backslash and a real newline, the three characters
  // that would otherwise break a log of tab-separated fields with one call per line.
  auto r = prog("/usr/sbin/hwclock", {"--systohc", "a\tb\\c\nd"});
  ASSERT_EQ(r.exit_code, 0);
  auto log = calls();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  auto tab = log.find('\t');
  ASSERT_NE(tab, std::string::npos);
  // Unix time with nanoseconds first.
  EXPECT_NE(log.substr(0, tab).find('.'), std::string::npos);
  // Compared from the first tab on, since the time before it differs in each run. In the file the
  // argument reads a\tb\\c\nd, with every escape spelled out as two characters. The comparison
  // runs to the end of the log, so it also shows that make-root left no entries of its own and
  // that this call made just one.
  EXPECT_EQ(log.substr(tab), "\thwclock\t--systohc\ta\\tb\\\\c\\nd\n");
}

// One switch file and what a program must then do. In a file below fail/ the first line is the
// exit status and the rest goes to standard error: "4\nno space\n" gives exit code 4 and "no
// space\n". An empty fail file means status 1. A file below out/ is printed to standard output as
// it is, with exit code 0.
struct SwitchCase {
  // Also becomes the suffix of the gtest name, so it must be unique within the suite and consist
  // of letters, digits and underscores.
  std::string name;
  std::string program;
  std::vector<std::string> args;
  // The key is the program's name, alone or followed by a dot and its verb, as in fail/hwclock and
  // fail/upgrade_system.py.prepare.
  std::string switch_file;  // below var/lib/board-sim
  std::string switch_text;
  int exit_code;
  std::string out;
  std::string err;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// Takes the root from BoardRoot and the parameter from WithParamInterface, so each case runs in a
// new root with just its own switch set.
class Switches : public BoardRoot, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, FailAndOutputSwitchesApplyToTheirKey) {
  const auto& c = GetParam();
  write(root / "var/lib/board-sim" / c.switch_file, c.switch_text);
  auto r = prog(c.program, c.args);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // Takes the name after the last slash. For the bare "mount" rfind returns npos, and npos + 1
  // wraps to 0, so the whole name is used. The call must be in the log even when the switch made
  // it fail.
  EXPECT_NE(calls().find(c.program.substr(c.program.rfind('/') + 1)), std::string::npos);
}

// The cases cover how the key is formed. The wpa_cli verb is found behind "-i wlan0", and a mount
// with "-o remount,rw" has the verb "remount". The case other_verb_unaffected sets the switch for
// prepare but runs validate, which must succeed as usual.
INSTANTIATE_TEST_SUITE_P(
    Board, Switches,
    ::testing::Values(
        SwitchCase{"hwclock_fails",
                   "/usr/sbin/hwclock",
                   {"--systohc"},
                   "fail/hwclock",
                   "1\nhwclock: Cannot access the Hardware Clock via any known method.\n",
                   1,
                   "",
                   "hwclock: Cannot access the Hardware Clock via any known method.\n"},
        SwitchCase{"verb_key",
                   "/usr/bin/upgrade_system.py",
                   {"prepare"},
                   "fail/upgrade_system.py.prepare",
                   "4\nno space\n",
                   4,
                   "",
                   "no space\n"},
        SwitchCase{"other_verb_unaffected",
                   "/usr/bin/upgrade_system.py",
                   {"validate"},
                   "fail/upgrade_system.py.prepare",
                   "4\n",
                   0,
                   "upgrade_system: validate ok\n",
                   ""},
        SwitchCase{"default_status", "/usr/sbin/wpa_cli", {"-i", "wlan0", "scan"}, "fail/wpa_cli.scan", "", 1, "", ""},
        SwitchCase{"canned_output",
                   "/usr/sbin/wpa_cli",
                   {"-i", "wlan0", "status"},
                   "out/wpa_cli.status",
                   "wpa_state=SCANNING\n",
                   0,
                   "wpa_state=SCANNING\n",
                   ""},
        SwitchCase{"mount_remount",
                   "mount",
                   {"-o", "remount,rw", "/mnt/calib"},
                   "fail/mount.remount",
                   "32\nmount: /mnt/calib: busy\n",
                   32,
                   "",
                   "mount: /mnt/calib: busy\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BoardRoot, OnceSwitchesApplyOnce) {
  // The suffix .once limits the switch to a single call: the first reboot exits with 7, and the
  // second finds no switch and exits with 0.
  write(root / "var/lib/board-sim/fail/reboot.once", "7\n");
  EXPECT_EQ(prog("reboot", {}).exit_code, 7);
  EXPECT_EQ(prog("reboot", {}).exit_code, 0);
}

TEST_F(BoardRoot, DelaySwitchDelaysTheProgram) {
  write(root / "var/lib/board-sim/delay/barebox-state", "1\n");
  auto t0 = std::chrono::steady_clock::now();
  auto r = prog("/usr/bin/barebox-state", {"-d"});
  EXPECT_EQ(r.exit_code, 0);
  // The switch asks for one second; the bound of 900 ms leaves room for small timing differences.
  // There is no upper bound, so a loaded machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

// A held program waits until its hold file goes, and then does what it would have done.
TEST_F(BoardRoot, HoldSwitchHoldsTheProgramUntilItsFileGoes) {
  // The file is empty because only its presence matters.
  write(root / "var/lib/board-sim/hold/barebox-state", "");
  // prog() returns only when the program has ended, so the held call needs a thread of its own.
  // launch::async also matters for the check below: a deferred task would not start before get(),
  // and wait_for would report deferred instead of timeout.
  auto held = std::async(std::launch::async, [&] { return prog("/usr/bin/barebox-state", {"-d"}); });
  // Called (its call is logged first) and still held.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        return instrument_sim::testkit::read_file(root / "var/log/board-sim/calls.log").find("barebox-state") !=
               std::string::npos;
      },
      std::chrono::seconds(30)));
  // A zero wait only asks for the state. It comes after the call was seen in the log, so a timeout
  // means started but not finished, not merely not yet started.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fs::remove(root / "var/lib/board-sim/hold/barebox-state");
  const auto r = held.get();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("bootstate.system0.priority"), std::string::npos) << r.out;
}

// Follows the boot state through an upgrade as barebox-state prints it. The reboot step raises
// system1 from priority 10 to 30, above the 20 of system0, and barebox prefers the higher
// priority. The finalise step brings back the default listing, and revert is recorded in the
// bootstate file.
TEST_F(BoardRoot, UpgradeStepsDriveTheBootState) {
  const std::string dflt =
      "bootstate.system0.priority=20\nbootstate.system0.remaining_attempts=3\n"
      "bootstate.system1.priority=10\nbootstate.system1.remaining_attempts=3\n";
  EXPECT_EQ(prog("/usr/bin/barebox-state", {"-d"}).out, dflt);
  // The marker stands for an update written to the other root; the reboot step must remove it.
  write(root / "mnt/other_root/etc/update_written", "");
  auto r = prog("/usr/bin/upgrade_system.py", {"reboot"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "upgrade_system: reboot ok\n");
  EXPECT_FALSE(fs::exists(root / "mnt/other_root/etc/update_written"));
  EXPECT_NE(prog("/usr/bin/barebox-state", {"-d"}).out.find("system1.priority=30"), std::string::npos);
  EXPECT_EQ(prog("/usr/bin/upgrade_system.py", {"finalise"}).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/barebox-state", {"-d"}).out, dflt);
  EXPECT_EQ(prog("/usr/bin/upgrade_system.py", {"revert"}).exit_code, 0);
  EXPECT_EQ(state("bootstate"), "reverted\n");
  EXPECT_NE(prog("/usr/bin/upgrade_system.py", {"bogus"}).exit_code, 0);
}

TEST_F(BoardRoot, WifiFollowsTheAppliedConfiguration) {
  // A new root starts out joined to FieldNet with the access point off; the steps below change
  // that by writing network_config.json and running apply_network_config.py.
  auto st = prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "status"});
  EXPECT_NE(st.out.find("wpa_state=COMPLETED\n"), std::string::npos);
  EXPECT_NE(st.out.find("ssid=FieldNet\n"), std::string::npos);
  EXPECT_NE(prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "signal_poll"}).out.find("RSSI=-61\n"), std::string::npos);
  auto scan = prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "scan_results"}).out;
  EXPECT_TRUE(scan.starts_with("bssid / frequency / signal level / flags / ssid\n"));
  EXPECT_NE(scan.find("aa:bb:cc:dd:ee:01\t2437\t-48\t[WPA2-PSK-CCMP][ESS]\tFieldNet\n"), std::string::npos);

  auto ip = prog("/usr/sbin/ip", {"-o", "-4", "addr", "show"}).out;
  EXPECT_NE(ip.find("3: wlan0    inet 192.168.1.23/24 "), std::string::npos);
  EXPECT_EQ(ip.find("uap0"), std::string::npos);

  // No saved network, access point on, radio on.
  write(root / "mnt/config/admin/network_config.json",
        "{\n  \"radio_enabled\": true,\n  \"ap\": {\n    \"enabled\": true,\n    \"ssid\": "
        "\"grav-07 Wifi\",\n    \"password\": \"abcdefghi\"\n  },\n  \"networks\": []\n}");
  auto a = prog("/usr/bin/apply_network_config.py", {});
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, "Network configuration applied\n");
  EXPECT_NE(prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "status"}).out.find("wpa_state=DISCONNECTED"), std::string::npos);
  ip = prog("/usr/sbin/ip", {"-o", "-4", "addr", "show"}).out;
  // With no network saved, wlan0 has lost its address and disappears from the listing, while uap0
  // appears with the access point's own address.
  EXPECT_EQ(ip.find("wlan0"), std::string::npos);
  EXPECT_NE(ip.find("4: uap0    inet 192.168.4.1/24"), std::string::npos);

  // A saved network joins it; the radio off blocks everything.
  write(root / "mnt/config/admin/network_config.json",
        "{\n  \"radio_enabled\": true,\n  \"ap\": {\n    \"enabled\": false,\n    \"ssid\": "
        "\"x\",\n    \"password\": \"\"\n  },\n  \"networks\": [\n    {\n      \"ssid\": "
        "\"Base Camp\",\n      \"password\": \"secret123\"\n    }\n  ]\n}");
  EXPECT_EQ(prog("/usr/bin/apply_network_config.py", {}).exit_code, 0);
  EXPECT_NE(prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "status"}).out.find("ssid=Base Camp\n"), std::string::npos);
  write(root / "mnt/config/admin/network_config.json",
        "{\"radio_enabled\": false, \"ap\": {\"enabled\": true, \"ssid\": \"x\", \"password\": "
        "\"\"}, \"networks\": []}");
  // The access point is still enabled in this configuration, so the radio flag must win over it:
  // the rfkill soft block reads 1 and wpa_cli reports the interface as disabled.
  EXPECT_EQ(prog("/usr/bin/apply_network_config.py", {}).exit_code, 0);
  EXPECT_EQ(read_file(root / "sys/class/rfkill/rfkill0/soft"), "1\n");
  EXPECT_NE(prog("/usr/sbin/wpa_cli", {"-i", "wlan0", "status"}).out.find("wpa_state=INTERFACE_DISABLED"),
            std::string::npos);
}

TEST_F(BoardRoot, UsbStickMountsOnlyWhenPluggedIn) {
  const std::string dev = "/dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1";
  // Exit code 32 stands for "not mounted" here, as it does for the failed mount and umount below.
  EXPECT_EQ(prog("/usr/bin/mountpoint", {"-q", "/mnt/data_usb_drive"}).exit_code, 32);
  auto m = prog("/usr/bin/mount", {dev, "/mnt/data_usb_drive"});
  EXPECT_EQ(m.exit_code, 32);
  EXPECT_NE(m.err.find("does not exist"), std::string::npos);
  // Creating a file at the device's by-path name is what plugs the stick in; its content does not
  // matter. substr(1) drops the leading slash so that the join stays below the root.
  write(root / dev.substr(1), "");
  EXPECT_EQ(prog("/usr/bin/mount", {dev, "/mnt/data_usb_drive"}).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/mountpoint", {"-q", "/mnt/data_usb_drive"}).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/umount", {"/mnt/data_usb_drive"}).exit_code, 0);
  auto u = prog("/usr/bin/umount", {"/mnt/data_usb_drive"});
  EXPECT_EQ(u.exit_code, 32);
  EXPECT_EQ(u.err, "umount: /mnt/data_usb_drive: not mounted.\n");

  // The same with the paths below the board root, as the programs under test pass them.
  const std::string point = (root / "mnt/data_usb_drive").string();
  EXPECT_EQ(prog("/usr/bin/mount", {"-o", "nosuid,nodev,noexec", (root / dev.substr(1)).string(), point}).exit_code, 0);
  EXPECT_EQ(state("mounted_usb_options"), "nosuid,nodev,noexec\n");
  EXPECT_EQ(prog("/usr/bin/mountpoint", {"-q", point}).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/umount", {point}).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/mountpoint", {"-q", point}).exit_code, 32);
}

TEST_F(BoardRoot, RemountOfTheCalibrationPartitionIsRecorded) {
  EXPECT_EQ(prog("mount", {"-o", "remount,rw", "/mnt/calib"}).exit_code, 0);
  EXPECT_EQ(state("calib_rw"), "rw\n");
  EXPECT_EQ(prog("mount", {"-o", "remount,ro", "/mnt/calib"}).exit_code, 0);
  EXPECT_EQ(state("calib_rw"), "ro\n");
  EXPECT_EQ(prog("/usr/bin/mount", {"-o", "remount,rw", (root / "mnt/calib").string()}).exit_code, 0);
  EXPECT_EQ(state("calib_rw"), "rw\n");
}

TEST_F(BoardRoot, CopyResolvesPathsAndKeepsTheBytes) {
  // The size is no multiple of the 65536-byte block: three blocks make 196608 bytes and 3392
  // remain, so a short last block is copied too.
  std::string data(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values in every 256 steps, so zero bytes and
  // newlines are among those that must survive the copy.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write(root / "mnt/sdcard/p.wdb", data);
  // The rate is in bytes per second; at this one the 200000 bytes take about 2 ms, so the pacing
  // does not slow the test.
  write(root / "var/lib/board-sim/cp_rate", "100000000\n");
  auto r = prog("/usr/bin/cp", {"/mnt/sdcard/p.wdb", "/mnt/data_usb_drive/p.wdb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(root / "mnt/data_usb_drive/p.wdb"), data);
  auto miss = prog("/usr/bin/cp", {"/mnt/sdcard/none.wdb", "/mnt/data_usb_drive/none.wdb"});
  EXPECT_EQ(miss.exit_code, 1);
  EXPECT_NE(miss.err.find("No such file"), std::string::npos);
}

TEST_F(BoardRoot, CopyProceedsAtTheSetRate) {
  // Four blocks at 200000 bytes per second take about 1.3 s in all, long enough to look at the
  // file while it is still growing.
  write(root / "mnt/sdcard/p.wdb", std::string(4 * 65536, 'x'));
  write(root / "var/lib/board-sim/cp_rate", "200000\n");  // about 0.33 s per block
  TempDir logs;
  // Started as a Child because prog() would return only after the copy had ended, when no partial
  // file could be seen.
  Child c({(root / "usr/bin/cp").string(), "/mnt/sdcard/p.wdb", "/mnt/data_usb_drive/p.wdb"}, env(), logs.path(), "cp");
  auto dst = root / "mnt/data_usb_drive/p.wdb";
  // The existence check must come first, since file_size throws for a file that the copy has not
  // created yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(dst) && fs::file_size(dst) > 0; }, std::chrono::seconds(10)));
  EXPECT_LT(fs::file_size(dst), 4u * 65536u);  // partial while it runs
  ASSERT_TRUE(eventually([&] { return !c.running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(fs::file_size(dst), 4u * 65536u);
}

TEST_F(BoardRoot, TarExtractsBelowTheBoardRoot) {
  write(root / "stage/etc/update_written", "1");
  auto pack = run({"tar", "-czf", (root / "mnt/sdcard/u.tar.gz").string(), "-C", (root / "stage").string(), "etc"});
  ASSERT_EQ(pack.exit_code, 0) << pack.err;
  auto r = prog("/usr/bin/tar", {"-xzf", "/mnt/sdcard/u.tar.gz", "-C", "/mnt/other_root"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(root / "mnt/other_root/etc/update_written"));
}

TEST_F(BoardRoot, JournalReturnsTheLastLinesOfAUnit) {
  write(root / "var/log/journal.txt",
        "Dec 14 08:02:11.123456 grav-07 logger@a.wdb[812]: one\n"
        "Dec 14 08:02:12.123456 grav-07 panelhost[90]: two\n"
        "Dec 14 08:02:13.123456 grav-07 logger@a.wdb[812]: three\n");
  // Ends with --lines on purpose, so each case below must append the number first and any --unit
  // after it.
  std::vector<std::string> base{"--no-pager", "--output", "short-precise", "--since", "2024-01-01 00:00:00 UTC",
                                "--lines"};
  auto a = base;
  // With a limit of 2 the oldest of the three lines is dropped and the others keep their order.
  a.insert(a.end(), {"2"});
  EXPECT_EQ(prog("/usr/bin/journalctl", a).out,
            "Dec 14 08:02:12.123456 grav-07 panelhost[90]: two\n"
            "Dec 14 08:02:13.123456 grav-07 logger@a.wdb[812]: three\n");
  auto u = base;
  // The limit of 2000 is far above the three lines present, so a missing "two" can only come from
  // the unit filter.
  u.insert(u.end(), {"2000", "--unit", "logger@a.wdb"});
  auto out = prog("/usr/bin/journalctl", u).out;
  EXPECT_EQ(out.find("two"), std::string::npos);
  EXPECT_NE(out.find("three"), std::string::npos);
  auto none = base;
  none.insert(none.end(), {"10", "--unit", "nothing"});
  EXPECT_EQ(prog("/usr/bin/journalctl", none).out, "-- No entries --\n");
}

TEST_F(BoardRoot, SupportTunnelUnit) {
  auto st = prog("/usr/bin/systemctl", {"is-active", "ssh-support-tunnel"});
  EXPECT_EQ(st.out, "inactive\n");
  // Like the real systemctl, is-active exits with 3 for a unit that is not active, so callers may
  // use either the text or the code.
  EXPECT_EQ(st.exit_code, 3);
  EXPECT_EQ(prog("/usr/bin/systemctl", {"start", "ssh-support-tunnel"}).exit_code, 0);
  st = prog("/usr/bin/systemctl", {"is-active", "ssh-support-tunnel"});
  EXPECT_EQ(st.out, "active\n");
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/systemctl", {"stop", "ssh-support-tunnel"}).exit_code, 0);
  // This file makes the next start fail. Afterwards the unit reads "failed", not "inactive", so a
  // caller can tell a broken start from a stopped unit.
  write(root / "var/lib/board-sim/ssh-support-tunnel.fail", "");
  auto f = prog("/usr/bin/systemctl", {"start", "ssh-support-tunnel"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_NE(f.err.find("Job for ssh-support-tunnel.service failed"), std::string::npos);
  EXPECT_EQ(prog("/usr/bin/systemctl", {"is-active", "ssh-support-tunnel"}).out, "failed\n");
  EXPECT_EQ(prog("/usr/bin/systemctl", {"stop", "systemd-timesyncd"}).exit_code, 0);
  EXPECT_EQ(state("timesyncd"), "inactive\n");
}

TEST_F(BoardRoot, LoggerUnitsGoToTheInstrumentControlClient) {
  // A stand-in for "instrument-sim ctl" that records its arguments.
  auto fake = root / "fake-sim";
  // Writes each argument followed by "|" and then a newline, so a call reads as one line such as
  // "ctl|unit|stop|logger@*|". It logs before it looks for ctl.fail, so refused calls are recorded
  // too. The arguments begin with ctl and unit, which is why the verb is $3.
  write(fake, "#!/bin/sh\nprintf '%s|' \"$@\" >>\"" + (root / "ctl.log").string() + "\"\necho >>\"" +
                  (root / "ctl.log").string() + "\"\n[ -f \"" + (root / "ctl.fail").string() +
                  "\" ] && { echo 'logger refused' >&2; exit 1; }\n"
                  "[ \"$3\" = is-active ] && echo active\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  EnvChanges e{{"KVR_SIM_BIN", fake.string()}};
  EXPECT_EQ(prog("/usr/bin/systemctl", {"stop", "logger@*"}, e).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/systemctl", {"start", "logger@2024_05_01_grav-07_N.wdb"}, e).exit_code, 0);
  auto act = prog("/usr/bin/systemctl", {"is-active", "logger@2024_05_01_grav-07_N.wdb"}, e);
  EXPECT_EQ(act.out, "active\n");
  // A stop asks first which instance runs, so that it stops that one (none runs here).
  EXPECT_EQ(read_file(root / "ctl.log"),
            "ctl|logger_unit|\nctl|unit|stop|logger@*|\nctl|unit|start|logger@2024_05_01_grav-07_N.wdb|\n"
            "ctl|unit|is-active|logger@2024_05_01_grav-07_N.wdb|\n");
  EXPECT_NE(read_file(root / "var/log/journal.txt")
                .find("grav-07 systemd[1]: Started logger@2024_05_01_grav-07_N.wdb.service.\n"),
            std::string::npos);
  // An escaped instance reaches the logger as its file name.
  EXPECT_EQ(prog("/usr/bin/systemctl", {"start", "logger@2024_05_01_grav\\x2d07_North\\x20ridge.wdb"}, e).exit_code, 0);
  EXPECT_EQ(prog("/usr/bin/systemctl", {"start", "logger@\\x3ctemp\\x3e"}, e).exit_code, 0);
  EXPECT_NE(read_file(root / "ctl.log")
                .find("ctl|unit|start|logger@2024_05_01_grav-07_North ridge.wdb|\nctl|unit|start|logger@<temp>|\n"),
            std::string::npos);
  write(root / "ctl.fail", "");
  auto f = prog("/usr/bin/systemctl", {"start", "logger@x.wdb"}, e);
  EXPECT_EQ(f.exit_code, 1);
  // The client's own error text must end up in the message of systemctl, so the reason for a
  // refused start reaches the caller.
  EXPECT_EQ(f.err, "Failed to start logger@x.wdb.service: logger refused\n");
  // Other units are only recorded.
  EXPECT_EQ(prog("/usr/bin/systemctl", {"restart", "ui"}, e).exit_code, 0);
  EXPECT_NE(calls().find("systemctl\trestart\tui\n"), std::string::npos);
}

// The running logger instance is listed as the service manager lists active units, its
// name escaped; nothing is listed while none runs.
TEST_F(BoardRoot, TheActiveLoggerUnitIsListed) {
  auto fake = root / "fake-sim";
  const auto instance = root / "instance";
  // Answers only get_state and fails any other request. It reads the instance file anew on each
  // call, so the test changes the running logger by rewriting that file, and an empty file means
  // that none runs.
  write(fake,
        "#!/bin/sh\n[ \"$2\" = get_state ] || exit 1\nprintf '{\"logger\":{\"instance\":\"%s\",\"rows\":3}}\\n' "
        "\"$(cat '" +
            instance.string() + "')\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  EnvChanges e{{"KVR_SIM_BIN", fake.string()}};
  const std::vector<std::string> list{"list-units", "--plain", "--no-legend", "--state=active", "logger@*"};
  write(instance, "2024_05_01_grav-07_North ridge.wdb");
  auto r = prog("/usr/bin/systemctl", list, e);
  EXPECT_EQ(r.exit_code, 0);
  // The unit name is escaped, "-" as \x2d and space as \x20, while the description after it shows
  // the plain file name.
  EXPECT_EQ(r.out,
            "logger@2024_05_01_grav\\x2d07_North\\x20ridge.wdb.service loaded active running Logger on "
            "2024_05_01_grav-07_North ridge.wdb\n");
  write(instance, "");
  EXPECT_EQ(prog("/usr/bin/systemctl", list, e).out, "");
}

// While its stop runs (held here by the stand-in instrument until the test lets it go), the
// running logger unit is "deactivating", as the service manager tells it: left out of the
// active units, listed as such among all, and not active. Once stopped, nothing is listed.
TEST_F(BoardRoot, ALoggerUnitBeingStoppedIsDeactivating) {
  auto fake = root / "fake-sim";
  const auto instance = root / "instance";
  const auto release = root / "release";
  // INSTANCE holds the running instance; a stop waits for RELEASE, then empties it.
  std::string body = R"sh(#!/bin/sh
case $2 in
  logger_unit) echo "logger@$(cat 'INSTANCE')" ;;
  get_state) printf '{"logger":{"instance":"%s"}}\n' "$(cat 'INSTANCE')" ;;
  unit) case $3 in
    stop) while [ ! -f 'RELEASE' ]; do sleep 0.05; done; : >'INSTANCE'; echo inactive ;;
    is-active) if [ -s 'INSTANCE' ]; then echo active; else echo inactive; exit 1; fi ;;
  esac ;;
esac
)sh";
  // INSTANCE and RELEASE in the script are placeholders, filled in below because the paths are
  // known only at run time.
  const std::pair<std::string, fs::path> paths[] = {{"INSTANCE", instance}, {"RELEASE", release}};
  for (const auto& [token, path] : paths) {
    for (auto at = body.find(token); at != std::string::npos; at = body.find(token, at)) {
      body.replace(at, token.size(), path.string());
      // Moves past the inserted path before searching on, so the inserted text is never scanned
      // for the token again.
      at += path.string().size();
    }
  }
  write(fake, body);
  fs::permissions(fake, fs::perms::owner_all);
  EnvChanges e{{"KVR_SIM_BIN", fake.string()}};
  write(instance, "N.wdb");
  const std::vector<std::string> active{"list-units", "--plain", "--no-legend", "--state=active", "logger@*"};
  const std::vector<std::string> all{"list-units", "--plain", "--no-legend", "logger@*"};
  EXPECT_EQ(prog("/usr/bin/systemctl", active, e).out, "logger@N.wdb.service loaded active running Logger on N.wdb\n");

  // Child is given its environment directly and does not merge as prog() does, so KVR_SIM_BIN is
  // added to env() by hand.
  auto env_all = env();
  for (auto& [k, v] : e) env_all[k] = v;
  // The stop blocks until the release file exists, so it runs as a Child while the test queries
  // the unit from outside.
  Child stopping({(root / "usr/bin/systemctl").string(), "stop", "logger@*"}, env_all, root, "systemctl-stop");
  // The child starts at its own pace, so the test polls until the stop shows before it makes its
  // exact checks.
  ASSERT_TRUE(
      eventually([&] { return prog("/usr/bin/systemctl", all, e).out.find(" deactivating ") != std::string::npos; },
                 std::chrono::seconds(20)))
      << "the stop did not begin";
  EXPECT_EQ(prog("/usr/bin/systemctl", all, e).out,
            "logger@N.wdb.service loaded deactivating stop-sigterm Logger on N.wdb\n");
  EXPECT_EQ(prog("/usr/bin/systemctl", active, e).out, "");
  auto is = prog("/usr/bin/systemctl", {"is-active", "logger@N.wdb"}, e);
  EXPECT_EQ(is.out, "deactivating\n");
  EXPECT_EQ(is.exit_code, 3);

  // Lets the waiting stop go on: the script empties the instance file and ends, and the systemctl
  // child after it.
  write(release, "");
  ASSERT_TRUE(eventually([&] { return !stopping.running(); }, std::chrono::seconds(20))) << "the stop did not end";
  EXPECT_EQ(prog("/usr/bin/systemctl", all, e).out, "");
  // The note of a running stop must go when the stop ends, so that it does not mark a logger
  // started later.
  EXPECT_FALSE(fs::exists(root / "var/lib/board-sim/logger_stopping"));
}

TEST_F(BoardRoot, InterfaceModulesAndThePythonPassThrough) {
  // Zero seconds take the simulated flashing time out of the test.
  write(root / "var/lib/board-sim/flash_seconds", "0\n");
  // python3 -m looks for modules from the current directory, so callers run bin.write_spi_flash
  // and its like from opt/interface, and the test does the same.
  auto cwd = root / "opt/interface";
  auto f = prog("python3", {"-m", "bin.write_spi_flash", "upgrade", "--board", "sens", "/opt/firmware/grav_drtu-2.4.0"},
                {}, cwd);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "Writing grav_drtu-2.4.0 to sens ... done\n");
  // No image of this version is in the root, so the flash command must fail rather than report a
  // write.
  auto missing = prog(
      "python3", {"-m", "bin.write_spi_flash", "upgrade", "--board", "sens", "/opt/firmware/grav_drtu-9.9.9"}, {}, cwd);
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_EQ(prog("python3", {"-m", "bin.configure_xeryon_can_ids"}, {}, cwd).out, "Motor CAN ids: X=1 Y=2\n");
  EXPECT_EQ(prog("python3", {"-m", "bin.configure_xeryon_can_ids", "--reverse"}, {}, cwd).out,
            "Motor CAN ids: X=2 Y=1\n");
  // Anything else goes to the next python3 on PATH: here one of the test's own, so that what the
  // machine has there (a slow wrapper under load, say) does not decide the outcome.
  const auto next = dir.path() / "next-on-path";
  write(next / "python3", "#!/bin/sh\necho \"next python3: $*\"\n");
  fs::permissions(next / "python3", fs::perms::owner_all);
  auto py = prog("python3", {"-c", "print(6*7)"},
                 {{"PATH", (root / "bin").string() + ":" + next.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "next python3: -c print(6*7)\n");
  // A call that is passed on is not logged, so calls.log holds board programs and not every use of
  // Python.
  EXPECT_EQ(calls().find("print(6*7)"), std::string::npos);
}

}  // namespace
