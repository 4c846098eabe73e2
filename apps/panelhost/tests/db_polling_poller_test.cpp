#include "panelhost/db_polling/poller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db_polling_support.hpp"
#include "panelhost/live_state/project_state.hpp"

namespace panelhost::db_polling {
namespace {

using namespace std::chrono_literals;
using Clock = PollEnvironment::Clock;

TEST(MessageMatching, ByteExactFirstListedWins) {
  std::array<MsgID, 3> set{MsgID{"S:pwr:FAN1_RPM: {}"}, MsgID{"S:pwr:FAN2_RPM: {}"}, MsgID{"S:pwr:FAN1_RPM: {}"}};
  struct Offer {
    std::uint32_t id;
    std::string text;
  };
  const std::vector<Offer> offers = {
      {1, "S:pwr:FAN1_RPM: {} "},  // trailing blank
      {2, "s:pwr:fan1_rpm: {}"},   // letter case
      {3, "S:pwr:FAN1_RPM: {}"},   // both entries with this pattern take it
      {4, "S:pwr:FAN1_RPM: {}"},   // a later stream with the same text is ignored
      {5, "S:pwr:FAN2_RPM: {}"},
  };
  for (const auto& o : offers) match_messages(set, o.id, o.text);
  EXPECT_EQ(set[0].id, 3u);
  EXPECT_EQ(set[1].id, 5u);
  EXPECT_EQ(set[2].id, 3u);
  clear_message_ids(set);
  EXPECT_FALSE(set[0].matched() || set[1].matched() || set[2].matched());
}

// A poller that records what the pass did with it.
class RecordingPoller final : public DBPoller {
 public:
  RecordingPoller(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  void poll_messages(std::uint32_t stream, std::string_view text) override {
    if (match_message(msg_, stream, text)) log_.push_back(name_ + " matched");
  }
  void clear_messages() override {
    msg_.id.reset();
    log_.push_back(name_ + " cleared");
  }
  void add_logger_query(PollQuery& q) const override { add_columns(q.floats, msg_, {0}); }
  bool process_logger_query(const PollContext&, const PollResult& r) override {
    log_.push_back(name_ + " processed " + std::to_string(r.float_streams.size()));
    return !fail;
  }
  void query_failed(const PollContext&) override { log_.push_back(name_ + " query failed"); }

  bool fail = false;
  MsgID msg_{"S:test:value: {}"};

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class PollPasses : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    Pollers p;
    for (const char* n : {"first", "second", "third"}) {
      auto r = std::make_unique<RecordingPoller>(n, log_);
      pollers_.push_back(r.get());
      p.push_back(std::move(r));
    }
    PollEnvironment env;
    env.connected_storage = [this] { return storage_; };
    env.refresh_project_list = [this](LiveData&) { log_.push_back("project list"); };
    env.note_active_project = [this](const std::string& f) { log_.push_back("active project " + f); };
    env.check_update_status = [this] { log_.push_back("update status"); };
    env.look_at_logger_unit = [this](error_log::LoggerOutage&) { log_.push_back("logger unit looked at"); };
    env.record_logger_timeout = [this](const error_log::LoggerOutage& outage, const std::string&) {
      log_.push_back("timeout record: " + outage.db_file);
      if (env_record_) env_record_(outage);
    };
    // As the program's close: the project it closes is named as it shows closed; a command
    // that does not stop (`command_stuck_`) keeps it open.
    env.close_project = [this](const error_log::LoggerOutage&, std::string&) {
      log_.push_back("close project");
      if (command_stuck_) return false;
      const std::string open = state_->persistent_survey_state.lock_p()->current_db_file.get();
      if (open != "<temp>") state_->live_data.lock_p()->log_status.get_mut().timed_out_project = open;
      state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
      return true;
    };
    env.update_led = [this](LogLed&, const PollContext&) { log_.push_back("led"); };
    env.push_delivery = &delivery_;
    env.clock = clock_;
    poll_ = std::make_unique<DatabasePoll>(PollContext::of(*state_), std::move(p), std::move(env));
  }

