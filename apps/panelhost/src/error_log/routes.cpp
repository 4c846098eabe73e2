#include "panelhost/error_log/routes.hpp"

#include <memory>

#include <fmt/format.h>

#include "panelhost/core/context.hpp"
#include "panelhost/error_log/reading.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::error_log {

namespace {

using webserver::Method;
using webserver::Outcome;
using webserver::Request;
using webserver::Response;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

Outcome list(Request& req) {
  return api::answer_typed(
      "application/json",
      listing_json(read_summaries(), api::optional_unsigned_query(req, "limit"), std::chrono::system_clock::now()));
}

// The text of the entry the path names: declined (422) for a segment that is no id, 404
// for an id without a readable summary.
std::variant<std::pair<std::uint64_t, std::string>, Outcome> text_of(const Request& req) {
  const auto id = api::unsigned_segment(req, "id");
  if (!id) return Outcome{webserver::Forward{422}};
  auto text = entry_text(*id);
  if (!text) return Outcome{webserver::Failure{404}};
  return std::pair{*id, std::move(*text)};
}

Outcome entry(Request& req) {
  auto found = text_of(req);
  if (auto* out = std::get_if<Outcome>(&found)) return std::move(*out);
  return api::answer_typed(std::string(kTextType), std::move(std::get<0>(found).second));
}

Outcome download(Request& req) {
  auto found = text_of(req);
  if (auto* out = std::get_if<Outcome>(&found)) return std::move(*out);
  auto& [id, text] = std::get<0>(found);
  auto res = Response::with_type(std::string(kTextType), std::move(text));
  res.add_header("Content-Disposition", fmt::format("attachment; filename=\"olvex_error_{}.txt\"", padded_id(id)));
  return res;
}

Outcome archive(const Mutex<LiveData>& live_data) {
  auto entries = read_summaries();
  std::string device;
  {
    auto live = live_data.lock_p();
    device = live->hostname.get();
  }
  auto res = Response::with_type("application/gzip", "");
  res.add_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"",
                                                    archive_file_name(device, std::chrono::system_clock::now())));
  auto writer = std::make_shared<ArchiveWriter>(std::move(entries), device);
  res.stream = [writer] { return writer->next_piece(); };
  return res;
}

}  // namespace

std::vector<webserver::Route> routes(const Mutex<LiveData>& live_data) {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  r.push_back(api::declare(Method::Get, "/error_log?<limit>", "error_log", BodyKind::None, list));
  r.push_back(api::declare(Method::Get, "/error_log/entry/<id>", "error_log_entry", BodyKind::None, entry));
  r.push_back(api::declare(Method::Get, "/error_log/download/<id>", "error_log_download", BodyKind::None, download));
  r.push_back(api::declare(Method::Get, "/error_log/archive", "error_log_archive", BodyKind::None,
                           [&live_data](Request&) { return archive(live_data); }));
  return r;
}

}  // namespace panelhost::error_log
