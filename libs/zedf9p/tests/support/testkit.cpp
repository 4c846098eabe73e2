/*
 * Plays the far ends the library talks to: a receiver on a serial line and an NTRIP caster, with
 * helpers that build messages and capture logs. ReceiverModel parses what the host sends and
 * returns answers tagged with the baud they are sent at. SimLine carries them through memory on a
 * simulated clock, PtyReceiver through a real pseudo-terminal served by a thread; in both, a baud
 * mismatch garbles the bytes. NtripCaster accepts loopback connections and serves each on its own
 * thread, recording requests and uploads under a mutex so that tests can read them meanwhile.
 */
#include "testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <spdlog/sinks/base_sink.h>

#include "zedf9p/log.hpp"
#include "zedf9p/ubx/frame.hpp"

namespace zedf9p::testkit {

// ---------------------------------------------------------------------------------------------

Payload& Payload::u1(std::size_t off, std::uint8_t v) {
  // The payload grows as needed, so fields can be written in any order, and bytes skipped by a
  // resize are zero.
  if (bytes_.size() < off + 1) bytes_.resize(off + 1);
  bytes_[off] = v;
  return *this;
}
// UBX is little endian, so the low byte goes first: 0x1234 at offset 4 puts 0x34 at 4 and 0x12 at
// 5.
Payload& Payload::u2(std::size_t off, std::uint16_t v) {
  u1(off, static_cast<std::uint8_t>(v));
  return u1(off + 1, static_cast<std::uint8_t>(v >> 8));
}
Payload& Payload::u4(std::size_t off, std::uint32_t v) {
  u2(off, static_cast<std::uint16_t>(v));
  return u2(off + 2, static_cast<std::uint16_t>(v >> 16));
}
Payload& Payload::text(std::size_t off, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) u1(off + i, static_cast<std::uint8_t>(s[i]));
  return *this;
}

namespace {
// f is the size of one unit, so 0.5 m at 0.001 gives 500. Rounding matters, as a plain cast would
// drop a unit whenever the quotient falls just below a whole number. The result must fit in 32
// bits.
std::int32_t scaled(double v, double f) { return static_cast<std::int32_t>(std::llround(v / f)); }
}  // namespace

std::vector<std::uint8_t> encode_nav_pvt(const NavPvt& p) {
  Payload b(92);
  b.u4(0, p.itow_ms).u2(4, p.year).u1(6, p.month).u1(7, p.day).u1(8, p.hour).u1(9, p.minute).u1(10, p.second);
  b.u1(11, static_cast<std::uint8_t>((p.date_valid ? 1 : 0) | (p.time_valid ? 2 : 0) | (p.fully_resolved ? 4 : 0)));
  b.u4(12, p.t_acc_ns).i4(16, p.nano_ns).u1(20, static_cast<std::uint8_t>(p.fix_type));
  // The carrier solution takes the top two bits of the flags, so a value of 2 becomes 0x80.
  b.u1(21, static_cast<std::uint8_t>((p.gnss_fix_ok ? 1 : 0) | (p.diff_soln ? 2 : 0) |
                                     (static_cast<std::uint8_t>(p.carrier) << 6)));
  b.u1(23, p.num_sv);
  b.i4(24, scaled(p.lon_deg, 1e-7)).i4(28, scaled(p.lat_deg, 1e-7));
  b.i4(32, scaled(p.height_m, 0.001)).i4(36, scaled(p.hmsl_m, 0.001));
  b.u4(40, static_cast<std::uint32_t>(scaled(p.h_acc_m, 0.001)))
      .u4(44, static_cast<std::uint32_t>(scaled(p.v_acc_m, 0.001)));
  b.i4(48, scaled(p.vel_n_mps, 0.001)).i4(52, scaled(p.vel_e_mps, 0.001)).i4(56, scaled(p.vel_d_mps, 0.001));
  b.i4(60, scaled(p.ground_speed_mps, 0.001)).i4(64, scaled(p.head_mot_deg, 1e-5));
  b.u4(68, static_cast<std::uint32_t>(scaled(p.speed_acc_mps, 0.001)));
  b.u4(72, static_cast<std::uint32_t>(scaled(p.head_acc_deg, 1e-5)));
  b.u2(76, static_cast<std::uint16_t>(std::lround(p.pdop / 0.01)));
  std::uint8_t age_code = 0;
  if (p.correction_age.kind == CorrectionAge::Kind::AtLeast) age_code = 12;
  if (p.correction_age.kind == CorrectionAge::Kind::Range) {
    // The code is one more than the index of the range's lower bound: 5 is at index 3 and gives
    // code 4. Code 0 remains for an unknown age or a bound not in the table, and 12 stands for the
    // last, open range.
    static constexpr std::uint16_t lows[] = {0, 1, 2, 5, 10, 15, 20, 30, 45, 60, 90};
    for (std::uint8_t i = 0; i < 11; ++i) {
      if (lows[i] == p.correction_age.min) age_code = static_cast<std::uint8_t>(i + 1);
    }
  }
  // The age code starts at bit 1, above the invalid position flag: code 4 with the flag set gives
  // 9.
  b.u1(78, static_cast<std::uint8_t>((p.invalid_llh ? 1 : 0) | (age_code << 1)));
  return b.bytes();
}

