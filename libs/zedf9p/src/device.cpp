/*
 * Drives a receiver over a serial line: opens the port, frames what arrives, queues it as events,
 * and sends commands whose answers it picks out of that same queue. Incoming data takes one path,
 * pump, which reads bytes, copies them to an optional raw log, feeds the parser and appends each
 * finished frame to the queue. next_event, send_acked and probe all call pump until they find what
 * they want or a deadline passes. Port and clock arrive through DeviceIo, so both can be replaced.
 * The state is shared without locks, so concurrent calls on one Device need outside
 * synchronisation.
 */
#include "zedf9p/device.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include "zedf9p/log.hpp"
#include "zedf9p/ubx/frame.hpp"

namespace zedf9p {

namespace asio = boost::asio;

namespace {

// A real serial port. Reads and writes are asynchronous operations bounded by run_for, so a
// silent or stuck line never blocks past its time-out.
class AsioSerialPort final : public SerialPort {
 public:
  AsioSerialPort(std::chrono::milliseconds read_timeout) : port_(io_), read_timeout_(read_timeout) {}

  Result<void> open(const std::string& name, std::uint32_t baud) {
    boost::system::error_code ec;
    // Each step runs only if the one before it succeeded, because a later successful set_option
    // would clear ec and hide the earlier failure.
    port_.open(name, ec);
    if (ec) return fail(Error::serial(ec.message()));
    using base = asio::serial_port_base;
    port_.set_option(base::character_size(8), ec);
    if (!ec) port_.set_option(base::parity(base::parity::none), ec);
    if (!ec) port_.set_option(base::stop_bits(base::stop_bits::one), ec);
    if (!ec) port_.set_option(base::flow_control(base::flow_control::none), ec);
    if (ec) return fail(Error::serial(ec.message()));
    baud_ = baud;
    return set_baud(baud);
  }

  // A wait for the line, then one read of what is there. The descriptor is non-blocking
  // (asio opened it so): a read tried first would mostly find nothing after the last one
  // emptied the line, and every system call counts on a busy stream.
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // An empty buffer must return here: a zero-length read gives 0, which finish_read would report
    // as end of file.
    if (buf.empty()) return 0;
    pollfd p{port_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(read_timeout_.count()));
    if (ready < 0) {
      // A signal cuts the wait short and looks like a quiet line, so callers that need a full wait
      // keep their own deadline.
      if (errno == EINTR) return 0;
      return fail(Error::io(std::error_code(errno, std::generic_category()).message()));
    }
    if (ready == 0) return 0;
    return finish_read(::read(p.fd, buf.data(), buf.size()));
  }

  // Never waits: with nothing buffered the non-blocking read gives EAGAIN, which becomes a count
  // of 0.
  Result<std::size_t> read_available(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    return finish_read(::read(port_.native_handle(), buf.data(), buf.size()));
  }

  // Blocks until the bytes are written or the budget runs out. The handler writes to locals by
  // reference, so it must have run before this function returns.
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    bool done = false;
    boost::system::error_code result;
    asio::async_write(port_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& ec, std::size_t) {
                        done = true;
                        result = ec;
                      });
    // Room for the bytes at the line rate, and then some.
    const auto budget =
        std::chrono::milliseconds(1000 + bytes.size() * 10 * 1000 / std::max<std::uint32_t>(baud_, 300));
    // The context stops when it runs out of work, and without a restart the next run would return
    // at once.
    io_.restart();
    io_.run_for(budget);
    if (!done) {
      boost::system::error_code ignored;
      // Cancelling only schedules the handler. The run below lets it finish while done, result and
      // the caller's bytes still exist.
      port_.cancel(ignored);
      io_.restart();
      io_.run();
      if (!result || result == asio::error::operation_aborted) return fail(Error::io("write timed out"));
    }
    if (result) return fail(Error::io(result.message()));
    return {};
  }

  Result<void> set_baud(std::uint32_t baud) override {
    boost::system::error_code ec;
    port_.set_option(asio::serial_port_base::baud_rate(baud), ec);
    if (ec) return fail(Error::serial(ec.message()));
    // Stored only once the port has accepted it, since write works out its time budget from this
    // rate.
    baud_ = baud;
    return {};
  }

  // Drops bytes the system has received but nobody has read. Bytes already handed to the parser
  // are not touched, so Device pairs this with reset_framer_and_queue.
  Result<void> discard_input() override {
    if (::tcflush(port_.native_handle(), TCIFLUSH) != 0) {
      return fail(Error::io(std::error_code(errno, std::generic_category()).message()));
    }
    return {};
  }

 private:
  // Sorts a raw read result: a positive count passes through, 0 is an end-of-file error, and
  // "nothing yet" or an interrupted call is a successful 0. It must directly follow the read, as
  // it relies on errno.
  static Result<std::size_t> finish_read(ssize_t n) {
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(Error::io(boost::system::error_code(asio::error::eof).message()));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return fail(Error::io(std::error_code(errno, std::generic_category()).message()));
  }

  // Declared before port_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::serial_port port_;
  std::chrono::milliseconds read_timeout_;
  std::uint32_t baud_ = 9600;
};

