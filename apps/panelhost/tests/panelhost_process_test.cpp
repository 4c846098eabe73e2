// The built panelhost program as a process on loopback with a temporary board root.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gzip_util.hpp"
#include "instrument_sim/testkit.hpp"
#include "source_paths.hpp"
#include "test_http.hpp"

using namespace std::chrono;

namespace {

// Binary mode keeps the bytes exact for comparison with response bodies. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_output_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class PanelhostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is looked for beside the running test binary, so the working directory the tests
    // are started from does not matter.
    binary_ = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panelhost";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << "build the panelhost target first: " << binary_;
    // Process id and test name together keep the directories of tests running at the same time
    // apart.
    base_ = std::filesystem::temp_directory_path() / ("panelhost-proc-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    root_ = base_ / "root";
    work_ = base_ / "work";
    std::filesystem::create_directories(root_ / "mnt/sdcard/docs");
    std::filesystem::create_directories(root_ / "mnt/config/ui");
    std::ofstream(root_ / "mnt/sdcard/docs/readme.txt") << "card file";
    // The hidden file really exists, so the 404 expected for it later cannot come from a missing
    // file.
    std::ofstream(root_ / "mnt/sdcard/.private") << "hidden";
    // The page and its assets as shipped, in a working directory of their own.
    std::filesystem::create_directories(work_);
    std::filesystem::copy(panelhost::testing::static_dir(), work_ / "static", std::filesystem::copy_options::recursive);
    // Chosen once per test: every launch, and the test's own listening socket, use this same port
    // unless a launch overrides it.
    port_ = instrument_sim::testkit::free_port();
  }
  void TearDown() override {
    // The process has to be gone before its directory is removed, or it could still write into the
    // tree.
    stop(SIGKILL);
    std::filesystem::remove_all(base_);
  }