std::vector<std::uint8_t> encode_nav_hpposllh(const NavHpPosLlh& m) {
  // Each value in a coarse part and a high-precision part of a hundredth or a tenth of it.
  const auto split = [](double v, double unit, std::int64_t parts) {
    // Rounding happens once, at the fine unit, so the two parts cannot disagree: 52.2053381234
    // degrees is 52205338123 units and splits into 522053381 and 23. Division truncates towards
    // zero, so a negative value gives two parts that are negative or zero and still add up.
    const std::int64_t fine = std::llround(v / unit);
    return std::pair{static_cast<std::int32_t>(fine / parts), static_cast<std::int8_t>(fine % parts)};
  };
  const auto [lon, lon_hp] = split(m.lon_deg, 1e-9, 100);
  const auto [lat, lat_hp] = split(m.lat_deg, 1e-9, 100);
  const auto [height, height_hp] = split(m.height_m, 1e-4, 10);
  const auto [hmsl, hmsl_hp] = split(m.hmsl_m, 1e-4, 10);
  Payload b(36);
  b.u1(3, m.invalid_llh ? 1 : 0).u4(4, m.itow_ms).i4(8, lon).i4(12, lat).i4(16, height).i4(20, hmsl);
  b.i1(24, lon_hp).i1(25, lat_hp).i1(26, height_hp).i1(27, hmsl_hp);
  b.u4(28, static_cast<std::uint32_t>(scaled(m.h_acc_m, 1e-4)))
      .u4(32, static_cast<std::uint32_t>(scaled(m.v_acc_m, 1e-4)));
  return b.bytes();
}

std::vector<std::uint8_t> encode_mon_ver(const MonVer& v) {
  // The software text has 30 bytes, the hardware text 10 and each extension 30. Texts are cut one
  // byte short of that to leave room for a closing zero.
  Payload b(40 + 30 * v.extensions.size());
  b.text(0, v.software.substr(0, 29)).text(30, v.hardware.substr(0, 9));
  for (std::size_t i = 0; i < v.extensions.size(); ++i) b.text(40 + 30 * i, v.extensions[i].substr(0, 29));
  return b.bytes();
}

std::string nmea_sentence(const std::string& body, bool line_end) {
  // The checksum is the XOR of the characters between the dollar sign and the asterisk, with
  // neither included.
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char cs[8];
  std::snprintf(cs, sizeof cs, "*%02X", sum);
  return "$" + body + cs + (line_end ? "\r\n" : "");
}

std::vector<std::uint8_t> ubx_frame(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
  return frame::encode(cls, id, payload);
}

std::vector<std::uint8_t> garble(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  // The same as b ^ 0xC3, so every byte changes: the sync byte 0xB5 becomes 0x76 and no longer
  // starts a frame. Garbling twice gives the original back.
  for (auto& b : out) b = static_cast<std::uint8_t>(~b ^ 0x3C);
  return out;
}

