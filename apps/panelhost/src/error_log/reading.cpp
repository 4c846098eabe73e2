#include "panelhost/error_log/reading.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/safe_name.hpp"

namespace panelhost::error_log {

namespace {

const std::string kDoubleRule(78, '=');

std::string missing_note(std::string_view why) { return fmt::format("-- the stored excerpt is missing: {} --\n", why); }

nlohmann::json listed(const ErrorLogEntry& e) {
  // nlohmann::json keeps its keys in alphabetical order.
  return nlohmann::json{{"id", e.id},
                        {"timestamp", e.timestamp},
                        {"time_utc", e.time_utc},
                        {"project", e.project},
                        {"source", e.source},
                        {"trigger", e.trigger},
                        {"unit", e.unit},
                        {"service_result", e.service_result},
                        {"exit_code", e.exit_code},
                        {"exit_status", e.exit_status},
                        {"command", e.command},
                        {"command_type", e.command_type},
                        {"error", e.error},
                        {"hostname", e.hostname},
                        {"os_build", e.os_build},
                        {"detail_bytes", e.detail_bytes},
                        {"stored_bytes", e.stored_bytes}};
}

}  // namespace

std::string header_text(const ErrorLogEntry& e) {
  std::string t = kDoubleRule + "\n";
  t += fmt::format("Olvex error log entry {}  \u2014  {}\n", padded_id(e.id), e.trigger);
  t += kDoubleRule + "\n";
  auto row = [&](std::string_view label, std::string_view value) {
    if (!value.empty()) t += fmt::format("{:<16}{}\n", std::string(label) + ":", value);
  };
  row("recorded", e.time_utc);
  row("unix time", fmt::format("{:.3f}", e.timestamp));
  row("trigger", e.source);
  row("project", e.project.empty() ? std::string_view("(none open)") : std::string_view(e.project));
  row("device", e.hostname);
  row("os build", e.os_build);
  row("command", e.command);
  row("command type", e.command_type);
  row("unit", e.unit);
  row("service result", e.service_result);
  row("exit code", e.exit_code);
  row("exit status", e.exit_status);
  return t + "\n";
}

std::optional<std::string> entry_text(std::uint64_t id) {
  const auto entries = read_summaries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  if (it == entries.end()) return std::nullopt;
  std::string body;
  if (auto packed = read_bytes(detail_path(id)); !packed) {
    body = missing_note(packed.error());
  } else if (auto text = gunzip(*packed); !text) {
    body = fmt::format("-- the stored excerpt could not be read: {} --\n", text.error());
  } else {
    body = debug_text::lossy_utf8(*text);
  }
  return header_text(*it) + body;
}

std::string listing_json(const std::vector<ErrorLogEntry>& ascending, std::optional<std::uint64_t> limit,
                         std::chrono::system_clock::time_point now) {
  std::uint64_t total = 0;
  for (const auto& e : ascending) total += entry_bytes(e.id);
  nlohmann::json entries = nlohmann::json::array();
  const std::uint64_t keep = std::min<std::uint64_t>(limit.value_or(ascending.size()), ascending.size());
  for (auto it = ascending.rbegin(); it != ascending.rend() && entries.size() < keep; ++it)
    entries.push_back(listed(*it));
  nlohmann::json listing{{"budget_bytes", kBudgetBytes},    {"entries", std::move(entries)},
                         {"entry_count", ascending.size()}, {"max_entries", kMaxEntries},
                         {"now", unix_seconds(now)},        {"stored_bytes", total}};
  return listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string archive_file_name(std::string_view device_name, std::chrono::system_clock::time_point now) {
  return "olvex_error_log_" + safe_name(device_name) + "_" + safe_name(format_time(now)) + ".txt.gz";
}

ArchiveWriter::ArchiveWriter(std::vector<ErrorLogEntry> ascending, std::string_view device_name)
    : entries_(std::move(ascending)),
      first_(gzip(fmt::format("Olvex error log \u2014 {} entries from {}\n\n", entries_.size(),
                              device_name.empty() ? std::string_view("an unnamed device") : device_name))) {}

std::optional<std::string> ArchiveWriter::next_piece() {
  if (!started_) {
    started_ = true;
    return std::move(first_);
  }
  if (next_ >= entries_.size()) return std::nullopt;
  ErrorLogEntry entry = std::move(entries_[next_++]);
  std::string piece = gzip(header_text(entry));
  // The excerpt goes out as stored: a damaged one reaches the archive's reader as it is.
  if (auto packed = read_bytes(detail_path(entry.id))) {
    piece += *packed;
  } else {
    piece += gzip(missing_note(packed.error()) + "\n");
  }
  return piece;
}

}  // namespace panelhost::error_log
