/*
 * Translates configuration items between names, typed values and the bytes of UBX VALSET and
 * VALGET payloads. item looks a name up in the static registry, chunk_items splits a list into
 * runs that fit one message, and valset_payload encodes one run. parse_valget does the reverse,
 * using the size code inside each key id to find where a value ends and the registry to pick its
 * type. All multi-byte numbers go through put_le and get_le, low byte first. Failures come back as
 * Result errors, and one bad item fails the whole payload.
 */
#include "zedf9p/ubx/cfg.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zedf9p {

namespace {

// Indexed by the numeric value of CfgType, so the order must follow the enum's declaration. Index
// 5 is "U2" here and 2 bytes in type_widths; a new type needs an entry at the same place in both
// arrays.
constexpr std::array<std::string_view, 18> type_names{"L",  "U1", "I1", "E1", "X1", "U2", "I2", "E2", "X2",
                                                      "U4", "I4", "E4", "X4", "R4", "U8", "I8", "X8", "R8"};
constexpr std::array<std::uint8_t, 18> type_widths{1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 8, 8, 8, 8};

// The keys known by name. Only the size code of a key id (bits 28-30) is interpreted.
constexpr CfgKey registry_table[] = {
    {"CFG-UART1-BAUDRATE", "", 0x40520001, CfgType::U4},
    {"CFG-UART1-STOPBITS", "", 0x20520002, CfgType::E1},
    {"CFG-UART1-DATABITS", "", 0x20520003, CfgType::E1},
    {"CFG-UART1-PARITY", "", 0x20520004, CfgType::E1},
    {"CFG-UART1-ENABLED", "", 0x10520005, CfgType::L},
    {"CFG-UART1INPROT-UBX", "", 0x10730001, CfgType::L},
    {"CFG-UART1INPROT-NMEA", "", 0x10730002, CfgType::L},
    {"CFG-UART1INPROT-RTCM3X", "RTK corrections in", 0x10730004, CfgType::L},
    {"CFG-UART1OUTPROT-UBX", "", 0x10740001, CfgType::L},
    {"CFG-UART1OUTPROT-NMEA", "", 0x10740002, CfgType::L},
    {"CFG-UART1OUTPROT-RTCM3X", "base mode output", 0x10740004, CfgType::L},
    {"CFG-UART2-BAUDRATE", "bit/s", 0x40530001, CfgType::U4},
    {"CFG-UART2-STOPBITS", "", 0x20530002, CfgType::E1},
    {"CFG-UART2-DATABITS", "", 0x20530003, CfgType::E1},
    {"CFG-UART2-PARITY", "", 0x20530004, CfgType::E1},
    {"CFG-UART2-ENABLED", "", 0x10530005, CfgType::L},
    {"CFG-UART2INPROT-UBX", "", 0x10750001, CfgType::L},
    {"CFG-UART2INPROT-NMEA", "", 0x10750002, CfgType::L},
    {"CFG-UART2INPROT-RTCM3X", "", 0x10750004, CfgType::L},
    {"CFG-UART2OUTPROT-UBX", "", 0x10760001, CfgType::L},
    {"CFG-UART2OUTPROT-NMEA", "", 0x10760002, CfgType::L},
    {"CFG-UART2OUTPROT-RTCM3X", "", 0x10760004, CfgType::L},
    {"CFG-RATE-MEAS", "ms between measurements", 0x30210001, CfgType::U2},
    {"CFG-RATE-NAV", "measurements per solution", 0x30210002, CfgType::U2},
    {"CFG-RATE-TIMEREF", "0=UTC 1=GPS 2=GLO 3=BDS 4=GAL", 0x20210003, CfgType::E1},
    {"CFG-NAVSPG-FIXMODE", "1=2D 2=3D 3=auto", 0x20110011, CfgType::E1},
    {"CFG-NAVSPG-DYNMODEL", "0=portable 2=stationary ... 8=air4g", 0x20110021, CfgType::E1},
    {"CFG-NAVSPG-UTCSTANDARD", "", 0x2011001C, CfgType::E1},
    {"CFG-NAVSPG-INFIL_MINELEV", "deg", 0x201100A4, CfgType::I1},
    {"CFG-NAVSPG-OUTFIL_PDOP", "", 0x301100B1, CfgType::U2},
    {"CFG-NAVHPG-DGNSSMODE", "2=RTK float 3=RTK fixed allowed", 0x20140011, CfgType::E1},
    {"CFG-SIGNAL-GPS_ENA", "", 0x1031001F, CfgType::L},
    {"CFG-SIGNAL-GPS_L1CA_ENA", "", 0x10310001, CfgType::L},
    {"CFG-SIGNAL-GPS_L2C_ENA", "L1/L2 parts only", 0x10310003, CfgType::L},
    {"CFG-SIGNAL-GPS_L5_ENA", "L1/L5 parts only", 0x10310004, CfgType::L},
    {"CFG-SIGNAL-GAL_ENA", "", 0x10310021, CfgType::L},
    {"CFG-SIGNAL-GAL_E1_ENA", "", 0x10310007, CfgType::L},
    {"CFG-SIGNAL-GAL_E5A_ENA", "L1/L5 parts only", 0x10310009, CfgType::L},
    {"CFG-SIGNAL-GAL_E5B_ENA", "L1/L2 parts only", 0x1031000A, CfgType::L},
    {"CFG-SIGNAL-BDS_ENA", "", 0x10310022, CfgType::L},
    {"CFG-SIGNAL-BDS_B1_ENA", "B1I", 0x1031000D, CfgType::L},
    {"CFG-SIGNAL-BDS_B1C_ENA", "", 0x1031000F, CfgType::L},
    {"CFG-SIGNAL-BDS_B2_ENA", "B2I, L1/L2 parts only", 0x1031000E, CfgType::L},
    {"CFG-SIGNAL-BDS_B2A_ENA", "B2a, L1/L5 parts only", 0x10310028, CfgType::L},
    {"CFG-SIGNAL-QZSS_ENA", "", 0x10310024, CfgType::L},
    {"CFG-SIGNAL-QZSS_L1CA_ENA", "", 0x10310012, CfgType::L},
    {"CFG-SIGNAL-QZSS_L1S_ENA", "", 0x10310014, CfgType::L},
    {"CFG-SIGNAL-QZSS_L2C_ENA", "L1/L2 parts only", 0x10310015, CfgType::L},
    {"CFG-SIGNAL-QZSS_L5_ENA", "L1/L5 parts only", 0x10310017, CfgType::L},
    {"CFG-SIGNAL-GLO_ENA", "", 0x10310025, CfgType::L},
    {"CFG-SIGNAL-GLO_L1_ENA", "L1OF", 0x10310018, CfgType::L},
    {"CFG-SIGNAL-GLO_L2_ENA", "L2OF, L1/L2 parts only", 0x1031001A, CfgType::L},
    {"CFG-SIGNAL-NAVIC_ENA", "L1/L5 parts only", 0x10310026, CfgType::L},
    {"CFG-SIGNAL-NAVIC_L5_ENA", "L1/L5 parts only", 0x1031001D, CfgType::L},
    {"CFG-SIGNAL-SBAS_ENA", "", 0x10310020, CfgType::L},
    {"CFG-SIGNAL-SBAS_L1CA_ENA", "", 0x10310005, CfgType::L},
    {"CFG-SIGNAL-GPS_L5HEALTH_OVERRIDE", "unverified key id", 0x10320001, CfgType::L},
    {"CFG-MSGOUT-UBX_NAV_PVT_UART1", "", 0x20910007, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_STATUS_UART1", "", 0x2091001B, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_DOP_UART1", "", 0x20910039, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_SAT_UART1", "", 0x20910016, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_SIG_UART1", "", 0x20910346, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_HPPOSLLH_UART1", "", 0x20910034, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_HPPOSECEF_UART1", "", 0x2091002F, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_RELPOSNED_UART1", "moving base / RTK baseline", 0x2091008E, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_TIMEGPS_UART1", "", 0x20910048, CfgType::U1},
    {"CFG-MSGOUT-UBX_NAV_SVIN_UART1", "base survey-in progress", 0x20910089, CfgType::U1},
    {"CFG-MSGOUT-UBX_RXM_RAWX_UART1", "PPK raw observations", 0x209102A5, CfgType::U1},
    {"CFG-MSGOUT-UBX_RXM_SFRBX_UART1", "PPK broadcast nav data", 0x20910232, CfgType::U1},
    {"CFG-MSGOUT-UBX_RXM_RTCM_UART1", "correction input status", 0x20910269, CfgType::U1},
    {"CFG-MSGOUT-UBX_MON_RF_UART1", "antenna/jamming status", 0x2091035A, CfgType::U1},
    {"CFG-MSGOUT-UBX_MON_HW_UART1", "", 0x209101B5, CfgType::U1},
    {"CFG-MSGOUT-UBX_MON_COMMS_UART1", "port throughput", 0x20910350, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_GGA_UART1", "", 0x209100BB, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_GLL_UART1", "", 0x209100CA, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_GSA_UART1", "", 0x209100C0, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_GSV_UART1", "", 0x209100C5, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_RMC_UART1", "", 0x209100AC, CfgType::U1},
    {"CFG-MSGOUT-NMEA_ID_VTG_UART1", "", 0x209100B1, CfgType::U1},
    {"CFG-NMEA-HIGHPREC", "extra decimal in lat/lon", 0x10930006, CfgType::L},
    {"CFG-NMEA-PROTVER", "", 0x20930001, CfgType::E1},
    {"CFG-TMODE-MODE", "0=disabled 1=survey-in 2=fixed", 0x20030001, CfgType::E1},
    {"CFG-TMODE-POS_TYPE", "0=ECEF 1=LLH", 0x20030002, CfgType::E1},
    {"CFG-TMODE-ECEF_X", "", 0x40030003, CfgType::I4},
    {"CFG-TMODE-ECEF_Y", "", 0x40030004, CfgType::I4},
    {"CFG-TMODE-ECEF_Z", "", 0x40030005, CfgType::I4},
    {"CFG-TMODE-ECEF_X_HP", "", 0x20030006, CfgType::I1},
    {"CFG-TMODE-ECEF_Y_HP", "", 0x20030007, CfgType::I1},
    {"CFG-TMODE-ECEF_Z_HP", "", 0x20030008, CfgType::I1},
    {"CFG-TMODE-LAT", "1e-7 deg", 0x40030009, CfgType::I4},
    {"CFG-TMODE-LON", "1e-7 deg", 0x4003000A, CfgType::I4},
    {"CFG-TMODE-HEIGHT", "cm", 0x4003000B, CfgType::I4},
    {"CFG-TMODE-LAT_HP", "1e-9 deg", 0x2003000C, CfgType::I1},
    {"CFG-TMODE-LON_HP", "1e-9 deg", 0x2003000D, CfgType::I1},
    {"CFG-TMODE-HEIGHT_HP", "0.1 mm", 0x2003000E, CfgType::I1},
    {"CFG-TMODE-FIXED_POS_ACC", "0.1 mm", 0x4003000F, CfgType::U4},
    {"CFG-TMODE-SVIN_MIN_DUR", "s", 0x40030010, CfgType::U4},
    {"CFG-TMODE-SVIN_ACC_LIMIT", "0.1 mm", 0x40030011, CfgType::U4},
    {"CFG-MSGOUT-RTCM_3X_TYPE1005_UART1", "station ARP", 0x209102BE, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1074_UART1", "GPS MSM4", 0x2091035F, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1077_UART1", "GPS MSM7", 0x209102CD, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1084_UART1", "GLONASS MSM4", 0x20910364, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1087_UART1", "GLONASS MSM7", 0x209102D2, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1094_UART1", "Galileo MSM4", 0x20910369, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1097_UART1", "Galileo MSM7", 0x20910319, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1124_UART1", "BeiDou MSM4", 0x2091036E, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1127_UART1", "BeiDou MSM7", 0x209102D7, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1230_UART1", "GLONASS code-phase bias", 0x20910304, CfgType::U1},
    {"CFG-MSGOUT-UBX_RXM_RTCM_UART2", "", 0x2091026A, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1005_UART2", "", 0x209102BF, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1077_UART2", "", 0x209102CE, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1087_UART2", "", 0x209102D3, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1097_UART2", "", 0x2091031A, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1127_UART2", "", 0x209102D8, CfgType::U1},
    {"CFG-MSGOUT-RTCM_3X_TYPE1230_UART2", "", 0x20910305, CfgType::U1},
    {"CFG-HW-ANT_CFG_VOLTCTRL", "antenna supply control", 0x10A3002E, CfgType::L},
    {"CFG-HW-ANT_CFG_SHORTDET", "", 0x10A3002F, CfgType::L},
    {"CFG-HW-ANT_CFG_OPENDET", "", 0x10A30031, CfgType::L},
    {"CFG-INFMSG-UBX_UART1", "", 0x20920002, CfgType::X1},
    {"CFG-INFMSG-NMEA_UART1", "", 0x20920007, CfgType::X1},
};

// Catches an entry added or lost by accident; change the number together with the table. It
// doesn't check contents: a type whose width differs from the size code in its id fails only
// later, in valset_payload. For example 0x30210001 has code 3, two bytes, which fits U2.
static_assert(std::size(registry_table) == 120);

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only and ignores the locale, which is enough for the key names.
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Low byte first: 0x40520001 with n = 4 appends 01 00 52 40. n must not exceed 8, because a shift
// by 64 bits is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t n) {
  std::uint64_t v = 0;
  // Clamping keeps the read inside the span; absent high bytes count as zero, and an empty span
  // yields 0.
  n = std::min(n, b.size());
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

std::int64_t get_le_signed(std::span<const std::uint8_t> b, std::size_t n) {
  n = std::min(n, b.size());
  // Without this, 8 * n - 1 below would wrap around and give an invalid shift.
  if (n == 0) return 0;
  std::uint64_t v = get_le(b, n);
  // Sign extension: the single byte 0xFF has bit 7 set, so bits 8 and up are filled with ones and
  // the result is -1. Eight bytes already fill the integer, and shifting by 64 would be undefined,
  // hence n < 8.
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);
  return static_cast<std::int64_t>(v);
}

// Shortest round-trip digits in plain notation (no exponent).
std::string plain_double(double v) {
  // Settled first because these have no digits to rearrange, and to fix their spelling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  auto e = s.find_first_of("eE");
  // Already plain notation, so nothing needs to be moved.
  if (e == std::string::npos) return s;
  // stoi accepts the sign and leading zeros, so "-07" becomes -7.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in mant
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // From here point says where the decimal point falls within digits, and may lie outside them on
  // either side.
  point += exp;
  std::string out;
  // 1e-07 has digits "1" and point 1 - 7 = -6, so six zeros go in between: 0.0000001.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // 1.5e+20 has digits "15" and point 21, so 19 zeros are appended.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enum's range instead of reading past the
// array; width does the same.
std::string_view to_string(CfgType t) { return type_names.at(static_cast<std::size_t>(t)); }
std::size_t width(CfgType t) { return type_widths.at(static_cast<std::size_t>(t)); }
bool is_hex(CfgType t) { return t == CfgType::X1 || t == CfgType::X2 || t == CfgType::X4 || t == CfgType::X8; }

// Never fails: short input is read as if padded with zero bytes. Callers that care about length
// must check it first, as parse_valget does.
CfgValue CfgValue::decode(std::optional<CfgType> type, std::span<const std::uint8_t> bytes) {
  // A key missing from the registry still yields its raw bits as an unsigned number.
  if (!type) return U(get_le(bytes, 8));
  switch (*type) {
    // Any nonzero first byte counts as true, and an empty span as false.
    case CfgType::L: return Bool(!bytes.empty() && bytes[0] != 0);
    case CfgType::I1: return I(get_le_signed(bytes, 1));
    case CfgType::I2: return I(get_le_signed(bytes, 2));
    case CfgType::I4: return I(get_le_signed(bytes, 4));
    case CfgType::I8: return I(get_le_signed(bytes, 8));
    case CfgType::R4: {
      // The bytes are the float's bit pattern, so they are reinterpreted, not converted as a
      // number. Widening to double afterwards loses nothing.
      auto bits = static_cast<std::uint32_t>(get_le(bytes, 4));
      return F(static_cast<double>(std::bit_cast<float>(bits)));
    }
    case CfgType::R8: return F(std::bit_cast<double>(get_le(bytes, 8)));
    // The remaining types read the whole span, up to 8 bytes, rather than their own width, so the
    // span must already be cut to the value's size.
    default: return U(get_le(bytes, 8));
  }
}

// The alternative held in value picks the rules, and t then sets the range. A value out of range
// is refused rather than truncated, so the bytes returned on success number exactly width(t).
Result<std::vector<std::uint8_t>> CfgValue::encode(CfgType t) const {
  std::vector<std::uint8_t> out;
  auto misfit = [&] {
    return fail(Error::other(fmt::format("value {} does not fit a {} item", debug(), to_string(t))));
  };
  if (const bool* b = std::get_if<bool>(&value)) {
    // A bool goes only into one-byte types that are not signed.
    if (t == CfgType::L || t == CfgType::U1 || t == CfgType::E1 || t == CfgType::X1) {
      out.push_back(*b ? 1 : 0);
      return out;
    }
    return misfit();
  }
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value)) {
    std::uint64_t limit = 0;
    switch (t) {
      case CfgType::L: limit = 1; break;
      case CfgType::U1:
      case CfgType::E1:
      case CfgType::X1: limit = 0xFF; break;
      // An unsigned value may go into a signed type up to that type's maximum: 100 fits I1, 200
      // does not.
      case CfgType::I1: limit = 0x7F; break;
      case CfgType::U2:
      case CfgType::E2:
      case CfgType::X2: limit = 0xFFFF; break;
      case CfgType::I2: limit = 0x7FFF; break;
      case CfgType::U4:
      case CfgType::E4:
      case CfgType::X4: limit = 0xFFFFFFFFu; break;
      case CfgType::I4: limit = 0x7FFFFFFF; break;
      case CfgType::U8:
      case CfgType::X8: limit = std::numeric_limits<std::uint64_t>::max(); break;
      case CfgType::I8: limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); break;
      case CfgType::R4: {
        // Returns before the limit check, since a float has no such limit; integers above 2^24 may
        // be rounded.
        put_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(*u)), 4);
        return out;
      }
      default: return misfit();
    }
    if (*u > limit) return misfit();
    put_le(out, *u, width(t));
    return out;
  }
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    std::int64_t lo = 0, hi = 0;
    switch (t) {
      case CfgType::I1:
        lo = -128;
        hi = 127;
        break;
      case CfgType::I2:
        lo = -32768;
        hi = 32767;
        break;
      case CfgType::I4:
        lo = std::numeric_limits<std::int32_t>::min();
        hi = std::numeric_limits<std::int32_t>::max();
        break;
      case CfgType::I8:
        lo = std::numeric_limits<std::int64_t>::min();
        hi = std::numeric_limits<std::int64_t>::max();
        break;
      case CfgType::R4: {
        put_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(*i)), 4);
        return out;
      }
      // Unsigned targets are refused even for a non-negative number: a signed 5 does not fit U1.
      default: return misfit();
    }
    if (*i < lo || *i > hi) return misfit();
    // The cast gives two's complement and put_le keeps the low bytes, so -2 as I2 becomes FE FF.
    // The range check above ensures that the dropped bytes are only sign bits.
    put_le(out, static_cast<std::uint64_t>(*i), width(t));
    return out;
  }
  // The other three alternatives have returned by now, so this get can't throw for them. A double
  // goes only into R4 or R8, so even 3.0 is refused for an integer type.
  const double f = std::get<double>(value);
  if (t == CfgType::R4) {
    put_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(f)), 4);
    return out;
  }
  if (t == CfgType::R8) {
    put_le(out, std::bit_cast<std::uint64_t>(f), 8);
    return out;
  }
  return misfit();
}

