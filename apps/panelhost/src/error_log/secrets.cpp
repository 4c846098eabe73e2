/*
 * Collects the secrets that the error log redacts from its journal captures. known_secrets() calls
 * each source in the table in turn and joins the results, so a new kind of secret needs only one
 * more function there.
 */
#include "panelhost/error_log/secrets.hpp"

#include <iterator>

#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/util/basicauth.hpp"

namespace panelhost::error_log {

namespace {

// Every place the system keeps a secret.
constexpr SecretSource kSources[] = {gnss_caster_password, network::stored_passphrases, api_account_password};

}  // namespace

std::vector<std::string> gnss_caster_password() {
  // The file is read afresh on each call, so a changed password counts at once. A missing file,
  // broken JSON or a member of the wrong type gives an empty list.
  const auto text = kvr_interface::read_file(kvr_interface::paths::resolve("/mnt/config/gps/parameters.json"));
  if (!text) return {};
  const auto parsed = kvr_interface::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  const auto& doc = *parsed;
  const auto group = doc.find("NTRIP_PARAMS");
  if (group == doc.end() || !group->is_object()) return {};
  const auto password = group->find("password");
  if (password == group->end() || !password->is_string()) return {};
  return {password->get<std::string>()};
}

std::vector<std::string> known_secrets() {
  std::vector<std::string> all;
  for (auto source : kSources) {
    for (auto& s : source()) {
      // An empty secret carries nothing to look for, so it is left out.
      if (!s.empty()) all.push_back(std::move(s));
    }
  }
  return all;
}

}  // namespace panelhost::error_log
