// The browser application's files: the home page, the one-segment index routes and the
// asset server with precompressed ".gz" twins and a one-week cache lifetime.
#pragma once

#include <filesystem>
#include <string>

#include "webserver/http.hpp"
#include "webserver/route.hpp"

namespace panelhost {

// "./static/index.html", relative to the working directory.
inline constexpr const char* kIndexPage = "./static/index.html";

// GET "/" and GET "/<_>": the index page (500 when it cannot be read).
webserver::Route serve_home_page();
webserver::Route serve_index();

// Whether a piece of any "Accept-Encoding" value (split at ",", trimmed, cut at ";")
// contains "gzip".
bool accepts_gzip(const webserver::Request& req);

struct GzippedFileServer {
  std::filesystem::path root;

  // One request below the mount: the answer, or a forward with 404.
  webserver::Outcome handle(const webserver::Request& req) const;
  // GET "/<path..>", rank 30, named "GzippedFileServer: " and the root.
  webserver::Route route() const;
};

}  // namespace panelhost