// ---------------------------------------------------------------------------------------------

ReceiverModel::ReceiverModel(Options o) : opt_(std::move(o)) {}

std::uint32_t ReceiverModel::baud() const {
  std::lock_guard l(mutex_);
  return opt_.baud;
}

// This replaces the baud as well, so a rate the host has configured since is lost unless o carries
// it.
void ReceiverModel::set_options(const Options& o) {
  std::lock_guard l(mutex_);
  opt_ = o;
}

std::vector<std::vector<std::uint8_t>> ReceiverModel::valset_payloads() const {
  std::lock_guard l(mutex_);
  return valsets_;
}
std::vector<std::uint8_t> ReceiverModel::rtcm_received() const {
  std::lock_guard l(mutex_);
  return rtcm_;
}

std::size_t ReceiverModel::mon_ver_polls() const {
  std::lock_guard l(mutex_);
  return mon_ver_polls_;
}
std::map<std::uint32_t, CfgValue> ReceiverModel::applied() const {
  std::lock_guard l(mutex_);
  return applied_;
}
std::size_t ReceiverModel::garbled_bytes() const {
  std::lock_guard l(mutex_);
  return garbled_;
}

// The parser and the recorded data persist between calls, so a frame may arrive in several pieces.
// Each answer carries the baud in force when it was made, and the caller decides from that how the
// host sees it.
std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> ReceiverModel::receive(
    std::span<const std::uint8_t> bytes, std::uint32_t host_baud) {
  std::lock_guard l(mutex_);
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> out;
  if (host_baud != opt_.baud) {
    garbled_ += bytes.size();
    // Bytes at the wrong baud are still parsed, as line noise would be, so they can spoil a frame
    // that is half received.
    parser_.push(garble(bytes));
  } else {
    parser_.push(bytes);
  }
  auto emit = [&](std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
    out.emplace_back(frame::encode(cls, id, payload), opt_.baud);
  };
  while (auto f = parser_.next_frame()) {
    if (auto* r = std::get_if<Rtcm3Frame>(&*f)) {
      rtcm_.insert(rtcm_.end(), r->bytes.begin(), r->bytes.end());
      continue;
    }
    auto* u = std::get_if<UbxFrame>(&*f);
    if (u == nullptr) continue;
    if (u->cls == ubx_class::mon && u->id == ubx_id::mon_ver && u->payload.empty()) {
      ++mon_ver_polls_;
      if (opt_.answer_mon_ver) emit(ubx_class::mon, ubx_id::mon_ver, encode_mon_ver(opt_.identity));
      continue;
    }
    if (u->cls != ubx_class::cfg || u->id != ubx_id::cfg_valset) continue;
    // Recorded before any check, so valset_payloads() also shows messages that are refused or left
    // unanswered.
    valsets_.push_back(u->payload);
    // With answers off, nothing is applied either, and the baud stays as it was.
    if (!opt_.answer_valset) continue;
    const std::uint8_t ack_payload[2] = {ubx_class::cfg, ubx_id::cfg_valset};
    std::vector<std::pair<std::uint32_t, CfgValue>> items;
    bool reject = u->payload.size() < 4;
    // Items start after a header of four bytes. They are all decoded before one is applied, so a
    // bad key in the middle leaves the settings untouched.
    for (std::size_t off = 4; !reject && off + 4 <= u->payload.size();) {
      // The top byte is made unsigned first, because shifting a value of 0x80 or more by 24 bits
      // does not fit in an int.
      const std::uint32_t key = u->payload[off] | (u->payload[off + 1] << 8) | (u->payload[off + 2] << 16) |
                                (static_cast<std::uint32_t>(u->payload[off + 3]) << 24);
      off += 4;
      // The key itself encodes the size of its value, which tells where the next key starts.
      const auto n = cfg::size_bytes(cfg::size_code(key));
      if (n == 0 || off + n > u->payload.size()) {
        reject = true;
        break;
      }
      // A real receiver refuses the whole message for one key it does not know.
      const ReceiverKey* k = receiver_key(key);
      if (k == nullptr || opt_.reject_keys.contains(key)) {
        reject = true;
        break;
      }
      items.emplace_back(key, CfgValue::decode(k->type, std::span(u->payload).subspan(off, n)));
      off += n;
    }
    if (reject) {
      emit(ubx_class::ack, ubx_id::ack_nak, ack_payload);
      continue;
    }
    std::optional<std::uint32_t> new_baud;
    for (auto& [key, value] : items) {
      applied_[key] = value;
      // The baud is only noted here and takes effect after the acknowledgement.
      if (key == 0x40520001) new_baud = static_cast<std::uint32_t>(std::get<std::uint64_t>(value.value));
    }
    // The ACK is tagged with the old baud because the switch comes after it; a host that has
    // already changed over reads it garbled. With answer_baud_change off, the receiver switches
    // without a word.
    if (!new_baud || opt_.answer_baud_change) emit(ubx_class::ack, ubx_id::ack_ack, ack_payload);
    if (new_baud) opt_.baud = *new_baud;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

class SimPort final : public SerialPort {
 public:
  // The port shares ownership of the line, so it stays usable after the test drops its own
  // pointer.
  SimPort(std::shared_ptr<SimLine> line, std::uint32_t baud, std::chrono::milliseconds timeout)
      : line_(std::move(line)), baud_(baud), timeout_(timeout) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = read_available(buf);
    // An empty read costs the whole timeout in simulated time, so waits run out without real
    // sleeping. The line's mutex is free again at this point.
    if (n && *n == 0) line_->clock_->advance(timeout_);
    return n;
  }

  Result<std::size_t> read_available(std::span<std::uint8_t> buf) override {
    std::lock_guard l(line_->mutex_);
    if (line_->fail_reads) return fail(Error::io(*line_->fail_reads));
    // Noted on reading, and only when it differs from the last entry: reads at 9600, 9600 and
    // 38400 leave two entries.
    if (line_->bauds_seen_.empty() || line_->bauds_seen_.back() != baud_) line_->bauds_seen_.push_back(baud_);
    // The piece limit lets a test split frames across reads even when more bytes are waiting.
    const std::size_t n = std::min({buf.size(), line_->piece, line_->to_host_.size()});
    for (std::size_t i = 0; i < n; ++i) {
      auto [b, sent_at] = line_->to_host_.front();
      line_->to_host_.pop_front();
      // The comparison is made when the byte is read, so bytes still queued become readable or
      // garbled when the host changes its baud.
      buf[i] = sent_at == baud_ ? b : garble(std::span(&b, 1))[0];
    }
    return n;
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(line_->mutex_);
    if (line_->fail_writes) return fail(Error::io(*line_->fail_writes));
    auto answers = line_->model_.receive(bytes, baud_);
    // While the receiver is starting it still takes in and applies what the host sends; only its
    // answers are lost.
    if (line_->starting_until && line_->clock_->now() < *line_->starting_until) return {};
    for (auto& [data, baud] : answers) {
      for (auto b : data) line_->to_host_.emplace_back(b, baud);
    }
    return {};
  }

  Result<void> set_baud(std::uint32_t baud) override {
    // This changes the host's side alone. The receiver's own rate changes through a configuration
    // message or set_options().
    baud_ = baud;
    return {};
  }

  Result<void> discard_input() override {
    std::lock_guard l(line_->mutex_);
    line_->to_host_.clear();
    return {};
  }

 private:
  std::shared_ptr<SimLine> line_;
  std::uint32_t baud_;
  std::chrono::milliseconds timeout_;
};

SimLine::SimLine(ReceiverModel::Options o) : model_(std::move(o)) {}

std::shared_ptr<SimLine> SimLine::make(ReceiverModel::Options o) {
  return std::shared_ptr<SimLine>(new SimLine(std::move(o)));
}

DeviceIo SimLine::io() {
  // This needs a line owned by a shared pointer, as make() returns, and throws otherwise. The
  // opener keeps the line alive for ports opened later.
  auto self = shared_from_this();
  PortOpener opener = [self](const std::string&, std::uint32_t baud,
                             std::chrono::milliseconds timeout) -> Result<std::unique_ptr<SerialPort>> {
    std::lock_guard l(self->mutex_);
    // Counted before the check, so failed attempts are included.
    ++self->opens_;
    if (self->unopenable.contains(baud)) return fail(Error::serial("Device or resource busy"));
    return std::unique_ptr<SerialPort>(std::make_unique<SimPort>(self, baud, timeout));
  };
  return {opener, clock_};
}

void SimLine::inject(std::span<const std::uint8_t> bytes) {
  std::lock_guard l(mutex_);
  // The model takes its own mutex inside this call. The order is line first, then model, as in
  // write(); the reverse order elsewhere could deadlock.
  const auto baud = model_.baud();
  for (auto b : bytes) to_host_.emplace_back(b, baud);
}

void SimLine::inject_ubx(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
  inject(frame::encode(cls, id, payload));
}

std::size_t SimLine::pending() const {
  std::lock_guard l(mutex_);
  return to_host_.size();
}

std::vector<std::uint32_t> SimLine::port_bauds() const {
  std::lock_guard l(mutex_);
  return bauds_seen_;
}

// ---------------------------------------------------------------------------------------------

namespace {

// On Linux a speed_t is a code and not the rate itself. An unlisted speed gives 0, which matches
// no real baud, so its traffic is treated as garbled.
std::uint32_t speed_to_baud(speed_t s) {
  static const std::pair<speed_t, std::uint32_t> table[] = {
      {B1200, 1200},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},      {B19200, 19200},
      {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},  {B460800, 460800},
      {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000}};
  for (auto [sp, b] : table) {
    if (sp == s) return b;
  }
  return 0;
}

void write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The master does not block, so a full terminal buffer ends up here and the write is tried
        // again after at most 50 ms.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PtyReceiver::PtyReceiver(ReceiverModel::Options o) : model_(std::move(o)) {
  // Raw mode stops the terminal from echoing or rewriting bytes, which would damage binary frames.
  termios raw{};
  ::cfmakeraw(&raw);
  ::cfsetspeed(&raw, B9600);
  char name[128] = {};
  // The slave end stays open for the life of the object, so the master does not see a hang-up when
  // the host closes its port and opens it again.
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Started last, since loop() uses the descriptors at once.
  thread_ = std::thread([this] { loop(); });
}

