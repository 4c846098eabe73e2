#pragma once
// Correction sources: an NTRIP 2.0 caster (optionally with GGA position uploads), a raw TCP
// stream, a file or standard input. A source runs on its own thread "corrections" and hands
// the bytes, unexamined, over a bounded channel of 64 chunks. Dropping the receiving end stops
// the thread and joins it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvr_interface/channel.hpp"
#include "zedf9p/clock.hpp"
#include "zedf9p/error.hpp"

namespace zedf9p {

struct NtripConfig {
  std::string host;
  std::uint16_t port = 2101;
  std::string mountpoint;  // as configured: may be empty, may begin with "/"
  std::optional<std::string> user;
  std::optional<std::string> password;

  // Refuses a host, mountpoint or user name that would change the request: control
  // characters or blanks (and ':' in the user name).
  Result<void> check() const;

  friend bool operator==(const NtripConfig&, const NtripConfig&) = default;
};

struct Source {
  struct Ntrip {
    NtripConfig config;
    friend bool operator==(const Ntrip&, const Ntrip&) = default;
  };
  struct Tcp {
    std::string host;
    std::uint16_t port = 2101;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct File {
    std::string path;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Stdin {
    friend bool operator==(const Stdin&, const Stdin&) = default;
  };
  std::variant<Ntrip, Tcp, File, Stdin> kind;

  // "-", "file:PATH", "tcp://HOST[:PORT]", "ntrip://[USER[:PASS]@]HOST[:PORT]/MOUNT", else a file.
  static Result<Source> parse(std::string_view text);

  friend bool operator==(const Source&, const Source&) = default;
};

// "host:port" at the last ':'; no ':' gives port 2101.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

using Chunk = std::vector<std::uint8_t>;

// What the source last made of its caster, for the operator: the reason the last connection
// failed or ended, or none once a caster streams data again.
struct SourceNotice {
  std::optional<std::string> error;
};

namespace detail {
// The source's latest notice, beside the chunk channel.
struct NoticeSlot {
  std::mutex mutex;
  std::optional<std::string> error;
  bool fresh = false;
};
// The thread of a spawned source; its destruction stops and joins it.
class SourceThread;
// The answer of one name lookup, shared by the thread that looks the name up and the sources that
// wait for it.
struct LookupAnswer;
}  // namespace detail

// Sending end, owned by the source thread.
class ChunkSender {
 public:
  ChunkSender(kvr_interface::channel::Sender<Chunk> tx, std::shared_ptr<detail::NoticeSlot> notice);
  // Blocks while the channel is full; false when the receiving end is gone.
  bool send(Chunk chunk);
  // Waits up to d; true as soon as the receiving end is gone (used for the waits between
  // reconnections, so a stopped source ends promptly).
  bool wait_receiver_gone(std::chrono::milliseconds d);
  // Replaces the notice the receiving end sees; the same error again is no news.
  void notify(std::optional<std::string> error);

 private:
  kvr_interface::channel::Sender<Chunk> tx_;
  std::shared_ptr<detail::NoticeSlot> notice_;
};

// Receiving end, owned by the worker. Dropping it stops the source at its next hand-over;
// one made by corrections::spawn also interrupts the source's wait for its peer and joins
// its thread (at most a few seconds; a thread that overstays is let go and logged).
class ChunkReceiver {
 public:
  ChunkReceiver(kvr_interface::channel::Receiver<Chunk> rx, std::shared_ptr<detail::NoticeSlot> notice);
  ChunkReceiver(ChunkReceiver&&) noexcept;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept;
  ~ChunkReceiver();
  // For corrections::spawn: the receiver becomes the owner of the source's thread.
  void own(std::unique_ptr<detail::SourceThread> thread);
  // A waiting chunk, without blocking.
  std::optional<Chunk> try_recv();
  // Waits up to the time-out for a chunk.
  std::optional<Chunk> recv_for(std::chrono::milliseconds timeout);
  // The sending end is gone and nothing is waiting.
  bool closed() const;
  // The source's notice when it changed since the last call.
  std::optional<SourceNotice> take_notice();

