#include "panelhost/api/gzipped_static_fileserver.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/imf_date.hpp"
#include "webserver/files.hpp"

namespace panelhost {

namespace {

constexpr const char* kCacheControl = "max-age=604800";

webserver::Outcome index_page() {
  auto r = webserver::named_file(kIndexPage);
  if (!r) return webserver::Failure{500};
  return std::move(*r);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The answer's "Date": made once a second on each thread, not once per request.
std::string answer_date() {
  thread_local std::chrono::sys_seconds made{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (text.empty() || now != made) {
    text = format_imf(now);
    made = now;
  }
  return text;
}

// The stored twin answered in place of the plain file: gzip-encoded, with the plain name's type.
webserver::Outcome twin_response(webserver::Response twin, const std::filesystem::path& rel) {
  twin.headers.clear();
  twin.add_header("Content-Encoding", "gzip");
  if (auto ct = webserver::content_type_for_path(rel); !ct.empty()) twin.add_header("Content-Type", ct);
  twin.add_header("Cache-Control", kCacheControl);
  twin.add_header("Date", answer_date());
  return twin;
}

}  // namespace

webserver::Route serve_home_page() {
  return webserver::Route::get("/", [](webserver::Request&) { return index_page(); }).named("serve_home_page");
}

webserver::Route serve_index() {
  return webserver::Route::get("/<_>", [](webserver::Request&) { return index_page(); }).named("serve_index");
}

bool accepts_gzip(const webserver::Request& req) {
  for (auto value : req.header_values("Accept-Encoding")) {
    while (true) {
      auto comma = value.find(',');
      auto piece = trim(value.substr(0, comma));
      piece = piece.substr(0, piece.find(';'));
      if (piece.find("gzip") != std::string_view::npos) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

// One request below the mount, its files looked up below root.
webserver::Outcome serve_asset(const webserver::OpenRoot& root, const webserver::Request& req) {
  bool gzip = accepts_gzip(req);
  // Queued: a system call per request would cost more than serving a small file's headers.
  debug_text::queue_line(gzip ? "Accepts gzip: true" : "Accepts gzip: false");

  auto rel = webserver::segments_to_path(req.tail(), false);
  if (!rel) return webserver::Forward{404};
  // Symbolic links may point anywhere on the card; nothing outside the root is served.
  std::optional<webserver::Response> twin;
  if (gzip) {
    // The twin is looked up first, so that where it exists the plain file is never opened.
    auto twin_rel = *rel;
    twin_rel += ".gz";
    if (auto found = root.file(twin_rel)) twin = std::move(*found);
  }
  // A directory of the plain name answers its index even where a twin exists; only then
  // is the plain name opened as well.
  if (twin && !root.is_directory(*rel)) return twin_response(std::move(*twin), *rel);
  auto r = root.file(*rel);
  if (!r && r.error() == std::errc::is_a_directory) {
    auto index = root.file(*rel / "index.html");
    if (!index) return webserver::Forward{404};
    return std::move(*index);
  }
  if (twin) return twin_response(std::move(*twin), *rel);
  if (!r) return webserver::Forward{404};
  r->add_header("Cache-Control", kCacheControl);
  r->add_header("Date", answer_date());
  return std::move(*r);
}

}  // namespace

webserver::Outcome GzippedFileServer::handle(const webserver::Request& req) const {
  return serve_asset(webserver::OpenRoot(root), req);
}

webserver::Route GzippedFileServer::route() const {
  // The directory stays open for the server's life: one lookup per file.
  auto open = std::make_shared<const webserver::OpenRoot>(root);
  return webserver::Route::get("/<path..>", [open](webserver::Request& req) { return serve_asset(*open, req); })
      .with_rank(30)
      .runs_quick()
      .named("GzippedFileServer: " + root.string());
}

}  // namespace panelhost
