/*
 * Turns a receiver profile into the ordered list of configuration items that puts it into effect,
 * and parses the text forms of its settings. BandPlan, DynModel and Constellations read user or
 * version text after folding case and dropping separators. Profile::items then walks through
 * ports, rates, signals, message outputs and time mode, adding each item through ItemList, which
 * looks its key up by name. Number helpers bring out-of-range and NaN input into the range of the
 * item first. Base-station output comes last, and a profile with neither survey-in nor a fixed
 * position returns before it.
 */
#include "zedf9p/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace zedf9p {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string without(std::string s, std::string_view chars) {
  // The string is taken by value, so the caller's text stays as it was.
  std::erase_if(s, [&](char c) { return chars.find(c) != std::string_view::npos; });
  return s;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Rounds half away from zero into 0.1 mm units for the U4 accuracy items: negative and NaN give
// 0, beyond the unsigned 64-bit range the maximum.
std::uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  // As a double this constant rounds up to 2^64, so the test catches just the values that the cast
  // below could not represent.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::int64_t clamp_i32(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  // Drops any fraction; split_hp passes whole numbers.
  return static_cast<std::int64_t>(v);
}

std::int64_t clamp_i8(double v) {
  // Tested first because std::clamp hands NaN back unchanged.
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -128.0, 127.0));
}

// Whole and high-precision parts of a scaled coordinate: whole = v / 100 truncated, hp = v - 100 whole.
std::pair<std::int64_t, std::int64_t> split_hp(double scaled) {
  // Rounded once before the split, so that both parts come from the same whole number. For
  // -48.123456789 degrees, scaled to -48123456789, whole is -481234567 and hp is -89. Truncation
  // gives both parts the same sign and keeps hp between -99 and 99.
  const double r = std::round(scaled);
  const double whole = std::trunc(r / 100.0);
  const double hp = r - 100.0 * whole;
  return {clamp_i32(whole), clamp_i8(hp)};
}

class ItemList {
 public:
  void add(std::string_view name, CfgValue v) {
    // Names are looked up at run time, so a misspelt key compiles and throws only when its line is
    // reached. The value is not compared with the key's type here; choosing b, u or i correctly is
    // up to the caller.
    const CfgKey* k = cfg::key_by_name(name);
    if (k == nullptr) throw std::logic_error(fmt::format("profile references unknown key '{}'", name));
    // The name comes from the key table and not from the argument, which for the formatted message
    // names is a temporary string.
    items.push_back(CfgItem{std::move(v), k->name, k->id, k->type});
  }
  void b(std::string_view name, bool v) { add(name, CfgValue::Bool(v)); }
  void u(std::string_view name, std::uint64_t v) { add(name, CfgValue::U(v)); }
  void i(std::string_view name, std::int64_t v) { add(name, CfgValue::I(v)); }
  std::vector<CfgItem> items;
};

}  // namespace

// The whole text must match once the separators are gone: "L1+L5" and "l1_l5" both become "l1l5".
// Spaces are not removed, and the error message shows the folded text.
Result<BandPlan> BandPlan::parse(std::string_view text) {
  const auto n = without(lower_ascii(text), "-_/+");
  if (n == "l1l2" || n == "l2") return BandPlan{L1L2};
  if (n == "l1l5" || n == "l5") return BandPlan{L1L5};
  return fail(Error::other(fmt::format("unknown band plan '{}' (expected l1l2 or l1l5)", n)));
}

// Unlike parse, this looks for the marker anywhere in a longer text and gives nothing, not an
// error, when there is none. Spaces are dropped as well, so "L1 L5" is found.
std::optional<BandPlan> BandPlan::band_marker(std::string_view text) {
  const auto n = without(upper_ascii(text), " -_/");
  if (n.find("L1L5") != std::string::npos) return BandPlan{L1L5};
  if (n.find("L1L2") != std::string::npos) return BandPlan{L1L2};
  return std::nullopt;
}

std::optional<BandPlan> BandPlan::for_version(std::optional<std::string_view> module,
                                              std::optional<std::string_view> firmware) {
  if (firmware) {
    // The firmware text goes first: a marker there decides, whatever the module name says.
    if (auto p = band_marker(*firmware)) return p;
  }
  if (!module) return std::nullopt;
  if (auto p = band_marker(*module)) return p;
  const auto m = upper_ascii(*module);
  // Must come before the F9 test, since a name such as "F9P-15B" holds both and belongs to L1/L5.
  if (m.find("15B") != std::string::npos) return BandPlan{L1L5};
  if (m.find("F9") != std::string::npos) return BandPlan{L1L2};
  return std::nullopt;
}

