#include "panelhost/startup/startup_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kvr_interface/paths.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::startup {

namespace fs = std::filesystem;

namespace {

bool digits(std::string_view s, std::size_t at_least) {
  return s.size() >= at_least && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool alnum(std::string_view s, std::size_t exactly) {
  return s.size() == exactly &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// `prefix`, then what `middle` accepts, then `suffix`.
template <typename Middle>
bool framed(std::string_view name, std::string_view prefix, std::string_view suffix, Middle middle) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return middle(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

bool numbered(std::string_view name, std::string_view suffix) {
  return framed(name, "", suffix, [](std::string_view id) { return digits(id, 8); });
}

}  // namespace

const std::vector<LeftoverRule>& leftover_rules() {
  static const std::vector<LeftoverRule> rules = {
      // The export configurations.
      {"/mnt/config/ui/", [](std::string_view n) { return n == "export_configs.json.tmp"; }},
      // Calibration log entries, by their zero-padded id.
      {"/mnt/config/ui/calibration_log/", [](std::string_view n) { return numbered(n, ".json.tmp"); }},
      // The Wi-Fi configuration, passphrases included.
      {"/mnt/config/admin/", [](std::string_view n) { return n == "network_config.json.new"; }},
      // Error log summaries and excerpts, and the note of the open project.
      {"/mnt/sdcard/error_logs/",
       [](std::string_view n) {
         return numbered(n, ".json.writing") || numbered(n, ".log.gz.writing") || n == "active_project.writing";
       },
       true},
      // The note of a rename on its way.
      {"/mnt/sdcard/", [](std::string_view n) { return n == ".rename_project.writing"; }},
      // The note of a move into the trash or out of it on its way.
      {"/mnt/sdcard/", [](std::string_view n) { return n == ".trash_move.writing"; }},
      // The note of a new project on its way.
      {"/mnt/sdcard/", [](std::string_view n) { return n == ".new_project.writing"; }},
      // An update archive on its way in: sent as a text, or moved from the upload spool.
      {"/mnt/sdcard/updates/",
       [](std::string_view n) {
         return framed(n, ".update.tar.gz.", ".writing", [](std::string_view s) { return digits(s, 1); }) ||
                framed(n, ".upload-", ".writing", [](std::string_view s) { return alnum(s, 6); });
       }},
      // The station stops owed to their projects.
      {"/mnt/sdcard/", [](std::string_view n) { return n == ".station_stops.json.tmp"; }},
      // The ledger of log records, rewritten whole.
      {"/mnt/sdcard/", [](std::string_view n) { return n == ".record_ledger.writing"; }},
      // The server's spool of uploaded file parts.
      {"/mnt/sdcard/uploads/",
       [](std::string_view n) { return framed(n, "upload-", "", [](std::string_view s) { return alnum(s, 6); }); }},
  };
  return rules;
}

std::vector<fs::path> remove_write_leftovers(std::chrono::system_clock::time_point now) {
  const auto stale_before = std::chrono::system_clock::to_time_t(now - kStaleAfter);
  std::vector<fs::path> removed;
  for (const auto& rule : leftover_rules()) {
    const fs::path dir = kvr_interface::paths::resolve(rule.dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (!rule.matches(p.filename().native())) continue;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (rule.shared && st.st_mtim.tv_sec > stale_before) continue;
      if (::unlink(p.c_str()) != 0) continue;
      debug_text::print_line(fmt::format("Removed {}, left by a write that did not finish", p.string()));
      removed.push_back(p);
    }
  }
  return removed;
}

}  // namespace panelhost::startup
