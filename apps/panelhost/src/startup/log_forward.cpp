#include "panelhost/startup/log_forward.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/websocket.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/startup/startup.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::log_forward {

namespace lg = kvr_interface::log;

std::string rfc3339_millis(Clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic on the UTC time point: fmt's time-point formatter uses the local zone.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string console_line(const lg::LogEntry& e) { return rfc3339_millis(e.time) + " " + e.message + "\n"; }

std::string with_source(std::string_view tmpl, std::string_view source) {
  auto colon = tmpl.find(':');
  if (colon == std::string_view::npos) return std::string(tmpl);
  return fmt::format("{}:{}:{}", tmpl.substr(0, colon), source, tmpl.substr(colon + 1));
}

double timestamp_seconds(Clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return static_cast<double>(secs.time_since_epoch().count()) + static_cast<double>(micros) / 1e6;
}

std::string pushed_record(const lg::LogEntry& e, std::string_view source) {
  using nlohmann::json;
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  json items = json::array();
  for (const auto& a : e.args()) items.push_back(a);
  std::string ts = dump(json(timestamp_seconds(e.time)));
  // Written by hand so that the member order is fixed whatever the JSON library does.
  return fmt::format(R"({{"items":{},"raw_timestamp":{},"source_id":{},"string":{},"timestamp":{}}})", dump(items), ts,
                     dump(json(std::string(source))), dump(json(with_source(e.tmpl(), source))), ts);
}

std::optional<std::string> push_payload(const lg::LogRecord& r, std::string_view source) {
  if (auto* e = std::get_if<lg::LogEntry>(&r)) return pushed_record(*e, source);
  if (auto* t = std::get_if<lg::LogText>(&r)) return t->text;
  return std::nullopt;
}

std::string push_url_from_env() {
  std::string addr = "127.0.0.1:6674";
  // A value that is not UTF-8 counts as unset, as for the service connections.
  if (const char* v = std::getenv("SERIAL_LINK_ADDR"); v != nullptr && debug_text::valid_utf8(v)) addr = v;
  return fmt::format("ws://{}/debug/push/", addr);
}

void term_debug_loop(lg::LogReceiver rx) {
  for (;;) {
    auto rec = rx.recv();
    if (!rec) throw std::runtime_error("log bus closed");
    auto* e = std::get_if<lg::LogEntry>(&*rec);
    if (!e) continue;
    auto line = console_line(*e);
    // One fwrite holds the stream's lock for the whole line.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0)
      throw std::runtime_error("cannot write to standard error");
  }
}

std::string resent_payload(std::string payload) {
  if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return payload;
  payload.insert(payload.size() - 1, R"(,"resent":true)");
  return payload;
}

namespace {

namespace ws = kvr_interface::websocket;

// How often an idle push thread wakes for a mark asked, a write, or a stop of the logger.
constexpr auto kIdleWake = std::chrono::milliseconds(200);

// The intake: takes every record from the bus and keeps it in the ledger, a whole backlog in
// one write and one sync, then tells the ledger which asks it has taken everything for.
class Intake {
 public:
  Intake(lg::LogReceiver rx, const PushOptions& options, std::shared_ptr<RecordLedger> ledger)
      : rx_(std::move(rx)), options_(options), ledger_(std::move(ledger)) {}

  [[noreturn]] void run() {
    std::optional<lg::LogRecord> carried;
    for (;;) {
      const auto asked = ledger_->asked();
      std::vector<NewRecord> batch;
      if (carried) take(*carried, batch);
      carried.reset();
      bool emptied = false;
      while (batch.size() < kBatch) {
        auto rec = rx_.try_recv();
        if (!rec) {
          emptied = true;
          break;
        }
        take(*rec, batch);
      }
      if (!batch.empty()) keep(batch);
      if (!emptied) continue;
      ledger_->taken_up_to(asked);
      if (!batch.empty()) continue;
      tell_lost();
      // Woken now and then for an ask, or room in the ledger, while nothing comes.
      carried = rx_.recv_for(kIdleWake);
      if (!carried && rx_.disconnected()) throw std::runtime_error("log bus closed");
    }
  }

 private:
  static constexpr std::size_t kBatch = 1000;

  void take(const lg::LogRecord& rec, std::vector<NewRecord>& batch) const {
    auto payload = push_payload(rec, options_.source);
    if (!payload) return;
    const auto* e = std::get_if<lg::LogEntry>(&rec);
    batch.push_back(NewRecord{e != nullptr ? e->context : 0, std::nullopt, std::move(*payload), e != nullptr});
  }

  void keep(const std::vector<NewRecord>& batch) {
    auto* delivery = options_.delivery;
    auto appended = ledger_->append(batch, [delivery](std::uint64_t opening) {
      return delivery != nullptr && opening != 0 ? delivery->project_of(opening) : std::string();
    });
    lost_ += appended.turned_away + appended.let_go;
    // Said at once, not once there is room again: what comes now is lost until then.
    if (appended.turned_away > 0 && !full_told_) {
      full_told_ = true;
      if (options_.tell_full) options_.tell_full();
    }
    if (!appended.on_card) {
      // Once until the card takes the ledger again: the records are held in memory meanwhile.
      if (card_fine_) lg::warn("W:The log records could not be kept on the card: {}", {appended.on_card.error()});
      card_fine_ = false;
      return;
    }
    card_fine_ = true;
  }

  // Records the bus dropped (its queue full) and those the ledger could not keep, told once
  // the ledger has room again.
  void tell_lost() {
    const auto lost = rx_.dropped() + lost_;
    if (lost == lost_told_ || ledger_->full()) return;
    if (options_.tell_lost) options_.tell_lost(lost - lost_told_);
    lost_told_ = lost;
    full_told_ = false;
  }

  lg::LogReceiver rx_;
  const PushOptions& options_;
  std::shared_ptr<RecordLedger> ledger_;
  std::uint64_t lost_ = 0;
  std::uint64_t lost_told_ = 0;
  bool card_fine_ = true;
  bool full_told_ = false;  // the records turned away since the ledger last had room were said
};

// The sender: a cursor over the ledger. It sends the records waiting for the open project in
// order over the push's connection, and proves them stored; the ledger holds where each one is.
class Sender {
 public:
  Sender(const PushOptions& options, std::shared_ptr<RecordLedger> ledger)
      : options_(options), ledger_(std::move(ledger)) {}

  [[noreturn]] void run() {
    for (;;) {
      if (options_.on_pass) options_.on_pass();
      follow_the_opening();
      if (delivery() != nullptr && !delivery()->logger_running()) {
        // Nothing is sent: the router drops what comes while no logger runs, and proves it.
        ledger_->wait_news(news_seen_, kIdleWake);
        continue;
      }
      const auto next = ledger_->waiting(open_project(), cursor_, kProveEvery);
      if (next.empty()) {
        idle();
        continue;
      }
      if (!connect()) continue;
      for (const auto& r : next) {
        // The logger stopped since: what is waiting is taken again for the next opening.
        if (delivery() != nullptr && (delivery()->logger_stops() != opening_ || !delivery()->logger_running())) break;
        const auto payload = r.resend && r.entry ? resent_payload(r.payload) : r.payload;
        if (!conn_->send_binary(as_bytes(payload), ws::Clock::now() + options_.send_timeout)) {
          drop_connection();
          break;
        }
        ledger_->sent(r.number, opening_);
        cursor_ = r.number;
        // A bound on what a lost connection makes the push send again.
        if (++unproven_ >= kProveEvery && !prove()) {
          drop_connection();
          break;
        }
      }
    }
  }

 private:
  static constexpr std::size_t kProveEvery = 100;

  PushDelivery* delivery() const { return options_.delivery; }

  static std::span<const std::uint8_t> as_bytes(const std::string& payload) {
    return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  }

  // The project the logger has open (empty: not known yet); none: every record goes.
  std::optional<std::string> open_project() const {
    if (delivery() == nullptr) return std::nullopt;
    return delivery()->project_of(opening_);
  }

  // Another logger opening: what was sent or proven on the one before and not written out
  // there goes again (marked), into the project it was made for when that is the one open now.
  void follow_the_opening() {
    if (delivery() == nullptr) return;
    const auto stops = delivery()->logger_stops();
    if (stops == opening_) return;
    opening_ = stops;
    ledger_->send_all_again();
    cursor_ = 0;
    unproven_ = 0;
  }

  // With nothing left to send: proves what was sent, then waits for news from the intake
  // (waking now and then for a stop of the logger). Without a connection, what was proven
  // stored but is not yet written out is a reason to connect again: the router, or the
  // logger behind it, may have restarted and lost it.
  void idle() {
    if (unproven_ > 0) {
      if (!prove()) drop_connection();
      return;
    }
    if (!conn_ && ledger_->holds_proven(opening_)) {
      (void)connect();
      return;
    }
    ledger_->wait_news(news_seen_, kIdleWake);
  }

  // Whether the connection that was up still is. A new one sends again first what was sent
  // without proof and what was proven stored but not yet written out, marked, so that the
  // logger stores what it had already stored only once: the caller takes what waits anew.
  bool connect() {
    if (conn_) return true;
    auto c = ws::connect_with_config(options_.url, std::nullopt, 3, ws::Clock::now() + options_.connect_timeout);
    if (!c) {
      // Once per outage: a warning every few seconds would fill the ledger and crowd out the
      // station and project lines.
      if (!in_outage_) lg::warn("W:Error reconnecting log push: {}", {c.error().debug_string()});
      in_outage_ = true;
      options_.retry_clock->sleep(options_.retry_pause);
      return false;
    }
    in_outage_ = false;
    conn_.emplace(std::move(c->connection));
    ledger_->send_all_again();
    cursor_ = 0;
    unproven_ = 0;
    return false;
  }

  // The router answers a ping after it has stored every record sent before it: its pong
  // is the proof that they arrived. A send into a connection the router has already
  // dropped succeeds here and is lost there.
  bool prove() {
    ++pings_;
    std::array<std::uint8_t, 8> tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(pings_ >> (8 * i));
    const auto deadline = ws::Clock::now() + options_.proof_timeout;
    if (!conn_->send_ping(tag, deadline)) return false;
    for (;;) {
      auto m = conn_->read(deadline);
      if (!m) return false;
      if (m->kind == ws::MessageKind::Close) return false;
      if (m->kind == ws::MessageKind::Pong &&
          std::equal(m->payload.begin(), m->payload.end(), tag.begin(), tag.end())) {
        proven();
        return true;
      }
    }
  }

  // The records sent over this connection are stored, by the logger of the opening they were
  // sent on when it still runs. They stay in the ledger until a write after this proof has
  // made them durable: a logger that holds its rows uncommitted (paused, or between its
  // periodic commits) loses them when it restarts. Proven only after a stop of the logger,
  // they prove nothing (the router took them into no logger, or the next one's project):
  // they go again when their project is open. Without a project the logger records a scratch
  // database that is not kept: stored is enough.
  void proven() {
    unproven_ = 0;
    if (delivery() == nullptr) {
      ledger_->proven(0, true);
      return;
    }
    const auto stops = delivery()->logger_stops();
    const bool scratch = stops == opening_ && open_project() == std::string(project::kTempDb);
    ledger_->proven(stops, scratch);
  }

  // What was sent without proof goes again over the next connection.
  void drop_connection() {
    if (conn_) conn_->close();
    conn_.reset();
    unproven_ = 0;
    ledger_->send_unproven_again();
    cursor_ = 0;
  }

  const PushOptions& options_;
  std::shared_ptr<RecordLedger> ledger_;
  std::optional<ws::Connection> conn_;
  bool in_outage_ = false;
  std::uint64_t pings_ = 0;
  std::uint64_t news_seen_ = 0;
  std::uint64_t opening_ = 0;    // the logger opening it sends into
  std::uint64_t cursor_ = 0;     // the last number sent on this connection and opening
  std::size_t unproven_ = 0;     // sent on this connection since the last proof
};

}  // namespace

void remote_log_loop(lg::LogReceiver rx, PushOptions options) {
  auto ledger = options.ledger;
  if (!ledger && options.delivery != nullptr) ledger = options.delivery->ledger();
  if (!ledger) ledger = std::make_shared<RecordLedger>();
  if (options.delivery != nullptr && !options.delivery->ledger()) options.delivery->set_ledger(ledger);
  ledger->serve();
  // Both live as long as the process: neither thread returns but by a fatal error.
  auto* kept = new PushOptions(std::move(options));
  if (!startup::spawn_named(
          "log_send", [kept, ledger] { Sender(*kept, ledger).run(); }, true))
    throw std::runtime_error("cannot start the thread \"log_send\"");
  Intake(std::move(rx), *kept, ledger).run();
}

}  // namespace panelhost::log_forward
