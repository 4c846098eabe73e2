// The board's software update and the sensor board's firmware update: the update
// script's verbs, the unpacking of the uploaded archive into the inactive root, and the
// firmware writer for each image in "/opt/firmware/". The executor's procedures run them
// and show their steps; nothing here knows the live state.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kvr_interface/clock.hpp"

namespace panelhost::platform {

namespace update_file {
inline constexpr std::string_view upgrade_script = "/usr/bin/upgrade_system.py";
inline constexpr std::string_view tar = "/usr/bin/tar";
inline constexpr std::string_view uploaded_archive = "/mnt/sdcard/updates/update.tar.gz";
inline constexpr std::string_view running_archive = "/mnt/sdcard/updates/update_running.tar.gz";
inline constexpr std::string_view other_root = "/mnt/other_root";
inline constexpr std::string_view firmware_dir = "/opt/firmware/";
inline constexpr std::string_view firmware_prefix = "grav_drtu";
}  // namespace update_file

// How long each program may run before it is killed and the step fails. The programs come
// with the system image and may be slow (a whole root file system is unpacked onto the
// card), but none of them may hold the executor for ever.
struct UpdateLimits {
  std::chrono::milliseconds script = std::chrono::minutes(10);    // each verb of the update script
  std::chrono::milliseconds extract = std::chrono::minutes(30);   // unpacking the archive
  std::chrono::milliseconds firmware = std::chrono::minutes(10);  // each firmware image
  // The clock the limits are read on; none is the steady clock (see RunOptions).
  std::shared_ptr<kvr_interface::Clock> clock{};
};

namespace detail {

// The names in a directory listing that begin with `prefix`, in the order listed. A listing
// that fails part way fails whole: a firmware update would otherwise leave the images after
// the failure unwritten and still report success. `Listing` is a directory iterator (a
// stand-in in tests).
template <typename Listing>
std::expected<std::vector<std::string>, std::error_code> names_with_prefix(Listing it, std::string_view prefix) {
  std::vector<std::string> names;
  for (const Listing end; it != end;) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
    std::error_code ec;
    it.increment(ec);
    if (ec) return std::unexpected(ec);
  }
  return names;
}

}  // namespace detail

using UpdateOutcome = std::expected<void, std::string>;

// Hears each step of an update as it begins ("Update: validating", ...).
using StepReport = std::function<void(const char* step)>;

// Held while an upload hands its update over and stores the archive, and while the update
// takes the archive: an update waits for its upload's archive, and no other upload
// replaces it meanwhile.
std::unique_lock<std::mutex> hold_uploaded_archive();

// Moves the uploaded archive into place, validates, prepares and unpacks it into the
// inactive root, then sets the update-written flag. An update that fails removes the
// archive, in whichever of its two places it is: it is not applied again, and a new
// upload brings a new one.
UpdateOutcome install_update(const UpdateLimits& limits, const StepReport& report);

// One of the update script's "reboot", "finalise" and "revert" verbs.
UpdateOutcome run_update_verb(const std::string& verb, const UpdateLimits& limits);

// Writes every "grav_drtu" image of "/opt/firmware/" to the sensor board, in the order the
// directory lists them; the first failure ends it.
UpdateOutcome write_firmware(const UpdateLimits& limits);

}  // namespace panelhost::platform
