#include "panelhost/live_state/state_ws.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/core/channels_async.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {

namespace net = boost::asio;
namespace lg = kvr_interface::log;
using webserver::WebSocket;

ConnectionSubscriptions::ConnectionSubscriptions(std::shared_ptr<const UIState> state) : state_(std::move(state)) {}

ConnectionSubscriptions::~ConnectionSubscriptions() {
  if (keys_.empty()) return;
  auto subs = state_->state_subscribers.lock_p();
  for (const auto& key : keys_) {
    auto it = subs->find(key);
    if (it == subs->end()) continue;
    if (it->second <= 1)
      subs->erase(it);
    else
      --it->second;
  }
}

void ConnectionSubscriptions::set(const std::string& key, bool on) {
  auto subs = state_->state_subscribers.lock_p();
  if (on) {
    if (keys_.insert(key).second) ++(*subs)[key];
    return;
  }
  if (keys_.erase(key) == 0) return;
  auto it = subs->find(key);
  if (it == subs->end()) return;
  if (it->second <= 1)
    subs->erase(it);
  else
    --it->second;
}

std::optional<std::vector<std::pair<std::string, bool>>> parse_subscription(std::string_view text) {
  auto j = kvr_interface::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_boolean()) return std::nullopt;
    // A key the live state does not have would only take room in the connection's and
    // the server's subscription lists for as long as the connection lasts.
    if (is_state_key(it.key())) out.emplace_back(it.key(), it.value().get<bool>());
  }
  return out;
}

std::string render_state_message(const StateDict& dict) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dict.values) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

