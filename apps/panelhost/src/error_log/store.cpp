/*
 * Keeps a size-limited log of failures on the sdcard, each entry a JSON summary and a gzip excerpt
 * that share one id. record() builds the excerpt, reserves an id by creating an empty summary
 * file, writes the excerpt, fills the summary and then trims the oldest entries. The directory is
 * the only shared state: the file names carry the ids, and each scan starts from what is on the
 * card. The summary is filled last, so an empty one marks an entry that is not finished.
 */
#include "panelhost/error_log/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_fields.hpp"
#include "panelhost/error_log/secrets.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"
#include "panelhost/util/record_json.hpp"
#include "panelhost/util/redact.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::error_log {

namespace fs = std::filesystem;
using durable_file::errno_text;
using std::chrono::system_clock;

namespace {

const std::string kRule(78, '-');
// Appended after the cut, so a shortened excerpt can be longer than kMaxExcerptBytes by the length
// of this note.
constexpr std::string_view kTruncationNote = "\n-- excerpt truncated to fit the error log budget --\n";

template <typename... Args>
void diagnostic(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stderr);
}

const auto& summary_fields() {
  // One table serves both summary_text() and parse_summary(), so the names written and the names
  // read cannot drift apart. It is built on first use.
  static const auto f = std::tuple{
      RecordField{"id", &ErrorLogEntry::id},
      RecordField{"timestamp", &ErrorLogEntry::timestamp},
      RecordField{"time_utc", &ErrorLogEntry::time_utc},
      RecordField{"project", &ErrorLogEntry::project},
      RecordField{"source", &ErrorLogEntry::source},
      RecordField{"trigger", &ErrorLogEntry::trigger},
      RecordField{"unit", &ErrorLogEntry::unit},
      RecordField{"service_result", &ErrorLogEntry::service_result},
      RecordField{"exit_code", &ErrorLogEntry::exit_code},
      RecordField{"exit_status", &ErrorLogEntry::exit_status},
      RecordField{"command", &ErrorLogEntry::command},
      RecordField{"command_type", &ErrorLogEntry::command_type},
      RecordField{"error", &ErrorLogEntry::error},
      RecordField{"hostname", &ErrorLogEntry::hostname},
      RecordField{"os_build", &ErrorLogEntry::os_build},
      RecordField{"detail_bytes", &ErrorLogEntry::detail_bytes},
      RecordField{"stored_bytes", &ErrorLogEntry::stored_bytes},
  };
  return f;
}

// Removes a file of an entry; "not found" is silent (another trim got there first).
void remove_entry_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    diagnostic("Could not remove error log entry {}: {}", path, errno_text(errno));
  }
}

// The id a file name "00000042.json" stands for.
std::optional<std::uint64_t> id_of(const fs::path& file) {
  const std::string stem = file.stem().string();
  // std::stoull alone would also take a sign, leading spaces or trailing letters, so "12abc" would
  // pass as 12. With this test only plain digits get through: "00000042" gives 42.
  if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  try {
    return std::stoull(stem);
  } catch (const std::exception&) {
    // Reached when the digits do not fit 64 bits, as with a name of 25 nines.
    return std::nullopt;
  }
}

// Reservations (empty summary files) left behind by a writer that gave up or died hold
// their id and any excerpt forever otherwise.
void remove_abandoned_reservations() {
  std::error_code ec;
  fs::directory_iterator it(directory(), ec);
  if (ec) return;
  // A live writer also has an empty summary file for a while, between reserve_id() and its last
  // write, so only files older than kAbandonedAfter count as abandoned.
  const auto cutoff = fs::file_time_type::clock::now() - kAbandonedAfter;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    std::error_code sec;
    // A finished summary is never empty, so size zero singles out reservations. A file whose size
    // cannot be read is left alone.
    if (fs::file_size(path, sec) != 0 || sec) continue;
    const auto written = fs::last_write_time(path, sec);
    if (sec || written > cutoff) continue;
    // A name that is not a number has no excerpt to go with it; then only the empty file itself is
    // removed.
    const auto id = id_of(path);
    remove_entry_file(path.string());
    if (id) remove_entry_file(detail_path(*id));
  }
}

// Creates the summary file of the first free id from the highest readable one up; the id,
// or nothing (with the reason printed).
std::optional<std::uint64_t> reserve_id() {
  const auto summaries = read_summaries();
  // read_summaries() sorts by id, so the last one is the highest. With readable entries 3 and 7
  // the search starts at 8; if 8 is another writer's empty reservation, opening it fails with
  // EEXIST and 9 is tried.
  std::uint64_t candidate = summaries.empty() ? 1 : summaries.back().id + 1;
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt, ++candidate) {
    // O_EXCL makes the check and the creation one step, so two writers cannot both get the same
    // id.
    const int fd = ::open(summary_path(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken id is worth another attempt; a full or read-only card would refuse the next id
    // as well.
    if (errno != EEXIST) {
      diagnostic("Could not start an error log entry: {}", errno_text(errno));
      return std::nullopt;
    }
  }
  diagnostic("Could not find a free error log entry id");
  return std::nullopt;
}

// Prints the reason itself, so record() can simply return when this is false.
bool card_mounted() {
  if (platform::error_log_available()) return true;
  diagnostic("Not recording an error: the sdcard the error log lives on is not mounted");
  return false;
}

}  // namespace

