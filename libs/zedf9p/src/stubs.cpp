// Placeholder bodies so that dependants link while the real ones are written.
#include "zedf9p/clock.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/error.hpp"
#include "zedf9p/log.hpp"
#include "zedf9p/nmea.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/profile.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/state.hpp"
#include "zedf9p/ubx/cfg.hpp"
#include "zedf9p/ubx/frame.hpp"
#include "zedf9p/ubx/messages.hpp"

#include <thread>

namespace zedf9p {
namespace {
// Shared failure value for the bodies below that return a Result. Its kind is Other, so callers
// that branch on Timeout or Rejected won't mistake it for a device answer.
Error todo() { return Error::other("not implemented yet"); }
}  // namespace

// Two upper-case hex digits each: class 1 and id 7 give "UBX 0x01 0x07".
std::string MsgKey::display() const { return fmt::format("UBX 0x{:02X} 0x{:02X}", cls, id); }
std::string_view MsgKey::name() const { return {}; }
namespace error {
// The factories start from a default Error, set kind_ and fill only the fields that belong to that
// kind. Code reading an Error must check the kind before relying on key_, bauds_ or detail_.
Error Error::serial(std::string t) { Error e; e.kind_ = Kind::Serial; e.subject_ = std::move(t); return e; }
Error Error::io(std::string t) { Error e; e.kind_ = Kind::Io; e.subject_ = std::move(t); return e; }
// Keeps only the message text; the numeric code and its category are lost.
Error Error::io(const std::error_code& ec) { return io(ec.message()); }
Error Error::timeout(std::string t) { Error e; e.kind_ = Kind::Timeout; e.subject_ = std::move(t); return e; }
// Carries the message key instead of text, so subject_ keeps its default.
Error Error::rejected(MsgKey k) { Error e; e.kind_ = Kind::Rejected; e.key_ = k; return e; }
Error Error::malformed(std::string_view m, std::string d) { Error e; e.kind_ = Kind::Malformed; e.subject_ = std::string(m); e.detail_ = std::move(d); return e; }
Error Error::unknown_key(std::string k) { Error e; e.kind_ = Kind::UnknownKey; e.subject_ = std::move(k); return e; }
Error Error::bad_value(std::string k, std::string d) { Error e; e.kind_ = Kind::BadValue; e.subject_ = std::move(k); e.detail_ = std::move(d); return e; }
Error Error::not_detected(std::string p, std::vector<std::uint32_t> b) { Error e; e.kind_ = Kind::NotDetected; e.subject_ = std::move(p); e.bauds_ = std::move(b); return e; }
Error Error::other(std::string t) { Error e; e.kind_ = Kind::Other; e.subject_ = std::move(t); return e; }
// Returns subject_ alone: the detail of Malformed and BadValue, the key of Rejected and the bauds
// of NotDetected don't appear in it.
std::string Error::text() const { return subject_; }
}  // namespace error

namespace {
// Production clock. Code that takes a Clock can be given another one, so waits and ages need not
// depend on real time.
class SteadyClock : public Clock {
public:
    // Monotonic, so a change of the system time can't make an age negative.
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace
// The function-local static is built once, on first use, even when threads race to it; callers
// share that one instance.
std::shared_ptr<Clock> Clock::steady() { static auto c = std::make_shared<SteadyClock>(); return c; }

namespace log {
// Both accessors return spdlog's default logger, so a change made through either one affects the
// other and the whole process.
std::shared_ptr<spdlog::logger> device() { return spdlog::default_logger(); }
std::shared_ptr<spdlog::logger> corrections() { return spdlog::default_logger(); }
// Ignores the level, so the default logger keeps the one it has.
void set_level(spdlog::level::level_enum) {}
}  // namespace log

namespace frame {
std::pair<std::uint8_t, std::uint8_t> fletcher(std::span<const std::uint8_t>) { return {0, 0}; }
std::vector<std::uint8_t> encode(std::uint8_t, std::uint8_t, std::span<const std::uint8_t>) { return {}; }
}  // namespace frame

namespace rtcm {
std::uint32_t crc24q(std::span<const std::uint8_t>) { return 0; }
// Answers Invalid for any input, never Incomplete, so a caller that waits on Incomplete doesn't
// wait here.
ScanResult scan(std::span<const std::uint8_t>) { return Invalid{}; }
std::vector<std::uint8_t> encode(std::span<const std::uint8_t>) { return {}; }
}  // namespace rtcm
std::vector<Rtcm3Frame> Reassembler::feed(std::span<const std::uint8_t>) { return {}; }

void Parser::push(std::span<const std::uint8_t>) {}
// Always reports nothing pending, so a loop that drains frames ends on its first call.
std::optional<ParsedFrame> Parser::next_frame() { return std::nullopt; }
void Parser::reset() {}
void Parser::consume(std::size_t) {}
namespace parser {
bool nmea_checksum_ok(std::string_view) { return false; }
}  // namespace parser

std::string_view to_string(CfgType) { return "U1"; }
// Agrees with to_string above: each type is treated as a one-byte "U1".
std::size_t width(CfgType) { return 1; }
bool is_hex(CfgType) { return false; }
CfgValue CfgValue::decode(std::optional<CfgType>, std::span<const std::uint8_t>) { return U(0); }
Result<std::vector<std::uint8_t>> CfgValue::encode(CfgType) const { return fail(todo()); }
std::string CfgValue::render(std::optional<CfgType>) const { return {}; }
std::string CfgValue::debug() const { return {}; }
namespace cfg {
// The empty table matches the two lookups below, which find nothing.
std::span<const CfgKey> registry() { return {}; }
const CfgKey* key_by_name(std::string_view) { return nullptr; }
const CfgKey* key_by_id(std::uint32_t) { return nullptr; }
Result<CfgItem> item(std::string_view, CfgValue) { return fail(todo()); }
// Bits 28 to 30 of the key id: 0x40520001 gives 4. The mask drops bit 31.
unsigned size_code(std::uint32_t k) { return (k >> 28) & 7; }
std::size_t size_bytes(unsigned) { return 0; }
// No runs for any input, so a loop over the runs sends nothing.
std::vector<std::span<const CfgItem>> chunk_items(std::span<const CfgItem>) { return {}; }
Result<std::vector<std::uint8_t>> valset_payload(std::uint8_t, std::span<const CfgItem>) { return fail(todo()); }
Result<std::vector<std::pair<std::uint32_t, CfgValue>>> parse_valget(std::span<const std::uint8_t>) { return fail(todo()); }
std::vector<std::string> item_names(std::span<const CfgItem>) { return {}; }
}  // namespace cfg

CorrectionAge CorrectionAge::from_code(std::uint8_t) { return {}; }
// The typed parsers here return nullopt, which tells the caller that the payload was not decoded.
std::optional<NavPvt> NavPvt::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<NavHpPosLlh> NavHpPosLlh::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<NavRelPosNed> NavRelPosNed::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<NavSat> NavSat::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::uint32_t NavSat::used_count() const { return 0; }
std::uint32_t NavSat::corrected_count() const { return 0; }
std::optional<NavDop> NavDop::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<NavSvin> NavSvin::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<MonVer> MonVer::parse(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<std::string> MonVer::protocol_version() const { return std::nullopt; }
std::optional<std::string> MonVer::module() const { return std::nullopt; }
std::optional<std::string> MonVer::firmware() const { return std::nullopt; }
std::optional<MonRf> MonRf::parse(std::span<const std::uint8_t>) { return std::nullopt; }
// Wraps every frame as UbxOther with class, id and payload intact, so nothing received is lost
// though nothing is decoded. The payload is moved out of the by-value frame.
UbxMessage UbxMessage::parse(UbxFrame f) { return {UbxOther{f.cls, f.id, std::move(f.payload)}}; }
UbxMessage UbxMessage::parse(std::uint8_t c, std::uint8_t i, std::vector<std::uint8_t> p) { return {UbxOther{c, i, std::move(p)}}; }
namespace msg {
// Keeps the level but leaves the text empty, whatever the payload holds.
UbxMessage inf(std::string level, std::span<const std::uint8_t>) { return {Inf{std::move(level), {}}}; }
}  // namespace msg

Result<BandPlan> BandPlan::parse(std::string_view) { return fail(todo()); }
std::optional<BandPlan> BandPlan::band_marker(std::string_view) { return std::nullopt; }
std::optional<BandPlan> BandPlan::for_version(std::optional<std::string_view>, std::optional<std::string_view>) { return std::nullopt; }
Result<DynModel> DynModel::parse(std::string_view) { return fail(todo()); }
Result<void> Constellations::select(std::string_view) { return fail(todo()); }
std::vector<std::string> Constellations::unsupported() const { return {}; }
std::vector<CfgItem> Profile::items() const { return {}; }

// Hands over open_serial_port as a function without calling it, so no port is touched until a
// Device is opened. Tests or other hosts can fill DeviceIo with their own opener and clock.
DeviceIo DeviceIo::system() { return {open_serial_port, Clock::steady()}; }
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string&, std::uint32_t, std::chrono::milliseconds) { return fail(todo()); }
// Takes sole ownership of the port, while the clock may be shared with others.
Device::Device(std::string n, std::uint32_t b, std::unique_ptr<SerialPort> p, std::shared_ptr<Clock> c)
    : port_name_(std::move(n)), baud_(b), port_(std::move(p)), clock_(std::move(c)) {}
// port_ is a unique_ptr, so a Device can be moved but not implicitly copied; after a move the
// source no longer holds the port.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;
Result<Device> Device::open(const std::string&, std::uint32_t, Ms, DeviceIo) { return fail(todo()); }
Result<Device> Device::autodetect(const std::string&, std::span<const std::uint32_t>, DeviceIo) { return fail(todo()); }
Result<MonVer> Device::probe(Ms) { return fail(todo()); }
Result<std::size_t> Device::pump() { return fail(todo()); }
// Fails at once without waiting for the given time, so a caller that retries on error needs its
// own pause.
Result<std::optional<Event>> Device::next_event(Ms) { return fail(todo()); }
Result<void> Device::send(std::uint8_t, std::uint8_t, std::span<const std::uint8_t>) { return fail(todo()); }
Result<void> Device::send_acked(std::uint8_t, std::uint8_t, std::span<const std::uint8_t>, Ms) { return fail(todo()); }
Result<std::vector<CfgItem>> Device::valset(std::uint8_t, std::span<const CfgItem>) { return fail(todo()); }
Result<void> Device::change_uart1_baud(std::uint8_t, std::uint32_t) { return fail(todo()); }
Result<void> Device::write_raw(std::span<const std::uint8_t>) { return fail(todo()); }
// Replaces any earlier log; the previous one is released unless someone else still holds it.
void Device::set_raw_log(std::shared_ptr<RawLog> l) { raw_log_ = std::move(l); }
LinkStats Device::link_stats() const { return {}; }
void Device::reset_framer_and_queue() {}

std::uint64_t CorrectionStats::total_received() const { return 0; }
std::uint64_t CorrectionStats::total_used() const { return 0; }
Tracker::Tracker(std::shared_ptr<Clock> c) : clock_(std::move(c)) {}
void Tracker::observe(const Event&) {}
std::optional<Clock::duration> Tracker::fix_age() const { return std::nullopt; }
void Tracker::note_injection(std::size_t, std::uint64_t, std::uint64_t) {}

namespace nmea {
std::string gga(const NavPvt&) { return {}; }
}  // namespace nmea

namespace detail {
// Has no members, but must be a complete type before make_shared in chunk_channel can create one.
struct ChunkQueue {};
}  // namespace detail
Result<void> NtripConfig::check() const { return {}; }
Result<Source> Source::parse(std::string_view) { return fail(todo()); }
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view) { return fail(todo()); }
ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkQueue> q) : q_(std::move(q)) {}
ChunkSender::ChunkSender(ChunkSender&&) noexcept = default;
ChunkSender& ChunkSender::operator=(ChunkSender&&) noexcept = default;
ChunkSender::~ChunkSender() = default;
// False tells the producer that the chunk was not delivered.
bool ChunkSender::send(Chunk) { return false; }
ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkQueue> q) : q_(std::move(q)) {}
ChunkReceiver::ChunkReceiver(ChunkReceiver&&) noexcept = default;
ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&&) noexcept = default;
ChunkReceiver::~ChunkReceiver() = default;
std::optional<Chunk> ChunkReceiver::try_recv() { return std::nullopt; }
// Returns immediately instead of blocking for the timeout, so a loop must also look at closed() or
// it would spin.
std::optional<Chunk> ChunkReceiver::recv_for(std::chrono::milliseconds) { return std::nullopt; }
// Agrees with send and the receive calls: a consumer that stops on a closed channel stops right
// away.
bool ChunkReceiver::closed() const { return true; }
// The capacity argument is ignored.
std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t) {
    // Both ends hold the same queue, which lives until the later of the two is destroyed.
    auto q = std::make_shared<detail::ChunkQueue>();
    return {ChunkSender(q), ChunkReceiver(q)};
}
// Overwrites the earlier sentence, so a reader gets only the newest one. The lock lets one thread
// set while another reads.
void PositionSlot::set(std::string s) { std::lock_guard l(mutex_); sentence_ = std::move(s); }
// The returned copy is made while the lock is held, so a later set can't change it. Reading does
// not empty the slot.
std::optional<std::string> PositionSlot::get() const { std::lock_guard l(mutex_); return sentence_; }
namespace corrections {
// Fails before any thread or connection is started, so the caller has nothing to stop or join.
Result<ChunkReceiver> spawn(Source, std::shared_ptr<PositionSlot>, Timings) { return fail(todo()); }
Result<void> run(Source, ChunkSender&, std::shared_ptr<PositionSlot>, Timings) { return fail(todo()); }
}  // namespace corrections

}  // namespace zedf9p
