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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace bp = boost::process::v2;
namespace fs = std::filesystem;

namespace instrument_sim::testkit {

namespace {

// Puts the child into a process group of its own, so that stopping it also
// stops what it started.
struct NewProcessGroup {
  template <typename Launcher>
  bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*) {
    ::setpgid(0, 0);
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
  for (;;) {
    path_ = fs::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000000u));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  // A board root keeps its card directory under /dev/shm: remove that too.
  std::error_code ec;
  auto card = path_ / "mnt" / "sdcard";
  if (fs::is_symlink(card, ec)) {
    auto target = fs::read_symlink(card, ec);
    if (!ec && target.string().starts_with("/dev/shm/kvr-sdcard.")) fs::remove_all(target, ec);
  }
  fs::remove_all(path_, ec);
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
  impl_->proc.emplace(impl_->ctx, find_program(argv.at(0), env), args,
                      bp::process_stdio{nullptr, impl_->out_path, impl_->err_path},
                      bp::process_environment{make_env(env)}, bp::process_start_dir{dir.string()}, NewProcessGroup{});
}

Child::~Child() { stop(std::chrono::seconds(3)); }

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
    bp::process proc(ctx, find_program(argv.at(0), env), args,
                     bp::process_stdio{nullptr, tmp.path() / "out", tmp.path() / "err"},
                     bp::process_environment{make_env(env)}, bp::process_start_dir{dir.string()}, NewProcessGroup{});
    const int pid = proc.id();
    bool done = eventually([&] { return !proc.running(); }, timeout);
    if (!done) {
      ::kill(-pid, SIGKILL);
      proc.wait();
      r.timed_out = true;
    } else {
      r.exit_code = proc.exit_code();
    }
  }
  r.out = read_file(tmp.path() / "out");
  r.err = read_file(tmp.path() / "err");
  return r;
}

}  // namespace instrument_sim::testkit
