// Publishing the calibration log's summary from two threads at once: a record (or an
// import) on a request and the parameter poll's publish after each pass. Whichever of them
// stores last must leave the summary of the newest log and the newest identity, never an
// older one read before the other publish, which would stay on the page until the next
// pass.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/params.hpp"
#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/core/parameter_changes.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/util/record_json.hpp"
#include "serdesbuf/serdesbuf.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

namespace cl = calibration_log;
using serdesbuf::SerdesValue;

class CalibrationLogPublishRace : public testing::StateFixture {
 protected:
  cl::Parts parts() {
    return calibration_log_parts(
        *state_, [](const nlohmann::json&) -> std::expected<ApplyReport, std::string> { return std::unexpected("-"); },
        [] {});
  }

  // The parts of a publish that is held up just before it takes "live_data" to store what
  // it computed; `between` runs there, once.
  cl::Parts held_up_before_store(std::function<void()> between) {
    cl::Parts p = parts();
    auto pending = std::make_shared<std::function<void()>>(std::move(between));
    return cl::Parts{.log = p.log,
                     .drtu_parameters = p.drtu_parameters,
                     .live = LivePart<cl::Live>([inner = p.live, pending] {
                       if (auto run = std::exchange(*pending, nullptr)) run();
                       return inner.lock_p();
                     }),
                     .state_changed = p.state_changed,
                     .apply_parameters = p.apply_parameters,
                     .flush_project_log = p.flush_project_log};
  }

  // As the parameter poll stores the drtu's parameters of a pass.
  void set_chip_id(const std::string& chip) {
    auto groups = state_->drtu_parameters.lock_p();
    kvr_interface::params::ParamStruct group;
    group.members.insert("chip_id", kvr_interface::params::ParamMember("Chip id", SerdesValue::str(chip)));
    groups->insert("CHIP_CALIB_PARAMS", std::move(group));
  }

  void record_bias() {
    ASSERT_TRUE(cl::record(parts(), {AppliedChange{"drtu/CHIP_CALIB_PARAMS/bias", 0.0, 0.5}},
                           {.snapshot = std::nullopt,
                            .restored_from = std::nullopt,
                            .operator_name = "ann",
                            .source = "",
                            .description = "by hand",
                            .reset = false}));
  }
};

TEST_F(CalibrationLogPublishRace, TheLastStoreIsTheSummaryOfTheNewestLogAndIdentity) {
  struct Case {
    const char* name;
    std::function<void()> other_writer;
  };
  const Case cases[] = {
      {"a record on a request", [this] { record_bias(); }},
      {"a parameter pass with a new identity",
       [this] {
         set_chip_id("X2");
         cl::publish(parts());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_chip_id("X1");
    cl::publish(parts());
    // The other writer comes on its own thread while the first publish is held up. It goes
    // through at once when the log is free at that moment; when the held-up publish still
    // holds the log, it runs once that publish is done, where a blocked thread would go on.
    bool ran = false;
    cl::publish(held_up_before_store([&] {
      std::thread other([&] {
        auto probe = state_->calibration_log.try_lock_p();
        if (!probe) return;
        probe->unlock();
        c.other_writer();
        ran = true;
      });
      other.join();
    }));
    if (!ran) c.other_writer();

    const DeviceIdentity now = cl::device_identity(parts());
    const CalibrationLogState newest = state_->calibration_log.lock_p()->summarise(now);
    // Compared as the page receives them.
    auto live = state_->live_data.lock_p();
    EXPECT_EQ(to_json_text(live->device_identity.get()), to_json_text(now));
    EXPECT_EQ(to_json_text(live->calibration_log_state.get()), to_json_text(newest));
  }
}

}  // namespace
}  // namespace panelhost
