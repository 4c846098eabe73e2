#include "fixrelay/params.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

namespace fixrelay {

using kvr_interface::ParamMember;
using kvr_interface::ParamStruct;
using serdesbuf::SerdesValue;

namespace {

std::string trim(std::string_view s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), std::string_view::reverse_iterator(b), not_space).base();
  return std::string(b, e);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <typename T>
std::expected<T, std::string> read(const ParameterStore& store, const char* group, const char* member) {
  auto v = store.get_param_val<T>(group, member);
  if (!v) return std::unexpected(fmt::format("parameter {}/{}: {}", group, member, v.error().text()));
  return std::move(*v);
}

}  // namespace

std::expected<Settings, std::string> Settings::from_store(const ParameterStore& store) {
  Settings s;
  auto& p = s.profile;
  p.time_mode = zedf9p::TimeMode::Rover{};
  p.relposned_rate = 1;
  p.l5_health_override = std::nullopt;

#define FIXRELAY_READ(var, T, group, member) \
  auto var = read<T>(store, group, member);  \
  if (!var) return std::unexpected(std::move(var.error()))

  FIXRELAY_READ(bands, std::string, kGnssParams, "bands");
  const std::string bands_text = trim(*bands);
  if (lower(bands_text) == "auto") {
    s.bands = std::nullopt;
    p.constellations.bands = zedf9p::BandPlan::L1L2;
  } else {
    auto plan = zedf9p::BandPlan::parse(bands_text);
    if (!plan) return std::unexpected(plan.error().text());
    s.bands = *plan;
    p.constellations.bands = *plan;
  }
  FIXRELAY_READ(constellations, std::string, kGnssParams, "constellations");
  if (auto sel = p.constellations.select(*constellations); !sel) return std::unexpected(sel.error().text());
  FIXRELAY_READ(single_band, bool, kGnssParams, "single_band");
  p.constellations.single_band = *single_band;
  FIXRELAY_READ(min_elevation, std::int16_t, kGnssParams, "min_elevation_deg");
  FIXRELAY_READ(uart1_baud, std::uint32_t, kGnssParams, "uart1_baud");
  FIXRELAY_READ(uart2_rtcm_baud, std::uint32_t, kGnssParams, "uart2_rtcm_baud");
  p.uart1_baud = *uart1_baud == 0 ? std::nullopt : std::optional<std::uint32_t>(*uart1_baud);
  p.uart2_rtcm_baud = *uart2_rtcm_baud == 0 ? std::nullopt : std::optional<std::uint32_t>(*uart2_rtcm_baud);
  FIXRELAY_READ(rate_hz, double, kGnssParams, "rate_hz");
  // A rate that is not a number passes unchanged.
  double rate = *rate_hz;
  if (rate < 0.1) rate = 0.1;
  if (rate > 25.0) rate = 25.0;
  p.rate_hz = rate;
  FIXRELAY_READ(dyn_model, std::string, kGnssParams, "dyn_model");
  auto model = zedf9p::DynModel::parse(*dyn_model);
  if (!model) return std::unexpected(model.error().text());
  p.dyn_model = *model;
  FIXRELAY_READ(nmea_out, bool, kGnssParams, "nmea_out");
  FIXRELAY_READ(ppk_raw, bool, kGnssParams, "ppk_raw");
  FIXRELAY_READ(diagnostics, bool, kGnssParams, "diagnostics");
  p.nmea_out = *nmea_out;
  p.ppk_raw = *ppk_raw;
  p.diagnostics = *diagnostics;

  FIXRELAY_READ(host, std::string, kNtripParams, "host");
  FIXRELAY_READ(mountpoint, std::string, kNtripParams, "mountpoint");
  FIXRELAY_READ(username, std::string, kNtripParams, "username");
  FIXRELAY_READ(password, std::string, kNtripParams, "password");
  FIXRELAY_READ(port, std::uint32_t, kNtripParams, "port");
  const std::string host_text = trim(*host);
  std::string mount = trim(*mountpoint);
  mount.erase(0, mount.find_first_not_of('/') == std::string::npos ? mount.size() : mount.find_first_not_of('/'));
  const auto caster_port = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(*port, 1, 65535));
  if (!host_text.empty() && !mount.empty()) {
    zedf9p::NtripConfig c;
    c.host = host_text;
    c.port = caster_port;
    c.mountpoint = mount;
    if (!username->empty()) c.user = *username;
    if (!password->empty()) c.password = *password;
    s.ntrip = std::move(c);
  }
  FIXRELAY_READ(configure_on_start, bool, kGnssParams, "configure_on_start");
  FIXRELAY_READ(persist_config, bool, kGnssParams, "persist_config");
  FIXRELAY_READ(enabled, bool, kNtripParams, "enabled");
  FIXRELAY_READ(send_gga, bool, kNtripParams, "send_gga");
  FIXRELAY_READ(validate_rtcm, bool, kNtripParams, "validate_rtcm");
