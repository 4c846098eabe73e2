// The two parameter groups of the service, "GNSS_PARAMS" (the receiver configuration) and
// "NTRIP_PARAMS" (the correction source), and the typed view the back ends work from.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kvr_interface/params.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/profile.hpp"

namespace fixrelay {

using kvr_interface::ParameterStore;

inline constexpr const char* kGnssParams = "GNSS_PARAMS";
inline constexpr const char* kNtripParams = "NTRIP_PARAMS";

struct Settings {
  zedf9p::Profile profile;
  std::optional<zedf9p::BandPlan> bands;  // none: decided from the receiver's identity
  std::optional<zedf9p::NtripConfig> ntrip;
  bool configure_on_start = true;
  bool persist_config = false;
  bool ntrip_enabled = false;
  bool send_gga = true;
  bool validate_rtcm = true;

  // Reads every member with the store's typed reads; stops at the first failure.
  static std::expected<Settings, std::string> from_store(const ParameterStore& store);
};

namespace params {

// Adds GNSS_PARAMS and then NTRIP_PARAMS with their defaults (group flag 2).
void add_param_structs(ParameterStore& store);

// The built-in defaults as settings.
Settings default_settings();

// Makes sure the parameter file's directory exists (every missing parent too). The directory
// is made without access for others, since the file holds the caster password. Nothing, or
// the directory and the system's error text.
std::optional<std::pair<std::string, std::string>> ensure_param_dir(const std::string& param_file);

// The parameter file readable by its owner only; an existing file with wider access is
// narrowed. Nothing, or the system's error text.
std::optional<std::string> restrict_param_file(const std::string& param_file);

// "ntrip://user@host:port/mount" or "ntrip://host:port/mount"; never the password.
std::string describe_caster(const zedf9p::NtripConfig& caster);

}  // namespace params
}  // namespace fixrelay
