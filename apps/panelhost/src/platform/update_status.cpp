#include "panelhost/platform/update_status.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "kvr_interface/params.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/core/project_state.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::platform {

namespace paths = kvr_interface::paths;
using kvr_interface::params::get_param;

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
  if (ec) return std::nullopt;
  return there;
}

// The last matching firmware file in the directory's order.
std::optional<std::string> newest_listed_firmware() {
  std::optional<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(paths::resolve(kFirmwareDir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!debug_text::valid_utf8(name)) continue;
    if (auto v = firmware_version(name)) found = std::move(v);
  }
  return found;
}

}  // namespace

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

void check_update_status(const UIState& state) {
  // Files and programs first, with no lock held.
  std::optional<std::string> build_text;
  if (auto text = read_board_file(board_file::os_build)) build_text = lossy_text(*text);
  const auto dump = boot_state_dump();
  const auto flag = update_written();

  std::optional<std::uint32_t> fpga_version;
  std::optional<std::string> drtu_version;
  std::optional<std::string> new_drtu_version;
  {
    auto drtu = state.drtu_parameters.lock_p();
    fpga_version = get_param<std::uint32_t>(*drtu, "DRTU_INFO_PARAMS", "fpga_version");
    drtu_version = get_param<std::string>(*drtu, "BUILD_PARAMS", "build_version");
    new_drtu_version = newest_listed_firmware();
  }
  std::optional<std::string> power_version;
  std::optional<std::string> power_build_date;
  {
    auto pwr = state.power_board_parameters.lock_p();
    power_version = get_param<std::string>(*pwr, "POWER_BOARD_VERSION", "version");
    power_build_date = get_param<std::string>(*pwr, "POWER_BOARD_VERSION", "build_date");
  }
  {
    auto live = state.live_data.lock_p();
    auto& status = live->update_status;
    if (flag == true) {
      status.get_mut().update_state = "Ready To Reboot";
    } else if (flag == false && dump) {
      status.get_mut().update_state = *dump;
    }
    if (build_text) status.get_mut().update_ver = *build_text;
    if (power_version && power_build_date)
      status.get_mut().current_power_board_version = *power_version + "/" + *power_build_date;
    if (drtu_version) status.get_mut().current_drtu_version = *drtu_version;
    if (new_drtu_version) status.get_mut().new_drtu_version = *new_drtu_version;
    if (fpga_version) status.get_mut().current_fpga_version = fmt::format("{:x}", *fpga_version);
  }
  state.notify_state_changed();
}

}  // namespace panelhost::platform
