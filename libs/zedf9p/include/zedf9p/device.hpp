#pragma once
// One GNSS receiver at the end of a serial line: the event queue, framer and link counters, and
// the conversations the service needs (baud search, MON-VER probe, acknowledged and chunked
// configuration writes, UART1 baud change).
//
// All I/O goes through one injected SerialPort (read with the port's time-out or of what is
// there, write, set baud, discard input) and one Clock, so tests drive a Device from a scripted
// receiver on virtual time.
// A Device is used by one thread at a time; it has no locks and starts no threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zedf9p/clock.hpp"
#include "zedf9p/error.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/ubx/cfg.hpp"
#include "zedf9p/ubx/messages.hpp"

namespace zedf9p {

using Event = std::variant<UbxMessage, NmeaSentence, Rtcm3Frame>;

// The device's I/O. Serial settings: 8N1, no flow control.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Waits at most the read time-out given at opening; a time-out or an interrupted read
  // returns 0. Other failures are Error::Io.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Takes what the line holds now without waiting; 0 when it holds nothing.
  virtual Result<std::size_t> read_available(std::span<std::uint8_t> buf) = 0;
  // Writes every byte and flushes; Error::Io.
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  // Error::Serial.
  virtual Result<void> set_baud(std::uint32_t baud) = 0;
  // Drops input not yet read.
  virtual Result<void> discard_input() = 0;
};

// Opens a port at a baud with a read time-out; failure is Error::Serial.
using PortOpener = std::function<Result<std::unique_ptr<SerialPort>>(const std::string& port, std::uint32_t baud,
                                                                     std::chrono::milliseconds read_timeout)>;

struct DeviceIo {
  PortOpener open_port;
  std::shared_ptr<Clock> clock;

  // Real serial ports (Boost.Asio) and the steady clock.
  static DeviceIo system();
};

// Opens a real serial port (raw 8N1, no flow control).
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& port, std::uint32_t baud,
                                                     std::chrono::milliseconds read_timeout);

// A byte sink for the raw copy of everything read; called on the device's thread.
class RawLog {
 public:
  virtual ~RawLog() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;  // failure: Error::Io
};

// The link counters (with the framer's two, the "link" group of the service's report).
struct LinkStats {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t ubx = 0;
  std::uint64_t nmea = 0;
  std::uint64_t rtcm = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bad_checksum = 0;
  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

class Device {
 public:
  using Ms = std::chrono::milliseconds;

  // A terminal holds at most 4095 unread bytes: a read that takes as many may have left more.
  static constexpr std::size_t read_size = 4095;
  // After a read that brought bytes, the next read waits until this long after it (see pump).
  static constexpr Ms read_pause{4};
  static constexpr Ms probe_budget{1500};
  static constexpr Ms autodetect_read_timeout{50};
  static constexpr Ms valset_ack_timeout{1500};
  static constexpr Ms baud_change_ack_timeout{600};
  static constexpr Ms baud_change_settle{150};
  static constexpr Ms baud_change_probe{2000};

  static Result<Device> open(const std::string& port, std::uint32_t baud, Ms read_timeout,
                             DeviceIo io = DeviceIo::system());
  // Tries the rates in order (50 ms reads, 1.5 s MON-VER probe each).
  static Result<Device> autodetect(const std::string& port, std::span<const std::uint32_t> bauds,
                                   DeviceIo io = DeviceIo::system());

  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();

  // Polls UBX-MON-VER (after emptying the framer and the queue) and waits for the answer.
  Result<MonVer> probe(Ms timeout);
  // One read of at most read_size bytes, framed and queued; returns the bytes read.
  // After a read that brought bytes, the next read first sleeps until read_pause after it
  // (not at all after a full read) and takes what the line holds then; only a line that
  // brought nothing meanwhile is waited on with the read time-out. A receiver's bytes come in small pieces
  // (a UART's FIFO, a USB frame every millisecond), and each wake-up and system call costs far
  // more than framing them: gathering cuts the calls, and a frame is handed on at most
  // read_pause after its last byte came.
  Result<std::size_t> pump();
  // The oldest queued event, pumping until the deadline (at least once).
  Result<std::optional<Event>> next_event(Ms timeout);
  Result<void> send(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload);
  // Sends and waits for ACK-ACK (success) or ACK-NAK (Error::Rejected) of that class and id.
  Result<void> send_acked(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload, Ms timeout);
  // Writes items with CFG-VALSET in chunks, bisecting rejected chunks; returns the rejected items.
  Result<std::vector<CfgItem>> valset(std::uint8_t layers, std::span<const CfgItem> items);
  // Moves the receiver's UART1 and the port to a new rate and checks the receiver answers.
  Result<void> change_uart1_baud(std::uint8_t layers, std::uint32_t baud);
  // Writes bytes unchanged (corrections).
  Result<void> write_raw(std::span<const std::uint8_t> bytes);
  // Replaces the raw copy of read bytes; nullptr removes it.
  void set_raw_log(std::shared_ptr<RawLog> log);

  const std::string& port_name() const { return port_name_; }
  std::uint32_t baud() const { return baud_; }
  LinkStats link_stats() const;
  const Parser& framer() const { return parser_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  Device(std::string port_name, std::uint32_t baud, std::unique_ptr<SerialPort> port, std::shared_ptr<Clock> clock);
  void reset_framer_and_queue();

  std::string port_name_;
  std::uint32_t baud_ = 0;
  std::unique_ptr<SerialPort> port_;
  std::shared_ptr<Clock> clock_;
  Parser parser_;
  std::deque<Event> queue_;
  std::shared_ptr<RawLog> raw_log_;
  std::vector<std::uint8_t> read_buf_;
  std::optional<Clock::time_point> next_read_;  // set after a read that brought bytes
  std::uint64_t bytes_in_ = 0, bytes_out_ = 0, ubx_ = 0, nmea_ = 0, rtcm_ = 0;
};

}  // namespace zedf9p
