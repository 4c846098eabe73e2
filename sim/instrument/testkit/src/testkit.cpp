#include "instrument_sim/testkit.hpp"

#include "fake_service.hpp"

// Boost.Process v2 in 1.81 needs these before its own headers.
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/remove_pointer.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>
// Header-only 1.81 leaves this definition out.
#include <boost/process/v2/impl/environment.ipp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace bp = boost::process::v2;
namespace fs = std::filesystem;

namespace instrument_sim::testkit {

namespace {

// Puts the child into a process group of its own, so that stopping it also
// stops what it started, and starts it with SIGINT and SIGQUIT at their defaults, as from a
// terminal, also when the test program runs with them ignored (a script's background job).
struct NewProcessGroup {
  template <typename Launcher>
  bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    return {};
  }
};

std::vector<std::string> make_env(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

fs::path find_program(const std::string& name, const EnvChanges& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) {
    path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path c = fs::path(dir) / name;
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return name;
}

// Removes a directory made by TempDir; a board root keeps its card directory under /dev/shm,
// which goes too.
void remove_dir(const fs::path& path) {
  std::error_code ec;
  auto card = path / "mnt" / "sdcard";
  if (fs::is_symlink(card, ec)) {
    auto target = fs::read_symlink(card, ec);
    if (!ec && target.string().starts_with("/dev/shm/kvr-sdcard.")) fs::remove_all(target, ec);
  }
  fs::remove_all(path, ec);
}

// What this process has started and made, so that a program stopped by SIGINT or SIGTERM (a
// benchmark ended with Ctrl-C, a test run stopped) stops its children and removes its folders
// as their destructors would: the children run in process groups of their own, where the
// terminal's Ctrl-C does not reach them, and would live on under init.
// The signal handler only writes the signal's number to a pipe; a thread of its own does the
// work, which a handler may not. A program's own handler, or an ignored signal (a background job
// of a script ignores SIGINT), is left alone.
class Leftovers {
 public:
  static Leftovers& get() {
    static Leftovers* l = new Leftovers;  // never destroyed: the thread may use it until the end
    return *l;
  }
  // Starts a program in a process group of its own (`spawn` returns its group) and keeps the
  // group. The cleaning takes its list under the same lock, so a signal that comes while a
  // program starts finds it in the list; without that, the program ended with nobody waiting for
  // it, or lived on. A program started after the cleaning took its list goes at once.
  template <class Spawn>
  int start_group(Spawn&& spawn) {
    std::lock_guard lk(m_);
    const int pgid = spawn();
    if (cleaning_)
      ::kill(-pgid, SIGKILL);
    else
      groups_.insert(pgid);
    return pgid;
  }
  void forget_group(int pgid) {
    std::lock_guard lk(m_);
    groups_.erase(pgid);
  }
  void keep_dir(const fs::path& p) {
    std::lock_guard lk(m_);
    dirs_.insert(p);
  }
  void forget_dir(const fs::path& p) {
    std::lock_guard lk(m_);
    dirs_.erase(p);
  }

 private:
  Leftovers() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    owner_ = ::getpid();
    pipe_w_ = fds[1];
    std::thread([this, r = fds[0]] { watch(r); }).detach();
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
      struct sigaction sa {};
      sa.sa_handler = &Leftovers::on_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }

  static void on_signal(int sig) {
    // A forked child that has not yet run its program has this handler too: it just ends.
    if (::getpid() != owner_) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return;
    }
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(pipe_w_, &b, 1);
  }

  void watch(int r) {
    unsigned char sig = 0;
    while (::read(r, &sig, 1) != 1) {
      if (errno != EINTR) return;
    }
    // Another thread of the program that fails once its children are gone (a lost connection)
    // waits here for the end instead of ending the program first.
    std::set_terminate([] {
      for (;;) ::pause();
    });
    std::vector<int> groups;
    std::vector<std::string> rm{"/bin/rm", "-rf", "--"};
    {
      std::lock_guard lk(m_);
      cleaning_ = true;
      groups.assign(groups_.begin(), groups_.end());
      for (const auto& d : dirs_) {
        std::error_code ec;
        const auto card = fs::read_symlink(d / "mnt" / "sdcard", ec);
        if (!ec && card.string().starts_with("/dev/shm/kvr-sdcard.")) rm.push_back(card.string());
        rm.push_back(d.string());
      }
    }
    std::vector<char*> argv;
    for (auto& a : rm) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The cleaning is done by a process of its own, so that it is finished also when the program
    // ends meanwhile. It does what Child::stop does (SIGTERM, a grace period, SIGKILL), then
    // removes the folders once the program has ended: until then its other threads may go on
    // writing into them. This thread reaps the children, whose groups end only then, and ends
    // the program once they have.
    const pid_t cleaner = ::fork();
    if (cleaner == 0) {
      const timespec pause{0, 10'000'000};
      for (int g : groups) ::kill(-g, SIGTERM);
      for (int hundredths = 0; hundredths < 500; ++hundredths) {
        bool left = false;
        for (int g : groups) left = left || ::kill(-g, 0) == 0;
        if (!left) break;
        ::nanosleep(&pause, nullptr);
      }
      for (int g : groups) ::kill(-g, SIGKILL);
      while (::getppid() == owner_) ::nanosleep(&pause, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int hundredths = 0; hundredths < 600; ++hundredths) {
      bool left = false;
      for (int g : groups) {
        ::waitpid(g, nullptr, WNOHANG);
        left = left || ::kill(-g, 0) == 0;
      }
      if (!left) break;
      sleep_ms(10);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // The signal blocked in this thread: the program ends all the same, for the cleaner.
    ::_exit(128 + sig);
  }

  static inline pid_t owner_ = -1;
  static inline int pipe_w_ = -1;
  std::mutex m_;
  std::set<int> groups_;
  std::set<fs::path> dirs_;
  bool cleaning_ = false;
};

}  // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  auto& leftovers = Leftovers::get();
  for (;;) {
    path_ = fs::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000000u));
    // Kept before it is made, so that a signal finds every folder there is.
    leftovers.keep_dir(path_);
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
    leftovers.forget_dir(path_);
  }
}

