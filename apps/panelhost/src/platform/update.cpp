/*
 * Installs an uploaded update archive and writes firmware images by running outside programs one
 * after another. Each run goes through run_step, which turns a failed start, a time-out or a
 * failing exit into one error text built from its Step. install_update moves the archive to its
 * running place, and unpack_update then validates, prepares, extracts and finally sets the update
 * flag. The first error ends the sequence and is returned as it is.
 */
#include "panelhost/platform/update.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;
namespace fs = std::filesystem;

namespace {

// The texts of one program run: its start failure ("{}" the system's error, detailed
// form), its failure ("{}\n{}" standard output, standard error) and its time-out ("{}"
// the limit in seconds), and the name of the diagnostic line printed on a time-out.
struct Step {
  std::string start_failure;
  std::string failure;
  std::string timed_out;
  std::string name;
};

UpdateOutcome run_step(std::string_view program, const Arguments& args, const RunOptions& options,
                       std::chrono::milliseconds limit, const std::shared_ptr<kvr_interface::Clock>& clock,
                       const Step& step) {
  // The caller's options are copied, so only the limit and the clock are replaced and a start
  // folder is kept.
  RunOptions bounded = options;
  bounded.limit = limit;
  bounded.clock = clock;
  auto r = run_program(program, args, bounded);
  // The templates are built while running, so fmt cannot check them at compile time; a stray brace
  // in one makes it throw. Text put into a template must go through template_literal if it may
  // hold braces.
  if (!r) return std::unexpected(fmt::format(fmt::runtime(step.start_failure), os_error::detailed(r.error())));
  // Looked at before the exit status, so that a run cut off at its limit is told as a time-out and
  // not as an ordinary failure.
  if (r->timed_out) {
    fmt::print("Update {} timed out\n", step.name);
    std::fflush(stdout);
    // The cast drops fractions: a limit of 1500 ms is told as 1 second.
    return std::unexpected(
        fmt::format(fmt::runtime(step.timed_out), std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!r->status.success()) {
    return std::unexpected(fmt::format(fmt::runtime(step.failure), lossy_text(r->out), lossy_text(r->err)));
  }
  return {};
}

// One verb of the update script.
UpdateOutcome run_script(std::string_view verb, std::chrono::milliseconds limit,
                         const std::shared_ptr<kvr_interface::Clock>& clock, const Step& step) {
  return run_step(update_file::upgrade_script, {std::string(verb)}, {}, limit, clock, step);
}

// A text that appears as it is inside a "{}" template.
std::string template_literal(std::string_view text) {
  // Doubles each brace, which fmt prints as a single one: "a{b}" becomes "a{{b}}" and is shown as
  // "a{b}" again.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

// Validates, prepares and unpacks the archive at `running` into the inactive root, then
// sets the update-written flag.
UpdateOutcome unpack_update(const std::string& running, const UpdateLimits& limits, const StepReport& report) {
  // The script receives its verb and nothing else; the archive's path goes to tar alone.
  report("Update: validating");
  if (auto r = run_script("validate", limits.script, limits.clock,
                          {"Failed to run validation: {}", "Validation failed: {}\n{}",
                           "Validation did not finish within {} seconds", "validate"});
      !r)
    return r;

  report("Update: preparing");
  if (auto r = run_script("prepare", limits.script, limits.clock,
                          {"Failed to run prepare: {}", "Upgrade preperation failed: {}\n{}",
                           "Upgrade preparation did not finish within {} seconds", "prepare"});
      !r)
    return r;

  report("Update: extracting");
  if (auto r = run_step(update_file::tar,
                        {"-xzf", running, "-C", kvr_interface::paths::resolve_str(update_file::other_root)}, {},
                        limits.extract, limits.clock,
                        {"Failed to run extraction: {}", "Upgrade extraction failed: {}\n{}",
                         "Upgrade extraction did not finish within {} seconds", "extract"});
      !r)
    return r;

  // Set last, so a run that stopped at an earlier step does not set it.
  if (auto t = touch(); !t)
    return std::unexpected(fmt::format("Failed to write update flag : {}", os_error::detailed(t.error())));
  return {};
}

}  // namespace

// The mutex is made once, on the first call, and shared by all callers. The returned lock is the
// hold: a caller that drops it releases the archive at once.
std::unique_lock<std::mutex> hold_uploaded_archive() {
  static std::mutex archive;
  return std::unique_lock(archive);
}

UpdateOutcome install_update(const UpdateLimits& limits, const StepReport& report) {
  fmt::print("Running update!\n");
  std::fflush(stdout);

  const auto uploaded = kvr_interface::paths::resolve(update_file::uploaded_archive);
  const std::string running = kvr_interface::paths::resolve_str(update_file::running_archive);
  std::error_code ec;
  {
    // Held for the rename alone. Afterwards the install works on the other path, so the uploaded
    // path is free again while the long steps run.
    auto held = hold_uploaded_archive();
    fs::rename(uploaded, running, ec);
  }
  // An archive the size of a system image is not kept on the card for an update that failed.
  std::error_code ignored;
  if (ec) {
    // A failed removal goes into `ignored`, so it cannot replace the error that is reported.
    fs::remove(uploaded, ignored);
    return std::unexpected(fmt::format("Failed to move the update archive into place: {}", os_error::detailed(ec)));
  }
  auto installed = unpack_update(running, limits, report);
  // Only a failed install removes the archive here; after a success it stays at the running path.
  if (!installed) fs::remove(running, ignored);
  return installed;
}

// The verb goes into the templates unescaped, so it must hold no braces.
UpdateOutcome run_update_verb(const std::string& verb, const UpdateLimits& limits) {
  return run_script(
      verb, limits.script, limits.clock,
      {"Failed to run " + verb + ": {}", verb + " failed: {}\n{}", verb + " did not finish within {} seconds", verb});
}

UpdateOutcome write_firmware(const UpdateLimits& limits) {
  // The images in the order the directory lists them (not sorted).
  auto listing_failed = [](std::error_code ec) {
    return std::unexpected(fmt::format("Failed to list the firmware images: {}", os_error::detailed(ec)));
  };
  const fs::path dir = kvr_interface::paths::resolve(update_file::firmware_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return listing_failed(ec);
  // All names are gathered before the first write, so a listing that fails halfway leaves every
  // image unwritten.
  const auto images = detail::names_with_prefix(std::move(it), update_file::firmware_prefix);
  if (!images) return listing_failed(images.error());

  for (const auto& name : *images) {
    const std::string image = (dir / name).string();
    // The escaped name is for the templates; the diagnostic name below is printed as an argument
    // and takes the plain one.
    const std::string n = template_literal(name);
    // The first failure ends the loop, and images written before it stay written. With no matching
    // image the loop does not run and the result is success.
    if (auto r =
            run_step(program::python3, {"-m", "bin.write_spi_flash", "upgrade", "--board", "sens", image},
                     {.start_dir = std::string(board_file::interface_dir)}, limits.firmware, limits.clock,
                     {"Failed to run the firmware write of " + n + ": {}", "Firmware write of " + n + " failed: {}\n{}",
                      "Firmware write of " + n + " did not finish within {} seconds", "firmware " + name});
        !r)
      return r;
  }
  return {};
}

}  // namespace panelhost::platform