PtyReceiver::~PtyReceiver() {
  stop_ = true;
  // The thread must be gone before the descriptors are closed, as it polls and writes to the
  // master until it ends.
  if (thread_.joinable()) thread_.join();
  ::close(slave_);
  ::close(master_);
}

std::uint32_t PtyReceiver::host_baud() const {
  termios t{};
  // Both ends of a pseudo-terminal share their settings, so the master shows the speed the host
  // has set on its side.
  if (::tcgetattr(master_, &t) != 0) return 0;
  return speed_to_baud(::cfgetospeed(&t));
}

// The bytes are only queued here; loop() sends them, which leaves all writing to one thread.
void PtyReceiver::inject(std::span<const std::uint8_t> bytes) {
  std::lock_guard l(inject_mutex_);
  injected_.insert(injected_.end(), bytes.begin(), bytes.end());
}

void PtyReceiver::loop() {
  std::vector<std::uint8_t> buf(4096);
  auto send = [&](std::span<const std::uint8_t> data, std::uint32_t sent_at) {
    // The comparison is made when writing, unlike in SimPort: bytes already in the terminal's
    // buffer keep their form if the host changes its baud afterwards.
    if (host_baud() == sent_at) {
      write_all_fd(master_, data);
    } else {
      write_all_fd(master_, garble(data));
    }
  };
  while (!stop_) {
    std::vector<std::uint8_t> out;
    {
      std::lock_guard l(inject_mutex_);
      // Swapping keeps the lock short, so inject() does not wait for a slow write.
      out.swap(injected_);
    }
    if (!out.empty()) send(out, model_.baud());
    pollfd p{master_, POLLIN, 0};
    // The short wait bounds how long injected bytes and the destructor are held up.
    if (::poll(&p, 1, 10) <= 0) continue;
    const auto n = ::read(master_, buf.data(), buf.size());
    if (n <= 0) {
      // No slave holder other than ours: nothing to read; avoid spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (auto& [data, baud] : model_.receive(std::span(buf.data(), static_cast<std::size_t>(n)), host_baud())) {
      send(data, baud);
    }
  }
}