// The type matters only for unsigned values: the X types print as hex padded to their full width,
// so 0x1F as X2 becomes "0x001F". Everything else prints the same with or without a type.
std::string CfgValue::render(std::optional<CfgType> type) const {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value)) {
    if (type) {
      switch (*type) {
        case CfgType::X1: return fmt::format("0x{:02X}", *u);
        case CfgType::X2: return fmt::format("0x{:04X}", *u);
        case CfgType::X4: return fmt::format("0x{:08X}", *u);
        case CfgType::X8: return fmt::format("0x{:016X}", *u);
        default: break;
      }
    }
    return fmt::format("{}", *u);
  }
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  return plain_double(std::get<double>(value));
}

// Unlike render, names the held alternative, which lets the misfit message in encode show why a
// value was refused.
std::string CfgValue::debug() const {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "Bool(true)" : "Bool(false)";
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value)) return fmt::format("U({})", *u);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return fmt::format("I({})", *i);
  const double f = std::get<double>(value);
  std::string s = plain_double(f);
  // Marks whole numbers as floating point, so "5" becomes "F(5.0)". NaN and the infinities have no
  // dot either and must stay as they are.
  if (std::isfinite(f) && s.find('.') == std::string::npos) s += ".0";
  return fmt::format("F({})", s);
}

