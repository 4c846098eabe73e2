#include "zedf9p/ubx/messages.hpp"

#include <algorithm>

namespace zedf9p {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint8_t u1(Bytes p, std::size_t o) { return p[o]; }
std::int8_t i1(Bytes p, std::size_t o) { return static_cast<std::int8_t>(p[o]); }
std::uint16_t u2(Bytes p, std::size_t o) { return static_cast<std::uint16_t>(p[o] | (p[o + 1] << 8)); }
std::int16_t i2(Bytes p, std::size_t o) { return static_cast<std::int16_t>(u2(p, o)); }
std::uint32_t u4(Bytes p, std::size_t o) {
  return static_cast<std::uint32_t>(p[o]) | (static_cast<std::uint32_t>(p[o + 1]) << 8) |
         (static_cast<std::uint32_t>(p[o + 2]) << 16) | (static_cast<std::uint32_t>(p[o + 3]) << 24);
}
std::int32_t i4(Bytes p, std::size_t o) { return static_cast<std::int32_t>(u4(p, o)); }

// UTF-8 with invalid sequences replaced by U+FFFD: one replacement per maximal invalid
// subpart (a cut-off sequence is one replacement, not one per byte).
std::string lossy_utf8(Bytes s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Continuation bytes needed, and the range of the first one (excludes overlong forms,
    // surrogates and values past U+10FFFF).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;  // bytes of the sequence seen to be valid so far
    while (k <= need && i + k < s.size()) {
      const std::uint8_t b = s[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
      ++k;
    }
    if (need > 0 && k == need + 1) {
      out.append(reinterpret_cast<const char*>(s.data() + i), k);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string s) {
  auto b = std::find_if_not(s.begin(), s.end(), is_space);
  auto e = std::find_if_not(s.rbegin(), s.rend(), is_space).base();
  if (b >= e) return {};
  return std::string(b, e);
}

// A NUL-terminated field of a fixed width, decoded and trimmed.
std::string text_field(Bytes p, std::size_t off, std::size_t len) {
  auto f = p.subspan(off, len);
  auto nul = std::find(f.begin(), f.end(), std::uint8_t{0});
  return trim(lossy_utf8(f.first(static_cast<std::size_t>(nul - f.begin()))));
}

std::string_view constellation_name(std::uint8_t gnss_id) {
  switch (gnss_id) {
    case 0: return "GPS";
    case 1: return "SBAS";
    case 2: return "Galileo";
    case 3: return "BeiDou";
    case 4: return "IMES";
    case 5: return "QZSS";
    case 6: return "GLONASS";
    case 7: return "NavIC";
    default: return "?";
  }
}

std::optional<std::string> extension_value(const std::vector<std::string>& ext, std::string_view prefix) {
  for (const auto& e : ext) {
    if (e.starts_with(prefix)) return trim(e.substr(prefix.size()));
  }
  return std::nullopt;
}

const char* inf_level(std::uint8_t id) {
  switch (id) {
    case 0: return "ERROR";
    case 1: return "WARNING";
    case 2: return "NOTICE";
    case 3: return "TEST";
    default: return "DEBUG";
  }
}

}  // namespace

CorrectionAge CorrectionAge::from_code(std::uint8_t code) {
  static constexpr std::uint16_t bounds[12] = {0, 1, 2, 5, 10, 15, 20, 30, 45, 60, 90, 120};
  if (code == 0) return {};
  if (code >= 12) return {Kind::AtLeast, 120, 0};
  return {Kind::Range, bounds[code - 1], bounds[code]};
}

std::optional<NavPvt> NavPvt::parse(Bytes p) {
  if (p.size() < min_len) return std::nullopt;
  NavPvt m;
  m.itow_ms = u4(p, 0);
  m.year = u2(p, 4);
  m.month = u1(p, 6);
  m.day = u1(p, 7);
  m.hour = u1(p, 8);
  m.minute = u1(p, 9);
  m.second = u1(p, 10);
  const auto valid = u1(p, 11);
  m.date_valid = valid & 0x01;
  m.time_valid = valid & 0x02;
  m.fully_resolved = valid & 0x04;
  m.t_acc_ns = u4(p, 12);
  m.nano_ns = i4(p, 16);
  m.fix_type = static_cast<FixType>(u1(p, 20));
  const auto flags = u1(p, 21);
  m.gnss_fix_ok = flags & 0x01;
  m.diff_soln = flags & 0x02;
  m.carrier = static_cast<CarrierSolution>((flags >> 6) & 0x03);
  m.num_sv = u1(p, 23);
  m.lon_deg = i4(p, 24) * 1e-7;
  m.lat_deg = i4(p, 28) * 1e-7;
  m.height_m = i4(p, 32) * 0.001;
  m.hmsl_m = i4(p, 36) * 0.001;
  m.h_acc_m = u4(p, 40) * 0.001;
  m.v_acc_m = u4(p, 44) * 0.001;
  m.vel_n_mps = i4(p, 48) * 0.001;
  m.vel_e_mps = i4(p, 52) * 0.001;
  m.vel_d_mps = i4(p, 56) * 0.001;
  m.ground_speed_mps = i4(p, 60) * 0.001;
  m.head_mot_deg = i4(p, 64) * 1e-5;
  m.speed_acc_mps = u4(p, 68) * 0.001;
  m.head_acc_deg = u4(p, 72) * 1e-5;
  m.pdop = u2(p, 76) * 0.01;
  const auto flags3 = u1(p, 78);
  m.invalid_llh = flags3 & 0x01;
  m.correction_age = CorrectionAge::from_code(static_cast<std::uint8_t>((flags3 >> 1) & 0x0F));
  return m;
}

std::optional<NavHpPosLlh> NavHpPosLlh::parse(Bytes p) {
  if (p.size() < min_len) return std::nullopt;
  NavHpPosLlh m;
  m.invalid_llh = u1(p, 3) & 0x01;
  m.itow_ms = u4(p, 4);
  m.lon_deg = i4(p, 8) * 1e-7 + i1(p, 24) * 1e-9;
  m.lat_deg = i4(p, 12) * 1e-7 + i1(p, 25) * 1e-9;
  m.height_m = i4(p, 16) * 0.001 + i1(p, 26) * 1e-4;
  m.hmsl_m = i4(p, 20) * 0.001 + i1(p, 27) * 1e-4;
  m.h_acc_m = u4(p, 28) * 1e-4;
  m.v_acc_m = u4(p, 32) * 1e-4;
  return m;
}

std::optional<NavRelPosNed> NavRelPosNed::parse(Bytes p) {
  if (p.size() < min_len || p[0] != 1) return std::nullopt;
  NavRelPosNed m;
  m.ref_station_id = u2(p, 2);
  m.itow_ms = u4(p, 4);
  m.north_m = i4(p, 8) * 0.01 + i1(p, 32) * 1e-4;
  m.east_m = i4(p, 12) * 0.01 + i1(p, 33) * 1e-4;
  m.down_m = i4(p, 16) * 0.01 + i1(p, 34) * 1e-4;
  m.length_m = i4(p, 20) * 0.01 + i1(p, 35) * 1e-4;
  m.heading_deg = i4(p, 24) * 1e-5;
  m.acc_north_m = u4(p, 36) * 1e-4;
  m.acc_east_m = u4(p, 40) * 1e-4;
  m.acc_down_m = u4(p, 44) * 1e-4;
  m.acc_length_m = u4(p, 48) * 1e-4;
  const auto f = u4(p, 60);
  m.gnss_fix_ok = f & (1u << 0);
  m.diff_soln = f & (1u << 1);
  m.rel_pos_valid = f & (1u << 2);
  m.carrier = static_cast<CarrierSolution>((f >> 3) & 0x03);
  m.is_moving = f & (1u << 5);
  m.ref_pos_miss = f & (1u << 6);
  m.ref_obs_miss = f & (1u << 7);
  m.heading_valid = f & (1u << 8);
  return m;
}

std::optional<NavSat> NavSat::parse(Bytes p) {
  if (p.size() < 8) return std::nullopt;
  const std::size_t n = p[5];
  if (p.size() < 8 + 12 * n) return std::nullopt;
  NavSat m;
  m.itow_ms = u4(p, 0);
  m.sats.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t o = 8 + 12 * k;
    SatInfo s;
    s.gnss_id = p[o];
    s.sv_id = p[o + 1];
    s.cno_dbhz = p[o + 2];
    s.elevation_deg = i1(p, o + 3);
    s.azimuth_deg = u2(p, o + 4);
    s.pr_res_m = i2(p, o + 6) * 0.1;
    s.constellation = constellation_name(s.gnss_id);
    const auto f = u4(p, o + 8);
    s.quality = static_cast<std::uint8_t>(f & 0x07);
    s.used = f & (1u << 3);
    s.health = static_cast<std::uint8_t>((f >> 4) & 0x03);
    s.diff_corr = f & (1u << 6);
    s.eph_avail = f & (1u << 11);
    s.rtcm_corr_used = f & (1u << 17);
    s.pr_corr_used = f & (1u << 20);
    s.cr_corr_used = f & (1u << 21);
    m.sats.push_back(s);
  }
  return m;
}

std::uint32_t NavSat::used_count() const {
  return static_cast<std::uint32_t>(std::count_if(sats.begin(), sats.end(), [](const SatInfo& s) { return s.used; }));
}

std::uint32_t NavSat::corrected_count() const {
  return static_cast<std::uint32_t>(
      std::count_if(sats.begin(), sats.end(), [](const SatInfo& s) { return s.rtcm_corr_used; }));
}

std::optional<NavDop> NavDop::parse(Bytes p) {
  if (p.size() < min_len) return std::nullopt;
  NavDop m;
  m.itow_ms = u4(p, 0);
  m.gdop = u2(p, 4) * 0.01;
  m.pdop = u2(p, 6) * 0.01;
  m.tdop = u2(p, 8) * 0.01;
  m.vdop = u2(p, 10) * 0.01;
  m.hdop = u2(p, 12) * 0.01;
  return m;
}

std::optional<NavSvin> NavSvin::parse(Bytes p) {
  if (p.size() < min_len) return std::nullopt;
  NavSvin m;
  m.itow_ms = u4(p, 4);
  m.duration_s = u4(p, 8);
  m.mean_x_m = i4(p, 12) * 0.01 + i1(p, 24) * 1e-4;
  m.mean_y_m = i4(p, 16) * 0.01 + i1(p, 25) * 1e-4;
  m.mean_z_m = i4(p, 20) * 0.01 + i1(p, 26) * 1e-4;
  m.mean_acc_m = u4(p, 28) * 1e-4;
  m.observations = u4(p, 32);
  m.valid = p[36] != 0;
  m.active = p[37] != 0;
  return m;
}

std::optional<MonVer> MonVer::parse(Bytes p) {
  if (p.size() < min_len) return std::nullopt;
  MonVer m;
  m.software = text_field(p, 0, 30);
  m.hardware = text_field(p, 30, 10);
  for (std::size_t o = 40; o + 30 <= p.size(); o += 30) {
    auto t = text_field(p, o, 30);
    if (!t.empty()) m.extensions.push_back(std::move(t));
  }
  return m;
}

std::optional<std::string> MonVer::protocol_version() const { return extension_value(extensions, "PROTVER="); }
std::optional<std::string> MonVer::module() const { return extension_value(extensions, "MOD="); }
std::optional<std::string> MonVer::firmware() const { return extension_value(extensions, "FWVER="); }

std::optional<MonRf> MonRf::parse(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  const std::size_t n = p[1];
  if (p.size() < 4 + 24 * n) return std::nullopt;
  MonRf m;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t o = 4 + 24 * k;
    RfBlock b;
    b.block_id = p[o];
    b.jamming_state = p[o + 1] & 0x03;
    b.ant_status = p[o + 2];
    b.ant_power = p[o + 3];
    b.noise_per_ms = u2(p, o + 12);
    b.agc_cnt = u2(p, o + 14);
    b.jam_ind = p[o + 16];
    m.blocks.push_back(b);
  }
  return m;
}

namespace msg {

UbxMessage inf(std::string level, Bytes payload) {
  std::string text = lossy_utf8(payload);
  while (!text.empty() && is_space(text.back())) text.pop_back();
  return {Inf{std::move(level), std::move(text)}};
}

}  // namespace msg

UbxMessage UbxMessage::parse(UbxFrame f) { return parse(f.cls, f.id, std::move(f.payload)); }

UbxMessage UbxMessage::parse(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload) {
  const Bytes p(payload);
  auto other = [&] { return UbxMessage{UbxOther{cls, id, std::move(payload)}}; };
  auto via = [&](auto parsed) -> UbxMessage {
    if (!parsed) return other();
    return UbxMessage{std::move(*parsed)};
  };
  switch (cls) {
    case ubx_class::nav:
      switch (id) {
        case ubx_id::nav_pvt: return via(NavPvt::parse(p));
        case ubx_id::nav_hpposllh: return via(NavHpPosLlh::parse(p));
        case ubx_id::nav_relposned: return via(NavRelPosNed::parse(p));
        case ubx_id::nav_sat: return via(NavSat::parse(p));
        case ubx_id::nav_dop: return via(NavDop::parse(p));
        case ubx_id::nav_svin: return via(NavSvin::parse(p));
        case ubx_id::nav_status: {
          if (p.size() < NavStatus::min_len) return other();
          NavStatus s;
          s.itow_ms = u4(p, 0);
          s.fix_type = p[4];
          s.diff_soln = p[5] & 0x02;
          s.carr_soln = static_cast<std::uint8_t>((p[7] >> 6) & 0x03);  // bits 3-4 are spoofing detection
          s.ttff_ms = u4(p, 8);
          s.msss_ms = u4(p, 12);
          return {s};
        }
        default: return other();
      }
    case ubx_class::rxm:
      if (id == ubx_id::rxm_rtcm) {
        if (p.size() < RxmRtcm::min_len) return other();
        RxmRtcm r;
        r.crc_failed = p[1] & 0x01;
        r.msg_used = static_cast<std::uint8_t>((p[1] >> 1) & 0x03);
        r.sub_type = u2(p, 2);
        r.ref_station = u2(p, 4);
        r.message_type = u2(p, 6);
        return {r};
      }
      return other();
    case ubx_class::inf:
      if (id <= 4) return msg::inf(inf_level(id), p);
      return other();
    case ubx_class::ack:
      if (id > 1 || p.size() < 2) return other();
      if (id == ubx_id::ack_ack) return {AckAck{p[0], p[1]}};
      return {AckNak{p[0], p[1]}};
    case ubx_class::cfg:
      if (id == ubx_id::cfg_valget) {
        auto v = cfg::parse_valget(p);
        if (!v) return other();
        return {CfgValget{std::move(*v)}};
      }
      return other();
    case ubx_class::mon:
      if (id == ubx_id::mon_ver) return via(MonVer::parse(p));
      if (id == ubx_id::mon_rf) return via(MonRf::parse(p));
      return other();
    default: return other();
  }
}

}  // namespace zedf9p
