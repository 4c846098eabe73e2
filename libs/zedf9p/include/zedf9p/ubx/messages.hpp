/*
 * Turns UBX payloads into plain value types, one for each supported message, and gathers them in
 * the variant inside UbxMessage. Data enters through UbxMessage::parse, as a frame or as class, id
 * and payload. A caller then picks the alternative with get<T>() or is<T>(). The static parse
 * functions of the single types return an optional, whose empty state stands for a payload they
 * cannot decode. The structs have public fields, and most hold numbers in the unit their suffix
 * names.
 */
#pragma once
// Decoded UBX messages. Decoding never fails: unknown identities and payloads too short for
// their type travel on whole as UbxOther.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zedf9p/error.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/ubx/cfg.hpp"

namespace zedf9p {

namespace ubx_class {
inline constexpr std::uint8_t nav = 0x01, rxm = 0x02, inf = 0x04, ack = 0x05, cfg = 0x06, mon = 0x0A;
}
namespace ubx_id {
// An id has meaning only together with its class: 0x04 is nav_dop under nav but mon_ver under mon,
// so a lookup must compare both.
inline constexpr std::uint8_t nav_status = 0x03, nav_dop = 0x04, nav_pvt = 0x07, nav_hpposllh = 0x14, nav_sat = 0x35,
                              nav_svin = 0x3B, nav_relposned = 0x3C, rxm_rtcm = 0x32, ack_nak = 0x00, ack_ack = 0x01,
                              cfg_valset = 0x8A, cfg_valget = 0x8B, mon_ver = 0x04, mon_rf = 0x38;
}

// Age of the corrections in the solution (NAV-PVT flags3 bits 1-4), whole seconds.
struct CorrectionAge {
  enum class Kind : std::uint8_t { NotAvailable, Range, AtLeast };
  Kind kind = Kind::NotAvailable;
  // Equality compares both bounds for every kind, so unused bounds must stay at 0 for two
  // NotAvailable values to be equal.
  std::uint16_t min = 0;
  std::uint16_t max = 0;  // only for Range

  // The field is four bits wide, so codes run from 0 to 15; flags3 = 0x0A, for example, holds
  // (0x0A >> 1) & 0x0F = 5.
  static CorrectionAge from_code(std::uint8_t code);
  friend bool operator==(const CorrectionAge&, const CorrectionAge&) = default;
};

// NAV-PVT fix type: 0 no fix, 1 dead reckoning, 2 2-D, 3 3-D, 4 GNSS + dead reckoning, 5 time only;
// other raw values are carried unchanged.
enum class FixType : std::uint8_t {
  // The fixed underlying type lets any byte be held, even 6, which has no enumerator; a switch
  // over this type therefore needs a default branch.
  NoFix = 0,
  DeadReckoning = 1,
  Fix2D = 2,
  Fix3D = 3,
  GnssDeadReckoning = 4,
  TimeOnly = 5
};
// Carrier-phase solution: 0 none, 1 float, 2 fixed; 3 carried as 3.
enum class CarrierSolution : std::uint8_t { None = 0, Float = 1, Fixed = 2 };

struct NavPvt {
  std::uint32_t itow_ms = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The date and time fields hold numbers whatever these flags say, so test the flags before using
  // them.
  bool date_valid = false, time_valid = false, fully_resolved = false;
  std::uint32_t t_acc_ns = 0;
  // Signed, because the fraction may lie before the whole second: second = 30 with nano_ns =
  // -200000000 means 29.8 s.
  std::int32_t nano_ns = 0;
  FixType fix_type = FixType::NoFix;
  bool gnss_fix_ok = false, diff_soln = false;
  CarrierSolution carrier = CarrierSolution::None;
  std::uint8_t num_sv = 0;
  // A float would be too coarse: between 128 and 256 degrees it steps by 2^-16 degree, about 1.7 m
  // along the equator.
  double lon_deg = 0, lat_deg = 0;
  double height_m = 0, hmsl_m = 0;
  double h_acc_m = 0, v_acc_m = 0;
  // The third axis points down, so a climbing receiver has a negative vel_d_mps.
  double vel_n_mps = 0, vel_e_mps = 0, vel_d_mps = 0;
  double ground_speed_mps = 0;
  double head_mot_deg = 0;
  double speed_acc_mps = 0;
  double head_acc_deg = 0;
  double pdop = 0;
  bool invalid_llh = false;
  CorrectionAge correction_age;

