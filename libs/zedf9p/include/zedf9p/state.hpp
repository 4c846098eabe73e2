#pragma once
// The fix and correction tracker: the latest copy of each navigation and monitoring message
// that matters for the status, plus correction counters. Owned by one thread; no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zedf9p/clock.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/ubx/messages.hpp"

namespace zedf9p {

struct RtcmTypeStats {
  std::uint64_t received = 0;
  std::uint64_t used = 0;
  std::uint64_t not_used = 0;
  std::uint64_t crc_failed = 0;
  friend bool operator==(const RtcmTypeStats&, const RtcmTypeStats&) = default;
};

struct CorrectionStats {
  std::optional<Clock::time_point> last_rxm_rtcm;   // last RXM-RTCM report
  std::optional<Clock::time_point> last_injection;  // last injection that carried a whole frame
  std::uint64_t injected_bytes = 0;
  std::uint64_t injected_frames = 0;
  std::uint64_t discarded_bytes = 0;
  std::optional<std::uint16_t> reference_station;   // last non-zero id reported
  std::map<std::uint16_t, RtcmTypeStats> per_type;  // ascending message type

  std::uint64_t total_received() const;
  std::uint64_t total_used() const;
};

class Tracker {
 public:
  explicit Tracker(std::shared_ptr<Clock> clock = Clock::steady());

  // Folds one device event in; never fails.
  void observe(const Event& event);
  // Time since the latest NAV-PVT was folded in.
  std::optional<Clock::duration> fix_age() const;
  // Totals of corrections written to the receiver.
  void note_injection(std::size_t bytes, std::uint64_t frames, std::uint64_t discarded);

  std::optional<NavPvt> nav_pvt;
  std::optional<Clock::time_point> nav_pvt_time;
  std::optional<NavHpPosLlh> nav_hpposllh;
  std::optional<NavRelPosNed> nav_relposned;
  std::optional<NavSat> nav_sat;
  std::optional<NavDop> nav_dop;
  std::optional<NavStatus> nav_status;
  std::optional<NavSvin> nav_svin;
  std::optional<MonVer> mon_ver;  // also set by the worker from its own MON-VER poll
  std::optional<std::vector<RfBlock>> mon_rf;
  std::uint64_t nmea_sentences = 0;
  CorrectionStats corrections;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace zedf9p
