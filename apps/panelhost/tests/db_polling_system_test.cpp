// The system-status poller: the uptime line, and the card's space with the trash given up,
// oldest first, on a nearly full card (figures set on the stand-in board root).
#include "panelhost/db_polling/system.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/clock.hpp"
#include "state_test_support.hpp"

namespace panelhost::db_polling {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StorageSpaceTest : public ::testing::Test {
 protected:
  // The probe is set through a free function and outlives the fixture, so it is cleared both
  // before and after a test to keep one test's probe out of the next.
  void SetUp() override {
    fs::create_directories(trash_dir());
    platform::set_space_probe({});
  }
  void TearDown() override { platform::set_space_probe({}); }

  fs::path card() const { return root_.path() / "mnt/sdcard"; }
  fs::path trash_dir() const { return card() / "trash"; }
  // Card figures on the stand-in board.
  void card_space(std::uint64_t free, std::uint64_t total) {
    fs::create_directories(root_.path() / "var/lib/board-sim");
    std::ofstream(root_.path() / "var/lib/board-sim/card_space") << free << " " << total << "\n";
  }
  // The file holds a single byte; the sizes the tests reckon with come from listing_, not from the
  // disk.
  void trashed(const std::string& name) { std::ofstream(trash_dir() / name) << "x"; }

  // The trash as listed: newest deletion first, with the sizes given.
  project::StorageEnvironment env() {
    // The listing is made up but the deletions are real. The lambda captures `this`, so the
    // environment must not outlive the fixture.
    return project::StorageEnvironment{platform::space_probe(), [this](const fs::path& dir) {
                                         // Dividing by an empty path adds a trailing separator,
                                         // and paths with and without one compare unequal, so the
                                         // folder has to arrive in exactly this form.
                                         EXPECT_EQ(dir, card() / "");
                                         std::vector<TrashedProject> out;
                                         for (const auto& e : listing_) {
                                           // Filters by what is still on disk, so a file that was
                                           // just deleted is missing from the next listing while
                                           // the order of the rest is kept.
                                           if (fs::exists(trash_dir() / e.name)) out.push_back(e);
                                         }
                                         return out;
                                       }};
  }

