#pragma once
// Stand-ins for testing code that uses the receiver library (link the static library
// zedf9p_testkit; include "testkit.hpp"):
//
//  - VirtualClock: the shared virtual clock, whose sleeps advance time at once.
//  - ReceiverModel: what a ZED-F9P answers on UART1: MON-VER polls, CFG-VALSET with ACK/NAK (or
//    silence; a VALSET holding a key that receiver_keys() lacks is NAKed whole, as on hardware),
//    the UART1 baud change (acknowledged at the old rate, then switched). Bytes sent at a
//    baud other than the receiver's arrive garbled, as on a real line.
//  - SimLine: the model behind an in-memory SerialPort on virtual time; reads are cut into
//    pieces of `piece` bytes; DeviceIo io() plugs it into Device::open / Device::autodetect. It
//    can play a receiver still starting, that answers nothing for a while.
//  - PtyReceiver: the model on a pseudo-terminal whose master side it owns; it honours the baud
//    the program sets on the slave (tcgetattr on the master), so a real Device on path() sees
//    the baud search and baud change as on hardware.
//  - NtripCaster: a caster on 127.0.0.1 (free port) answering NTRIP 2 with or without chunked
//    transfer coding, "ICY 200 OK" (with or without an empty line after it), 401, a sourcetable,
//    a bare status, or silence; it records
//    requests, uploaded bytes and live connections. Mode Raw makes it a plain TCP byte source.
//  - LogCapture: collects the library's diagnostic lines while it lives.
//  - SilentLookup: a host name lookup that never answers.
//  - Payload and encode_*: UBX payload builders for scripted receiver output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "zedf9p/clock.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/ubx/cfg.hpp"
#include "zedf9p/ubx/messages.hpp"

namespace zedf9p::testkit {

using VirtualClock = kvr_interface::VirtualClock;

// Little-endian payload builder.
class Payload {
 public:
  explicit Payload(std::size_t size = 0) : bytes_(size, 0) {}
  Payload& u1(std::size_t off, std::uint8_t v);
  Payload& u2(std::size_t off, std::uint16_t v);
  Payload& u4(std::size_t off, std::uint32_t v);
  Payload& i1(std::size_t off, std::int8_t v) { return u1(off, static_cast<std::uint8_t>(v)); }
  Payload& i2(std::size_t off, std::int16_t v) { return u2(off, static_cast<std::uint16_t>(v)); }
  Payload& i4(std::size_t off, std::int32_t v) { return u4(off, static_cast<std::uint32_t>(v)); }
  Payload& text(std::size_t off, std::string_view s);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Payloads as the receiver sends them.
std::vector<std::uint8_t> encode_nav_pvt(const NavPvt& p);
std::vector<std::uint8_t> encode_nav_hpposllh(const NavHpPosLlh& m);
std::vector<std::uint8_t> encode_mon_ver(const MonVer& v);
// "$" + body + "*" + checksum, and CR LF when asked.
std::string nmea_sentence(const std::string& body, bool line_end = false);
std::vector<std::uint8_t> ubx_frame(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload);

// One key of the receiver's configuration database.
struct ReceiverKey {
  std::string_view name;
  std::uint32_t id;
  CfgType type;
};
// The keys the modelled receiver knows (kept apart from the driver's registry on purpose).
std::span<const ReceiverKey> receiver_keys();
const ReceiverKey* receiver_key(std::uint32_t id);

class ReceiverModel {
 public:
  struct Options {
    std::uint32_t baud = 38400;
    bool answer_mon_ver = true;
    bool answer_valset = true;            // false: VALSET goes unanswered
    std::set<std::uint32_t> reject_keys;  // a VALSET holding any of them is NAKed
    bool answer_baud_change = true;       // false: no ACK for the UART1 baud item (still applied)
    MonVer identity{
        "EXT CORE 1.00 (test)", "00190000", {"ROM BASE 0x118B2060", "FWVER=HPG 1.32", "PROTVER=27.31", "MOD=ZED-F9P"}};
  };

  explicit ReceiverModel(Options o);

  // Bytes from the host, sent at host_baud. Returns what the receiver sends back, each piece
  // with the baud it is sent at.
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> receive(std::span<const std::uint8_t> bytes,
                                                                           std::uint32_t host_baud);

  std::uint32_t baud() const;
  void set_options(const Options& o);
  // Records.
  std::vector<std::vector<std::uint8_t>> valset_payloads() const;
  std::size_t mon_ver_polls() const;
  std::vector<std::uint8_t> rtcm_received() const;    // every whole RTCM 3 frame, in order
  std::map<std::uint32_t, CfgValue> applied() const;  // accepted values by key id
  std::size_t garbled_bytes() const;

 private:
  mutable std::mutex mutex_;
  Options opt_;
  Parser parser_;
  std::vector<std::vector<std::uint8_t>> valsets_;
  std::vector<std::uint8_t> rtcm_;
  std::size_t mon_ver_polls_ = 0;
  std::size_t garbled_ = 0;
  std::map<std::uint32_t, CfgValue> applied_;
};

// Scrambles bytes that cross a line at the wrong baud.
std::vector<std::uint8_t> garble(std::span<const std::uint8_t> bytes);

class SimLine : public std::enable_shared_from_this<SimLine> {
 public:
  static std::shared_ptr<SimLine> make(ReceiverModel::Options o = {});

