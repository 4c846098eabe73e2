#include "panelhost/remote_debug/remote_debug.hpp"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/os_error.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/unicode_text.hpp"
#include "webserver/http.hpp"

namespace panelhost::remote_debug {

namespace lg = kvr_interface::log;
namespace os_error = kvr_interface::os_error;

namespace {

constexpr std::string_view kLiveKey = "remote_debug_state";

// The key file's text, or why it cannot be read.
std::expected<std::string, std::string> read_key_file() {
  auto text = platform::read_board_file(kKeyPath);
  if (!text) return std::unexpected(os_error::message(text.error()));
  if (!debug_text::valid_utf8(*text)) return std::unexpected(std::string("the file is not UTF-8 text"));
  return std::move(*text);
}

webserver::Outcome get_remote_debug(webserver::Request&) { return api::answer_json(to_json_text(current_state())); }

webserver::Outcome set_ssh_tunnel(const Parts& parts, webserver::Request& req) {
  auto enabled = tunnel_request(req.text());
  if (!enabled) throw webserver::Refuse(422, enabled.error());
  const std::string action = *enabled ? "start" : "stop";
  auto r = platform::run_command(platform::program::systemctl, {action, std::string(platform::kTunnelUnit)});
  refresh_state(parts);
  if (!r) {
    lg::warn("W:Remote support tunnel {} failed: {}", {action, r.error()});
    return api::answer_sentence(std::unexpected(r.error()));
  }
  lg::info("I:Remote support tunnel: {}", {action});
  return api::answer_empty();
}

}  // namespace

std::expected<bool, std::string> tunnel_request(std::string_view body) {
  auto j = kvr_interface::parse_json(body);
  if (!j || !j->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto it = j->find("enabled");
  if (it == j->end()) return std::unexpected(std::string("missing field `enabled`"));
  if (!it->is_boolean()) return std::unexpected(std::string("`enabled` must be a boolean"));
  return it->get<bool>();
}

RemoteDebugState current_state() {
  RemoteDebugState s;
  s.key_path = std::string(kKeyPath);
  if (auto text = read_key_file(); !text) {
    s.key_error = fmt::format("Could not read the key from {}: {}", kKeyPath, text.error());
  } else if (auto key = unicode_text::trim(*text); key.empty()) {
    s.key_error = fmt::format("{} is empty", kKeyPath);
  } else if (key.size() > kLargestKey) {
    s.key_error = fmt::format("{} is {} bytes long, which is not a public key", kKeyPath, key.size());
  } else {
    s.public_key = std::string(key);
  }
  if (auto word = platform::ssh_tunnel_state(); word) {
    s.tunnel_running = *word == "active" || *word == "activating" || *word == "reloading";
    s.tunnel_state = std::move(*word);
  } else {
    s.tunnel_error = word.error();
  }
  return s;
}

void refresh_state(const Parts& parts) {
  auto fresh = current_state();  // runs the service-control program: no lock held
  {
    auto live = parts.live.lock_p();
    if (live->remote_debug_state.get() != fresh) live->remote_debug_state.set(std::move(fresh));
  }
  parts.state_changed.send();
}

void Poller::tick(const Parts& parts, std::chrono::steady_clock::time_point now) {
  if (parts.subscriber_count(kLiveKey) == 0) {
    last_refresh_.reset();
    return;
  }
  if (last_refresh_ && now - *last_refresh_ < kRefreshAge) return;
  last_refresh_ = now;
  refresh_state(parts);
}

void remote_debug_poll_loop(Parts parts) {
  Poller poller;
  for (;;) {
    poller.tick(parts, parts.clock.now());
    parts.clock.sleep(kPollTick);
  }
}

std::vector<webserver::Route> routes(Parts parts) {
  std::vector<webserver::Route> r;
  r.push_back(api::declare(webserver::Method::Get, "/remote_debug", "get_remote_debug", webserver::BodyKind::None,
                           get_remote_debug));
  r.push_back(api::declare(webserver::Method::Post, "/ssh_tunnel", "set_ssh_tunnel", webserver::BodyKind::Json,
                           api::with_parts(std::move(parts), set_ssh_tunnel)));
  return r;
}

}  // namespace panelhost::remote_debug
