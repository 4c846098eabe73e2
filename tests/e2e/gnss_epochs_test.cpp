// What the operator sees of a receiver's readings, from a receiver on a pseudo-terminal that
// sends at a UART's pace: the position published with an epoch's time is that epoch's, also
// between the NAV-PVT and the NAV-HPPOSLLH of a ZED-F9P, and a height or an accuracy an NMEA
// receiver leaves out (or its satellite count) is shown as not known rather than as 0 or as the
// other height, a quality it leaves out does not keep an older place on show, and the clock is set
// only from a satellite fix whose date can be right.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"
#include "testkit.hpp"

namespace {

using e2e::built;
using e2e::gps_group;
using e2e::LiveState;
using nlohmann::json;
using namespace std::chrono_literals;
namespace rx_kit = zedf9p::testkit;

bool near(const json& v, double want, double tolerance) {
  return v.is_number() && std::abs(v.get<double>() - want) <= tolerance;
}

// The shown position has this latitude.
auto shows_lat(double want) {
  return [want](const json& v) { return near(gps_group(v, "position").value("lat_deg", json()), want, 1e-10); };
}

// The shown position is this one: latitude to about a hundredth of a millimetre, heights to 0.1 mm.
bool shows_position(const json& values, double lat, double height, double msl) {
  const json p = gps_group(values, "position");
  return near(p.value("lat_deg", json()), lat, 1e-10) && near(p.value("height_m", json()), height, 1e-4) &&
         near(p.value("height_msl_m", json()), msl, 1e-4);
}

class GnssEpochs : public e2e::System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN) || !built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
  }
  void TearDown() override {
    if (fixrelay) fixrelay->stop();  // before the receiver goes
  }

  // The bytes as a UART at 9600 baud delivers them: about a byte a millisecond.
  void send_paced(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kPiece = 12;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      receiver.inject(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
      std::this_thread::sleep_for(12500us);
    }
  }
  void send_paced(const std::string& text) {
    send_paced(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // The service on the receiver with the given back end.
  void start_on_receiver(const char* backend) {
    start_fixrelay({"--backend", backend, "--port", receiver.path(), "--baud", "38400"});
  }
  // Whether the page comes to show the solution's flag set.
  static bool solution_shows(LiveState& live, const char* flag) {
    return live.until([flag](const json& v) { return gps_group(v, "solution").value(flag, false); }, 60s);
  }

  rx_kit::PtyReceiver receiver;
};

// One epoch of the receiver: its NAV-PVT and, a few dozen bytes later, its NAV-HPPOSLLH.
struct Epoch {
  zedf9p::NavPvt pvt;
  zedf9p::NavHpPosLlh hp;
  double utc;
};

Epoch epoch(std::uint8_t second, double lat_hp, double lat_pvt) {
  Epoch e;
  auto& p = e.pvt;
  p.itow_ms = 163'159'000 + second * 1000u;  // GPS time of week, 18 s ahead of UTC
  p.year = 2024, p.month = 1, p.day = 2, p.hour = 21, p.minute = 19, p.second = second;
  p.date_valid = p.time_valid = true;
  p.fix_type = zedf9p::FixType::Fix3D;
  p.gnss_fix_ok = true;
  p.num_sv = 21;
  p.lat_deg = lat_pvt, p.lon_deg = 0.1218170, p.height_m = 61.0 + second * 0.01, p.hmsl_m = 15.0 + second * 0.01;
  p.h_acc_m = 0.014, p.v_acc_m = 0.021, p.pdop = 1.3;
  auto& h = e.hp;
  h.itow_ms = p.itow_ms;
  h.lat_deg = lat_hp, h.lon_deg = 0.12181701, h.height_m = 61.2345 + second * 0.01, h.hmsl_m = 15.2345 + second * 0.01;
  h.h_acc_m = 0.0141, h.v_acc_m = 0.0212;
  e.utc = 1704230340.0 + second;  // 2024-01-02 21:19:00 UTC plus the second
  return e;
}

std::vector<std::uint8_t> frame(const zedf9p::NavPvt& p) {
  return rx_kit::ubx_frame(0x01, 0x07, rx_kit::encode_nav_pvt(p));
}
std::vector<std::uint8_t> frame(const zedf9p::NavHpPosLlh& h) {
  return rx_kit::ubx_frame(0x01, 0x14, rx_kit::encode_nav_hpposllh(h));
}

TEST_F(GnssEpochs, PositionShownWithAnEpochsTimeIsThatEpochs) {
  start_on_receiver("zedf9p");
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  ASSERT_TRUE(solution_shows(live, "configured")) << live.values().dump() << "\n" << diagnostics();

  const Epoch first = epoch(25, 52.205338123, 52.2053380);
  const Epoch second = epoch(26, 52.205341357, 52.2053410);
  auto shows_time = [](double utc) {
    return [utc](const json& v) { return near(gps_group(v, "time").value("utc_unix", json()), utc, 1e-6); };
  };

  // A whole epoch: its time with its high-precision position.
  send_paced(frame(first.pvt));
  send_paced(frame(first.hp));
  ASSERT_TRUE(live.until(
      [&](const json& v) {
        return shows_time(first.utc)(v) && shows_position(v, first.hp.lat_deg, first.hp.height_m, first.hp.hmsl_m);
      },
      30s))
      << live.values().dump() << "\n"
      << diagnostics();

  // The next epoch's PVT alone, held until its time has been published: that time comes with
  // this PVT's own position, not with the previous epoch's high-precision one.
  send_paced(frame(second.pvt));
  ASSERT_TRUE(live.until(shows_time(second.utc), 30s)) << live.values().dump() << "\n" << diagnostics();
  EXPECT_TRUE(shows_position(live.values(), second.pvt.lat_deg, second.pvt.height_m, second.pvt.hmsl_m))
      << gps_group(live.values(), "position").dump();

  // Its high-precision position follows.
  send_paced(frame(second.hp));
  EXPECT_TRUE(live.until(
      [&](const json& v) { return shows_position(v, second.hp.lat_deg, second.hp.height_m, second.hp.hmsl_m); }, 30s))
      << live.values().dump() << "\n"
      << diagnostics();
}

std::string nmea(const std::string& body) { return rx_kit::nmea_sentence(body, true); }

TEST_F(GnssEpochs, ValuesAnNmeaReceiverLeavesOutAreNotKnown) {
  start_on_receiver("nmea");
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  ASSERT_TRUE(solution_shows(live, "connected")) << live.values().dump() << "\n" << diagnostics();
  const std::string rmc = nmea("GPRMC,105153.408,A,5212.3203,N,00007.3090,E,0.0,0.0,150324,,,A");
  // Lat 52 deg 12.3203 min, then 12.3204 and 12.3205 min to tell one reading from the next.
  const double lat = 52.0 + 12.3203 / 60.0, next_lat = 52.0 + 12.3204 / 60.0, third_lat = 52.0 + 12.3205 / 60.0;

  // No geoid separation: the sea-level height is known, the ellipsoid height is not.
  send_paced(nmea("GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,109.0,M,,M,,0000") + rmc);
  ASSERT_TRUE(live.until(shows_lat(lat), 30s)) << live.values().dump() << "\n" << diagnostics();
  json p = gps_group(live.values(), "position");
  EXPECT_EQ(p["height_m"], nullptr) << p.dump();
  EXPECT_EQ(p["height_msl_m"], 109.0) << p.dump();

  // No altitude: neither height is known, and without one (and no GSA saying 3D) the fix is 2D.
  send_paced(nmea("GPGGA,105154.408,5212.3204,N,00007.3090,E,1,08,1.1,,M,45.8,M,,0000") + rmc);
  ASSERT_TRUE(live.until(shows_lat(next_lat), 30s)) << live.values().dump() << "\n" << diagnostics();
  p = gps_group(live.values(), "position");
  EXPECT_EQ(p["height_m"], nullptr) << p.dump();
  EXPECT_EQ(p["height_msl_m"], nullptr) << p.dump();
  EXPECT_NEAR(p.value("h_acc_m", 0.0), 3.3, 1e-9) << p.dump();
  const json solution = gps_group(live.values(), "solution");
  EXPECT_TRUE(solution.value("fix_ok", false)) << solution.dump();
  EXPECT_EQ(solution.value("fix_type", -1), 2) << solution.dump();

  // No HDOP: no accuracy, rather than one of 0 m.
  send_paced(nmea("GPGGA,105155.408,5212.3205,N,00007.3090,E,1,08,,109.0,M,45.8,M,,0000") + rmc);
  ASSERT_TRUE(live.until(shows_lat(third_lat), 30s)) << live.values().dump() << "\n" << diagnostics();
  p = gps_group(live.values(), "position");
  EXPECT_EQ(p["h_acc_m"], nullptr) << p.dump();
  EXPECT_EQ(p["v_acc_m"], nullptr) << p.dump();
  EXPECT_NEAR(p.value("height_msl_m", 0.0), 109.0, 1e-9) << p.dump();

  // The GGA goes on without a quality while the RMC states a fix: the place shown is the RMC's,
  // a 2D fix, not the one of the last GGA that had a quality.
  const double rmc_lat = 52.0 + 12.3206 / 60.0;
  send_paced(nmea("GPGGA,105156.408,5212.3206,N,00007.3090,E,,08,1.1,109.0,M,45.8,M,,0000") +
             nmea("GPRMC,105156.408,A,5212.3206,N,00007.3090,E,0.0,0.0,150324,,,A"));
  ASSERT_TRUE(live.until(shows_lat(rmc_lat), 30s)) << live.values().dump() << "\n" << diagnostics();
  p = gps_group(live.values(), "position");
  EXPECT_EQ(p["height_msl_m"], nullptr) << p.dump();
  EXPECT_EQ(p["h_acc_m"], nullptr) << p.dump();
  const json rmc_solution = gps_group(live.values(), "solution");
  EXPECT_TRUE(rmc_solution.value("fix_ok", false)) << rmc_solution.dump();
  EXPECT_EQ(rmc_solution.value("fix_type", -1), 2) << rmc_solution.dump();
}

// A receiver whose GGA (with its altitude) comes every other second, before the RMC of its own
// second: in the second without a GGA the operator sees that second's own place, the RMC's, and
// still the 3D fix and the height of the GGA before it, as with the RMC first.
TEST_F(GnssEpochs, AnNmeaGgaStandsForTheSecondAfterItsOwn) {
  start_on_receiver("nmea");
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  ASSERT_TRUE(solution_shows(live, "connected")) << live.values().dump() << "\n" << diagnostics();
  const double lat = 52.0 + 12.3203 / 60.0;
  send_paced(nmea("GPGGA,105153.00,5212.3203,N,00007.3090,E,1,08,1.1,109.0,M,45.8,M,,0000") +
             nmea("GPRMC,105153.00,A,5212.3203,N,00007.3090,E,0.0,0.0,150324,,,A"));
  ASSERT_TRUE(live.until(shows_lat(lat), 30s)) << live.values().dump() << "\n" << diagnostics();
  // The next second's RMC alone, then a GSV whose count shows that both have been read.
  send_paced(nmea("GPRMC,105154.00,A,5212.3204,N,00007.3090,E,0.0,0.0,150324,,,A") +
             nmea("GPGSV,1,1,15,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45"));
  ASSERT_TRUE(live.until([](const json& v) { return gps_group(v, "satellites").value("tracked", 0) == 15; }, 30s))
      << live.values().dump() << "\n"
      << diagnostics();
  const json solution = gps_group(live.values(), "solution");
  EXPECT_EQ(solution.value("fix_type", -1), 3) << solution.dump();
  EXPECT_TRUE(near(gps_group(live.values(), "position").value("lat_deg", json()), 52.0 + 12.3204 / 60.0, 1e-10))
      << gps_group(live.values(), "position").dump();
  EXPECT_EQ(gps_group(live.values(), "position")["height_msl_m"], 109.0);
}

// A receiver that leaves its satellite count out, dates its fix decades ahead, or only estimates
// its fix: the operator sees the count as not known, and the clock is not set from such a time or
// fix.
TEST_F(GnssEpochs, NmeaTimeAndCountsOnlyAsTheReceiverGivesThem) {
  start_on_receiver("nmea");
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  ASSERT_TRUE(solution_shows(live, "connected")) << live.values().dump() << "\n" << diagnostics();
  auto clock_from_gnss = [&] {
    return test_http::request(http_port, "POST", "/api/gps_time_sync", {{"Content-Type", "application/json"}}, "");
  };
  // Today's date and time, as the receiver gives them: after the day the program was built.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  const std::chrono::hh_mm_ss tod{now - std::chrono::floor<std::chrono::days>(now)};
  char hms[16], date[8];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  std::snprintf(date, sizeof date, "%02u%02u%02d", static_cast<unsigned>(today.day()),
                static_cast<unsigned>(today.month()), static_cast<int>(today.year()) % 100);

  // No satellite count in the GGA: not known, rather than 0 beside a fix.
  send_paced(nmea(std::string("GPGGA,") + hms + ",5212.3203,N,00007.3090,E,1,,1.1,109.0,M,45.8,M,,0000") +
             nmea(std::string("GPRMC,") + hms + ",A,5212.3203,N,00007.3090,E,0.0,0.0," + date + ",,,A"));
  ASSERT_TRUE(live.until(shows_lat(52.0 + 12.3203 / 60.0), 30s)) << live.values().dump() << "\n" << diagnostics();
  const json satellites = gps_group(live.values(), "satellites");
  EXPECT_EQ(satellites["used"], nullptr) << satellites.dump();
  EXPECT_EQ(satellites["tracked"], nullptr) << satellites.dump();
  EXPECT_TRUE(gps_group(live.values(), "solution").value("fix_ok", false));
  auto r = clock_from_gnss();
  EXPECT_EQ(r.status, 200u) << r.body;

  // Dated 2099 by a receiver with the week-number fault: no time to set the clock from.
  send_paced(nmea("GPGGA,000231.00,5212.3204,N,00007.3090,E,1,08,1.1,109.0,M,45.8,M,,0000") +
             nmea("GPRMC,000231.00,A,5212.3204,N,00007.3090,E,0.0,0.0,220899,,,A"));
  ASSERT_TRUE(live.until(shows_lat(52.0 + 12.3204 / 60.0), 30s)) << live.values().dump() << "\n" << diagnostics();
  r = clock_from_gnss();
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_TRUE(
      r.body.starts_with("Command failed: the receiver's date 2099-08-22 cannot be right: it is decades after "
                         "this program was built"))
      << r.body;

  // Then only RMCs of an estimated fix (dead reckoning): the GGA no longer stands, and there is no fix.
  send_paced(nmea("GPRMC,000232.00,A,5212.3205,N,00007.3090,E,0.0,0.0,220899,,,E") +
             nmea("GPRMC,000233.00,A,5212.3206,N,00007.3090,E,0.0,0.0,220899,,,E"));
  ASSERT_TRUE(live.until(
      [](const json& v) {
        const json s = gps_group(v, "solution");
        return s.value("connected", false) && !s.value("fix_ok", true) && s.value("gnss_quality", -1) == 0;
      },
      30s))
      << live.values().dump() << "\n"
      << diagnostics();
  r = clock_from_gnss();
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.body, "Command failed: there is no GNSS fix to set the clock from");
}

}  // namespace
