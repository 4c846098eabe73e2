/*
 * Gathers the software versions and the update state from the board's files and two parameter
 * stores, and writes them into the live data's update status. Each store is read under its own
 * lock, released before the next is taken, and the values cross between the scopes as optionals.
 * The state-change notice goes out last, once the live data lock is released.
 */
#include "panelhost/software_update/status.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "kvr_interface/params.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/update_status.hpp"
#include "panelhost/software_update/parts.hpp"

namespace panelhost::software_update {

using kvr_interface::params::get_param;

void check_update_status(const Parts& parts) {
  // Files and programs first, with no lock held.
  const platform::BoardSoftware board = platform::read_board_software();

  std::optional<std::uint32_t> fpga_version;
  std::optional<std::string> drtu_version;
  {
    auto drtu = parts.drtu_parameters.lock_p();
    fpga_version = get_param<std::uint32_t>(*drtu, "DRTU_INFO_PARAMS", "fpga_version");
    drtu_version = get_param<std::string>(*drtu, "BUILD_PARAMS", "build_version");
  }
  std::optional<std::string> power_version;
  std::optional<std::string> power_build_date;
  {
    auto pwr = parts.power_board_parameters.lock_p();
    power_version = get_param<std::string>(*pwr, "POWER_BOARD_VERSION", "version");
    power_build_date = get_param<std::string>(*pwr, "POWER_BOARD_VERSION", "build_date");
  }
  {
    auto live = parts.live_data.lock_p();
    auto& status = live->update_status;
    // A written update wins over the boot state, which is shown only when the flag is false.
    // Otherwise update_state keeps its earlier text.
    if (board.update_written == true) {
      status.get_mut().update_state = "Ready To Reboot";
    } else if (board.update_written == false && board.boot_state) {
      status.get_mut().update_state = *board.boot_state;
    }
    if (board.build_text) status.get_mut().update_ver = *board.build_text;
    // Both parts or neither: with only one read, the earlier text stays.
    if (power_version && power_build_date)
      status.get_mut().current_power_board_version = *power_version + "/" + *power_build_date;
    if (drtu_version) status.get_mut().current_drtu_version = *drtu_version;
    if (board.newest_firmware) status.get_mut().new_drtu_version = *board.newest_firmware;
    // Hexadecimal without a prefix: 255 becomes "ff".
    if (fpga_version) status.get_mut().current_fpga_version = fmt::format("{:x}", *fpga_version);
  }
  parts.notify_state_changed();
}

}  // namespace panelhost::software_update