TempDir::~TempDir() {
  remove_dir(path_);
  Leftovers::get().forget_dir(path_);
}

unsigned short free_port() { return kvr_interface::testkit::unused_port(); }

bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

struct Child::Impl {
  boost::asio::io_context ctx;
  std::optional<bp::process> proc;
  fs::path out_path, err_path;
  std::optional<int> exit_code;
};

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& log_dir,
             const std::string& name, const fs::path& cwd)
    : impl_(std::make_unique<Impl>()) {
  const fs::path dir = cwd.empty() ? fs::current_path() : cwd;
  impl_->out_path = log_dir / (name + ".out");
  impl_->err_path = log_dir / (name + ".err");
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  const auto program = find_program(argv.at(0), env);
  const auto environment = make_env(env);
  Leftovers::get().start_group([&] {
    impl_->proc.emplace(impl_->ctx, program, args, bp::process_stdio{nullptr, impl_->out_path, impl_->err_path},
                        bp::process_environment{environment}, bp::process_start_dir{dir.string()}, NewProcessGroup{});
    return pid();
  });
}

Child::~Child() {
  stop(std::chrono::seconds(3));
  if (impl_->proc) Leftovers::get().forget_group(pid());
  // A sanitized program's undefined-behaviour report goes to its error output only, which goes
  // with the test's folder: said in the test's own output, where scripts/sanitize looks for it.
  if (const std::string e = err(); e.find(": runtime error: ") != std::string::npos)
    std::cerr << impl_->err_path.filename().string() << " holds an undefined-behaviour report:\n" << e << "\n";
}

int Child::pid() const { return impl_->proc->id(); }

bool Child::running() {
  if (impl_->exit_code) return false;
  bp::error_code ec;
  bool r = impl_->proc->running(ec);
  if (!r && !ec) impl_->exit_code = impl_->proc->exit_code();
  return r && !ec;
}

std::optional<int> Child::stop(std::chrono::milliseconds grace) {
  if (!impl_->proc) return impl_->exit_code;
  if (running()) {
    ::kill(-pid(), SIGTERM);
    eventually([&] { return !running(); }, grace);
    if (running()) {
      ::kill(-pid(), SIGKILL);
      eventually([&] { return !running(); }, std::chrono::seconds(5));
    }
  }
  // Helpers it started may still run in its group.
  ::kill(-pid(), SIGKILL);
  return impl_->exit_code;
}

std::string Child::out() const { return read_file(impl_->out_path); }
std::string Child::err() const { return read_file(impl_->err_path); }

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& cwd,
              std::chrono::milliseconds timeout) {
  TempDir tmp("kvr-run");
  RunResult r;
  {
    boost::asio::io_context ctx;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    fs::path dir = cwd.empty() ? fs::current_path() : cwd;
    const auto program = find_program(argv.at(0), env);
    const auto environment = make_env(env);
    std::optional<bp::process> started;
    const int pid = Leftovers::get().start_group([&] {
      started.emplace(ctx, program, args, bp::process_stdio{nullptr, tmp.path() / "out", tmp.path() / "err"},
                      bp::process_environment{environment}, bp::process_start_dir{dir.string()}, NewProcessGroup{});
      return started->id();
    });
    bp::process& proc = *started;
    bool done = eventually([&] { return !proc.running(); }, timeout);
    if (!done) {
      ::kill(-pid, SIGKILL);
      proc.wait();
      r.timed_out = true;
    } else {
      r.exit_code = proc.exit_code();
    }
    Leftovers::get().forget_group(pid);
  }
  r.out = read_file(tmp.path() / "out");
  r.err = read_file(tmp.path() / "err");
  return r;
}

}  // namespace instrument_sim::testkit
