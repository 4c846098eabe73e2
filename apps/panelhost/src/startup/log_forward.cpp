#include "panelhost/startup/log_forward.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/websocket.hpp"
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

// The push's connection and the records it has sent but not yet seen stored.
class Push {
 public:
  Push(lg::LogReceiver rx, PushOptions options) : rx_(std::move(rx)), options_(std::move(options)) {}

  [[noreturn]] void run() {
    if (options_.delivery != nullptr) options_.delivery->serve();
    for (;;) {
      keep_on_card_if_asked();
      // Read before whether the logger runs: a stop counted after it makes what is sent now
      // proven for the logger that stopped, and so sent again (see proven()).
      const auto stops = options_.delivery != nullptr ? options_.delivery->logger_stops() : 0;
      if (options_.delivery != nullptr && !options_.delivery->logger_running()) {
        wait_for_the_logger();
        continue;
      }
      // Without a connection, what is kept until written is a reason to connect again.
      if (unsent_.empty() && (conn_ || unwritten_.empty())) {
        wait_for_records();
        continue;
      }
      if (!connect() || unsent_.empty()) continue;
      if (!for_the_open_project(unsent_.front())) {
        keep_what_is_not_for_the_open_project();
        continue;
      }
      auto bytes = as_bytes(unsent_.front());
      if (!conn_->send_binary(bytes, ws::Clock::now() + options_.send_timeout)) {
        drop_connection();
        continue;
      }
      unsent_.front().sent_to = stops;
      unproven_.push_back(std::move(unsent_.front()));
      unsent_.pop_front();
      forget_written();
      // A bound on what a lost connection makes the push send again.
      if (unproven_.size() >= kProveEvery && !prove()) drop_connection();
    }
  }

 private:
  static constexpr std::size_t kProveEvery = 100;
  static constexpr std::size_t kWaitForTheLogger = kKeepUnwritten;
  static constexpr auto kIdleWake = std::chrono::milliseconds(200);

  struct Held {
    std::string payload;
    bool entry = false;   // a JSON record, which a resend marks
    bool marked = false;  // marked as a resend already
    // The records proven stored when it was last proven, counted from the push's start
    // (resends again): written out once the delivery's written() reaches it. Records sent
    // again may be proven after later ones, so the count is the proof's, not the order taken.
    std::uint64_t proof = 0;
    bool proven = false;             // proven stored once
    std::uint64_t logger_stops = 0;  // the logger that stored it: the stop count it was sent under
    std::uint64_t sent_to = 0;       // the stop count when it was last sent
    std::uint64_t made_for = 0;      // the logger opening it was logged for (its stop count then)
    std::optional<std::uint64_t> kept;  // its number on the card, kept for its project there
  };

  static std::span<const std::uint8_t> as_bytes(const Held& h) {
    return {reinterpret_cast<const std::uint8_t*>(h.payload.data()), h.payload.size()};
  }

  void take(const lg::LogRecord& rec) {
    if (auto payload = push_payload(rec, options_.source)) {
      const auto* e = std::get_if<lg::LogEntry>(&rec);
      Held h;
      h.payload = std::move(*payload);
      h.entry = e != nullptr;
      if (e != nullptr) h.made_for = e->context;
      unsent_.push_back(std::move(h));
    }
  }

  // With nothing left to send: proves what was sent, answers the marks asked before the
  // bus queue was found empty, then waits for the next record (waking now and then for a
  // mark asked of an idle push).
  void wait_for_records() {
    // A project opened meanwhile may have records kept for it.
    forget_written();
    if (!unsent_.empty()) return;
    const auto mark = options_.delivery != nullptr ? options_.delivery->asked() : 0;
    if (auto rec = rx_.try_recv()) {
      take(*rec);
      return;
    }
    if (!unproven_.empty() && !prove()) {
      drop_connection();
      return;
    }
    if (options_.delivery != nullptr) options_.delivery->answer(mark);
    tell_lost();
    auto rec = options_.delivery != nullptr ? rx_.recv_for(kIdleWake) : rx_.recv();
    if (rec) {
      take(*rec);
    } else if (rx_.disconnected()) {
      throw std::runtime_error("log bus closed");
    }
  }