  // Runs one pass and returns what it logged.
  std::vector<std::string> pass(bool* ok = nullptr) {
    log_.clear();
    const bool r = poll_->pass();
    if (ok != nullptr) *ok = r;
    return log_;
  }
  bool logger_running() { return state_->live_data.lock_p()->log_status->logger_running; }
  static bool has(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  // The passes' own sleeps, less those a case set aside.
  Clock::duration slept() const {
    Clock::duration d = -set_aside_;
    for (auto s : clock_->sleeps()) d += s;
    return d;
  }

  std::shared_ptr<kvr_interface::VirtualClock> clock_ = std::make_shared<kvr_interface::VirtualClock>();
  Clock::duration set_aside_{};
  std::vector<ConnectedStorage> storage_;
  std::vector<std::string> log_;
  bool command_stuck_ = false;
  std::function<void(const error_log::LoggerOutage&)> env_record_;
  std::vector<RecordingPoller*> pollers_;
  std::unique_ptr<DatabasePoll> poll_;
  PushDelivery delivery_;
};

TEST_F(PollPasses, FirstPassesListNothingUntilTwoSecondsThenMatchAndQuery) {
  services_.add_stream(7, "S:test:value: {}");
  services_.set_reply_time(100'000'000);
  bool ok = false;
  auto log = pass(&ok);
  EXPECT_TRUE(ok);
  // The first pass always takes up the open database ("<temp>").
  EXPECT_EQ(log, (std::vector<std::string>{"project list", "led", "first cleared", "second cleared", "third cleared",
                                           "active project <temp>", "update status", "first processed 0",
                                           "second processed 0", "third processed 0"}));
  EXPECT_EQ(services_.listings(), 0);
  EXPECT_TRUE(services_.queries().empty());
  EXPECT_EQ(slept(), 500ms);

  // The project list is refreshed at most every 2 s; the listing comes 2 s after the start.
  log = pass();
  EXPECT_FALSE(has(log, "project list"));
  pass();
  pass();
  EXPECT_EQ(services_.listings(), 0);
  log = pass();  // 2.0 s
  EXPECT_TRUE(has(log, "project list"));
  EXPECT_EQ(services_.listings(), 1);
  EXPECT_TRUE(has(log, "first matched") && has(log, "second matched") && has(log, "third matched"));
  EXPECT_TRUE(has(log, "first processed 1"));
  EXPECT_EQ(services_.queries().size(), 2u);  // the origin, then the stream
  EXPECT_TRUE(logger_running());
}

// A logger that answers a listing takes records: the log push, waiting since the logger's stop
// for a start that nothing reported (refused, or made by the service manager on its own),
// sends again. A pass that lists nothing has asked the logger nothing.
TEST_F(PollPasses, ALoggerThatAnswersAListingLetsThePushSend) {
  services_.add_stream(7, "S:test:value: {}");
  (void)delivery_.logger_stopped("/mnt/sdcard/Ridge.wdb");
  ASSERT_FALSE(delivery_.logger_running());
  clock_->advance(2s);
  services_.fail_listing(true);
  pass();
  EXPECT_FALSE(delivery_.logger_running()) << "a listing not answered";
  services_.fail_listing(false);
  pass();
  EXPECT_TRUE(delivery_.logger_running());

  // Stopped again: the passes until the next listing only query, and prove nothing.
  (void)delivery_.logger_stopped();
  const int listed = services_.listings();
  pass();
  ASSERT_EQ(services_.listings(), listed);
  EXPECT_FALSE(delivery_.logger_running());
  while (services_.listings() == listed) pass();
  EXPECT_TRUE(delivery_.logger_running());
}

TEST_F(PollPasses, AFailingPollerStopsThePassAndNamesItself) {
  services_.add_stream(7, "S:test:value: {}");
  clock_->advance(2s);
  pass();
  pass();  // the outcome of a pass shows at the start of the next
  ASSERT_TRUE(logger_running());
  pollers_[1]->fail = true;
  ::testing::internal::CaptureStdout();
  bool ok = true;
  auto log = pass(&ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(has(log, "first processed 1"));
  EXPECT_TRUE(has(log, "second processed 1"));
  EXPECT_FALSE(has(log, "third processed 1"));
  EXPECT_EQ(poll_->failure_reason(), "the second update timed out");
  // Printed while the logger still counted as running, not again on the next failure.
  pass();
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Update second timed out\n");
  EXPECT_FALSE(logger_running());
}

TEST_F(PollPasses, FailedQueryReachesEveryPoller) {
  services_.add_stream(7, "S:test:value: {}");
  clock_->advance(2s);
  services_.fail_queries("query_float", 1);
  bool ok = true;
  auto log = pass(&ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(has(log, "first query failed") && has(log, "second query failed") && has(log, "third query failed"));
  EXPECT_FALSE(has(log, "first processed 1"));
  EXPECT_EQ(poll_->failure_reason(), "a logger query timed out");
}

// An outage shows when the pass that meets it ends, not after the next one, which waits as
// long again on an absent logger: the signal goes out with "logger_running" already false
// and the verdicts that the failed query cleared.
TEST_F(PollPasses, AFailedPassShowsTheOutageAtOnce) {
  services_.add_stream(7, "S:test:value: {}");
  clock_->advance(2s);
  pass();
  pass();
  ASSERT_TRUE(logger_running());
  auto changes = state_->subscribe_state_changed();
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"query", [this] { services_.fail_queries("query_float", 1); }, "a logger query timed out"},
      {"listing",
       [this] {
         services_.fail_listing(true);
         clock_->advance(2s);
       },
       "the get_messages logger command timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    changes.mark_seen();
    ::testing::internal::CaptureStdout();
    bool ok = true;
    pass(&ok);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(poll_->failure_reason(), c.reason);
    EXPECT_TRUE(has(log_, "first query failed") && has(log_, "third query failed"));
    EXPECT_FALSE(logger_running());
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(slept(), 1000ms) << "a failed pass does not sleep";
    // Back to good: the next pass shows the logger running again.
    services_.fail_listing(false);
    pass(&ok);
    ASSERT_TRUE(ok);
    pass();
    EXPECT_TRUE(logger_running());
    set_aside_ += 1000ms;
  }
}

TEST_F(PollPasses, WatchdogClosesTheProjectAfterFifteenSecondsOfFailures) {
  services_.fail_listing(true);
  clock_->advance(2s);
  bool ok = true;
  pass(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(poll_->failure_reason(), "the get_messages logger command timed out");
  // Failing passes follow each other without sleeping; the watchdog counts from the start.
  clock_->advance(13s);  // 15.0 s since the last good time: not yet
  EXPECT_FALSE(has(pass(), "close project"));
  clock_->advance(1ms);
  ::testing::internal::CaptureStdout();
  auto log = pass();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DB logging timed out, closing project\n");
  // The logger's unit is looked at before the close starts another; the close is said once made.
  const auto at = [&](const char* line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("logger unit looked at"), at("close project"));
  EXPECT_LT(at("close project"), at("timeout record: <temp>"));
  clock_->advance(10s);
  EXPECT_FALSE(has(pass(), "close project"));
  // A close that a running command kept from happening is not said: the next one is.
  command_stuck_ = true;
  clock_->advance(6s);
  log = pass();
  EXPECT_TRUE(has(log, "close project"));
  EXPECT_FALSE(has(log, "timeout record: <temp>"));
  command_stuck_ = false;
  clock_->advance(16s);
  EXPECT_TRUE(has(pass(), "timeout record: <temp>"));

  // A good pass resets it.
  services_.fail_listing(false);
  pass();
  clock_->advance(16s);
  EXPECT_FALSE(has(pass(), "close project"));
}

// An outage that goes on after the watchdog closed its project: the closes of the temporary
// database that follow belong to it, and say when the logger last answered, not when the
// watchdog last fired. (Keyed to the closed project, the error log's limit for its logger
// keeps them from saying the outage again.)
TEST_F(PollPasses, AnOutageThatGoesOnAfterItsCloseIsTheSameOutage) {
  const std::string north = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  state_->persistent_survey_state.lock_p()->current_db_file.set(north);
  pass();
  // Each outage said, with how long before it was said the logger last answered.
  std::vector<std::pair<error_log::LoggerOutage, std::chrono::seconds>> said;
  env_record_ = [&](const error_log::LoggerOutage& o) {
    const auto now = std::chrono::system_clock::now();
    said.emplace_back(o, std::chrono::round<std::chrono::seconds>(now - o.last_answer));
    // Said with the time of its close, which was just made.
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(now - o.closed_at), std::chrono::seconds(0));
  };
  services_.fail_listing(true);
  clock_->advance(2s);
  pass();  // the last answer's pass is over: silent from here
  clock_->advance(16s);
  pass();  // the project is closed
  clock_->advance(16s);
  pass();  // the temporary database's logger, still silent, is restarted
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].first.db_file, north);
  EXPECT_EQ(said[0].first.left_closed, "");
  EXPECT_EQ(said[0].second, 16s);
  EXPECT_EQ(said[1].first.db_file, "<temp>");
  EXPECT_EQ(said[1].first.left_closed, north);
  EXPECT_EQ(said[1].second, 32s);
  // A project opened again ends that outage: the next one is its own.
  state_->persistent_survey_state.lock_p()->current_db_file.set(north);
  pass();
  clock_->advance(16s);
  pass();
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[2].first.left_closed, "");
  EXPECT_EQ(said[2].second, 16s);
}

// A project opened while the logger does not answer (the poll waits for the switch
// meanwhile) gets its own 15 s from the switch, not what was left of the last project's.
TEST_F(PollPasses, AProjectOpenedDuringAnOutageGetsItsOwnFifteenSeconds) {
  pass();
  services_.fail_listing(true);
  clock_->advance(2s);
  pass();
  clock_->advance(12s);
  state_->persistent_survey_state.lock_p()->current_db_file.set("/mnt/sdcard/2024_05_01_grav_07_North.wdb");
  clock_->advance(2s);  // 16 s since the last good pass
  EXPECT_FALSE(has(pass(), "close project"));
  clock_->advance(15s);
  EXPECT_FALSE(has(pass(), "close project"));
  clock_->advance(1ms);
  EXPECT_TRUE(has(pass(), "close project"));
}

// The live state names the project that the watchdog closed, through the change to "<temp>"
// and further firings, until a project is open again.
TEST_F(PollPasses, AProjectTheWatchdogClosedIsNamedUntilAProjectIsOpenAgain) {
  const auto timed_out = [&] { return state_->live_data.lock_p()->log_status->timed_out_project; };
  const std::string file = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  state_->persistent_survey_state.lock_p()->current_db_file.set(file);
  pass();
  services_.fail_listing(true);
  clock_->advance(2s);
  pass();
  EXPECT_EQ(timed_out(), "");
  clock_->advance(16s);
  EXPECT_TRUE(has(pass(), "close project"));
  EXPECT_EQ(timed_out(), file);
  pass();  // the change to "<temp>" resets the live state
  EXPECT_EQ(poll_->known_db_file(), "<temp>");
  EXPECT_EQ(timed_out(), file);
  clock_->advance(16s);
  EXPECT_TRUE(has(pass(), "close project"));
  EXPECT_EQ(timed_out(), file);

  services_.fail_listing(false);
  state_->persistent_survey_state.lock_p()->current_db_file.set(file);
  pass();
  EXPECT_EQ(timed_out(), "");
}

TEST_F(PollPasses, ProjectChangeForgetsStreamsAndResetsTheLiveState) {
  services_.add_stream(7, "S:test:value: {}");
  services_.set_reply_time(500'000'000);
  clock_->advance(2s);
  pass();
  ASSERT_TRUE(pollers_[0]->msg_.matched());
  ASSERT_FALSE(state_->incremental_poller.lock_p()->last_seen.empty());
  {
    auto live = state_->live_data.lock_p();
    live->stations.get_mut().emplace(testing::ordered_uuid(1), ChangeTracker<StationValues>());
  }
  state_->persistent_survey_state.lock_p()->current_db_file.set("2024_05_01_grav_07_North.wdb");
  const int listed = services_.listings();
  const auto queried = services_.queries().size();
  auto log = pass();
  EXPECT_TRUE(has(log, "first cleared") && has(log, "third cleared"));
  // The new database's streams are listed in the same pass, before its query: a query
  // with nothing matched would make a project being loaded count as read at once.
  EXPECT_EQ(services_.listings(), listed + 1);
  const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("first cleared"), at("first matched"));
  EXPECT_LT(at("first matched"), at("first processed 1"));
  EXPECT_LT(at("first processed 1"), static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_EQ(services_.queries().size(), queried + 2);  // the cursor starts again: origin, then the stream
  EXPECT_TRUE(has(log, "active project 2024_05_01_grav_07_North.wdb"));
  EXPECT_TRUE(has(log, "update status"));
  EXPECT_EQ(poll_->known_db_file(), "2024_05_01_grav_07_North.wdb");
  EXPECT_TRUE(state_->live_data.lock_p()->stations->empty());
  // Unchanged afterwards: nothing is cleared again.
  EXPECT_FALSE(has(pass(), "first cleared"));
}

TEST_F(PollPasses, ConnectedStorageIsWrittenOnlyWhenItChanges) {
  pass();
  const auto count = [&] { return state_->live_data.lock_p()->connected_storage.count(); };
  const auto c0 = count();
  storage_ = {ConnectedStorage{"USB"}};
  pass();
  EXPECT_EQ(count(), c0 + 1);
  pass();
  EXPECT_EQ(count(), c0 + 1);
  storage_ = {ConnectedStorage{"USB"}, ConnectedStorage{"USB"}};
  pass();
  EXPECT_EQ(count(), c0 + 2);
  EXPECT_EQ(state_->live_data.lock_p()->connected_storage->size(), 2u);
}

}  // namespace
}  // namespace panelhost::db_polling