  static constexpr std::size_t min_len = 92;
  static std::optional<NavPvt> parse(std::span<const std::uint8_t> payload);
  friend bool operator==(const NavPvt&, const NavPvt&) = default;
};

struct NavHpPosLlh {
  std::uint32_t itow_ms = 0;
  double lon_deg = 0, lat_deg = 0;
  double height_m = 0, hmsl_m = 0;
  double h_acc_m = 0, v_acc_m = 0;
  bool invalid_llh = false;

  static constexpr std::size_t min_len = 36;
  static std::optional<NavHpPosLlh> parse(std::span<const std::uint8_t> payload);
  friend bool operator==(const NavHpPosLlh&, const NavHpPosLlh&) = default;
};

struct NavRelPosNed {
  std::uint16_t ref_station_id = 0;
  std::uint32_t itow_ms = 0;
  double north_m = 0, east_m = 0, down_m = 0, length_m = 0;
  double heading_deg = 0;
  double acc_north_m = 0, acc_east_m = 0, acc_down_m = 0, acc_length_m = 0;
  bool gnss_fix_ok = false, diff_soln = false, rel_pos_valid = false;
  CarrierSolution carrier = CarrierSolution::None;
  bool is_moving = false, ref_pos_miss = false, ref_obs_miss = false, heading_valid = false;

  // Enough length does not guarantee a result, as parse also requires version 1.
  static constexpr std::size_t min_len = 64;
  static std::optional<NavRelPosNed> parse(std::span<const std::uint8_t> payload);  // version 1 only
  friend bool operator==(const NavRelPosNed&, const NavRelPosNed&) = default;
};

struct SatInfo {
  double pr_res_m = 0;
  // The view owns nothing, so it must refer to text that outlives the SatInfo, such as a string
  // literal.
  std::string_view constellation = "?";  // "GPS", "SBAS", "Galileo", "BeiDou", "IMES", "QZSS", "GLONASS", "NavIC", "?"
  std::uint16_t azimuth_deg = 0;
  std::uint8_t gnss_id = 0, sv_id = 0;
  std::uint8_t cno_dbhz = 0;
  std::int8_t elevation_deg = 0;
  // The next fields split one flags word: 0x1F gives quality 7, used true and health 1.
  std::uint8_t quality = 0;     // flags bits 0-2
  std::uint8_t health = 0;      // flags bits 4-5
  bool used = false;            // bit 3
  bool diff_corr = false;       // bit 6
  bool eph_avail = false;       // bit 11
  bool rtcm_corr_used = false;  // bit 17
  bool pr_corr_used = false;    // bit 20 (pseudorange corrections)
  bool cr_corr_used = false;    // bit 21 (carrier range corrections)

  friend bool operator==(const SatInfo&, const SatInfo&) = default;
};

struct NavSat {
  std::uint32_t itow_ms = 0;
  std::vector<SatInfo> sats;

  // The length depends on the number of satellites, 8 bytes plus 12 for each, so 10 satellites
  // take 128 bytes.
  static std::optional<NavSat> parse(std::span<const std::uint8_t> payload);
  std::uint32_t used_count() const;
  std::uint32_t corrected_count() const;
  friend bool operator==(const NavSat&, const NavSat&) = default;
};

struct NavDop {
  std::uint32_t itow_ms = 0;
  // The wire carries hundredths in 16-bit integers, so a raw 123 stands for 1.23.
  double gdop = 0, pdop = 0, tdop = 0, vdop = 0, hdop = 0;

  static constexpr std::size_t min_len = 18;
  static std::optional<NavDop> parse(std::span<const std::uint8_t> payload);
  friend bool operator==(const NavDop&, const NavDop&) = default;
};

struct NavStatus {
  std::uint32_t itow_ms = 0;
  // Kept as the raw byte, unlike NavPvt::fix_type, so comparing the two needs a cast.
  std::uint8_t fix_type = 0;
  std::uint8_t carr_soln = 0;  // flags2 bits 6-7
  bool diff_soln = false;      // flags bit 1
  std::uint32_t ttff_ms = 0;
  // A 32-bit count of milliseconds wraps after about 49.7 days, so a smaller value does not prove
  // a restart.
  std::uint32_t msss_ms = 0;

  static constexpr std::size_t min_len = 16;
  friend bool operator==(const NavStatus&, const NavStatus&) = default;
};

struct NavSvin {
  std::uint32_t itow_ms = 0;
  std::uint32_t duration_s = 0;
  // Earth-centred Cartesian coordinates, not latitude and longitude; near the surface the vector
  // is about 6.4 million metres long.
  double mean_x_m = 0, mean_y_m = 0, mean_z_m = 0;
  double mean_acc_m = 0;
  std::uint32_t observations = 0;
  bool valid = false, active = false;