Result<DynModel> DynModel::parse(std::string_view text) {
  const auto n = without(lower_ascii(text), "-_");
  // Several spellings lead to one model. The text is compared after '-' and '_' are removed, so
  // "airborne-1g" matches, and an entry written with either character never would.
  static constexpr std::pair<std::string_view, Value> names[] = {
      {"portable", Portable},  {"stationary", Stationary}, {"static", Stationary}, {"pedestrian", Pedestrian},
      {"walking", Pedestrian}, {"automotive", Automotive}, {"car", Automotive},    {"sea", Sea},
      {"marine", Sea},         {"airborne1g", Airborne1g}, {"air1g", Airborne1g},  {"airborne2g", Airborne2g},
      {"air2g", Airborne2g},   {"airborne4g", Airborne4g}, {"air4g", Airborne4g},  {"wrist", Wrist},
      {"bike", Bike},
  };
  for (const auto& [name, v] : names) {
    if (n == name) return DynModel{v};
  }
  return fail(Error::other(fmt::format("unknown dynamic model '{}'", n)));
}

Result<void> Constellations::select(std::string_view text) {
  // Everything is switched off first, so the text replaces the earlier selection instead of adding
  // to it. Empty text leaves all seven off. After an error the names read before the bad one stay
  // set.
  gps = galileo = beidou = glonass = qzss = sbas = navic = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = lower_ascii(trim(text.substr(start, comma - start)));
    // Moves past the comma. After the last piece start is size + 1, which ends the loop, and a
    // trailing comma only yields an empty piece that is skipped.
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece == "gps")
      gps = true;
    else if (piece == "gal" || piece == "galileo")
      galileo = true;
    else if (piece == "bds" || piece == "beidou")
      beidou = true;
    else if (piece == "glo" || piece == "glonass")
      glonass = true;
    else if (piece == "qzss")
      qzss = true;
    else if (piece == "sbas")
      sbas = true;
    else if (piece == "navic" || piece == "irnss")
      navic = true;
    else {
      return fail(Error::other(fmt::format(
          "unknown constellation '{}' (expected gps, galileo, beidou, glonass, qzss, sbas or navic)", piece)));
    }
  }
  return {};
}

std::vector<std::string> Constellations::unsupported() const {
  std::vector<std::string> out;
  // Both reasons can apply at once, and then both are listed.
  if (navic) {
    if (bands == BandPlan::L1L2) out.emplace_back("NavIC (L5 only, needs an L1/L5 part)");
    if (single_band) out.emplace_back("NavIC (L5 only, cannot run L1-only)");
  }
  return out;
}

