#include "panelhost/error_log/secrets.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/util/basicauth.hpp"

namespace panelhost::error_log {

namespace {

// Every place the system keeps a secret.
constexpr SecretSource kSources[] = {gnss_caster_password, network::stored_passphrases, api_account_password};

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + kRedacted.size())) {
    text.replace(pos, what.size(), kRedacted);
  }
}

}  // namespace

std::vector<std::string> gnss_caster_password() {
  const auto text = kvr_interface::read_file(kvr_interface::paths::resolve("/mnt/config/gps/parameters.json"));
  if (!text) return {};
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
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
      if (!s.empty()) all.push_back(std::move(s));
    }
  }
  return all;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  // The longest first, so that a secret inside another leaves no part of the other.
  std::vector<std::string_view> order(secrets.begin(), secrets.end());
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto secret : order) {
    replace_all(out, secret);
    // A program that logs JSON shows the secret with its quotes and backslashes escaped.
    const std::string quoted = nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    replace_all(out, std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  return out;
}

}  // namespace panelhost::error_log
