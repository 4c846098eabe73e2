/*
 * Sends a command to a service over a WebSocket and returns the reply bytes or a CommandError. The
 * run variants end in one retry loop, apart from the single-shot one, and both paths go through
 * Impl::attempt, which connects when needed, waits for a Pong, sends the request and reads until
 * the reply with its id arrives. The connection stays open between calls, and one mutex covers it,
 * the recent ids and the clock. A time-out leaves the connection in place for the next attempt,
 * while in the retry loop a connection error drops it and waits before reconnecting.
 */
#include "kvr_interface/cmd_interface.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/frame.hpp"
#include "kvr_interface/rpc_error.hpp"

namespace kvr_interface::cmd_interface {

CommandError CommandError::command_failed(std::string text) {
  CommandError e(Kind::CommandFailed);
  e.text_ = std::move(text);
  return e;
}
// ws_ is filled for this kind only; display() and debug_string() dereference it without a check
// and rely on that.
CommandError CommandError::connection_error(websocket::Error error) {
  CommandError e(Kind::ConnectionError);
  e.ws_ = std::move(error);
  return e;
}
CommandError CommandError::command_timeout() { return CommandError(Kind::CommandTimeout); }

std::string CommandError::display() const {
  switch (kind_) {
    case Kind::CommandFailed: return "Command failed: " + text_;
    case Kind::ConnectionError: return "Connection error: " + ws_->debug_string();
    case Kind::CommandTimeout: return "Command timeout";
  }
  return {};
}

std::string CommandError::debug_string() const {
  switch (kind_) {
    case Kind::CommandFailed: return "CommandFailed(" + debug_quoted(text_) + ")";
    case Kind::ConnectionError: return "ConnectionError(" + ws_->debug_string() + ")";
    case Kind::CommandTimeout: return "CommandTimeout";
  }
  return {};
}

// Splits transport errors by what the retry loop does next: a read or write that ran out of time
// becomes a time-out and keeps the connection, anything else counts as a connection error and
// costs it.
CommandError map_ws_error(websocket::Error error) {
  if (error.is_would_block()) return CommandError::command_timeout();
  return CommandError::connection_error(std::move(error));
}

namespace {

using Clock = websocket::Clock;

// Diagnostic lines of the client go to standard output, one write per line.
void diag(std::string line) {
  // The newline joins the text before the write, so a line goes out in one piece even when several
  // threads report; the flush makes it appear at once when stdout is a pipe or a file.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Seconds as a plain decimal without exponent: 2, 0.3, 0.299876543.
std::string seconds_text(Duration d) {
  // The count is in nanoseconds, so 300000000 gives 0.3. The largest count is about 9.2e9 seconds,
  // which fits the buffer easily in fixed notation.
  double secs = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// One generator per thread, seeded on first use, so drawing needs no lock.
std::mt19937& thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// Limits each single read while waiting for the Pong, not the whole wait.
constexpr auto kPingTimeout = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(2);
constexpr std::uint8_t kMaxRedirects = 3;
// Ids of the last attempts on a connection; a new id differs from all of them, so a
// late reply to an abandoned attempt can never answer a later request.
constexpr std::size_t kRecentIds = 16;

// Keeps huge time-outs from wrapping into the past: the sum stops at the clock's maximum, and a
// zero or negative d leaves t unchanged.
Clock::time_point saturating_add(Clock::time_point t, Duration d) {
  if (d.count() <= 0) return t;
  // max() - t would itself overflow for a negative t, and a t at or below zero plus d cannot pass
  // the maximum, so only positive times are tested.
  if (t.time_since_epoch().count() > 0 && d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// k must be at least 1, as it divides here; the caller passes the attempt index plus one. With d
// at the maximum, k = 1 returns d itself and k = 2 stays at the maximum.
Duration saturating_mul(Duration d, std::uint64_t k) {
  if (d.count() <= 0) return Duration::zero();
  if (static_cast<std::uint64_t>(d.count()) > static_cast<std::uint64_t>(Duration::max().count()) / k) {
    return Duration::max();
  }
  return d * static_cast<Duration::rep>(k);
}

}  // namespace

struct CommandInterface::Impl {
  std::mutex mutex;  // a call takes the interface exclusively
  std::string url;
  std::optional<websocket::Connection> conn;
  // Ring of the last ids: recent_next is the slot to overwrite and recent_count tells how many
  // entries are filled.
  std::array<std::uint16_t, kRecentIds> recent{};
  std::size_t recent_count = 0;
  std::size_t recent_next = 0;
  std::shared_ptr<kvr_interface::Clock> clock = kvr_interface::Clock::steady();

  // Measures a call's elapsed time and back-off through the replaceable clock; socket deadlines
  // use the steady clock directly.
  Clock::time_point now() const { return clock->now(); }
  void sleep(Duration d) const { clock->sleep(std::chrono::duration_cast<kvr_interface::Clock::duration>(d)); }

  std::uint16_t draw_id() {
    auto& rng = thread_rng();
    for (;;) {
      auto id = static_cast<std::uint16_t>(rng());
      bool seen = false;
      for (std::size_t i = 0; i < recent_count; ++i) seen = seen || recent[i] == id;
      // At most 16 of the 65536 ids are taken, so a redraw is rare and the loop ends quickly.
      if (seen) continue;
      recent[recent_next] = id;
      recent_next = (recent_next + 1) % kRecentIds;
      recent_count = std::min(recent_count + 1, kRecentIds);
      return id;
    }
  }

  void drop_connection() {
    if (conn) {
      conn->close();
      conn.reset();
    }
    // Late replies can only arrive on the connection that carried their request, so a new
    // connection starts with no ids to avoid.
    recent_count = 0;
    recent_next = 0;
  }

  std::expected<Bytes, CommandError> attempt(std::string_view command, const std::vector<SerdesValue>& args,
                                             Duration reply_timeout, websocket::Deadline connect_deadline);
};

std::expected<Bytes, CommandError> CommandInterface::Impl::attempt(std::string_view command,
                                                                   const std::vector<SerdesValue>& args,
                                                                   Duration reply_timeout,
                                                                   websocket::Deadline connect_deadline) {
  // An attempt whose slot has already passed ends at once: a zero wait must never
  // become an endless one.
  if (reply_timeout <= Duration::zero()) return std::unexpected(CommandError::command_timeout());

  const std::uint16_t id = draw_id();
  const Bytes request = frame::encode_request(command, id, args);

  if (!conn) {
    auto connected = websocket::connect_with_config(url, std::nullopt, kMaxRedirects, connect_deadline);
    if (!connected) return std::unexpected(map_ws_error(std::move(connected.error())));
    conn.emplace(std::move(connected->connection));
  }

  // Ping, then wait for the Pong: whatever the service sent before it is stale.
  static constexpr std::uint8_t kPing[] = {'A', 'S', 'D', 'F'};
  if (auto sent = conn->send_ping(kPing, Clock::now() + kWriteTimeout); !sent) {
    return std::unexpected(map_ws_error(std::move(sent.error())));
  }
  for (;;) {
    auto msg = conn->read(Clock::now() + kPingTimeout);
    if (!msg) {
      diag("Ping WS message error: " + msg.error().debug_string());
      return std::unexpected(map_ws_error(std::move(msg.error())));
    }
    // The Pong's payload is not compared, so a late Pong from an earlier attempt also ends this
    // wait; the id check below still rejects stale replies.
    if (msg->kind == websocket::MessageKind::Pong) break;
  }

  if (auto sent = conn->send_binary(request, Clock::now() + kWriteTimeout); !sent) {
    return std::unexpected(map_ws_error(std::move(sent.error())));
  }

  for (;;) {
    // The time-out applies to each read anew.
    auto msg = conn->read(saturating_add(Clock::now(), reply_timeout));
    if (!msg) return std::unexpected(map_ws_error(std::move(msg.error())));
    // A Pong can still turn up here when an earlier attempt gave up before its own arrived.
    if (msg->kind == websocket::MessageKind::Pong) continue;
    auto reply = frame::decode_reply(msg->payload);
    // A message that does not decode as a reply is passed over, and the wait goes on.
    if (!reply) continue;
    if (reply->id != id) {
      diag(fmt::format("Returned command id {} didn't match sent id {}, ignoring", reply->id, id));
      continue;
    }
    // The payload is copied out because the message it came from ends with this loop pass.
    if (reply->status == frame::kStatusOk) return Bytes(reply->payload.begin(), reply->payload.end());
    return std::unexpected(CommandError::command_failed(frame::reply_error_text(reply->payload)));
  }
}

CommandInterface::CommandInterface(std::string_view router_addr, std::string_view service)
    : impl_(std::make_unique<Impl>()) {
  impl_->url = fmt::format("ws://{}/device/{}/channel/", router_addr, service);
}
// Defaulted here, where Impl is complete, as unique_ptr needs for destruction. A moved-from
// interface has no Impl and may only be assigned to or destroyed.
CommandInterface::CommandInterface(CommandInterface&&) noexcept = default;
CommandInterface& CommandInterface::operator=(CommandInterface&&) noexcept = default;
CommandInterface::~CommandInterface() = default;

// Needs no lock, since the URL is set in the constructor and not changed afterwards.
const std::string& CommandInterface::url() const { return impl_->url; }

bool CommandInterface::connected() const {
  // Waits for a running call to finish, including its retries and back-off sleeps.
  std::lock_guard lock(impl_->mutex);
  return impl_->conn.has_value();
}

void CommandInterface::disconnect() {
  std::lock_guard lock(impl_->mutex);
  impl_->drop_connection();
}

// The clock must not be null, because the next call reads it without a check.
void CommandInterface::set_clock(std::shared_ptr<kvr_interface::Clock> clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

std::expected<SerdesValue, CommandError> CommandInterface::run(std::string_view command,
                                                               const std::vector<SerdesValue>& args, Duration timeout) {
  auto bytes = run_command(command, args, timeout);
  if (!bytes) return std::unexpected(bytes.error());
  serdesbuf::DesBuf reader(*bytes);
  return reader.pop_all_values_typed();
}

std::expected<Bytes, CommandError> CommandInterface::run_command(std::string_view command,
                                                                 const std::vector<SerdesValue>& args,
                                                                 Duration timeout) {
  // The call's total and its single slot are the same length, and with no retries a time-out of
  // the first attempt is final.
  return run_command_retries(command, args, timeout, timeout, 0);
}

std::expected<Bytes, CommandError> CommandInterface::run_command_timeout(std::string_view command,
                                                                         const std::vector<SerdesValue>& args,
                                                                         Duration total, Duration per_attempt) {
  // A time-out of the first attempt is returned at once, while connection errors are retried for
  // as long as total lasts.
  return run_command_retries(command, args, total, per_attempt, 0);
}

std::expected<Bytes, CommandError> CommandInterface::run_command_retries(std::string_view command,
                                                                         const std::vector<SerdesValue>& args,
                                                                         Duration total, Duration per_attempt,
                                                                         std::uint32_t retries) {
  // Held through all attempts and sleeps, so calls from several threads run one after another and
  // their requests never mix on the connection.
  std::lock_guard lock(impl_->mutex);
  Impl& im = *impl_;
  const auto start = im.now();
  std::uint64_t attempt_index = 0;
  std::uint64_t connection_errors = 0;
  for (;;) {
    const auto now = im.now();
    const Duration elapsed = now - start;
    // Checked only between attempts, so one already under way may end after total. A total of zero
    // returns a time-out without trying.
    if (elapsed >= total) break;
    // Slots are counted from the start of the call, not from each attempt. With 2 s per attempt, a
    // second attempt starting at 2.1 s gets 1.9 s. If the first took 5 s, the second and third
    // slots (ending at 4 s and 6 s) leave zero and 1 s; the zero one times out at once but still
    // uses up an attempt.
    const Duration slot_end = saturating_mul(per_attempt, attempt_index + 1);
    const Duration reply_timeout = slot_end > elapsed ? slot_end - elapsed : Duration::zero();
    // Connecting may take what is left of the whole call, no more.
    const auto connect_deadline = saturating_add(Clock::now(), total - elapsed);

    auto result = im.attempt(command, args, reply_timeout, connect_deadline);
    if (result) return result;
    const CommandError& err = result.error();
    switch (err.kind()) {
      // The service has answered, so repeating the command would only run it again.
      case CommandError::Kind::CommandFailed: return result;
      case CommandError::Kind::ConnectionError: {
        diag(fmt::format("Connection error running command {} on {}: {}, reconnecting", command, im.url,
                         err.ws_error()->text()));
        ++connection_errors;
        const std::uint64_t n = connection_errors;
        // The wait grows with the square of the error count: 100, 400, 900, 1600, 2500 ms, then
        // 3000 ms from the sixth error on. The early cut also keeps the square from overflowing.
        const std::uint64_t ms = n >= 6 ? 3000 : std::min<std::uint64_t>(100 * n * n, 3000);
        im.drop_connection();
        im.sleep(std::chrono::milliseconds(ms));
        break;
      }
      case CommandError::Kind::CommandTimeout:
        // attempt_index starts at 0, so retries = 2 allows three attempts before a time-out is
        // returned.
        if (attempt_index == retries) {
          diag(fmt::format("Command timeout running command {} on {} ({}s)", command, im.url,
                           seconds_text(reply_timeout)));
          return result;
        }
        diag(fmt::format("Command timeout running command {} on {} ({}s), retrying", command, im.url,
                         seconds_text(reply_timeout)));
        break;
    }
    ++attempt_index;
  }
  return std::unexpected(CommandError::command_timeout());
}

std::expected<Bytes, CommandError> CommandInterface::run_command_inner(std::string_view command,
                                                                       const std::vector<SerdesValue>& args,
                                                                       Duration reply_timeout) {
  std::lock_guard lock(impl_->mutex);
  // A lone attempt may spend its Pong wait and its reply time on connecting, no more.
  auto connect_deadline = saturating_add(Clock::now() + kPingTimeout, reply_timeout);
  return impl_->attempt(command, args, reply_timeout, connect_deadline);
}

}  // namespace kvr_interface::cmd_interface