  static constexpr std::size_t min_len = 40;
  static std::optional<NavSvin> parse(std::span<const std::uint8_t> payload);
  friend bool operator==(const NavSvin&, const NavSvin&) = default;
};

struct RxmRtcm {
  bool crc_failed = false;
  std::uint8_t msg_used = 0;  // 0 no information, 1 not used, 2 used
  std::uint16_t sub_type = 0;
  std::uint16_t ref_station = 0;
  std::uint16_t message_type = 0;

  static constexpr std::size_t min_len = 8;
  friend bool operator==(const RxmRtcm&, const RxmRtcm&) = default;
};

struct MonVer {
  std::string software;
  std::string hardware;
  std::vector<std::string> extensions;

  // The fixed part is 30 bytes of software and 10 of hardware text; each extension adds 30 more,
  // so the list may be empty.
  static constexpr std::size_t min_len = 40;
  static std::optional<MonVer> parse(std::span<const std::uint8_t> payload);
  // The rest of the first extension that starts with "PROTVER=", "MOD=" or "FWVER=", trimmed.
  std::optional<std::string> protocol_version() const;
  // "MOD=ZED-F9P" gives "ZED-F9P"; with no matching extension the result is empty.
  std::optional<std::string> module() const;
  std::optional<std::string> firmware() const;
  friend bool operator==(const MonVer&, const MonVer&) = default;
};

struct RfBlock {
  std::uint16_t noise_per_ms = 0;
  std::uint16_t agc_cnt = 0;
  std::uint8_t block_id = 0;
  std::uint8_t jamming_state = 0;
  std::uint8_t ant_status = 0;
  std::uint8_t ant_power = 0;
  std::uint8_t jam_ind = 0;
  friend bool operator==(const RfBlock&, const RfBlock&) = default;
};

struct MonRf {
  std::vector<RfBlock> blocks;

  static std::optional<MonRf> parse(std::span<const std::uint8_t> payload);
  friend bool operator==(const MonRf&, const MonRf&) = default;
};

struct CfgValget {
  // A vector keeps payload order, so finding a key takes a scan. Equality also compares the kind
  // of value: Bool(true) differs from U(1).
  std::vector<std::pair<std::uint32_t, CfgValue>> values;
  friend bool operator==(const CfgValget&, const CfgValget&) = default;
};

struct AckAck {
  // No sequence number comes with it, so two pending messages of the same class and id cannot be
  // told apart by their replies.
  std::uint8_t cls = 0, id = 0;  // the acknowledged message
  friend bool operator==(const AckAck&, const AckAck&) = default;
};

// Has the same fields as AckAck but is a type of its own, so the variant alone tells acceptance
// from rejection.
struct AckNak {
  std::uint8_t cls = 0, id = 0;  // the rejected message
  friend bool operator==(const AckNak&, const AckNak&) = default;
};

struct Inf {
  std::string level;  // "ERROR", "WARNING", "NOTICE", "TEST", "DEBUG"
  std::string text;
  friend bool operator==(const Inf&, const Inf&) = default;
};

// Anything not decoded: unknown identities, payloads too short for their type.
struct UbxOther {
  std::uint8_t cls = 0, id = 0;
  // Owns its bytes, so it stays valid after the receive buffer is reused.
  std::vector<std::uint8_t> payload;
  friend bool operator==(const UbxOther&, const UbxOther&) = default;
};

struct UbxMessage {
  using Value = std::variant<NavPvt, NavHpPosLlh, NavRelPosNed, NavSat, NavDop, NavStatus, NavSvin, RxmRtcm, MonVer,
                             MonRf, CfgValget, AckAck, AckNak, Inf, UbxOther>;
  // A default-constructed message holds an empty NavPvt, not UbxOther, because a variant starts
  // with its first alternative; reordering the list changes that.
  Value value;

  static UbxMessage parse(UbxFrame frame);
  static UbxMessage parse(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload);

  template <class T>
  const T* get() const {
    // Null when another alternative is held. The pointer refers into this message, so it dangles
    // once the message is destroyed or reassigned.
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // Messages of different types are unequal, and a NaN in a double field makes a message unequal
  // even to its own copy.
  friend bool operator==(const UbxMessage&, const UbxMessage&) = default;
};

namespace msg {

// INF message from its level text and payload (text decoded as UTF-8, trailing blanks removed).
UbxMessage inf(std::string level, std::span<const std::uint8_t> payload);

}  // namespace msg

}  // namespace zedf9p