std::expected<std::string, std::string> read_bytes(const std::string& path) {
  auto bytes = kvr_interface::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::string directory() { return kvr_interface::paths::resolve_str("/mnt/sdcard/error_logs/"); }
// Pads to at least eight digits: 42 becomes "00000042". A longer id is written in full, and since
// entries are ordered by number, not by name, that does not disturb their order.
std::string padded_id(std::uint64_t id) { return fmt::format("{:08}", id); }
std::string summary_path(std::uint64_t id) { return directory() + padded_id(id) + ".json"; }
std::string detail_path(std::uint64_t id) { return directory() + padded_id(id) + ".log.gz"; }

std::string format_time(system_clock::time_point t) { return platform::utc_text(t); }

double unix_seconds(system_clock::time_point t) {
  const double s = std::chrono::duration<double>(t.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return s < 0 ? 0 : s;
}

// Packs everything in a single deflate call; an empty result means failure, since even empty input
// yields a gzip header and trailer.
std::string gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper with zlib's plain header (no name, comment or time).
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst case for this stream, so the output fits without a loop that
  // grows the buffer.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Z_FINISH has to end the stream in that one call; any other result would leave an incomplete
  // file, so nothing is returned.
  if (rc != Z_STREAM_END) return {};
  return out;
}

// Unpacks in steps of 64 KiB and gives up once the text is longer than the limit, so a small file
// cannot grow without bound in memory. Exactly `limit` bytes are still accepted.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected(std::string("could not start decompressing"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each step, so the text held is at most one buffer, 65536 bytes, over the limit
    // when it is refused.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::unexpected(fmt::format("it unpacks to more than the {} bytes of the longest excerpt", limit));
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow; it continues the same text.
      if (zs.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so reading goes on at the byte after the finished
      // member.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is emptied before each call, so Z_BUF_ERROR can only mean that the input
    // ran out before the end of the stream. Empty input ends here too.
    std::string why = rc == Z_BUF_ERROR ? "unexpected end of file" : (zs.msg ? zs.msg : "corrupt deflate stream");
    inflateEnd(&zs);
    return std::unexpected(std::move(why));
  }
  inflateEnd(&zs);
  return out;
}

std::string truncate_excerpt(std::string text) {
  if (text.size() <= kMaxExcerptBytes) return text;
  // Only the length of the returned piece is used: the text is shortened in place to a cut that
  // does not split a UTF-8 character.
  text.resize(unicode_text::cut_at_boundary(text, kMaxExcerptBytes).size());
  text += kTruncationNote;
  return text;
}

// Puts the most specific parts first: trigger, error, the unit's journal, then the whole system's.
// Truncation cuts from the end, so the system journal is the first to be lost.
std::string build_excerpt(const ErrorReport& report, system_clock::time_point since) {
  const auto secrets = known_secrets();
  auto section = [](std::string_view heading) { return fmt::format("{}\n{}\n", heading, kRule); };
  std::string t = section("TRIGGER") + report.trigger + "\n\n";
  if (!report.error.empty()) t += section("ERROR") + report.error + "\n\n";
  auto capture = [&](const std::optional<std::string>& unit, std::uint64_t lines) {
    auto got = platform::capture_journal(unit, since, lines);
    // A journal that cannot be read leaves its reason in the section, so the rest of the excerpt
    // is still recorded.
    return got ? redact(*got, secrets) : fmt::format("could not be read: {}\n", got.error());
  };
  // A report without a unit gets no section of its own and relies on the system journal.
  if (!report.unit.empty()) {
    t += section(fmt::format("JOURNAL \u2014 {}, last {} lines", report.unit, kUnitJournalLines));
    t += capture(report.unit, kUnitJournalLines) + "\n";
  }
  t += section(fmt::format("JOURNAL \u2014 whole system since {}", format_time(since)));
  t += capture(std::nullopt, kSystemJournalLines);
  return truncate_excerpt(std::move(t));
}

