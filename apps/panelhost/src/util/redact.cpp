#include "panelhost/util/redact.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace panelhost {

namespace {

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + kRedacted.size())) {
    text.replace(pos, what.size(), kRedacted);
  }
}

}  // namespace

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

}  // namespace panelhost