  // Starts the program in a child process, first killing one still running from an earlier launch.
  // It returns at once, so callers follow it with wait_listening or wait_exit.
  void launch(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    stop(SIGKILL);
    // This list is the child's whole environment, as execve passes on nothing else; variables of
    // the test run cannot leak in.
    std::vector<std::string> env = {
        "KVR_ROOT=" + root_.string(), "PANELHOST_PORT=" + std::to_string(port_), "PANELHOST_WORKERS=2",
        "SERIAL_LINK_ADDR=127.0.0.1:" + std::to_string(instrument_sim::testkit::free_port()), "PATH=/usr/bin:/bin"};
    for (auto& e : extra_env) {
      auto name = e.substr(0, e.find('=') + 1);
      // An extra variable replaces the default of the same name. The compared text includes the
      // "=", so "PANELHOST_PORT=not-a-port" removes only entries starting "PANELHOST_PORT=" and
      // not a longer name that begins alike.
      std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
      env.push_back(e);
    }
    args.insert(args.begin(), binary_.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child runs in work_, where SetUp put the copy of the static directory.
      if (::chdir(work_.c_str()) != 0) _exit(127);
      auto out = (base_ / "stdout").string(), err = (base_ / "stderr").string();
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      // The pointers borrow from args and env, which must stay unchanged until execve. Both arrays
      // end with a null pointer, as execve requires.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, which must not run twice.
      _exit(127);
    }
  }
  bool wait_listening() {
    // 200 tries with 50 ms between them give the program about ten seconds to start.
    for (int i = 0; i < 200; ++i) {
      try {
        test_http::Socket s(port_);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      int status;
      // A child that has already ended will never listen, so the wait stops early. It is now
      // reaped and its id may be reused, hence the reset to -1.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  // The exit status, or -1 when it did not end within the wait.
  int wait_exit(seconds limit = seconds(20)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as 128 plus the signal number, as shells do: SIGKILL, 9,
        // gives 137 and cannot pass for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // pid_ is kept here, so TearDown still kills a process that outlived the wait.
    return -1;
  }
  void stop(int sig) {
    // The guard matters: with -1, kill would signal every process the user may signal, and waitpid
    // would wait for any child.
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::filesystem::path binary_, base_, root_, work_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(PanelhostProcess, ServesPageAssetsCardAndLiveState) {
  launch();
  ASSERT_TRUE(wait_listening()) << read_output_file(base_ / "stderr");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "mnt/sdcard/uploads"));

  auto index = read_output_file(work_ / "static/index.html");
  // "/assets" names a directory and "/stations" no file; both answer with the same page as "/".
  for (std::string target : {"/", "/stations", "/assets"}) {
    auto r = test_http::get(port_, target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, index) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
    // The page carries no caching header, whereas the assets below may be kept for a week (604800
    // s = 7 × 86400 s).
    EXPECT_FALSE(r.header("Cache-Control"));
  }

  auto gz = test_http::get(port_, "/assets/app.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(gz.status, 200u);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Content-Type"), "text/javascript");
  EXPECT_EQ(gz.header("Cache-Control"), "max-age=604800");
  // Compared after unpacking, since the compressed bytes depend on the compressor and its
  // settings.
  EXPECT_EQ(gunzip(gz.body), read_output_file(work_ / "static/assets/app.js"));
  auto plain = test_http::get(port_, "/assets/app.js");
  EXPECT_FALSE(plain.header("Content-Encoding"));
  EXPECT_EQ(plain.body, read_output_file(work_ / "static/assets/app.js"));
  EXPECT_TRUE(plain.header("Date"));

  EXPECT_EQ(test_http::get(port_, "/sdcard/docs/readme.txt").body, "card file");
  EXPECT_EQ(test_http::get(port_, "/sdcard/.private").status, 404u);
  EXPECT_EQ(test_http::get(port_, "/sdcard/%2e%2e/%2e%2e/work/static/index.html").status, 404u);
  // %2e%2e is an encoded "..", and static/index.html does exist one level above the assets, so the
  // 404 shows that the path is refused.
  EXPECT_EQ(test_http::get(port_, "/assets/%2e%2e/index.html").status, 404u);
  auto missing = test_http::get(port_, "/api/no_such_route");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");

  test_http::WsClient ws(port_, "/api/state_ws");
  ws.send(R"({"command_state": true, "current_db_file": true})");
  auto f = ws.recv();
  // Opcode 2 is a binary frame: the update travels as gzipped JSON, so it must be unpacked before
  // parsing.
  ASSERT_EQ(f.opcode, 2);
  auto update = nlohmann::json::parse(gunzip(f.payload));
  EXPECT_EQ(update["command_state"]["state"], "idle");
  EXPECT_EQ(update["current_db_file"], "<temp>");

  // An orderly shutdown ends with status 0.
  ::kill(pid_, SIGTERM);
  // The signal is sent directly and not through stop(), which would reap the child and throw away
  // the status checked here.
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(PanelhostProcess, StartupFailuresAndRecordMode) {
  // Record mode runs nothing but the recorder: with the card not mounted (a plain
  // directory here) a failure cannot be recorded, and the status says so.
  launch({"--verbose", "--record-error", "logger@p.service"}, {"SERVICE_RESULT=exit-code"});
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(read_output_file(base_ / "stderr")
                .find("Not recording an error: the sdcard the error log lives on is not mounted"),
            std::string::npos);

  launch({}, {"PANELHOST_PORT=not-a-port"});
  // Failed launches in this test end with 101, distinct from the 1 of record mode.
  EXPECT_EQ(wait_exit(), 101);

  // The port taken by someone else: the launch fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket must hold the port before the launch; if the bind failed, the expected exit status
  // would prove nothing.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  launch();
  EXPECT_EQ(wait_exit(), 101);
  ::close(fd);

  // An upload directory that cannot be made.
  std::filesystem::remove_all(root_ / "mnt/sdcard");
  // A plain file in place of the directory makes creating "uploads" under it fail even for root,
  // which permission bits would not ensure.
  std::ofstream(root_ / "mnt/sdcard") << "not a directory";
  // The port was released above, so this 101 comes from the upload directory and not from a port
  // in use.
  launch();
  EXPECT_EQ(wait_exit(), 101);
}