 private:
  // Destroyed last: the channel's end goes first, so a source blocked on a full channel ends.
  std::unique_ptr<detail::SourceThread> thread_;
  kvr_interface::channel::Receiver<Chunk> rx_;
  std::shared_ptr<detail::NoticeSlot> notice_;
};

// A bounded channel of chunks.
std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity);

// The latest complete GGA sentence ("$" to CR LF) for the uploader; written by the worker.
class PositionSlot {
 public:
  void set(std::string sentence);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> sentence_;
};

namespace corrections {

inline constexpr std::size_t channel_capacity = 64;
inline constexpr std::size_t read_size = 4096;

// Looks a host name up: its addresses as numeric texts.
using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The name lookups of the sources spawned with one set of timings (copies share them): each runs
// on a thread "name-lookup" of its own that nothing waits for, since the system's lookup cannot be
// stopped and may take as long as the name servers do. One name has one lookup at a time: a source
// that asks for a name being looked up waits for that lookup, also one a stopped source began.
// Another name is looked up at once, beside the others, as long as fewer than most_at_once run;
// beyond that it waits until one of them ends, and then it is looked up as long as it is the name
// asked for last (one queued before another name was asked for is no longer wanted and dropped).
// So sources stopped and started again, or set anew, any number of times while the name servers
// stay silent leave one lookup behind per name at most, and most_at_once in all.
class NameLookups {
 public:
  static constexpr std::size_t most_at_once = 4;

  NameLookups();
  // The answer of the lookup of `host` that the asking source waits for (none when no thread
  // can be started for it).
  Result<std::shared_ptr<detail::LookupAnswer>> ask(const std::string& host, const Lookup& lookup) const;
  // The names asked for so far.
  std::size_t asked() const;
  // What a source that asked for `host` and stopped waiting after `waited` was waiting for: the
  // name servers' answer for its name, or for the names looked up before it.
  std::string unanswered(const std::string& host, std::chrono::milliseconds waited) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits of the source thread; the defaults are the service's, tests shorten them.
struct Timings {
  std::chrono::milliseconds read_timeout{30000};       // empty chunk after this much silence
  std::chrono::milliseconds caster_silence{60000};     // NTRIP: reconnect after this much silence
  std::chrono::milliseconds reconnect_wait{5000};      // NTRIP / raw TCP: wait before reconnecting
  std::chrono::milliseconds refused_wait_max{300000};  // NTRIP: the wait doubles after each refusal up to this
  std::chrono::milliseconds upload_interval{10000};    // GGA uploads
  std::chrono::milliseconds connect_timeout{10000};    // one connect attempt over all addresses
  std::chrono::milliseconds write_timeout{10000};      // request and upload writes
  // When set, the waits between connections are slept on it (virtual time in tests).
  std::shared_ptr<Clock> clock;
  // Looks a host name up, in `lookups`: a stop or the connect time-out ends the wait for it at
  // once. None: the system's lookup.
  using Lookup = corrections::Lookup;
  Lookup lookup;
  NameLookups lookups;
};

// The wait before the next caster connection after `refusals` refusals in a row (0: none).
// Casters ban addresses that repeat a refused login, so each refusal doubles the wait.
std::chrono::milliseconds reconnect_wait(const Timings& t, unsigned refusals);

// Starts the thread "corrections" running the source; returns the receiving end.
Result<ChunkReceiver> spawn(Source source, std::shared_ptr<PositionSlot> slot = nullptr, Timings timings = {});

// The body of the thread; returns when the source ends or the receiving end is gone.
Result<void> run(Source source, ChunkSender& tx, std::shared_ptr<PositionSlot> slot = nullptr, Timings timings = {});

}  // namespace corrections

}  // namespace zedf9p
