#include "kvr_interface/params.hpp"

namespace kvr_interface::params {

Result ParameterStore::save_parameters() {
  return std::unexpected(rpc::CommandError::failed("Failed to write parameter file: not available yet"));
}

Result ParameterStore::load_parameters() { return {}; }

}  // namespace kvr_interface::params
