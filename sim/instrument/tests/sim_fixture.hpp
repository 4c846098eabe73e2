// An instrument-sim running in the test process on a free loopback port, with a
// fresh board root, and helpers that read the logger back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instrument_sim/clock.hpp"
#include "instrument_sim/simulator.hpp"
#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"

namespace simtest {

using namespace std::chrono_literals;
using instrument_sim::testkit::TempDir;
using kvr_interface::CommandInterface;
using serdesbuf::SerdesValue;

inline SerdesValue B(const std::string& s) { return SerdesValue::str(s); }

// An argument that arrives as one nested list (a List argument itself goes out flat).
inline SerdesValue nested(SerdesValue::List items) { return SerdesValue::list({SerdesValue::list(std::move(items))}); }

// Column-major: cols[c][i] belongs to the row stamped ts[i]. With two columns and three rows, ts
// holds three values and cols holds two vectors of three.
struct FloatRows {
  std::vector<std::uint64_t> ts;
  std::vector<std::vector<double>> cols;
  std::uint64_t reply_time = 0;
};

class SimTest : public ::testing::Test {
 protected:
  // Call this before any helper that talks to the simulator, since it sets addr. The root must be
  // built first, because the simulator is constructed on it. A failed ASSERT returns from this
  // method only, so the test body carries on unless it checks.
  void start(instrument_sim::SimOptions o = {}) {
    auto r = instrument_sim::testkit::run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    o.root = dir.path();
    // Port 0 lets the system pick a free port, so the real address can be read only after start().
    o.listen_port = 0;
    // This one address counts as no GPS wanted; a test that sets any other keeps it.
    if (o.gps == "127.0.0.1:5761") o.no_gps = true;
    sim = std::make_unique<instrument_sim::Simulator>(o);
    auto s = sim->start();
    ASSERT_TRUE(s) << s.error();
    addr = sim->address();
  }
  void TearDown() override { sim.reset(); }

  CommandInterface ci(const std::string& service) { return CommandInterface(addr, service); }

  // One call on the control channel; its text reply.
  std::string ctl(const std::string& verb, std::vector<std::string> args = {}) {
    auto c = ci("sim");
    std::vector<SerdesValue> a;
    for (auto& s : args) a.push_back(B(s));
    auto r = c.run(verb, a, 5s);
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << verb << ": " << (r ? "" : r.error().display());
    if (!r) return {};
    auto l = r->into_list();
    // Only a list of exactly one text yields a result; any other reply shape gives an empty string
    // without failing the test.
    if (l && l->size() == 1) {
      if (auto t = (*l)[0].into_string()) return *t;
    }
    return {};
  }

  // Throws a parse error when the reply is not JSON, which includes the empty string ctl returns
  // after a failed call.
  nlohmann::json state() { return nlohmann::json::parse(ctl("get_state")); }

  std::map<std::string, std::uint32_t> streams(CommandInterface& c) {
    std::map<std::string, std::uint32_t> out;
    auto r = c.run("get_messages", {}, 2s);
    EXPECT_TRUE(r);
    if (!r) return out;
    auto entries = *r->into_list();
    for (const auto& e : entries) {
      auto l = *e.into_list();
      // Keyed by the entry's second item, with its first as the number; a repeated key keeps the
      // last number.
      out[*l[1].into_string()] = *l[0].into_u32();
    }
    return out;
  }

  FloatRows query_float(CommandInterface& c, std::uint32_t id, std::uint64_t first, std::vector<std::uint16_t> cols) {
    std::vector<SerdesValue> colv;
    for (auto x : cols) colv.push_back(SerdesValue::uint16(x));
    // A List argument goes out flat: wrap it once so that the stream is framed.
    std::vector<SerdesValue> args{nested(
        {SerdesValue::uint32(id), SerdesValue::uint64(first), SerdesValue::uint64(~0ull), SerdesValue::list(colv)})};
    FloatRows out;
    auto r = c.run_command_timeout("query_float", args, 2s, 10s);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r) return out;
    // The first value of the reply is the data block, with timestamps at index 1 and columns at
    // index 2; the last value is the reply time.
    auto vals = serdesbuf::DesBuf(*r).pop_all_values_typed().into_list();
    auto block = *(*vals)[0].into_list();
    auto ts = *block[1].into_bytes();
    // Eight bytes per timestamp in the host's byte order; a trailing partial one is dropped, so 20
    // bytes give two. memcpy avoids any alignment demand on the buffer.
    for (std::size_t i = 0; i + 8 <= ts.size(); i += 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, ts.data() + i, 8);
      out.ts.push_back(v);
    }
    auto columns = *block[2].into_list();
    for (const auto& col : columns) {
      auto b = *col.into_bytes();
      std::vector<double> d(b.size() / 8);
      if (!d.empty()) std::memcpy(d.data(), b.data(), d.size() * 8);  // an empty column has no data pointer
      out.cols.push_back(d);
    }
    out.reply_time = *vals->back().into_u64();
    return out;
  }

  kvr_interface::params::GroupMap params(const std::string& service) {
    auto c = ci(service);
    auto r = c.run("get_parameters", {}, 2s);
    EXPECT_TRUE(r);
    auto m = kvr_interface::params::parse_param_vals(*r->into_list());
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : kvr_interface::params::GroupMap{};
  }

  static std::uint64_t now_us() { return instrument_sim::now_us(); }

  // Declared before sim so that it is destroyed after it: the folder outlives the simulator using
  // it.
  TempDir dir{"kvr-sim"};
  std::unique_ptr<instrument_sim::Simulator> sim;
  std::string addr;
};

// Rows of a stream in a project file, read by another connection: (ts, items JSON).
inline std::vector<std::pair<std::int64_t, std::string>> file_rows(const std::filesystem::path& p,
                                                                   const std::string& format) {
  sqlite3* db = nullptr;
  std::vector<std::pair<std::int64_t, std::string>> out;
  // Read-only, so a missing file is not created and yields no rows. A failed open can still
  // allocate a handle, hence the close.
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  // Waits up to two seconds for a lock held by a writer instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  // If the tables do not exist, preparing fails and the result is empty, just as for a format
  // without rows. The rowid settles the order of equal timestamps.
  if (sqlite3_prepare_v2(db,
                         "SELECT r.ts, r.items FROM rows r JOIN streams s ON s.id = r.stream WHERE s.format = ? "
                         "ORDER BY r.ts, r.rowid",
                         -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, format.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.emplace_back(sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
  }
  // Must come before the close, which refuses while a statement is open; finalizing null does
  // nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

}  // namespace simtest