namespace {

// One compressor per thread, reset for each message: setting one up costs a quarter of a
// megabyte of tables, which every update to every subscriber would otherwise allocate,
// clear and give back. A reset compressor writes exactly what a new one would.
class FastDeflater {
 public:
  FastDeflater() {
    // 15 + 16: a gzip wrapper with zlib's minimal header (no name, time 0).
    if (deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~FastDeflater() { deflateEnd(&zs_); }
  FastDeflater(const FastDeflater&) = delete;
  FastDeflater& operator=(const FastDeflater&) = delete;

  std::string pack(std::string_view data) {
    if (deflateReset(&zs_) != Z_OK) throw std::runtime_error("deflateReset");
    std::string out(deflateBound(&zs_, static_cast<uLong>(data.size())) + 32, '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
};

}  // namespace

std::string gzip_fast(std::string_view data) {
  thread_local FastDeflater deflater;
  return deflater.pack(data);
}

namespace {

std::string kind_name(WebSocket::Message::Kind k) {
  switch (k) {
    case WebSocket::Message::Kind::Text: return "Text";
    case WebSocket::Message::Kind::Binary: return "Binary";
    case WebSocket::Message::Kind::Ping: return "Ping";
    case WebSocket::Message::Kind::Pong: return "Pong";
    case WebSocket::Message::Kind::Close: return "Close";
  }
  return "Frame";
}

// "Binary([1, 2, 3])", at most 64 bytes shown.
std::string debug_message(const WebSocket::Message& m) {
  std::string bytes;
  std::size_t n = std::min<std::size_t>(m.data.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(static_cast<unsigned char>(m.data[i]));
  }
  if (n < m.data.size()) bytes += ", ...";
  return fmt::format("{}([{}])", kind_name(m.kind), bytes);
}

// What one connection may have waiting: a few messages, and past the first of them no
// more than kInboxBytes. A browser sends a handful of small subscriptions; a client that
// goes on sending while it reads nothing of what it is sent is dropped instead.
constexpr std::size_t kInboxMessages = 16;
constexpr std::size_t kInboxBytes = 1u << 20;

// Incoming messages, read by their own coroutine so that waiting for the next one never
// means cancelling a read half-way through a frame.
struct Inbox {
  Inbox(const net::any_io_executor& ex, std::chrono::milliseconds wait) : room(ex), room_wait(wait) {}
  std::deque<std::optional<WebSocket::Message>> items;  // nothing: the stream ended
  std::size_t bytes = 0;                                // data of the waiting messages
  net::steady_timer room;                               // cancelled when a message is taken
  std::chrono::milliseconds room_wait;                  // how long a full inbox waits for room
  bool done = false;                                    // the session has ended
  bool waiting = false;                                 // the loop waits for the state-changed signal
  net::cancellation_signal wake;                        // a message came: ends that wait

  bool has_room_for(const WebSocket::Message& m) const {
    if (items.empty()) return true;
    return items.size() < kInboxMessages && bytes + m.data.size() <= kInboxBytes;
  }
};

net::awaitable<void> read_into(WebSocket ws, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto m = co_await ws.read();
    // A Pong without payload answers the stream's own keep-alive ping: nothing the browser said.
    if (m && m->kind == WebSocket::Message::Kind::Pong && m->data.empty()) continue;
    while (m && !inbox->has_room_for(*m)) {
      inbox->room.expires_after(inbox->room_wait);
      auto [ec] = co_await inbox->room.async_wait(net::as_tuple(net::use_awaitable));
      if (inbox->done) co_return;
      if (!ec && !inbox->has_room_for(*m)) {  // no message was taken in time
        ws.drop();
        m = std::unexpected(std::make_error_code(std::errc::no_buffer_space));
      }
    }
    if (m) {
      inbox->bytes += m->data.size();
      inbox->items.emplace_back(std::move(*m));
    } else {
      inbox->items.emplace_back(std::nullopt);
    }
    if (inbox->waiting) inbox->wake.emit(net::cancellation_type::terminal);
    if (!m) co_return;
  }
}

// What one pass of one connection sends.
struct Update {
  std::shared_ptr<const std::string> packed;  // the gzip member; none when the dictionary was empty
  bool more_pending = false;
};

// Updates waiting to be built, one queue per I/O thread. One signal wakes every connection
// at once: one task on the blocking pool builds their updates one after the other, instead
// of a pool thread woken for each connection, all of them then contending for the same
// state locks. Connections whose sent counts are equal (the same page, up to date) would
// get the same dictionary: it is built, written and compressed once for them all, as long
// as no state-changed signal came after it was built (a connection woken by a later signal
// must see that signal's change).
class UpdateQueue {
 public:
  struct Job {
    SentCounts* sent;
    const UIState* state;
    Update* update;
    std::exception_ptr* error;
    std::move_only_function<void()> resume;  // posts the waiting connection on
  };

  // True when the caller is to start drain() on the pool.
  bool add(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    return !std::exchange(draining_, true);
  }

  // On the pool: builds until no job is left.
  void drain() {
    std::unique_lock lock(mu_);
    std::deque<Built> built;
    while (!jobs_.empty()) {
      auto batch = std::move(jobs_);
      jobs_.clear();
      lock.unlock();
      for (auto it = batch.begin(); it != batch.end(); ++it) {
        auto& job = *it;
        // A build is kept for others only where one of the jobs still waiting would
        // take it (their connections wait, so their counts hold still): subscribers
        // that all differ cost no copies.
        const bool wanted = std::any_of(std::next(it), batch.end(), [&](const Job& other) {
          return other.state == job.state && *other.sent == *job.sent;
        });
        try {
          build(job, built, wanted);
        } catch (...) {
          *job.error = std::current_exception();
        }
        std::exchange(job.resume, nullptr)();
      }
      lock.lock();
    }
    draining_ = false;
  }

 private:
  struct Built {
    const UIState* state;
    channels::StateChangedReceiver signal;  // marked seen before the build
    SentCounts before, after;
    Update update;
  };
  // How many different sent counts a drain remembers.
  static constexpr std::size_t kBuiltKept = 8;

  void build(Job& job, std::deque<Built>& built, bool keep) {
    for (auto& b : built) {
      if (b.state == job.state && b.before == *job.sent && !b.signal.has_changed()) {
        *job.sent = b.after;
        *job.update = b.update;
        return;
      }
    }
    if (!keep) {
      *job.update = build_one(*job.sent, *job.state);
      return;
    }
    auto signal = job.state->subscribe_state_changed();
    signal.mark_seen();
    SentCounts before = *job.sent;
    *job.update = build_one(*job.sent, *job.state);
    if (built.size() == kBuiltKept) built.pop_front();
    built.push_back({job.state, std::move(signal), std::move(before), *job.sent, *job.update});
  }

  Update build_one(SentCounts& sent, const UIState& state) {
    StateDict dict = get_new_state_dict(sent, state);
    if (dict.values.empty()) return {};
    return {std::make_shared<const std::string>(gzip_fast(render_state_message(dict))), dict.more_pending};
  }

  std::mutex mu_;
  std::vector<Job> jobs_;
  bool draining_ = false;  // a task on the pool takes the jobs
};

net::awaitable<void> drain_on_pool(WebSocket ws, std::shared_ptr<UpdateQueue> queue) {
  co_await ws.run_blocking([&] { queue->drain(); });
}

// The next update of a connection, built on the blocking pool (get_new_state_dict takes
// locks that other threads may hold for long); the connection resumes on its own executor.
net::awaitable<Update> build_update(SentCounts& sent, const std::shared_ptr<UIState>& state, WebSocket& ws) {
  static thread_local const auto this_thread_queue = std::make_shared<UpdateQueue>();
  auto queue = this_thread_queue;  // this thread's, taken before the coroutine suspends
  Update update;
  std::exception_ptr error;
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = net::get_associated_executor(handler);
        auto resume = [h = std::move(handler), ex]() mutable { net::post(ex, std::move(h)); };
        if (queue->add({&sent, state.get(), &update, &error, std::move(resume)}))
          net::co_spawn(ws.executor(), drain_on_pool(ws, queue), net::detached);
      },
      net::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return update;
}

// One pass: messages until the dictionary is empty or nothing more is pending.
net::awaitable<bool> send_updates(SentCounts& sent, const std::shared_ptr<UIState>& state, WebSocket& ws) {
  for (;;) {
    Update update = co_await build_update(sent, state, ws);
    if (!update.packed) co_return true;
    if (co_await ws.write_binary(*update.packed)) co_return false;
    if (!update.more_pending) co_return true;
  }
}

}  // namespace

namespace {
net::awaitable<bool> serve_connection(const std::shared_ptr<UIState>& state, WebSocket& ws, Inbox& inbox);
}

net::awaitable<void> state_ws_session(std::shared_ptr<UIState> state, WebSocket ws,
                                      std::chrono::milliseconds inbox_room_wait) {
  auto inbox = std::make_shared<Inbox>(ws.executor(), inbox_room_wait);
  net::co_spawn(ws.executor(), read_into(ws, inbox), net::detached);
  const bool close = co_await serve_connection(state, ws, *inbox);
  inbox->done = true;  // a reader waiting for room stops
  inbox->room.cancel();
  if (close) co_await ws.close();
}

namespace {

// The connection's loop; true when it ended by a bad message or a failed send (the
// subscriptions are given back before the close handshake starts).
net::awaitable<bool> serve_connection(const std::shared_ptr<UIState>& state, WebSocket& ws, Inbox& inbox_ref) {
  auto changed = state->subscribe_state_changed();
  changed.mark_seen();
  SentCounts sent;
  ConnectionSubscriptions subs(state);
  auto* inbox = &inbox_ref;
  for (;;) {
    if (inbox->items.empty()) {
      // The signal, or a message that cancels the wait. One wait, not two raced: a
      // signal that completes it is never lost to a message that comes at the same time.
      inbox->waiting = true;
      auto [ec] = co_await channels::async_wait_changed(
          changed, net::bind_cancellation_slot(inbox->wake.slot(), net::as_tuple(net::use_awaitable)));
      inbox->waiting = false;
      if (!ec && !co_await send_updates(sent, state, ws)) break;
      continue;
    }
    auto item = std::move(inbox->items.front());
    inbox->items.pop_front();
    if (!item) co_return false;  // the stream ended: quietly
    inbox->bytes -= item->data.size();
    inbox->room.cancel();
    if (item->kind != WebSocket::Message::Kind::Text) {
      lg::warn("W:Got other message: {}", {debug_message(*item)});
      continue;
    }
    auto parsed = parse_subscription(item->data);
    if (!parsed) break;
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [key, on] : *parsed) {
      subs.set(key, on);
      if (on)
        sent.try_emplace(key, 0);
      else
        sent.erase(key);
      shown[key] = on;
    }
    lg::debug("D:Got subscriptions: {}", {shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    if (!co_await send_updates(sent, state, ws)) break;
  }
  co_return true;
}

}  // namespace

namespace {

net::awaitable<void> upgraded(std::shared_ptr<webserver::Request> req, WebSocket ws,
                              std::chrono::milliseconds inbox_room_wait) {
  auto state = req->state<UIState>();
  if (!state) co_return;
  co_await state_ws_session(std::move(state), std::move(ws), inbox_room_wait);
}

}  // namespace

webserver::Route state_ws(std::chrono::milliseconds inbox_room_wait) {
  // Not a coroutine itself: the session must not outlive a capture of the handler.
  return webserver::Route::upgrade("/state_ws",
                                   [inbox_room_wait](std::shared_ptr<webserver::Request> req, WebSocket ws) {
                                     return upgraded(std::move(req), std::move(ws), inbox_room_wait);
                                   })
      .named("state_ws")
      .limited_to(kSubscriptionLimit);
}

}  // namespace panelhost