std::string level_word(const Inf& inf) { return inf.level; }

}  // namespace

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& port, std::uint32_t baud,
                                                     std::chrono::milliseconds read_timeout) {
  auto p = std::make_unique<AsioSerialPort>(read_timeout);
  if (auto r = p->open(port, baud); !r) return fail(r.error());
  return std::unique_ptr<SerialPort>(std::move(p));
}

// The real port and a steady clock; other callers may pass their own pair to open and autodetect.
DeviceIo DeviceIo::system() { return {open_serial_port, Clock::steady()}; }

Device::Device(std::string port_name, std::uint32_t baud, std::unique_ptr<SerialPort> port,
               std::shared_ptr<Clock> clock)
    : port_name_(std::move(port_name)),
      baud_(baud),
      port_(std::move(port)),
      clock_(std::move(clock)),
      read_buf_(read_size) {}

Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

// Opens the port only and sends nothing, so success does not prove that a receiver is there. A
// null clock is replaced by the steady one.
Result<Device> Device::open(const std::string& port, std::uint32_t baud, Ms read_timeout, DeviceIo io) {
  auto p = io.open_port(port, baud, read_timeout);
  if (!p) return fail(p.error());
  return Device(port, baud, std::move(*p), io.clock ? io.clock : Clock::steady());
}

// Tries the rates in the order given and returns the first device that answers a version poll.
// Each failed candidate is destroyed at the end of its pass, before the port is opened again at
// the next rate. A rate that could not be opened is also listed in the final error.
Result<Device> Device::autodetect(const std::string& port, std::span<const std::uint32_t> bauds, DeviceIo io) {
  auto lg = log::device();
  std::vector<std::uint32_t> tried;
  for (auto rate : bauds) {
    tried.push_back(rate);
    lg->debug("probing {} at {} baud", port, rate);
    auto dev = open(port, rate, autodetect_read_timeout, io);
    if (!dev) {
      lg->debug("open at {} failed: {}", rate, dev.error().text());
      continue;
    }
    if (dev->probe(probe_budget)) {
      lg->info("receiver found on {} at {} baud", port, rate);
      return std::move(*dev);
    }
  }
  return fail(Error::not_detected(port, std::move(tried)));
}

// Forgets partial frames, queued events and the read pacing. Events not yet taken by next_event
// are lost.
void Device::reset_framer_and_queue() {
  parser_.reset();
  queue_.clear();
  next_read_.reset();
}

