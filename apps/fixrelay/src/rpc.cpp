#include "fixrelay/rpc.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "fixrelay/debug.hpp"
#include "fixrelay/sim.hpp"
#include "zedf9p/corrections.hpp"

namespace fixrelay::rpc {

using nlohmann::json;
using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;
using serdesbuf::Tag;

namespace {

template <typename J>
CommandResult write_json(const J& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(CommandError::failed(e.what()));
  }
  SerBuf buf;
  buf.push_str_typed(text);
  return std::move(buf).take();
}

CommandResult empty_result() { return serdesbuf::Bytes{}; }

std::expected<std::string, CommandError> text_arg(DesBuf& args, std::string_view name) {
  const SerdesValue v = args.pop_typed_value();
  auto text = v.into_string();
  if (!text) return std::unexpected(CommandError::wrong_arguments(fmt::format("{} must be a string", name)));
  return std::move(*text);
}

std::expected<double, CommandError> number_arg(DesBuf& args, std::string_view name) {
  const SerdesValue v = args.pop_typed_value();
  auto n = v.into_f64();
  if (!n) return std::unexpected(CommandError::wrong_arguments(fmt::format("{} must be a number", name)));
  return *n;
}

// A number that is not finite is written as null.
json number_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

CommandResult state_result(const std::expected<json, std::string>& state) {
  if (!state) return std::unexpected(CommandError::failed(state.error()));
  return json_result(*state);
}

}  // namespace

CommandResult json_result(const json& value) { return write_json(value); }
CommandResult json_result(const nlohmann::ordered_json& value) { return write_json(value); }

std::expected<json, std::string> gnss_time(const FixReport& r) {
  if (!r.connected || !r.fix_ok) return std::unexpected("there is no GNSS fix to set the clock from");
  if (!r.utc) return std::unexpected(r.time_refused.value_or("the receiver has not resolved GNSS time yet"));
  json j = json::object();
  j["offset_s"] = number_json(*r.utc + r.fix_age.value_or(0.0) - r.local_clock);
  j["seconds_since_fix"] = r.fix_age ? number_json(*r.fix_age) : json(nullptr);
  j["utc"] = number_json(*r.utc);
  return j;
}

std::expected<void, CommandError> set_and_save(ParameterStore& store, std::string_view member, SerdesValue value) {
  if (auto set = store.set_parameter(kNtripParams, member, std::move(value)); !set) return set;
  return store.save_parameters();
}

void register_commands(RpcServer& server, std::shared_ptr<Backend> backend, ParameterStore store) {
  server.add_command("configure_gnss", [backend](DesBuf&) -> CommandResult {
    auto outcome = backend->configure();
    if (!outcome) return std::unexpected(CommandError::failed(outcome.error()));
    return json_result(outcome->to_json());
  });

  server.add_command("get_gnss_time",
                     [backend](DesBuf&) -> CommandResult { return state_result(gnss_time(backend->report())); });

  server.add_command("start_ntrip", [backend, store](DesBuf&) mutable -> CommandResult {
    if (auto started = backend->start_ntrip(); !started) return std::unexpected(CommandError::failed(started.error()));
    if (auto saved = set_and_save(store, "enabled", SerdesValue::boolean(true)); !saved)
      return std::unexpected(saved.error());
    return empty_result();
  });

  server.add_command("stop_ntrip", [backend, store](DesBuf&) mutable -> CommandResult {
    if (auto stopped = backend->stop_ntrip(); !stopped) return std::unexpected(CommandError::failed(stopped.error()));
    if (auto saved = set_and_save(store, "enabled", SerdesValue::boolean(false)); !saved)
      return std::unexpected(saved.error());
    return empty_result();
  });

  server.add_command("set_ntrip", [backend, store](DesBuf& args) mutable -> CommandResult {
    auto url = text_arg(args, "url");
    if (!url) return std::unexpected(url.error());
    std::string text = *url;
    if (text.find("://") == std::string::npos) text = "ntrip://" + text;
    auto source = zedf9p::Source::parse(text);
    if (!source) return std::unexpected(CommandError::wrong_arguments(source.error().text()));
    const auto* ntrip = std::get_if<zedf9p::Source::Ntrip>(&source->kind);
    if (!ntrip)
      return std::unexpected(CommandError::wrong_arguments(
          "expected an ntrip:// URL, e.g. ntrip://user:password@caster.example.com:2101/MOUNT"));
    const zedf9p::NtripConfig& caster = ntrip->config;
    // Refused before it is stored: a setting that could never reach a caster intact.
    if (auto ok = caster.check(); !ok) return std::unexpected(CommandError::wrong_arguments(ok.error().text()));
    // The request names the mountpoint without its leading "/"; nothing left is no caster at all.
    if (caster.mountpoint.find_first_not_of('/') == std::string::npos)
      return std::unexpected(CommandError::wrong_arguments("ntrip:// URL needs a /MOUNTPOINT"));
    // One change and one save: a file written while this runs, or a process killed
    // half-way, never pairs one caster's host with another's credentials.
    if (auto set = store.set_members(kNtripParams, {{"host", SerdesValue::str(caster.host)},
                                                    {"port", SerdesValue::uint32(caster.port)},
                                                    {"mountpoint", SerdesValue::str(caster.mountpoint)},
                                                    {"username", SerdesValue::str(caster.user.value_or(""))},
                                                    {"password", SerdesValue::str(caster.password.value_or(""))}});
        !set)
      return std::unexpected(set.error());
    if (auto saved = store.save_parameters(); !saved) return std::unexpected(saved.error());
    if (auto reloaded = backend->reload_settings(); !reloaded)
      return std::unexpected(CommandError::failed(reloaded.error()));
    return json_result(json(params::describe_caster(caster)));
  });
}