#undef FIXRELAY_READ
  s.configure_on_start = *configure_on_start;
  s.persist_config = *persist_config;
  s.ntrip_enabled = *enabled;
  s.send_gga = *send_gga;
  s.validate_rtcm = *validate_rtcm;
  p.min_elevation_deg = static_cast<std::int8_t>(std::clamp<std::int16_t>(*min_elevation, -90, 90));
  return s;
}

namespace params {

void add_param_structs(ParameterStore& store) {
  const auto m = [](const char* description, SerdesValue value) { return ParamMember(description, std::move(value)); };
  store.add_param_struct(
      kGnssParams,
      ParamStruct(
          "GNSS receiver configuration",
          {
              {"configure_on_start", m("Configure the module when the server starts", SerdesValue::boolean(true))},
              {"persist_config", m("Write configuration to flash as well as RAM", SerdesValue::boolean(false))},
              {"rate_hz", m("Navigation solutions per second", SerdesValue::float64(1.0))},
              {"dyn_model",
               m("Dynamic platform model (portable/stationary/pedestrian/...)", SerdesValue::str("stationary"))},
              {"min_elevation_deg", m("Satellite elevation mask (deg)", SerdesValue::int16(10))},
              {"constellations",
               m("Constellations to track (comma separated)", SerdesValue::str("gps,galileo,beidou,glonass,qzss"))},
              {"bands", m("Band plan: auto, l1l2 or l1l5", SerdesValue::str("auto"))},
              {"single_band", m("Track the L1 band only", SerdesValue::boolean(false))},
              {"nmea_out", m("Also emit NMEA on UART1", SerdesValue::boolean(false))},
              {"ppk_raw", m("Emit raw observations (RXM-RAWX/SFRBX) for PPK", SerdesValue::boolean(false))},
              {"diagnostics", m("Emit per-satellite and RF diagnostics", SerdesValue::boolean(true))},
              {"uart1_baud", m("Switch UART1 to this baud rate after configuring (0 = leave)", SerdesValue::uint32(0))},
              {"uart2_rtcm_baud", m("Accept RTCM on UART2 at this baud rate (0 = disabled)", SerdesValue::uint32(0))},
          },
          2));
  store.add_param_struct(
      kNtripParams,
      ParamStruct("NTRIP correction source",
                  {
                      {"enabled", m("Pull corrections from the caster", SerdesValue::boolean(false))},
                      {"host", m("Caster hostname", SerdesValue::str(""))},
                      {"port", m("Caster port", SerdesValue::uint32(2101))},
                      {"mountpoint", m("Mountpoint", SerdesValue::str(""))},
                      {"username", m("Username", SerdesValue::str(""))},
                      {"password", m("Password", SerdesValue::str(""))},
                      {"send_gga", m("Send position reports back (needed by VRS mounts)", SerdesValue::boolean(true))},
                      {"validate_rtcm", m("Check the RTCM CRC before injecting", SerdesValue::boolean(true))},
                  },
                  2));
}

Settings default_settings() {
  ParameterStore store{std::filesystem::path{}};
  add_param_structs(store);
  auto s = Settings::from_store(store);
  // The built-in defaults always convert.
  return s ? std::move(*s) : Settings{};
}

std::optional<std::pair<std::string, std::string>> ensure_param_dir(const std::string& param_file) {
  const std::filesystem::path dir = std::filesystem::path(param_file).parent_path();
  if (dir.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
  // Parents first; each missing one is made owner-only.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::stat(partial.c_str(), &st) == 0) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::make_pair(dir.string(), std::string(std::strerror(errno)));
  }
  return std::nullopt;
}

std::optional<std::string> restrict_param_file(const std::string& param_file) {
  struct stat st {};
  if (::stat(param_file.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 077) == 0) return std::nullopt;
  if (::chmod(param_file.c_str(), st.st_mode & 0700) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::string describe_caster(const zedf9p::NtripConfig& caster) {
  if (caster.user) return fmt::format("ntrip://{}@{}:{}/{}", *caster.user, caster.host, caster.port, caster.mountpoint);
  return fmt::format("ntrip://{}:{}/{}", caster.host, caster.port, caster.mountpoint);
}

}  // namespace params
}  // namespace fixrelay
