// The typed JSON bodies of the operator routes: calibration, gimbal, Wi-Fi, GNSS, project
// defaults, remote support and parameter changes. Every reader takes the same bytes; what
// one accepts must hold what its route relies on, and a refusal must say why; nothing
// accepted is nested deeper than what handles it can go through.
#include "fuzz_support.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/api/calibration.hpp"
#include "panelhost/api/gimbal.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/gps/gps.hpp"
#include "panelhost/network/routes.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"
#include "panelhost/remote_debug/remote_debug.hpp"
#include "panelhost/user_params/apply.hpp"

namespace ph = panelhost;

namespace {

// Accepted, or refused with a text that says why.
template <typename R>
void read(std::string_view text) {
  auto r = R::from_json(text);
  if (!r) FUZZ_CHECK(!r.error().display().empty(), "a refused body has no reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  read<ph::api::calibration::ClearCalibRequest>(text);
  read<ph::api::gimbal::MotorIdRequest>(text);
  read<ph::network::ConnectRequest>(text);
  read<ph::network::ForgetRequest>(text);
  read<ph::network::AccessPointRequest>(text);
  read<ph::network::RadioRequest>(text);
  read<ph::gps::NtripRequest>(text);
  read<ph::gps::CorrectionsRequest>(text);

  if (auto flags = ph::RetroactiveCalibrations::from_json(text)) {
    const auto back = ph::RetroactiveCalibrations::from_json(flags->to_json());
    FUZZ_CHECK(back && back->to_json() == flags->to_json(), "retroactive calibration flags do not read back");
  }

  if (auto defaults = ph::project_defaults::DefaultsRequest::from_json(text)) {
    // The check never throws; what it keeps is trimmed.
    if (auto kept = ph::project_defaults::validate(*defaults)) {
      for (const auto& [key, value] : *kept) {
        FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '), "a stored default is not trimmed");
      }
    }
  }

  if (auto tunnel = ph::remote_debug::tunnel_request(text); !tunnel) {
    FUZZ_CHECK(!tunnel.error().empty(), "a refused tunnel body has no reason");
  }

  if (auto params = ph::user_params::read_parameters_body(text)) {
    FUZZ_CHECK(params->parameters.is_object(), "parameters that are not an object passed");
    // What the route does with an accepted value first: its debug text in the log, and the
    // snapshot's size. Both recurse once per level of nesting.
    (void)kvr_interface::params::json_debug_text(params->parameters);
    if (params->snapshot) (void)params->snapshot->dump();
  } else {
    FUZZ_CHECK(!params.error().empty(), "a refused parameter body has no reason");
  }
  return 0;
}