// Does one read and queues whatever frames it completes. The result counts bytes, not frames: a
// non-zero count may have queued nothing, and 0 means the line stayed quiet.
Result<std::size_t> Device::pump() {
  const auto buf = std::span(read_buf_.data(), read_size);
  Result<std::size_t> n = 0;
  // Set only after a read that returned data. Waiting out the pause lets bytes gather, so a busy
  // stream needs fewer system calls.
  if (next_read_) {
    if (const auto now = clock_->now(); now < *next_read_) clock_->sleep(*next_read_ - now);
    next_read_.reset();
    n = port_->read_available(buf);
    if (n && *n == 0) n = port_->read(buf);  // the line went quiet: wait for it as before
  } else {
    n = port_->read(buf);
  }
  if (!n) return fail(n.error());
  if (*n == 0) return 0;
  // A read that filled the buffer has likely left bytes behind: the next one takes them at once.
  next_read_ = clock_->now() + (*n < read_size ? read_pause : Ms(0));
  const auto bytes = std::span<const std::uint8_t>(read_buf_.data(), *n);
  bytes_in_ += *n;
  if (raw_log_) {
    // Logged before framing, so the log also holds bytes the parser later drops.
    if (auto r = raw_log_->write(bytes); !r) {
      if (r.error().kind() == error::Kind::Io) return fail(r.error());
      return fail(Error::io(r.error().text()));
    }
  }
  parser_.push(bytes);
  while (auto f = parser_.next_frame()) {
    if (auto* u = std::get_if<UbxFrame>(&*f)) {
      ++ubx_;
      auto msg = UbxMessage::parse(std::move(*u));
      // Receiver messages are logged at debug whatever their own level, and are still queued as
      // events.
      if (const auto* inf = msg.get<Inf>()) log::device()->debug("receiver {}: {}", level_word(*inf), inf->text);
      queue_.emplace_back(std::move(msg));
    } else if (auto* s = std::get_if<NmeaSentence>(&*f)) {
      ++nmea_;
      queue_.emplace_back(std::move(*s));
    } else {
      ++rtcm_;
      // The last alternative is assumed here: a further frame type would make std::get throw.
      queue_.emplace_back(std::move(std::get<Rtcm3Frame>(*f)));
    }
  }
  return *n;
}

// Queued events come first, without touching the port. The deadline is checked after a pump, so a
// timeout of 0 still does one read, and a wait can overrun by one pump. An empty optional means
// time ran out, not failure.
Result<std::optional<Event>> Device::next_event(Ms timeout) {
  auto take = [this]() {
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  };
  if (!queue_.empty()) return std::optional<Event>(take());
  const auto deadline = clock_->now() + timeout;
  while (true) {
    if (auto r = pump(); !r) return fail(r.error());
    if (!queue_.empty()) return std::optional<Event>(take());
    if (clock_->now() >= deadline) return std::optional<Event>();
  }
}

Result<void> Device::send(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
  const auto frame = frame::encode(cls, id, payload);
  log::device()->trace("tx {} ({} byte payload)", MsgKey{cls, id}.display(), payload.size());
  if (auto r = port_->write(frame); !r) {
    if (r.error().kind() == error::Kind::Io) return fail(r.error());
    // Other kinds are wrapped so callers see only Io here; the text nests, as in "io error: serial
    // port error: ...".
    return fail(Error::io(r.error().text()));
  }
  // Counts the whole encoded frame, not just the payload.
  bytes_out_ += frame.size();
  return {};
}

// Sends, then waits for the ACK or NAK that carries the same class and id. Everything else stays
// queued in order for next_event. The queue is searched before the deadline is tested, so an
// answer from the last pump still counts. A failed pump also ends in the timeout error.
Result<void> Device::send_acked(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload, Ms timeout) {
  if (auto r = send(cls, id, payload); !r) return r;
  const MsgKey key{cls, id};
  const auto deadline = clock_->now() + timeout;
  while (true) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const auto* m = std::get_if<UbxMessage>(&*it);
      if (m == nullptr) continue;
      if (const auto* a = m->get<AckAck>(); a && a->cls == cls && a->id == id) {
        // Erasing invalidates the iterator and the message pointer, so the function returns
        // straight away.
        queue_.erase(it);
        return {};
      }
      if (const auto* n = m->get<AckNak>(); n && n->cls == cls && n->id == id) {
        queue_.erase(it);
        return fail(Error::rejected(key));
      }
    }
    if (clock_->now() >= deadline) break;
    if (!pump()) break;
  }
  return fail(Error::timeout(fmt::format("ACK for {}", key.display())));
}

// Polls for the version message. Input and queue are cleared first, so a reply left from an
// earlier poll, or noise read at another baud rate, is not taken for the answer.
Result<MonVer> Device::probe(Ms timeout) {
  (void)port_->discard_input();
  reset_framer_and_queue();
  if (auto r = send(ubx_class::mon, ubx_id::mon_ver, {}); !r) return fail(r.error());
  const auto deadline = clock_->now() + timeout;
  while (true) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const auto* m = std::get_if<UbxMessage>(&*it);
      if (m == nullptr || !m->is<MonVer>()) continue;
      // Copied out before the erase, which destroys the queued message.
      MonVer v = *m->get<MonVer>();
      queue_.erase(it);
      return v;
    }
    if (clock_->now() >= deadline) break;
    if (!pump()) break;
  }
  return fail(Error::timeout("UBX-MON-VER"));
}