namespace cfg {

std::span<const CfgKey> registry() { return registry_table; }

// Ignores ASCII case and scans the table linearly. The pointer refers to static data, so it stays
// valid for the whole run; nullptr means the name is unknown.
const CfgKey* key_by_name(std::string_view name) {
  for (const auto& k : registry_table) {
    if (ieq(k.name, name)) return &k;
  }
  return nullptr;
}

// If an id were listed twice, the first entry would win.
const CfgKey* key_by_id(std::uint32_t id) {
  for (const auto& k : registry_table) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

Result<CfgItem> item(std::string_view name, CfgValue value) {
  const CfgKey* k = key_by_name(name);
  if (k == nullptr) return fail(Error::unknown_key(std::string(name)));
  // The name comes from the table, so later messages show its spelling even if the caller used
  // another case. Whether the value fits the type is checked only when valset_payload encodes it.
  return CfgItem{std::move(value), k->name, k->id, k->type};
}

// 0x30210001 gives 3, which size_bytes maps to 2 bytes. Bit 31 is masked off.
unsigned size_code(std::uint32_t key_id) { return (key_id >> 28) & 0x7; }

// Codes 1 and 2 both take one byte. The 0 for any other code is not a size but a mark of an
// invalid key, and both payload functions turn it into an error.
std::size_t size_bytes(unsigned code) {
  switch (code) {
    case 1:
    case 2: return 1;
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    default: return 0;
  }
}

// Runs keep the order of items and together cover all of them. They are views into the caller's
// array, which must outlive them.
std::vector<std::span<const CfgItem>> chunk_items(std::span<const CfgItem> items) {
  std::vector<std::span<const CfgItem>> runs;
  std::size_t start = 0;
  // Starts at 4 for the header that valset_payload writes before the items; each new run pays for
  // it again.
  std::size_t size = 4;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Four bytes of key id plus the value: a U4 item costs 8, a U1 item 5.
    const std::size_t cost = 4 + width(items[i].type);
    if (i - start >= max_items_per_valset || size + cost > max_valset_payload) {
      // When the very first item of a run is already too large, there is nothing before it to
      // close, and an empty run must not be emitted.
      if (i > start) runs.push_back(items.subspan(start, i - start));
      start = i;
      size = 4;
    }
    size += cost;
  }
  // The loop closes a run only when the next item doesn't fit, so the last one is added here. An
  // empty input gives no runs.
  if (items.size() > start) runs.push_back(items.subspan(start));
  return runs;
}

// Doesn't enforce the limits on item count or size itself; pass it one run from chunk_items.
Result<std::vector<std::uint8_t>> valset_payload(std::uint8_t layers, std::span<const CfgItem> items) {
  std::vector<std::uint8_t> out{0, layers, 0, 0};
  for (const auto& it : items) {
    const unsigned code = size_code(it.key_id);
    const std::size_t stored = size_bytes(code);
    if (stored == 0) {
      return fail(Error::other(fmt::format("key 0x{:08X} has invalid storage size {}", it.key_id, code)));
    }
    auto bytes = it.value.encode(it.type);
    if (!bytes) return fail(bytes.error());
    // The key id fixes how many bytes the value occupies, so a different length would shift every
    // later item. A U2 item on a key with code 2 encodes 2 bytes where 1 is stored, and is
    // refused.
    if (bytes->size() != stored) {
      return fail(Error::bad_value(std::string(it.name),
                                   fmt::format("declared type {} encodes {} bytes but key 0x{:08X} stores {}",
                                               to_string(it.type), bytes->size(), it.key_id, stored)));
    }
    put_le(out, it.key_id, 4);
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

Result<std::vector<std::pair<std::uint32_t, CfgValue>>> parse_valget(std::span<const std::uint8_t> p) {
  constexpr std::string_view name = "UBX-CFG-VALGET";
  if (p.size() < 4) return fail(Error::malformed(name, "shorter than header"));
  if (p[0] != 1) return fail(Error::malformed(name, fmt::format("expected response version 1, got {}", p[0])));
  std::vector<std::pair<std::uint32_t, CfgValue>> out;
  std::size_t off = 4;
  // off never passes p.size(), so the subtraction can't wrap. Fewer than 4 bytes left can't hold a
  // key and end the loop without an error.
  while (p.size() - off >= 4) {
    // 01 00 52 40 00 C2 01 00 reads as key 0x40520001, whose code 4 means 4 value bytes, and then
    // as the value 0x1C200 = 115200.
    const auto key = static_cast<std::uint32_t>(get_le(p.subspan(off), 4));
    off += 4;
    const unsigned code = size_code(key);
    const std::size_t n = size_bytes(code);
    // Without a size the start of the next key can't be found, so parsing has to stop.
    if (n == 0) return fail(Error::other(fmt::format("key 0x{:08X} has invalid storage size {}", key, code)));
    if (p.size() - off < n) {
      return fail(Error::malformed(name, fmt::format("value for key 0x{:08X} runs past the end of the payload", key)));
    }
    const CfgKey* k = key_by_id(key);
    // The length comes from the key id, not the registry, so unknown keys are stepped over
    // correctly and still returned.
    out.emplace_back(key, CfgValue::decode(k ? std::optional(k->type) : std::nullopt, p.subspan(off, n)));
    off += n;
  }
  return out;
}

std::vector<std::string> item_names(std::span<const CfgItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // Makes owned strings, so the list can outlive the items.
  for (const auto& it : items) out.emplace_back(it.name);
  return out;
}

}  // namespace cfg
}  // namespace zedf9p