  testing::BoardRoot root_;
  std::vector<TrashedProject> listing_;
  LiveData live_ = LiveData::make("host");
};

TEST_F(StorageSpaceTest, NearlyFullCardGivesUpTheOldestTrashFirst) {
  card_space(400'000'000, 8'000'000'000);
  for (const char* n : {"c.wdb", "b.wdb", "a.wdb"}) trashed(n);
  // By the listed sizes, giving up a brings 400'000'000 to 450'000'000, which is not yet enough; b
  // brings it to 520'000'000, and c may stay.
  listing_ = {{"c.wdb", 30'000'000}, {"b.wdb", 70'000'000}, {"a.wdb", 50'000'000}};  // a is the oldest
  project::update_storage_space(live_, env());
  EXPECT_FALSE(fs::exists(trash_dir() / "a.wdb"));
  EXPECT_FALSE(fs::exists(trash_dir() / "b.wdb"));
  EXPECT_TRUE(fs::exists(trash_dir() / "c.wdb"));
  // The trash that is left counts as free.
  EXPECT_EQ(live_.storage_state->free_bytes, 430'000'000u);
  // The 430'000'000 above is the card's own figure, which the deletions do not change here, plus
  // the 30'000'000 of c.
  EXPECT_EQ(live_.storage_state->total_bytes, 8'000'000'000u);
  EXPECT_FALSE(live_.storage_state->error);
}

TEST_F(StorageSpaceTest, AFileThatCannotBeDeletedIsPassedOver) {
  card_space(400'000'000, 8'000'000'000);
  trashed("c.wdb");
  fs::create_directories(trash_dir() / "a.wdb" / "inside");  // not a file: unlink fails
  trashed("b.wdb");
  // The oldest cannot be removed, so the pass goes on to b, whose 200'000'000 lift the free space
  // to 600'000'000 and spare c.
  listing_ = {{"c.wdb", 30'000'000}, {"b.wdb", 200'000'000}, {"a.wdb", 50'000'000}};
  project::update_storage_space(live_, env());
  EXPECT_TRUE(fs::exists(trash_dir() / "a.wdb"));
  EXPECT_FALSE(fs::exists(trash_dir() / "b.wdb"));
  EXPECT_TRUE(fs::exists(trash_dir() / "c.wdb"));
}

// 600'000'000 free plus 1'000'000'000 of trash would be more than the card holds, so the result
// stops at the total of 1'000'000'000.
TEST_F(StorageSpaceTest, EnoughSpaceDeletesNothingAndFreeIsCappedByTheTotal) {
  card_space(600'000'000, 1'000'000'000);
  trashed("a.wdb");
  listing_ = {{"a.wdb", 1'000'000'000}};
  project::update_storage_space(live_, env());
  EXPECT_TRUE(fs::exists(trash_dir() / "a.wdb"));
  EXPECT_EQ(live_.storage_state->free_bytes, 1'000'000'000u);
}

TEST_F(StorageSpaceTest, AFailedMeasurementIsAnErrorAndTriedAgainNextPass) {
  fs::create_directories(root_.path() / "var/lib/board-sim/fail");
  std::ofstream(root_.path() / "var/lib/board-sim/fail/statvfs") << "5\n";
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  SystemPoller poller(env(), clock);
  PollResult r;
  // count() goes up with each measurement stored, even when the value stays the same, so the
  // checks below count measurements relative to this start.
  const auto count = live_.storage_state.count();
  poller.update(live_, r);
  EXPECT_TRUE(live_.storage_state->error);
  EXPECT_EQ(live_.storage_state->total_bytes, 0u);
  poller.update(live_, r);  // total 0: measured again at once
  EXPECT_EQ(live_.storage_state.count(), count + 2);

  fs::remove(root_.path() / "var/lib/board-sim/fail/statvfs");
  card_space(600'000'000, 1'000'000'000);
  poller.update(live_, r);
  EXPECT_FALSE(live_.storage_state->error);
  poller.update(live_, r);  // measured just now: not again
  EXPECT_EQ(live_.storage_state.count(), count + 3);
  // The limit is strict: at exactly 30 s nothing happens, and one millisecond more brings the next
  // measurement.
  clock->advance(30s);
  poller.update(live_, r);  // not more than 30 s yet
  EXPECT_EQ(live_.storage_state.count(), count + 3);
  clock->advance(1ms);
  poller.update(live_, r);
  EXPECT_EQ(live_.storage_state.count(), count + 4);

  // Measured by a route meanwhile: the next measurement is 30 s after that.
  clock->advance(10s);
  // Goes round the poller, which has to notice the new count by itself. If it knew only its own
  // measurement 10 s earlier, the pass after the next 30 s would already measure again.
  update_storage_space(live_, env());
  poller.update(live_, r);
  clock->advance(30s);
  poller.update(live_, r);
  EXPECT_EQ(live_.storage_state.count(), count + 5);
  clock->advance(1ms);
  poller.update(live_, r);
  EXPECT_EQ(live_.storage_state.count(), count + 6);
}

TEST_F(StorageSpaceTest, UptimeLine) {
  SystemPoller poller(env(), std::make_shared<kvr_interface::VirtualClock>());
  // Ties stream 4 to the uptime line by its text; the two placeholders are the two columns fed in
  // below.
  poller.poll_messages(4, "D:Core uptime: {} {}");
  card_space(600'000'000, 1'000'000'000);
  PollResult r;
  // Columns 0 and 1, one time stamp, then one list of values per column. 12345.9 is cut to 12345
  // rather than rounded, and -1 becomes 0 instead of wrapping to a huge unsigned number.
  r.float_streams[4] = FloatStream{{0, 1}, {1}, {{12345.9}, {-1}}};
  const auto count = live_.uptime_status.count();
  poller.update(live_, r);
  EXPECT_EQ(live_.uptime_status->core_uptime, 12345u);
  EXPECT_EQ(live_.uptime_status->system_uptime, 0u);
  EXPECT_EQ(live_.uptime_status.count(), count + 2);
  // A stream without rows leaves the last uptime as it was, and its count too.
  r.float_streams[4] = FloatStream{{0, 1}, {}, {{}, {}}};
  poller.update(live_, r);
  EXPECT_EQ(live_.uptime_status.count(), count + 2);
}

}  // namespace
}  // namespace panelhost::db_polling
