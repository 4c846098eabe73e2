/*
 * Gathers what can be told of the board's software into one BoardSoftware: build text, boot state,
 * update flag and firmware version. Each part is read on its own, so one that cannot be read stays
 * unset and does not hold up the rest.
 */
#include "panelhost/platform/update_status.hpp"

#include <cstdint>
#include <filesystem>

#include "kvr_interface/paths.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::platform {

namespace paths = kvr_interface::paths;

namespace {

constexpr std::string_view kFirmwareDir = "/opt/firmware/";

std::optional<std::string> boot_state_dump() {
  auto r = run_program(program::barebox_state, {"-d"});
  if (!r) return std::nullopt;
  return lossy_text(r->out);
}

// Whether the flag is there; nothing when that cannot be told.
std::optional<bool> update_written() {
  std::error_code ec;
  bool there = std::filesystem::exists(paths::resolve(board_file::update_written), ec);
  // A missing file is no error for exists: it gives false with `ec` clear. Only a failed look-up
  // ends here.
  if (ec) return std::nullopt;
  return there;
}

// The last matching firmware file in the directory's order.
std::optional<std::string> newest_listed_firmware() {
  std::optional<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(paths::resolve(kFirmwareDir), ec);
  // An error while stepping ends the loop, and what was found up to then is still returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!debug_text::valid_utf8(name)) continue;
    if (auto v = firmware_version(name)) found = std::move(v);
  }
  return found;
}

}  // namespace

// Joins up to three pieces after the first '-': "grav_drtu-1-4-2-x.bin" gives "1-4-2". An ending
// is not cut off, so "grav_drtu-1.bin" gives "1.bin", and a name with the prefix but no '-' gives
// an empty text, not nullopt.
std::optional<std::string> firmware_version(std::string_view file_name) {
  if (!file_name.starts_with("grav_drtu")) return std::nullopt;
  std::string version;
  std::size_t pieces = 0;
  std::size_t pos = file_name.find('-');
  while (pos != std::string_view::npos && pieces < 3) {
    std::size_t next = file_name.find('-', pos + 1);
    if (pieces) version += '-';
    version += file_name.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    ++pieces;
    pos = next;
  }
  return version;
}

BoardSoftware read_board_software() {
  BoardSoftware found;
  if (auto text = read_board_file(board_file::os_build)) found.build_text = lossy_text(*text);
  found.boot_state = boot_state_dump();
  found.update_written = update_written();
  found.newest_firmware = newest_listed_firmware();
  return found;
}

}  // namespace panelhost::platform
