#include "kvr_interface/params.hpp"

namespace kvr_interface::params {

std::expected<GroupMap, std::string> parse_param_vals(const SerdesValue::List& groups) {
  if (!groups.empty()) return std::unexpected(std::string("listing decoding not available yet"));
  return GroupMap{};
}

}  // namespace kvr_interface::params
