#include "panelhost/software_update/routes.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "kvr_interface/paths.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/platform/update.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::software_update {

namespace fs = std::filesystem;
namespace paths = kvr_interface::paths;
using api::answer_hand_over;
using api::declare_action;
using webserver::Outcome;
using webserver::Request;

namespace {

webserver::FilePart* uploaded_file(Request& req, std::string_view field) {
  for (auto& f : req.form().files()) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Puts the upload (the received file, or a text sent in its place) at `target`. The bytes
// reach a hidden sibling first and replace the archive in one rename once they are all
// there and synced, so the procedure never finds a part of one.
std::expected<void, std::string> store(webserver::FilePart* file, const std::optional<std::string>& text,
                                       const fs::path& target) {
  if (file == nullptr) {
    // A sibling of its own for each request, so that two uploads at once never mix their bytes.
    static std::atomic<std::uint64_t> uploads{0};
    const auto sibling = target.parent_path() / fmt::format(".update.tar.gz.{}.writing", ++uploads);
    return durable_file::replace(target, sibling, *text);
  }
  // Named after the server's own unique spool file: two uploads never share a sibling.
  const auto sibling = target.parent_path() / ("." + file->file.path().filename().string() + ".writing");
  if (auto ec = file->file.persist_to(sibling)) return std::unexpected(ec.message());
  return durable_file::move_into_place(target, sibling);
}

Outcome software_update(const Parts& parts, Request& req) {
  auto* file = uploaded_file(req, "update_file");
  const auto text = file != nullptr ? std::nullopt : req.form().field("update_file");
  if (file == nullptr && !text) throw webserver::Refuse(422, "missing form field update_file");

  const auto dir = paths::resolve(kUpdateDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    debug_text::print_line(fmt::format("Could not create {}: {}", kUpdateDir, ec.message()));
    return webserver::Failure{500};
  }
  // The archive is stored only for an update that will take it: a refused upload leaves no
  // archive the size of a system image on the card (its received file goes with the
  // request). The update handed over waits for the archive until it is stored.
  auto held = platform::hold_uploaded_archive();
  if (auto handed = api::hand_over(parts.command_sender, cmd::SoftwareUpdate{}); !handed)
    return api::answer_refused_hand_over(handed.error());
  if (auto stored = store(file, text, paths::resolve(kUpdateArchive)); !stored) {
    // The update finds no archive and fails, telling the operator so: an older archive left
    // on the card must not be installed in this upload's place.
    debug_text::print_line(fmt::format("Could not store the update archive as {}: {}", kUpdateArchive, stored.error()));
    std::error_code ignored;
    fs::remove(paths::resolve(kUpdateArchive), ignored);
    return webserver::Failure{500};
  }
  debug_text::print_line("Software update!");
  return api::answer_empty();
}

Outcome update_reboot(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::SoftwareUpdateReboot{});
}
Outcome update_finalise(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::SoftwareUpdateFinalise{});
}
Outcome update_revert(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::SoftwareUpdateRevert{});
}
Outcome update_core(const Parts& parts, Request&) { return answer_hand_over(parts.command_sender, cmd::CoreUpdate{}); }

}  // namespace

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  return {
      // The update travels as a file part (the server's "file" limit, written to the card); its
      // fields in memory may hold it as a text field under the "string" limit of 1,000,000 bytes.
      declare_action("/software_update", "software_update", BodyKind::Form, parts, software_update)
          .limited_to(2'000'000),
      declare_action("/update_reboot", "update_reboot", BodyKind::None, parts, update_reboot),
      declare_action("/update_finalise", "update_finalise", BodyKind::None, parts, update_finalise),
      declare_action("/update_revert", "update_revert", BodyKind::None, parts, update_revert),
      declare_action("/update_core", "update_core", BodyKind::None, parts, update_core),
  };
}

}  // namespace panelhost::software_update
