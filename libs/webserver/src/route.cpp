/*
 * Turns route patterns into segments and query items, matches requests against them and ranks them
 * for ordering. One splitter feeds both the ranking and the matcher, so both see the same pieces.
 * Matching walks pattern and request segments in step, collecting parameters; query items never
 * decide the match.
 */
#include "webserver/route.hpp"

#include <boost/url/parse.hpp>

namespace webserver {

namespace {

// Views into the pattern given to `split`, valid only as long as that string lives.
struct Pattern {
  std::vector<std::string_view> segments;
  std::vector<std::string_view> query;
};

// Empty pieces are dropped, so "/a//<id>/?x&&<y>" gives segments "a", "<id>" and query items "x",
// "<y>".
Pattern split(std::string_view pattern) {
  Pattern p;
  std::string_view path = pattern;
  if (auto q = pattern.find('?'); q != std::string_view::npos) {
    path = pattern.substr(0, q);
    std::string_view rest = pattern.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto item = rest.substr(0, amp);
      if (!item.empty()) p.query.push_back(item);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    if (!seg.empty()) p.segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return p;
}

bool dynamic(std::string_view seg) { return seg.size() >= 2 && seg.front() == '<' && seg.back() == '>'; }
// The length test demands a name before the dots: "<p..>" is a tail, "<..>" is not.
bool is_tail(std::string_view seg) { return dynamic(seg) && seg.size() > 4 && seg.substr(seg.size() - 3) == "..>"; }
// Call only on a `dynamic` segment, since shorter input would underflow the length. "<id>" gives
// "id", "<p..>" gives "p".
std::string_view inner(std::string_view seg) {
  seg = seg.substr(1, seg.size() - 2);
  if (seg.ends_with("..")) seg.remove_suffix(2);
  return seg;
}

}  // namespace

Route Route::make(Method m, std::string path, Handler h) {
  Route r;
  r.method = m;
  // Copied first, because the next line moves `path` away.
  r.name = path;
  r.path = std::move(path);
  r.handler = std::move(h);
  return r;
}

Route Route::upgrade(std::string path, WebSocketHandler h) {
  Route r;
  r.method = Method::Get;
  r.name = path;
  r.path = std::move(path);
  r.websocket = std::move(h);
  return r;
}

// Lower ranks are tried first. "/a" gives -12 + 0 + 3 = -9, "/a/<id>" gives -5 and "/<id>" -1; a
// query lowers each by one.
int default_rank(std::string_view pattern) {
  auto p = split(pattern);
  int dyn = 0;
  for (auto s : p.segments) dyn += dynamic(s) ? 1 : 0;
  int path_kind = dyn == 0 ? 0 : (dyn == static_cast<int>(p.segments.size()) ? 2 : 1);
  int query_kind = p.query.empty() ? 3 : 2;
  return -12 + 4 * path_kind + query_kind;
}

RoutePattern::RoutePattern(std::string_view pattern) {
  auto p = split(pattern);
  segments_.assign(p.segments.begin(), p.segments.end());
  query_.assign(p.query.begin(), p.query.end());
}

std::optional<Match> RoutePattern::match(const Request& req) const {
  const auto& segs = req.segments();
  Match m;
  std::size_t i = 0;
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    std::string_view ps = segments_[k];
    // A tail counts only as the last segment and may take nothing: "/a/<p..>" also matches "/a".
    if (is_tail(ps) && k + 1 == segments_.size()) {
      m.tail.assign(segs.begin() + static_cast<std::ptrdiff_t>(std::min(i, segs.size())), segs.end());
      i = segs.size();
      return m;
    }
    if (i >= segs.size()) return std::nullopt;
    if (dynamic(ps)) {
      auto name = inner(ps);
      // "_" matches any one segment without recording it.
      if (name != "_") m.params.emplace_back(std::string(name), segs[i]);
    } else if (ps != segs[i]) {
      return std::nullopt;
    }
    ++i;
  }
  if (i != segs.size()) return std::nullopt;
  for (std::string_view q : query_) {
    if (!dynamic(q)) continue;
    auto name = inner(q);
    // An absent query value just adds no parameter.
    if (auto v = req.query(name)) m.params.emplace_back(std::string(name), *v);
  }
  return m;
}

std::optional<Match> match_pattern(std::string_view pattern, const Request& req) {
  return RoutePattern(pattern).match(req);
}

// Joins with exactly one slash and drops one at the end: "/api/" and "users/" give "/api/users",
// "/" and "" give "/".
std::string join_path(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

}  // namespace webserver
