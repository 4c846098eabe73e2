#include "panelhost/startup/startup.hpp"

#include "kvr_interface/http_server.hpp"
#include "panelhost/core/threads.hpp"
#include "panelhost/util/debug_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace panelhost::startup {

std::optional<std::string> record_error_argument(std::span<const std::string_view> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--record-error") continue;
    return i + 1 < args.size() ? std::string(args[i + 1]) : std::string();
  }
  return std::nullopt;
}

bool spawn_named(std::string name, std::function<void()> body, bool guarded) {
  // The exit guard: the diagnostic is out already; the process ends with status 5.
  auto drop_while_unwinding = [] {
    std::fputs("dropped while unwinding\n", stdout);
    exit_now(kExitWorkerFailed);
  };
  return threads::start_named(std::move(name), std::move(body),
                              guarded ? std::function<void()>(drop_while_unwinding) : nullptr);
}

std::expected<webserver::Config, std::string> server_config(const std::filesystem::path& uploads) {
  auto config = webserver::Config::standard("PANELHOST");
  if (!config) return config;
  // The server caps its connections below the descriptor limit it finds: let that be
  // as high as the system allows. Large messages and uploads leave nothing resident.
  kvr_interface::http_server::raise_descriptor_limit();
  kvr_interface::http_server::return_large_blocks_at_once();
  config->temp_dir = uploads;
  config->limits.string = 1'000'000;
  config->limits.json = 64'000'000;
  config->limits.data_form = 400'000'000;
  config->limits.file = 400'000'000;
  return config;
}

void fail_startup(std::string_view diagnostic) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(diagnostic.size()), diagnostic.data());
  exit_now(kExitStartupFailed);
}

void exit_now(int status) {
  debug_text::flush_queued_lines();  // the lines of requests already answered
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace panelhost::startup