void register_sim(RpcServer& server, std::shared_ptr<Simulator> sim) {
  const auto patch_with = [](Simulator& s, const json& patch) { return state_result(s.patch_state(patch.dump())); };

  server.add_command("sim_get_state", [sim](DesBuf&) -> CommandResult { return state_result(sim->state_json()); });

  server.add_command("sim_set_state", [sim](DesBuf& args) -> CommandResult {
    auto state = text_arg(args, "state");
    if (!state) return std::unexpected(state.error());
    return state_result(sim->patch_state(*state));
  });

  server.add_command("sim_set_quality", [sim, patch_with](DesBuf& args) -> CommandResult {
    auto quality = text_arg(args, "quality");
    if (!quality) return std::unexpected(quality.error());
    return patch_with(*sim, json{{"quality", *quality}});
  });

  server.add_command("sim_set_position", [sim, patch_with](DesBuf& args) -> CommandResult {
    auto lat = number_arg(args, "lat_deg");
    if (!lat) return std::unexpected(lat.error());
    auto lon = number_arg(args, "lon_deg");
    if (!lon) return std::unexpected(lon.error());
    auto height = number_arg(args, "height_m");
    if (!height) return std::unexpected(height.error());
    json patch = json::object();
    patch["height_m"] = number_json(*height);
    patch["lat_deg"] = number_json(*lat);
    patch["lon_deg"] = number_json(*lon);
    return patch_with(*sim, patch);
  });

  server.add_command("sim_set_connected", [sim, patch_with](DesBuf& args) -> CommandResult {
    const SerdesValue v = args.pop_typed_value();
    auto connected = v.into_bool();
    if (!connected) return std::unexpected(CommandError::wrong_arguments("connected must be a bool"));
    return patch_with(*sim, json{{"connected", *connected}});
  });

  server.add_command("sim_set_error", [sim, patch_with](DesBuf& args) -> CommandResult {
    auto message = text_arg(args, "message");
    if (!message) return std::unexpected(message.error());
    json patch = json::object();
    patch["last_error"] = message->empty() ? json(nullptr) : json(*message);
    return patch_with(*sim, patch);
  });

  server.add_command("sim_reset", [sim](DesBuf&) -> CommandResult {
    if (auto reset = sim->reset(); !reset) return std::unexpected(CommandError::failed(reset.error()));
    return empty_result();
  });
}

kvr_interface::http_server::Route route(RpcServer server, kvr_interface::log::AsyncLogger logger) {
  kvr_interface::rpc::LogPull pull;
  pull.subscribe = [logger]() { return logger.listener(); };
  pull.serve = [](kvr_interface::http_server::ServerWebSocket ws, kvr_interface::log::LogReceiver receiver) {
    debug::serve_pull(std::move(ws), std::move(receiver));
  };
  return kvr_interface::rpc::service_route(std::move(server), std::move(pull));
}

void serve(RpcServer server, bool remote, std::uint16_t port, kvr_interface::log::AsyncLogger logger) {
  kvr_interface::http_server::ServerOptions options;
  // A peer silent for 150 s is pinged and, silent still, closed after 300 s: a slot held by
  // a client that is gone comes back. Clients that wait between commands without reading
  // (panelhost's command connections) answer the ping with their next command, which the
  // parameter poll sends every 30 s or so; one that waited longer reconnects on its next call.
  options.idle_timeout = std::chrono::seconds(300);
  kvr_interface::http_server::HttpServer http(port, remote, options);
  http.serve(route(std::move(server), std::move(logger)));
  // serve() only returns when the server is stopped, which nothing in the program does.
  std::exit(1);
}

}  // namespace fixrelay::rpc
