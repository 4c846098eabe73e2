// Every reader of outside JSON in the panel server against documents nested far deeper than
// any the board keeps: each refuses them by its own error path, none recurses through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panelhost/calibration_log/exchange.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/live_state/state_ws.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/network/routes.hpp"
#include "panelhost/remote_debug/remote_debug.hpp"
#include "panelhost/user_params/apply.hpp"
#include "panelhost/util/basicauth.hpp"

namespace panelhost {
namespace {

// `around` holds "@" where the nested value goes.
std::string nested_objects_in(std::size_t depth, const std::string& around) {
  std::string inner;
  for (std::size_t i = 0; i < depth; ++i) inner += R"({"a":)";
  inner += "1" + std::string(depth, '}');
  std::string out = around;
  out.replace(out.find('@'), 1, inner);
  return out;
}

std::string nested_arrays_in(std::size_t depth, const std::string& around) {
  std::string out = around;
  out.replace(out.find('@'), 1, std::string(depth, '[') + std::string(depth, ']'));
  return out;
}

// What one reader makes of a text: whether it took it, and its error's text.
struct Reading {
  bool taken = false;
  std::string error;
};

template <typename R>
Reading by_record(std::string_view text) {
  auto r = R::from_json(text);
  return r ? Reading{true, ""} : Reading{false, r.error().display()};
}

template <typename T>
Reading by_expected(const std::expected<T, std::string>& r) {
  return r ? Reading{true, ""} : Reading{false, r.error()};
}

TEST(NestedJson, EveryReaderRefusesNestingBeyondItsDepth) {
  const std::string dir = ::testing::TempDir() + "nested-json-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string account = dir + "/account.json";

  struct Reader {
    std::string name;
    std::string around;  // a document the reader takes, with "@" where the nested value goes
    std::function<Reading(const std::string&)> read;
    std::string refusal;  // the start of its error for too deep a nesting
  };
  const std::vector<Reader> readers = {
      {"raw JSON map", "@",
       [](const std::string& t) { return by_expected(api::parse_json_map(t, api::MapElement::Any)); },
       "nested deeper than 128 levels"},
      {"parameter body", R"({"parameters": {"x": @}})",
       [](const std::string& t) { return by_expected(user_params::read_parameters_body(t)); },
       "The body is not a JSON object of parameters: recursion limit exceeded"},
      {"parameter body's snapshot", R"({"parameters": {}, "snapshot": @})",
       [](const std::string& t) { return by_expected(user_params::read_parameters_body(t)); },
       "The body is not a JSON object of parameters: recursion limit exceeded"},
      {"record body (Wi-Fi)", R"({"ssid": "a", "passphrase": "b", "x": @})", by_record<network::ConnectRequest>,
       "recursion limit exceeded"},
      {"export configurations", R"({"configs": [], "x": @})", by_record<export_config::ExportConfigRequest>,
       "recursion limit exceeded"},
      {"calibration-log import", R"({"entries": [], "x": @})", by_record<calibration_log::CalibrationLogFile>,
       "recursion limit exceeded"},
      {"calibration-log entry file", R"({"x": @})",
       [](const std::string& t) {
         auto r = calibration_log::parse_entry(t);
         return r ? Reading{true, ""} : Reading{false, r.error().display()};
       },
       "recursion limit exceeded"},
      {"network configuration file", R"({"x": @})",
       [](const std::string& t) {
         auto r = network::parse_config(t);
         return r ? Reading{true, ""} : Reading{false, r.error().display()};
       },
       "recursion limit exceeded"},
      {"tunnel switch", R"({"enabled": true, "x": @})",
       [](const std::string& t) { return by_expected(remote_debug::tunnel_request(t)); }, "expected a JSON object"},
      {"live-state subscription", R"({"x": true, "y": @})",
       [](const std::string& t) {
         // A value other than a boolean is refused anyway: what counts is that it returns.
         return parse_subscription(t) ? Reading{true, ""} : Reading{false, "refused"};
       },
       "refused"},
      {"account file", R"({"username": "u", "password": "p", "x": @})",
       [&](const std::string& t) {
         std::ofstream(account, std::ios::trunc) << t;
         return BasicAuthAccount::load_from(account) ? Reading{true, ""} : Reading{false, "unreadable"};
       },
       "unreadable"},
  };
  for (const auto& r : readers) {
    for (std::size_t depth : {20000u, 100000u}) {
      SCOPED_TRACE(r.name + ", " + std::to_string(depth) + " deep");
      for (const auto& text : {nested_objects_in(depth, r.around), nested_arrays_in(depth, r.around)}) {
        const auto read = r.read(text);
        EXPECT_FALSE(read.taken);
        EXPECT_TRUE(read.error.starts_with(r.refusal)) << read.error;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace panelhost
