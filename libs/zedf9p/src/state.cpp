/*
 * Keeps the latest receiver state and running correction counters from a stream of events. observe
 * replaces the stored message of the same type, counts NMEA sentences and tallies RxmRtcm reports
 * per message type, while note_injection adds figures for what was sent in. All times come from
 * clock_, so fix_age subtracts readings of one clock.
 */
#include "zedf9p/state.hpp"

namespace zedf9p {

std::uint64_t CorrectionStats::total_received() const {
  std::uint64_t n = 0;
  for (const auto& [type, s] : per_type) n += s.received;
  return n;
}

std::uint64_t CorrectionStats::total_used() const {
  std::uint64_t n = 0;
  for (const auto& [type, s] : per_type) n += s.used;
  return n;
}

Tracker::Tracker(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void Tracker::observe(const Event& event) {
  if (std::holds_alternative<NmeaSentence>(event)) {
    ++nmea_sentences;
    return;
  }
  const auto* msg = std::get_if<UbxMessage>(&event);
  if (msg == nullptr) return;
  // A message type without a branch here changes nothing.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NavPvt>) {
          nav_pvt_time = clock_->now();
          nav_pvt = m;
        } else if constexpr (std::is_same_v<T, NavHpPosLlh>) {
          nav_hpposllh = m;
        } else if constexpr (std::is_same_v<T, NavRelPosNed>) {
          nav_relposned = m;
        } else if constexpr (std::is_same_v<T, NavSat>) {
          nav_sat = m;
        } else if constexpr (std::is_same_v<T, NavDop>) {
          nav_dop = m;
        } else if constexpr (std::is_same_v<T, NavStatus>) {
          nav_status = m;
        } else if constexpr (std::is_same_v<T, NavSvin>) {
          nav_svin = m;
        } else if constexpr (std::is_same_v<T, MonVer>) {
          mon_ver = m;
        } else if constexpr (std::is_same_v<T, MonRf>) {
          mon_rf = m.blocks;
        } else if constexpr (std::is_same_v<T, RxmRtcm>) {
          auto& s = corrections.per_type[m.message_type];
          // Counts every report, so it can exceed the sum of the three outcomes: a good CRC with
          // msg_used 0 raises only this.
          ++s.received;
          // A CRC failure wins over whatever msg_used says.
          if (m.crc_failed) {
            ++s.crc_failed;
          } else if (m.msg_used == 2) {
            ++s.used;
          } else if (m.msg_used == 1) {
            ++s.not_used;
          }
          // Zero leaves the last nonzero station in place.
          if (m.ref_station != 0) corrections.reference_station = m.ref_station;
          corrections.last_rxm_rtcm = clock_->now();
        }
      },
      msg->value);
}

std::optional<Clock::duration> Tracker::fix_age() const {
  // No age exists until the first NavPvt has been observed.
  if (!nav_pvt_time) return std::nullopt;
  return clock_->now() - *nav_pvt_time;
}

void Tracker::note_injection(std::size_t bytes, std::uint64_t frames, std::uint64_t discarded) {
  corrections.injected_bytes += bytes;
  corrections.injected_frames += frames;
  corrections.discarded_bytes += discarded;
  // Bytes that completed no frame are counted but don't refresh the time.
  if (frames != 0) corrections.last_injection = clock_->now();
}

}  // namespace zedf9p