// Writes the items in batches and returns those the receiver refused; an empty list means all were
// acknowledged. Any error other than a rejection stops at once, and batches acknowledged before it
// are not undone.
Result<std::vector<CfgItem>> Device::valset(std::uint8_t layers, std::span<const CfgItem> items) {
  auto lg = log::device();
  std::vector<CfgItem> rejected;
  auto reject = [&](const CfgItem& it) {
    lg->warn("rejected: {} (0x{:08X})", it.name, it.key_id);
    rejected.push_back(it);
  };
  for (auto chunk : cfg::chunk_items(items)) {
    auto payload = cfg::valset_payload(layers, chunk);
    if (!payload) return fail(payload.error());
    auto r = send_acked(ubx_class::cfg, ubx_id::cfg_valset, *payload, valset_ack_timeout);
    if (r) {
      for (const auto& it : chunk) lg->debug("set {} = {}", it.name, it.value.render(it.type));
      continue;
    }
    if (r.error().kind() != error::Kind::Rejected) return fail(r.error());
    if (chunk.size() == 1) {
      reject(chunk.front());
      continue;
    }
    lg->warn("a VALSET batch of {} items was rejected; bisecting", chunk.size());
    // A NAK covers the whole batch and does not name the bad item, so each one is sent again
    // alone. A batch of 5 thus costs 6 exchanges.
    for (const auto& it : chunk) {
      auto one = cfg::valset_payload(layers, std::span(&it, 1));
      if (!one) return fail(one.error());
      auto ri = send_acked(ubx_class::cfg, ubx_id::cfg_valset, *one, valset_ack_timeout);
      if (ri) {
        lg->debug("set {} = {}", it.name, it.value.render(it.type));
        continue;
      }
      if (ri.error().kind() != error::Kind::Rejected) return fail(ri.error());
      reject(it);
    }
  }
  return rejected;
}

// Switches the receiver first, then the host port, then proves the link with a probe. The order
// matters: once the host has changed rate, it could no longer reach a receiver still at the old
// one.
Result<void> Device::change_uart1_baud(std::uint8_t layers, std::uint32_t baud) {
  const CfgItem item{CfgValue::U(baud), "CFG-UART1-BAUDRATE", 0x40520001, CfgType::U4};
  auto payload = cfg::valset_payload(layers, std::span(&item, 1));
  if (!payload) return fail(payload.error());
  if (auto r = send_acked(ubx_class::cfg, ubx_id::cfg_valset, *payload, baud_change_ack_timeout);
      !r && r.error().kind() != error::Kind::Timeout) {
    return fail(r.error());
  }
  clock_->sleep(baud_change_settle);
  if (auto r = port_->set_baud(baud); !r) {
    if (r.error().kind() == error::Kind::Serial) return fail(r.error());
    return fail(Error::serial(r.error().text()));
  }
  baud_ = baud;
  (void)port_->discard_input();
  // Bytes framed around the switch may be garbage, so parsing starts afresh at the new rate.
  reset_framer_and_queue();
  clock_->sleep(baud_change_settle);
  if (!probe(baud_change_probe)) {
    return fail(Error::other(fmt::format("receiver did not respond after switching to {} baud", baud)));
  }
  return {};
}

// Sends the bytes as they are, with no framing added and no answer awaited.
Result<void> Device::write_raw(std::span<const std::uint8_t> bytes) {
  if (auto r = port_->write(bytes); !r) {
    if (r.error().kind() == error::Kind::Io) return fail(r.error());
    return fail(Error::io(r.error().text()));
  }
  bytes_out_ += bytes.size();
  return {};
}

// A null pointer turns logging off, as pump tests it before each write.
void Device::set_raw_log(std::shared_ptr<RawLog> log) { raw_log_ = std::move(log); }

LinkStats Device::link_stats() const {
  // Filled by position, so the order must match the fields of LinkStats.
  return {bytes_in_, bytes_out_, ubx_, nmea_, rtcm_, parser_.dropped, parser_.bad_checksum};
}

}  // namespace zedf9p