std::string summary_text(const ErrorLogEntry& e) {
  // Texts from outside (a command's error) may hold broken UTF-8: kept with replacements.
  return record_value<nlohmann::ordered_json>(e, summary_fields())
      .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<ErrorLogEntry, std::string> parse_summary(std::string_view text) {
  auto r = read_json_text(text, [](JsonPull& p) { return read_record(p, "struct ErrorLogEntry", summary_fields()); });
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

// Returns the readable entries in ascending id order. A missing directory is an empty log and is
// not reported; a file that cannot be read or parsed is reported and skipped, so it does not hide
// the others.
std::vector<ErrorLogEntry> read_summaries() {
  std::vector<ErrorLogEntry> out;
  std::error_code ec;
  fs::directory_iterator it(directory(), ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      diagnostic("Could not read the error log directory: {}", ec.message());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = read_bytes(path.string());
    // Broken UTF-8 is turned into an ordinary read error, so the next test handles both cases.
    if (text && !debug_text::valid_utf8(*text))
      text = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!text) {
      diagnostic("Skipping unreadable error log entry {}: {}", path.string(), text.error());
      continue;
    }
    auto entry = parse_summary(*text);
    if (!entry) {
      diagnostic("Skipping unreadable error log entry {}: {}", path.string(), entry.error());
      continue;
    }
    out.push_back(std::move(*entry));
  }
  // A directory is listed in no particular order, while trim() takes the front as the oldest and
  // reserve_id() takes the back as the highest.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Counts what is on the card now, not the sizes noted in the summary. A missing file adds nothing:
// a summary of 900 bytes without its excerpt gives 900.
std::uint64_t entry_bytes(std::uint64_t id) {
  std::uint64_t total = 0;
  for (const auto& path : {summary_path(id), detail_path(id)}) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec) total += size;
  }
  return total;
}

void trim() {
  // Done first because an empty reservation does not parse as a summary, so the loop below would
  // not see it.
  remove_abandoned_reservations();
  const auto entries = read_summaries();
  std::vector<std::uint64_t> bytes;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    bytes.push_back(entry_bytes(e.id));
    total += bytes.back();
  }
  std::size_t count = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Both limits must hold before the removal stops. If the budget were 60 and the entries took
    // 40, 30 and 50 bytes, the total of 120 falls to 80 and then to 50, so the third stays.
    if (total <= kBudgetBytes && count <= kMaxEntries) break;
    remove_entry_file(summary_path(entries[i].id));
    remove_entry_file(detail_path(entries[i].id));
    // The total is unsigned, so the amount taken off is capped to keep it from wrapping round.
    total -= std::min(total, bytes[i]);
    --count;
  }
}

// Returns the id of the new entry, or nothing if no summary was written, with the reason printed
// on stderr.
std::optional<std::uint64_t> record(ErrorReport report) {
  if (!card_mounted()) return std::nullopt;
  const auto now = system_clock::now();
  // Built before an id is reserved: the slow captures would otherwise keep an empty summary file
  // waiting, and another writer's trim() could take it for abandoned.
  std::string excerpt = build_excerpt(report, now - kJournalWindow);
  // The captures can take many seconds; the card may have gone meanwhile.
  if (!card_mounted()) return std::nullopt;

  std::error_code ec;
  fs::create_directories(directory(), ec);
  if (ec) {
    diagnostic("Could not create the error log directory: {}", ec.message());
    return std::nullopt;
  }
  const auto id = reserve_id();
  if (!id) return std::nullopt;
  // One instant for both of the entry's times: read twice, they could fall on two sides of a
  // second (the details are packed and written in between).
  const auto recorded_at = system_clock::now();
  const std::string time_utc = format_time(recorded_at);

  const std::string packed = gzip(excerpt);
  const std::string detail = detail_path(*id);
  // A failure here is only printed, because the summary is still worth having without its details.
  if (auto written = durable_file::replace(detail, detail + ".writing", packed); !written) {
    diagnostic("Could not write error log entry {} details: {}", *id, written.error());
  }

  // Moves the texts out of the report, so the excerpt, which needs them, has to be built before
  // this.
  ErrorLogEntry e{
      .id = *id,
      .timestamp = unix_seconds(recorded_at),
      .time_utc = time_utc,
      .project = std::move(report.project),
      .source = std::move(report.source),
      .trigger = std::move(report.trigger),
      .unit = std::move(report.unit),
      .service_result = std::move(report.service_result),
      .exit_code = std::move(report.exit_code),
      .exit_status = std::move(report.exit_status),
      .command = std::move(report.command),
      .command_type = std::move(report.command_type),
      .error = std::move(report.error),
      .hostname = platform::read_hostname(),
      .os_build = platform::os_build_info(),
      .detail_bytes = excerpt.size(),
      .stored_bytes = packed.size(),
  };
  std::string text;
  try {
    text = summary_text(e);
  } catch (const std::exception& ex) {
    diagnostic("Could not serialise error log entry {}: {}", *id, ex.what());
    // This return and the one after a failed summary write leave the empty reservation behind; a
    // later trim() removes it once it is old enough.
    return std::nullopt;
  }
  const std::string summary = summary_path(*id);
  // The temporary name ends in ".writing", so the directory scans, which look for ".json", pass
  // over it.
  if (auto written = durable_file::replace(summary, summary + ".writing", text); !written) {
    diagnostic("Could not write error log entry {}: {}", *id, written.error());
    return std::nullopt;
  }
  // Runs after the write so that the new entry counts towards the limits. It has the highest id,
  // so older entries go before it.
  trim();
  return id;
}

}  // namespace panelhost::error_log