// ---------------------------------------------------------------------------------------------

NtripCaster::NtripCaster(Options o) : opt_(std::move(o)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname() reads back, so several casters
  // can run at once.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::system_error(errno, std::generic_category(), "caster listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

NtripCaster::~NtripCaster() {
  stop_ = true;
  // Once the accept thread has ended, no further serving threads can be added while the list is
  // emptied.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard l(mutex_);
    // The threads are joined outside the lock, because serve() takes the same mutex before it ends
    // and would otherwise wait for ever.
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
  ::close(listen_fd_);
}

// A connection copies the mode when serve() starts, so a change affects only those that start
// later.
void NtripCaster::set_mode(Mode m) {
  std::lock_guard l(mutex_);
  opt_.mode = m;
}
std::vector<std::string> NtripCaster::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}
std::string NtripCaster::uploads() const {
  std::lock_guard l(mutex_);
  return uploads_;
}
int NtripCaster::connections() const {
  std::lock_guard l(mutex_);
  return connections_;
}
int NtripCaster::open_connections() const {
  std::lock_guard l(mutex_);
  return open_;
}

void NtripCaster::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counting and starting the thread share one lock, so the decrement at the end of serve()
    // cannot come before the increment.
    std::lock_guard l(mutex_);
    ++connections_;
    ++open_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void NtripCaster::serve(int fd) {
  auto closed_by_client = false;
  std::string head;
  // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and by default end
  // the test process.
  auto send_text = [&](std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
  Mode mode;
  {
    std::lock_guard l(mutex_);
    mode = opt_.mode;
  }
  // Request head.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Raw mode skips the request and goes straight to the stream. In the other modes a client that
  // sends no full head is answered anyway after five seconds.
  while (mode != Mode::Raw && !stop_ && head.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char b[1024];
    const auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      closed_by_client = true;
      break;
    }
    head.append(b, static_cast<std::size_t>(n));
  }
  std::string extra;
  if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
    // A client may send its first data together with the head; these bytes count as upload and
    // stay out of the recorded request.
    extra = head.substr(end + 4);
    head.resize(end + 4);
  }
  if (mode != Mode::Raw) {
    std::lock_guard l(mutex_);
    // Also recorded when the client closed early, so an entry can be an incomplete head.
    requests_.push_back(head);
    uploads_ += extra;
  }
  bool close_now = closed_by_client;
  // The sleep does not look at stop_, so the destructor waits for the full delay.
  if (!close_now && mode != Mode::Raw) std::this_thread::sleep_for(opt_.reply_delay);
  std::string reply;
  if (!close_now) {
    switch (mode) {
      case Mode::Ntrip2:
        reply.append("HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n\r\n");
        break;
      case Mode::Ntrip2Chunked:
        reply.append(
            "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        break;
      case Mode::Icy: reply.append("ICY 200 OK\r\n\r\n"); break;
      case Mode::IcyAtOnce: reply.append("ICY 200 OK\r\n"); break;
      case Mode::Unauthorized:
        reply.append("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"caster\"\r\n\r\n");
        close_now = true;
        break;
      case Mode::Sourcetable:
        reply.append(
            "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n"
            "STR;MOUNT;MOUNT;RTCM 3.3;;2;GPS;NET;DEU;52.00;9.00;0;0;sNTRIP;none;N;N;0;\r\n"
            "ENDSOURCETABLE\r\n");
        close_now = true;
        break;
      case Mode::BareStatus: reply.append("HTTP/1.1 200\r\n\r\n"); break;
      // The head ends without its blank line and the connection closes, so the client meets the
      // end of the stream inside the head.
      case Mode::HeadCut:
        reply.append("HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n");
        close_now = true;
        break;
      // Neither mode sends a head. Raw still streams its data, while Silent only keeps the
      // connection open.
      case Mode::Silent:
      case Mode::Raw: break;
    }
  }
  const bool chunked = mode == Mode::Ntrip2Chunked;
  std::size_t idx = 0;
  auto next = std::chrono::steady_clock::now();
  const bool streams = mode != Mode::Silent && mode != Mode::Unauthorized && mode != Mode::Sourcetable;
  // The first piece joins the head in one send, so a client can meet both in the same read. The
  // next piece is then due a full interval later.
  if (!close_now && streams && opt_.first_piece_with_head && !opt_.stream.empty()) {
    const std::size_t n = std::min(opt_.piece, opt_.stream.size());
    std::string piece(reinterpret_cast<const char*>(opt_.stream.data()), n);
    // A chunk is its size in hex, a line end, the bytes and another line end, so a piece of 16
    // bytes starts with "10".
    reply += chunked ? fmt::format("{:x}\r\n{}\r\n", n, piece) : piece;
    idx = n;
    next = std::chrono::steady_clock::now() + opt_.interval;
  }
  if (!reply.empty()) send_text(reply);
  while (!close_now && !stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (streams && idx < opt_.stream.size() && now >= next) {
      const std::size_t n = std::min(opt_.piece, opt_.stream.size() - idx);
      std::string piece(reinterpret_cast<const char*>(opt_.stream.data() + idx), n);
      if (chunked) piece = fmt::format("{:x}\r\n{}\r\n", n, piece);
      send_text(piece);
      idx += n;
      next = now + opt_.interval;
    } else if (streams && idx >= opt_.stream.size() && opt_.close_after_stream) {
      // A chunk of size zero marks the end of a chunked body.
      if (chunked) send_text("0\r\n\r\n");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // This wait also paces the stream: a piece can go out about 5 ms after it was due.
    if (::poll(&p, 1, 5) <= 0) continue;
    char b[1024];
    const auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    std::lock_guard l(mutex_);
    uploads_.append(b, static_cast<std::size_t>(n));
  }
  // Wait for the client to close its side, so open_connections() tells whether it did.
  ::shutdown(fd, SHUT_WR);
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char b[1024];
    const auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    std::lock_guard l(mutex_);
    uploads_.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard l(mutex_);
  --open_;
}

// ---------------------------------------------------------------------------------------------

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  bool active = false;
  std::vector<std::string> copy() {
    // This is the mutex base_sink holds while it calls sink_it_(), so the list cannot change
    // during the copy.
    std::lock_guard l(mutex_);
    return lines;
  }
  void set_active(bool a) {
    std::lock_guard l(mutex_);
    active = a;
    // Cleared when switched on and when switched off, so no lines pass from one capture to the
    // next.
    lines.clear();
  }

 protected:
  // The base class already holds the mutex here; locking it again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!active) return;
    // The text is copied because the message's memory is only valid during the call. An entry
    // looks like "info|port opened".
    lines.push_back(fmt::format("{}|{}", spdlog::level::to_string_view(msg.level),
                                std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}
};

// One sink for the life of the process: loggers may be in use on detached threads, so their sink
// lists are changed only once.
LogCapture::LogCapture() {
  static std::once_flag once;
  static std::shared_ptr<Sink> sink;
  std::call_once(once, [] {
    sink = std::make_shared<Sink>();
    log::device()->sinks().push_back(sink);
    log::corrections()->sinks().push_back(sink);
  });
  sink_ = sink;
  // Captures share this one sink, so they must not overlap: starting or ending one clears the
  // lines of the other.
  sink_->set_active(true);
  old_device_ = log::device()->level();
  old_corrections_ = log::corrections()->level();
  // At trace level the loggers filter nothing out before it reaches the sink; the old levels are
  // put back by the destructor.
  log::device()->set_level(spdlog::level::trace);
  log::corrections()->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  sink_->set_active(false);
  log::device()->set_level(old_device_);
  log::corrections()->set_level(old_corrections_);
}

std::vector<std::string> LogCapture::lines() const { return sink_->copy(); }

// Counts lines, not occurrences, so a text found twice in one line adds one. The level prefix is
// searched too, and an empty needle matches every line.
std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : lines()) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace zedf9p::testkit
