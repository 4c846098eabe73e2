// The parameter-store commands: how a service exposes its ParameterStore to other
// programs over its RpcServer.
//
//   "set_parameters"   (group name, [member name, value, ...]) ... : changes members, saves the file
//   "get_parameters"   no arguments: every group with its members, values and descriptions
//   "apply_parameters" arguments ignored: runs the store's apply callbacks
#pragma once

#include <string>
#include <string_view>

#include "kvr_interface/params.hpp"
#include "kvr_interface/rpc.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::params {

// Registers "set_parameters", "get_parameters" and "apply_parameters", in this order. The
// handlers hold copies of the store, which share its groups and callbacks.
void add_commands(const ParameterStore& store, rpc::RpcServer& rpc);

// The three handlers, for direct use and tests.
rpc::CommandResult set_parameters(ParameterStore& store, serdesbuf::DesBuf& args);
rpc::CommandResult get_parameters(ParameterStore& store, serdesbuf::DesBuf& args);
rpc::CommandResult apply_parameters(ParameterStore& store, serdesbuf::DesBuf& args);

// The "get_parameters" listing of a group map: per group Nest, name, description, flag
// (Uint8), per member Nest, name, description, value, save marker (Uint8; 255 sent as 0),
// extra text when not empty, Denest; Denest.
serdesbuf::Bytes encode_listing(const GroupMap& groups);

// Empty for valid UTF-8; otherwise the decoding fault as the system words it
// ("invalid utf-8 sequence of 1 bytes from index 0", "incomplete utf-8 byte sequence
// from index 3").
std::string utf8_fault(std::string_view bytes);

}  // namespace kvr_interface::params
