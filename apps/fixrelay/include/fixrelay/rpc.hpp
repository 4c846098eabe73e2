// The service's remote commands on the RPC server, and the endpoint that carries them and the
// log stream.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixrelay/backend.hpp"
#include "fixrelay/params.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"

namespace fixrelay {

class Simulator;

namespace rpc {

using kvr_interface::rpc::CommandError;
using kvr_interface::rpc::CommandResult;
using kvr_interface::rpc::RpcServer;

// The value as compact JSON text in one typed string; a writer failure is Failed.
CommandResult json_result(const nlohmann::json& value);
CommandResult json_result(const nlohmann::ordered_json& value);

// Sets the NTRIP_PARAMS member and, when that worked, writes the parameter file.
std::expected<void, CommandError> set_and_save(ParameterStore& store, std::string_view member,
                                               serdesbuf::SerdesValue value);

// What "get_gnss_time" answers for a report: the JSON object, or why there is no time to give.
std::expected<nlohmann::json, std::string> gnss_time(const FixReport& report);

// "configure_gnss", "get_gnss_time", "start_ntrip", "stop_ntrip", "set_ntrip", in that order.
void register_commands(RpcServer& server, std::shared_ptr<Backend> backend, ParameterStore store);

// "sim_get_state", "sim_set_state", "sim_set_quality", "sim_set_position", "sim_set_connected",
// "sim_set_error", "sim_reset", in that order.
void register_sim(RpcServer& server, std::shared_ptr<Simulator> simulator);

// The routes: "device" + "rpc"/"default" to the RPC server, "debug" + "pull" to the log stream.
kvr_interface::http_server::Route route(RpcServer server, kvr_interface::log::AsyncLogger logger);

// Serves on the port (loopback, or every interface when remote) for the life of the process.
[[noreturn]] void serve(RpcServer server, bool remote, std::uint16_t port, kvr_interface::log::AsyncLogger logger);

}  // namespace rpc
}  // namespace fixrelay