std::vector<CfgItem> Profile::items() const {
  ItemList l;
  const bool base = !time_mode.is_rover();
  const auto& c = constellations;
  std::uint64_t n1 = 0;
  {
    // n1 is the number of solutions in about a second: 5 Hz gives 5. A rate below 0.5 Hz rounds to
    // 0 and is raised to 1, since an output rate of 0 would turn the diagnostic messages off.
    const double r = std::isnan(rate_hz) ? 0.0 : std::round(rate_hz);
    n1 = static_cast<std::uint64_t>(std::clamp(r, 0.0, 255.0));
    if (n1 == 0) n1 = 1;
  }

  // 1. UART1 protocols.
  l.b("CFG-UART1-ENABLED", true);
  // The protocol switches are written when false too, so that a setting already in the receiver
  // does not survive.
  l.b("CFG-UART1INPROT-UBX", true);
  l.b("CFG-UART1INPROT-RTCM3X", true);
  l.b("CFG-UART1INPROT-NMEA", false);
  l.b("CFG-UART1OUTPROT-UBX", true);
  l.b("CFG-UART1OUTPROT-NMEA", nmea_out);
  l.b("CFG-UART1OUTPROT-RTCM3X", base);

  // 2. UART2 dedicated to RTCM.
  if (uart2_rtcm_baud) {
    // When no baud rate is given for UART2, none of its items are added and the port keeps the
    // setup it has.
    l.b("CFG-UART2-ENABLED", true);
    l.u("CFG-UART2-BAUDRATE", *uart2_rtcm_baud);
    l.b("CFG-UART2INPROT-RTCM3X", true);
    l.b("CFG-UART2INPROT-UBX", false);
    l.b("CFG-UART2INPROT-NMEA", false);
    l.b("CFG-UART2OUTPROT-UBX", false);
    l.b("CFG-UART2OUTPROT-NMEA", false);
    l.b("CFG-UART2OUTPROT-RTCM3X", base);
  }

  // 3. Rates and navigation.
  {
    // The item holds the time between measurements in milliseconds: 5 Hz gives 200. A rate of 0
    // divides to infinity and is clamped to 65535, and rates above 40 Hz stop at 25 ms. NaN needs
    // its own case because clamp would pass it on to the cast.
    const double ms = std::round(1000.0 / rate_hz);
    const double clamped = std::isnan(ms) ? 65535.0 : std::clamp(ms, 25.0, 65535.0);
    l.u("CFG-RATE-MEAS", static_cast<std::uint64_t>(clamped));
  }
  l.u("CFG-RATE-NAV", 1);
  l.u("CFG-RATE-TIMEREF", 0);
  l.u("CFG-NAVSPG-FIXMODE", 3);
  l.u("CFG-NAVSPG-DYNMODEL", dyn_model.code());
  l.i("CFG-NAVSPG-INFIL_MINELEV", min_elevation_deg);
  l.u("CFG-NAVHPG-DGNSSMODE", 3);

  // 4. L1 signals.
  l.b("CFG-SIGNAL-GPS_ENA", c.gps);
  // The constellation switch and its L1 signal are set together, and also when false, so a
  // constellation that was not selected is turned off.
  l.b("CFG-SIGNAL-GPS_L1CA_ENA", c.gps);
  l.b("CFG-SIGNAL-GAL_ENA", c.galileo);
  l.b("CFG-SIGNAL-GAL_E1_ENA", c.galileo);
  l.b("CFG-SIGNAL-BDS_ENA", c.beidou);
  l.b("CFG-SIGNAL-BDS_B1_ENA", c.beidou);
  l.b("CFG-SIGNAL-GLO_ENA", c.glonass);
  l.b("CFG-SIGNAL-GLO_L1_ENA", c.glonass);
  l.b("CFG-SIGNAL-QZSS_ENA", c.qzss);
  l.b("CFG-SIGNAL-QZSS_L1CA_ENA", c.qzss);
  l.b("CFG-SIGNAL-SBAS_ENA", c.sbas);
  l.b("CFG-SIGNAL-SBAS_L1CA_ENA", c.sbas);

  // 5. Second band.
  const bool dual = !c.single_band;
  // Only the keys of the chosen band plan are sent. With single_band they still go out, as false,
  // so a second band enabled earlier is turned off. GLONASS has no key in the L1/L5 branch and
  // NavIC none in the other.
  if (c.bands == BandPlan::L1L5) {
    l.b("CFG-SIGNAL-GPS_L5_ENA", c.gps && dual);
    l.b("CFG-SIGNAL-GAL_E5A_ENA", c.galileo && dual);
    l.b("CFG-SIGNAL-BDS_B2A_ENA", c.beidou && dual);
    l.b("CFG-SIGNAL-QZSS_L5_ENA", c.qzss && dual);
    l.b("CFG-SIGNAL-NAVIC_ENA", c.navic && dual);
    l.b("CFG-SIGNAL-NAVIC_L5_ENA", c.navic && dual);
  } else {
    l.b("CFG-SIGNAL-GPS_L2C_ENA", c.gps && dual);
    l.b("CFG-SIGNAL-GAL_E5B_ENA", c.galileo && dual);
    l.b("CFG-SIGNAL-BDS_B2_ENA", c.beidou && dual);
    l.b("CFG-SIGNAL-QZSS_L2C_ENA", c.qzss && dual);
    l.b("CFG-SIGNAL-GLO_L2_ENA", c.glonass && dual);
  }

  // 6. L5 health override.
  if (l5_health_override) l.b("CFG-SIGNAL-GPS_L5HEALTH_OVERRIDE", *l5_health_override);

  // 7. UBX outputs on UART1.
  const std::uint64_t d = diagnostics ? n1 : 0;
  l.u("CFG-MSGOUT-UBX_NAV_PVT_UART1", 1);
  l.u("CFG-MSGOUT-UBX_NAV_HPPOSLLH_UART1", 1);
  // Passed on as given: this one output has a rate of its own in the profile.
  l.u("CFG-MSGOUT-UBX_NAV_RELPOSNED_UART1", relposned_rate);
  // The message goes out with every n1-th solution, about once a second: at 5 Hz, every fifth.
  // Without diagnostics d is 0, which turns it off.
  l.u("CFG-MSGOUT-UBX_NAV_DOP_UART1", d);
  l.u("CFG-MSGOUT-UBX_NAV_SAT_UART1", d);
  l.u("CFG-MSGOUT-UBX_NAV_STATUS_UART1", d);
  l.u("CFG-MSGOUT-UBX_MON_RF_UART1", d);
  l.u("CFG-MSGOUT-UBX_MON_COMMS_UART1", 0);
  l.u("CFG-MSGOUT-UBX_MON_HW_UART1", 0);
  l.u("CFG-MSGOUT-UBX_NAV_SIG_UART1", 0);
  l.u("CFG-MSGOUT-UBX_NAV_TIMEGPS_UART1", 0);
  l.u("CFG-MSGOUT-UBX_RXM_RTCM_UART1", 1);
  // The raw measurements and the navigation data go together, as post-processing needs both.
  l.u("CFG-MSGOUT-UBX_RXM_RAWX_UART1", ppk_raw ? 1 : 0);
  l.u("CFG-MSGOUT-UBX_RXM_SFRBX_UART1", ppk_raw ? 1 : 0);
  l.u("CFG-MSGOUT-UBX_NAV_SVIN_UART1", base ? 1 : 0);

  // 8. NMEA outputs on UART1.
  const std::uint64_t nm = nmea_out ? 1 : 0;
  // A rate of 0 is written for each sentence when NMEA is off, in addition to the port's protocol
  // switch.
  for (auto s : {"GGA", "RMC", "GSA", "GSV", "GLL", "VTG"}) l.u(fmt::format("CFG-MSGOUT-NMEA_ID_{}_UART1", s), nm);
  if (nmea_out) l.b("CFG-NMEA-HIGHPREC", true);

  // 9. Antenna supply.
  l.b("CFG-HW-ANT_CFG_VOLTCTRL", true);

  // 10. Time mode.
  if (const auto* s = std::get_if<TimeMode::SurveyIn>(&time_mode.value)) {
    l.u("CFG-TMODE-MODE", 1);
    l.u("CFG-TMODE-SVIN_MIN_DUR", s->min_duration_s);
    // Metres become 0.1 mm units: a limit of 2 m is sent as 20000.
    l.u("CFG-TMODE-SVIN_ACC_LIMIT", to_u64_saturating(s->accuracy_limit_m * 10000.0));
  } else if (const auto* f = std::get_if<TimeMode::Fixed>(&time_mode.value)) {
    // Degrees are scaled to 1e-9 and split into 1e-7 and 1e-9 parts. The height is scaled to 0.1
    // mm and split into centimetres and the rest: 12.3456 m gives 1234 and 56.
    const auto [lat7, lat_hp] = split_hp(f->lat_deg * 1e9);
    const auto [lon7, lon_hp] = split_hp(f->lon_deg * 1e9);
    const auto [hcm, h_hp] = split_hp(f->height_m * 10000.0);
    l.u("CFG-TMODE-MODE", 2);
    // Goes with the latitude, longitude and height keys that follow.
    l.u("CFG-TMODE-POS_TYPE", 1);
    l.i("CFG-TMODE-LAT", lat7);
    l.i("CFG-TMODE-LAT_HP", lat_hp);
    l.i("CFG-TMODE-LON", lon7);
    l.i("CFG-TMODE-LON_HP", lon_hp);
    l.i("CFG-TMODE-HEIGHT", hcm);
    l.i("CFG-TMODE-HEIGHT_HP", h_hp);
    l.u("CFG-TMODE-FIXED_POS_ACC", to_u64_saturating(f->accuracy_m * 10000.0));
  } else {
    // Written explicitly, so that a receiver used as a base before leaves that mode.
    l.u("CFG-TMODE-MODE", 0);
    // The RTCM message rates are not touched on this path. The move is needed because items is a
    // member of l, and returning it plainly would copy the list.
    return std::move(l.items);
  }

  // 11. Base-station RTCM output.
  static constexpr std::pair<int, int> uart1_rtcm[] = {{1005, 10}, {1077, 1}, {1087, 1}, {1097, 1}, {1127, 1},
                                                       {1230, 10}, {1074, 0}, {1084, 0}, {1094, 0}, {1124, 0}};
  // The number is in solutions per message: at 5 Hz, a rate of 10 sends type 1005 every two
  // seconds. The zeros turn off the MSM4 types, so that they do not go out beside the MSM7 ones
  // for the same constellations.
  for (auto [type, rate] : uart1_rtcm) l.u(fmt::format("CFG-MSGOUT-RTCM_3X_TYPE{}_UART1", type), rate);
  if (uart2_rtcm_baud) {
    static constexpr std::pair<int, int> uart2_rtcm[] = {{1005, 10}, {1077, 1}, {1087, 1},
                                                         {1097, 1},  {1127, 1}, {1230, 10}};
    // UART2 gets the same rates for the types in use, but no zeros are written for the MSM4 types
    // here.
    for (auto [type, rate] : uart2_rtcm) l.u(fmt::format("CFG-MSGOUT-RTCM_3X_TYPE{}_UART2", type), rate);
  }
  return std::move(l.items);
}

}  // namespace zedf9p