  bool connect() {
    if (conn_) return true;
    auto c = ws::connect_with_config(options_.url, std::nullopt, 3, ws::Clock::now() + options_.connect_timeout);
    if (!c) {
      // Once per outage: a warning every few seconds would fill the push queue
      // and crowd out the station and project lines behind it.
      if (!in_outage_) lg::warn("W:Error reconnecting log push: {}", {c.error().debug_string()});
      in_outage_ = true;
      options_.retry_clock->sleep(options_.retry_pause);
      return false;
    }
    in_outage_ = false;
    conn_.emplace(std::move(c->connection));
    // What is kept until written goes again first: the router, or the logger behind it,
    // may have restarted and lost it.
    forget_written();
    send_again(unwritten_);
    return true;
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

  // The records sent over this connection are stored. With a delivery to tell, they are kept
  // until a write after this proof has made them durable: a logger that holds its rows
  // uncommitted (paused, or between its periodic commits) loses them when it restarts.
  void proven() {
    if (unproven_.empty()) return;
    proofs_ += unproven_.size();
    const auto count = proofs_;
    if (options_.delivery != nullptr) {
      const auto stops = options_.delivery->logger_stops();
      std::vector<Held> not_open;
      for (auto& h : unproven_) {
        // Sent while its project was open, proven after a switch: the router took it into
        // no logger or into the next one's project, not known which. It is kept for its
        // project (marked: stored there once if it did get in before the switch).
        if (!for_the_open_project(h)) {
          not_open.push_back(std::move(h));
          continue;
        }
        // Proven again after a resend: it stays kept for the logger it was first stored by.
        if (!h.proven) h.logger_stops = h.sent_to;
        h.proven = true;
        h.proof = count;  // beyond any write so far
        if (h.logger_stops == stops) {
          unwritten_.push_back(std::move(h));
        } else {
          // Proven again after its logger stopped: it proves nothing for the one open now.
          h.proven = false;
          stale_.push_back(std::move(h));
        }
      }
      // The oldest go first; they are told as lost.
      while (unwritten_.size() > kKeepUnwritten) {
        if (unwritten_.front().kept) {
          // Still on the card for its project: taken up again at its next opening.
          in_flight_.erase(*unwritten_.front().kept);
        } else {
          ++lost_;
        }
        unwritten_.pop_front();
      }
      keep_for_their_projects(std::move(not_open));
      options_.delivery->proven_stored(count);
    }
    unproven_.clear();
    forget_written();
  }

  void forget_written() {
    if (options_.delivery == nullptr) return;
    const auto written = options_.delivery->written();
    const auto stops = options_.delivery->logger_stops();
    if (written == seen_written_ && stops == seen_stops_) {
      send_again(stale_);
      return;
    }
    const bool reopened = stops != seen_stops_;
    seen_written_ = written;
    seen_stops_ = stops;
    // Records kept on the card and now written out leave it, in one write of its file.
    std::vector<std::uint64_t> written_kept;
    std::erase_if(unwritten_, [&](Held& h) {
      if (h.proof <= written) {
        if (h.kept) {
          in_flight_.erase(*h.kept);
          written_kept.push_back(*h.kept);
        }
        return true;
      }
      // Stored by a logger that has stopped since, perhaps without writing it out: it goes
      // again (marked, so a logger that wrote it stores it once), into its own project.
      if (h.logger_stops != stops) {
        h.proven = false;
        stale_.push_back(std::move(h));
        return true;
      }
      return false;
    });
    if (auto keeper = options_.delivery->keeper(); keeper.forget && !written_kept.empty()) keeper.forget(written_kept);
    if (reopened) take_up_kept(stops);
    send_again(stale_);
  }

  // The logger opening a record was logged for has the database open now (or which one it
  // was for is not known).
  bool for_the_open_project(const Held& h) const {
    if (options_.delivery == nullptr || h.made_for == 0) return true;
    const auto made_for = options_.delivery->project_of(h.made_for);
    return made_for.empty() || made_for == options_.delivery->project_of(options_.delivery->logger_stops());
  }

  // Records for a project that is not open: kept on the card until that project is open
  // again, when take_up_kept() sends them; written to the card once for all. Without a
  // keeper they cannot be delivered: they are told as lost.
  void keep_for_their_projects(std::vector<Held> held) {
    if (held.empty()) return;
    auto keeper = options_.delivery->keeper();
    std::vector<std::pair<std::string, std::string>> records;
    for (auto& h : held) {
      if (h.entry && !h.marked) {
        h.payload = resent_payload(std::move(h.payload));
        h.marked = true;
      }
      if (h.kept) {
        // Already on the card: taken up again when its project is next open.
        in_flight_.erase(*h.kept);
        continue;
      }
      if (!keeper.keep) {
        ++lost_;
        continue;
      }
      records.emplace_back(options_.delivery->project_of(h.made_for), std::move(h.payload));
    }
    if (!records.empty()) keeper.keep(records);
  }

  // While the logger is stopped: records for a project that is not open go onto the card, the
  // others wait for its start (up to a bound; past it the bus's full queue drops and counts
  // them). Nothing is sent: the router drops what comes while no logger runs, and proves it.
  void wait_for_the_logger() {
    // What waits on the bus too, up to the bound: a backlog for another project goes onto the
    // card in one write, not one write of the card's file per record.
    while (unsent_.size() < kWaitForTheLogger) {
      auto rec = rx_.try_recv();
      if (!rec) break;
      take(*rec);
    }
    keep_what_is_not_for_the_open_project(false);
    if (unsent_.size() >= kWaitForTheLogger) {
      options_.retry_clock->sleep(kIdleWake);
      return;
    }
    if (auto rec = rx_.recv_for(kIdleWake)) {
      take(*rec);
    } else if (rx_.disconnected()) {
      throw std::runtime_error("log bus closed");
    }
  }

  // What is queued for a project that is not open (with `take_the_bus`, the bus's waiting
  // records too) goes onto the card at once: one write of the card's file for a whole backlog.
  void keep_what_is_not_for_the_open_project(bool take_the_bus = true) {
    if (take_the_bus) {
      while (auto rec = rx_.try_recv()) take(*rec);
    }
    std::vector<Held> not_open;
    for (auto it = unsent_.begin(); it != unsent_.end();) {
      if (for_the_open_project(*it)) {
        ++it;
        continue;
      }
      not_open.push_back(std::move(*it));
      it = unsent_.erase(it);
    }
    keep_for_their_projects(std::move(not_open));
  }

  // What is not yet delivered and written out, and what waits on the bus, is kept on the
  // card for its project when an operator's record was not stored in time (see
  // PushDelivery::ask_keep()); it leaves the card once written out, as a kept record does.
  void keep_on_card_if_asked() {
    if (options_.delivery == nullptr) return;
    const auto asked = options_.delivery->keep_asked();
    if (asked == keep_answered_) return;
    while (auto rec = rx_.try_recv()) take(*rec);
    auto keeper = options_.delivery->keeper();
    const auto open = options_.delivery->project_of(options_.delivery->logger_stops());
    std::vector<Held*> held;
    std::vector<std::pair<std::string, std::string>> records;
    for (auto* queue : {&unwritten_, &unproven_, &unsent_}) {
      for (auto& h : *queue) {
        if (h.kept || !h.entry || !keeper.keep) continue;
        auto project = h.made_for != 0 ? options_.delivery->project_of(h.made_for) : std::string();
        if (project.empty()) project = open;
        if (project.empty()) continue;
        if (!h.marked) {
          h.payload = resent_payload(std::move(h.payload));
          h.marked = true;
        }
        held.push_back(&h);
        records.emplace_back(std::move(project), h.payload);
      }
    }
    if (!records.empty()) {
      const auto numbers = keeper.keep(records);
      for (std::size_t i = 0; i < held.size() && i < numbers.size(); ++i) {
        held[i]->kept = numbers[i];
        in_flight_.insert(numbers[i]);
      }
    }
    keep_answered_ = asked;
    options_.delivery->kept_on_card(asked);
  }

  // The logger has the project of opening `stops` open: what is kept on the card for it goes
  // first, marked as sent again, and stays on the card until the logger has written it out.
  void take_up_kept(std::uint64_t stops) {
    const auto project = options_.delivery->project_of(stops);
    auto keeper = options_.delivery->keeper();
    if (project.empty() || !keeper.kept_for) return;
    std::deque<Held> kept;
    for (auto& [number, payload] : keeper.kept_for(project)) {
      if (!in_flight_.insert(number).second) continue;
      Held h;
      h.payload = std::move(payload);
      h.entry = true;
      h.marked = true;
      h.made_for = stops;
      h.kept = number;
      kept.push_back(std::move(h));
    }
    send_again(kept);
  }

  // Records the bus dropped while the queue was full (the router away for long) are told
  // once delivery has caught up again.
  // So are those the push itself could not keep (see kKeepUnwritten, keep_for_their_projects()).
  void tell_lost() {
    const auto lost = rx_.dropped() + lost_;
    if (lost == lost_told_) return;
    if (options_.tell_lost) options_.tell_lost(lost - lost_told_);
    lost_told_ = lost;
  }

  // What was sent without proof goes again, first, over the next connection, after what was
  // proven stored but not yet written (see connect()), marked so that the logger stores what
  // it had already stored only once.
  void drop_connection() {
    if (conn_) conn_->close();
    conn_.reset();
    send_again(unproven_);
  }

  void send_again(std::deque<Held>& held) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->entry && !it->marked) {
        it->payload = resent_payload(std::move(it->payload));
        it->marked = true;
      }
      unsent_.push_front(std::move(*it));
    }
    held.clear();
  }

  lg::LogReceiver rx_;
  PushOptions options_;
  std::optional<ws::Connection> conn_;
  bool in_outage_ = false;
  std::uint64_t pings_ = 0;
  std::uint64_t lost_told_ = 0;
  std::uint64_t lost_ = 0;  // records the push could not keep
  std::uint64_t keep_answered_ = 0;
  std::deque<Held> unsent_;    // taken from the bus (or sent again), in order
  std::deque<Held> unproven_;  // sent over this connection, not yet proven stored
  std::deque<Held> unwritten_;  // proven stored, not yet known written out
  std::deque<Held> stale_;      // proven stored by a logger that stopped before writing them out
  std::set<std::uint64_t> in_flight_;  // the card's kept records this push holds
  std::uint64_t proofs_ = 0;  // records proven stored so far, resends again
  std::uint64_t seen_written_ = 0;  // the write and the logger stop forget_written() last saw
  std::uint64_t seen_stops_ = 0;
};

}  // namespace

void remote_log_loop(lg::LogReceiver rx, PushOptions options) { Push(std::move(rx), std::move(options)).run(); }

}  // namespace panelhost::log_forward