  DeviceIo io();
  std::shared_ptr<VirtualClock> clock() const { return clock_; }
  ReceiverModel& model() { return model_; }

  // Receiver output queued for the host, sent at the receiver's current baud.
  void inject(std::span<const std::uint8_t> bytes);
  void inject_ubx(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload);

  std::size_t piece = 7;                  // bytes per read
  std::set<std::uint32_t> unopenable;     // opening at these bauds fails
  std::optional<std::string> fail_reads;  // every read fails with this io error text
  std::optional<std::string> fail_writes;
  // A receiver still starting: until the clock reaches this instant it takes in what it is sent
  // (the model counts it) but answers none of it.
  std::optional<Clock::time_point> starting_until;
  std::size_t opens() const { return opens_; }
  std::size_t pending() const;
  std::vector<std::uint32_t> port_bauds() const;  // baud of each port read, newest last (deduplicated runs)

 private:
  friend class SimPort;
  explicit SimLine(ReceiverModel::Options o);
  mutable std::mutex mutex_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ReceiverModel model_;
  std::deque<std::pair<std::uint8_t, std::uint32_t>> to_host_;
  std::size_t opens_ = 0;
  std::vector<std::uint32_t> bauds_seen_;
};

class PtyReceiver {
 public:
  explicit PtyReceiver(ReceiverModel::Options o = {});
  ~PtyReceiver();
  PtyReceiver(const PtyReceiver&) = delete;
  PtyReceiver& operator=(const PtyReceiver&) = delete;

  const std::string& path() const { return path_; }
  ReceiverModel& model() { return model_; }
  // Receiver output, written at the receiver's baud.
  void inject(std::span<const std::uint8_t> bytes);
  // The baud the program has set on the slave side.
  std::uint32_t host_baud() const;

 private:
  void loop();
  ReceiverModel model_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex inject_mutex_;
  std::vector<std::uint8_t> injected_;
  std::thread thread_;
};

class NtripCaster {
 public:
  enum class Mode {
    Ntrip2,         // "HTTP/1.1 200 OK", body as is
    Ntrip2Chunked,  // "HTTP/1.1 200 OK" with "Transfer-Encoding: chunked"
    Icy,            // "ICY 200 OK" and an empty line
    IcyAtOnce,      // "ICY 200 OK", the data right after it
    Unauthorized,   // "HTTP/1.1 401 Unauthorized"
    Sourcetable,    // "SOURCETABLE 200 OK" and a table, then close
    BareStatus,     // "HTTP/1.1 200" without reason phrase
    Silent,         // accepts the connection, never answers
    Raw,            // a plain TCP source: no request expected, the body at once
    HeadCut,        // "HTTP/1.1 200 OK" and a header without the blank line, then the end of its stream
  };
  struct Options {
    Mode mode = Mode::Ntrip2;
    std::vector<std::uint8_t> stream;       // body bytes after the head
    std::size_t piece = 100;                // bytes per write
    std::chrono::milliseconds interval{5};  // between writes
    bool close_after_stream = false;        // end the connection when the body is out
    bool silent_after_stream = true;        // otherwise keep it open and quiet
    bool first_piece_with_head = false;     // reply head and first piece in one write
    std::chrono::milliseconds reply_delay{0};  // a busy caster: between a request and its reply
  };

  explicit NtripCaster(Options o);
  ~NtripCaster();
  NtripCaster(const NtripCaster&) = delete;
  NtripCaster& operator=(const NtripCaster&) = delete;

  std::uint16_t port() const { return port_; }
  void set_mode(Mode m);
  std::vector<std::string> requests() const;  // request heads in arrival order
  std::string uploads() const;                // every byte clients sent after their request heads
  int connections() const;                    // accepted so far
  int open_connections() const;               // not yet closed by the client

 private:
  void accept_loop();
  void serve(int fd);
  Options opt_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string uploads_;
  int connections_ = 0;
  int open_ = 0;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // "level|text" lines, e.g. "warning|rejected: CFG-RATE-MEAS (0x30210001)".
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view needle) const;  // lines containing the text

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_device_, old_corrections_;
};

// The number of this process's threads of that name.
int threads_named(std::string_view name);

// A host name lookup that never answers while it lives (name servers that stay silent): each
// lookup waits until the stand-in gives up or is dropped, then fails. Its lookups hold only shared
// state.
class SilentLookup {
 public:
  SilentLookup();
  ~SilentLookup();
  SilentLookup(const SilentLookup&) = delete;
  SilentLookup& operator=(const SilentLookup&) = delete;
  corrections::Timings::Lookup lookup() const;
  std::vector<std::string> asked() const;  // the names asked, in order
  int unanswered() const;                  // lookups waiting for an answer: the threads they hold
  void give_up();                          // this lookup and every later one fail at once

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> asked;
    int unanswered = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zedf9p::testkit
