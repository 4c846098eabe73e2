// fixrelay: the GNSS service. Parses its options, sets up logging, loads its parameters, starts
// exactly one back end and serves RPC and the log stream for the life of the process.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fixrelay/backend.hpp"
#include "fixrelay/debug.hpp"
#include "fixrelay/hardware.hpp"
#include "fixrelay/nmea.hpp"
#include "fixrelay/params.hpp"
#include "fixrelay/rpc.hpp"
#include "fixrelay/sensor.hpp"
#include "fixrelay/sim.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/params_commands.hpp"
#include "kvr_interface/stop_signals.hpp"
#include "zedf9p/log.hpp"

namespace klog = kvr_interface::log;

namespace {

[[noreturn]] void die(const char* what, const std::system_error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The parameter file holds the caster password: whatever this process creates is its own.
  ::umask(077);

  auto parsed = fixrelay::parse_args(argc, argv);
  if (!parsed.args) {
    std::fputs(parsed.output.c_str(), parsed.to_stderr ? stderr : stdout);
    return parsed.exit_code;
  }
  const fixrelay::Args args = *parsed.args;
  const fixrelay::BackendKind kind = fixrelay::choose_backend(args, std::getenv("KVR_GPS_SIMULATE"));

  zedf9p::log::set_level(args.verbose == 0   ? spdlog::level::info
                         : args.verbose == 1 ? spdlog::level::debug
                                             : spdlog::level::trace);

  klog::AsyncLogger logger;
  klog::set_logger(std::make_unique<klog::AsyncLogger>(logger));

  // Asked to stop (the service manager's SIGTERM, Ctrl-C), the process first lets the console
  // write what was logged until then, then ends by that signal as it would have at once. Every
  // thread started from here on leaves the stop signals to this one. Started with SIGINT
  // ignored (by a script, as its background job), it leaves SIGINT ignored.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : kvr_interface::stop_signals()) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    std::thread([stop_signals] {
      kvr_interface::http_server::set_thread_name("stop");
      int signal = 0;
      while (sigwait(&stop_signals, &signal) != 0) {
      }
      fixrelay::debug::wait_console_written(std::chrono::seconds(1));
      std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
      std::raise(signal);
    }).detach();
  } catch (const std::system_error& e) {
    die("could not start the stop thread", e);
  }

  try {
    std::thread([receiver = logger.listener()]() mutable {
      kvr_interface::http_server::set_thread_name("console");
      fixrelay::debug::console_loop(std::move(receiver));
    }).detach();
  } catch (const std::system_error& e) {
    die("could not start the console thread", e);
  }

  fixrelay::ParameterStore store(args.param_file);
  fixrelay::params::add_param_structs(store);
  if (auto failed = fixrelay::params::ensure_param_dir(args.param_file))
    klog::warn("W:Could not create {}: {}", {failed->first, failed->second});
  if (auto loaded = store.load_parameters(); !loaded)
    klog::warn("W:Could not load {}: {}", {args.param_file, loaded.error().text()});
  if (auto narrowed = fixrelay::params::restrict_param_file(args.param_file))
    std::fprintf(stderr, "could not restrict access to %s: %s\n", args.param_file.c_str(), narrowed->c_str());

  kvr_interface::rpc::RpcServer server;
  kvr_interface::params::add_commands(store, server);

  std::shared_ptr<fixrelay::Backend> backend;
  switch (kind) {
    case fixrelay::BackendKind::Simulate: {
      klog::info("I:Starting the GNSS simulator (no receiver will be opened)");
      auto sim = fixrelay::Simulator::start(store);
      fixrelay::rpc::register_sim(server, sim);
      backend = sim;
      break;
    }
    case fixrelay::BackendKind::Nmea:
      klog::info("I:Listening for NMEA from a read-only GNSS receiver on {}", {args.port});
      backend = fixrelay::Nmea::start(args);
      break;
    case fixrelay::BackendKind::Zedf9p:
      klog::info("I:Opening the GNSS receiver on {}", {args.port});
      backend = fixrelay::Hardware::start(args, store);
      break;
  }

  fixrelay::rpc::register_commands(server, backend, store);

  store.register_apply_callback([backend]() {
    if (auto outcome = backend->configure(); !outcome)
      klog::warn("W:Could not apply GNSS parameters: {}", {outcome.error()});
  });

  try {
    std::thread([backend]() {
      kvr_interface::http_server::set_thread_name("publish");
      fixrelay::sensor::publish_loop(backend);
    }).detach();
  } catch (const std::system_error& e) {
    die("could not start the publishing thread", e);
  }

  // Room for the connection cap beside the serial port, the caster and the parameter file,
  // and no 16 MiB request left resident once it has been handled.
  kvr_interface::http_server::raise_descriptor_limit();
  kvr_interface::http_server::return_large_blocks_at_once();
  klog::info("I:GNSS server listening on port {}", {static_cast<unsigned>(args.listen)});
  fixrelay::rpc::serve(server, args.remote, args.listen, logger);
}
