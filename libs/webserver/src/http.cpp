/*
 * Holds the parts of HTTP that requests and responses share: method names, status phrases, header
 * lookup, text checks and the wording of refusals. Request::make takes a target apart once into
 * decoded path segments and a raw query, and query() decodes that query anew on each call. Header
 * names are compared without regard to ASCII case throughout, and lookups return views into the
 * stored headers, which hold only while those headers stay unchanged. Refusals run from
 * refusal_sentence through error_response into a plain text Response.
 */
#include "webserver/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "kvr_interface/json_parse.hpp"

namespace webserver {

namespace {
// One table serves both directions. Method::Other has no row, so it is what unlisted names become,
// and its own name is "OTHER".
constexpr std::pair<Method, std::string_view> kMethods[] = {
    {Method::Get, "GET"},       {Method::Head, "HEAD"},   {Method::Post, "POST"},       {Method::Put, "PUT"},
    {Method::Delete, "DELETE"}, {Method::Patch, "PATCH"}, {Method::Options, "OPTIONS"},
};

// Keeps the headers' order and returns one view per matching line, so a repeated header can be
// told from a single one.
std::vector<std::string_view> values_of(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (header_name_equals(k, name)) out.emplace_back(v);
  return out;
}
}  // namespace

std::string_view method_name(Method m) {
  for (auto& [mm, n] : kMethods)
    if (mm == m) return n;
  return "OTHER";
}

// Method names are case-sensitive in HTTP, so "get" becomes Other.
Method method_from_name(std::string_view name) {
  for (auto& [mm, n] : kMethods)
    if (n == name) return mm;
  return Method::Other;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Decodes each sequence to its code point, since the bit patterns alone would let through
// encodings that UTF-8 forbids. An empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is invalid, and the loop below must not read
    // past that end.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80 decodes to 0, which fits
    // one byte, and ED A0 80 decodes to 0xD800, a surrogate; both fail here.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool header_name_equals(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> path_segments(std::string_view path) {
  // One allocation, for the segments only: the request keeps them as long as it lives, and a
  // target of slashes would otherwise keep room for every empty segment between them.
  std::size_t count = 0;
  // Counts the places where a segment starts: a character other than a slash, at the front or just
  // after a slash. "/a//b" has two, at 1 and 4.
  for (std::size_t i = 0; i < path.size(); ++i) count += path[i] != '/' && (i == 0 || path[i - 1] == '/');
  std::vector<std::string> out;
  out.reserve(count);
  while (!path.empty()) {
    const auto slash = path.find('/');
    // A slash at 0 marks an empty segment, which is dropped.
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    // Has to come before the removal below: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Folds A to Z only, whatever the locale, and compares other bytes as they are. The sizes are
// compared first because std::equal reads as many characters from `b` as `a` has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  constexpr auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return fold(x) == fold(y);
         });
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Response& Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Replaces every header of this name with a single one at the end of the list. `name` must not be
// a view into these same headers, as they are erased before it is copied.
Response& Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return header_name_equals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

bool Response::has_header(std::string_view name) const { return header(name).has_value(); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (header_name_equals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Response::header_values(std::string_view name) const { return values_of(headers, name); }

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(std::string body, unsigned status) {
  return with_type("text/plain; charset=utf-8", std::move(body), status);
}

Response Response::json(std::string body, unsigned status) {
  return with_type("application/json", std::move(body), status);
}

Response Response::with_type(std::string content_type, std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Picks a fixed sentence for the status, or a general one with the reason phrase, and appends
// `why` when there is one.
std::string refusal_sentence(unsigned status, std::string_view why) {
  std::string_view own;
  switch (status) {
    case 400: own = "The request is malformed."; break;
    case 401: own = "This address needs a user name and password."; break;
    case 403: own = "This request is not allowed."; break;
    case 404: own = "Nothing is found at this address."; break;
    case 405: own = "This address does not take this method."; break;
    case 408: own = "The request did not arrive in time."; break;
    case 413: own = "The body is larger than this address takes."; break;
    case 414: own = "The request's address is too long."; break;
    case 415: own = "The body's content type is not one this address takes."; break;
    case 422: own = "The request's content is not what this address takes."; break;
    case 426: own = "This address takes WebSocket version 13 only."; break;
    case 431: own = "The request's header is too large."; break;
    case 500: own = "The server could not complete the request."; break;
    case 503: own = "The server is too busy to answer now; try again shortly."; break;
    default: break;
  }
  std::string out = own.empty() ? fmt::format("The request was answered with status {} ({}).", status,
                                              reason_phrase(status))
                                : std::string(own);
  why = kvr_interface::without_library_code(why);
  // Judged after the call above, so a reason of which nothing remains gives the plain sentence.
  if (why.empty()) return out;
  // Overwrites the final full stop: 404 with "no such file" gives "Nothing is found at this
  // address: no such file." Each sentence above must therefore end in a full stop, or it loses its
  // last letter.
  out.back() = ':';
  out += ' ';
  out += why;
  if (!out.ends_with('.')) out += '.';
  return out;
}

// A given sentence is sent as it stands; only an empty one is replaced by the status's own.
Response error_response(unsigned status, std::string_view sentence) {
  return Response::text(sentence.empty() ? refusal_sentence(status) : std::string(sentence), status);
}

namespace {

// A path of characters that stand for themselves in a path (no percent sign) and no query: its
// segments are the pieces between its slashes as they stand, as the full parse would give them.
// (The parse drops a leading "/." before a slash, which is left to it.)
bool plain_path(std::string_view target) {
  if (target.empty() || target.front() != '/' || target.starts_with("/./")) return false;
  // "?", "%" and "#" are not among these, so a target with a query or an escape goes to the full
  // parse.
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@/";
  return std::all_of(target.begin(), target.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && kOthers.find(c) != std::string_view::npos);
  });
}

}  // namespace

// Throws std::invalid_argument for a target that does not parse as a path with an optional query.
Request Request::make(Method method, std::string target, std::vector<Header> headers) {
  Request r;
  r.method_ = method;
  r.method_text_ = std::string(method_name(method));
  if (plain_path(target)) {
    r.segments_ = path_segments(target);
  } else {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) throw std::invalid_argument("bad request target");
    // Segments come out decoded, so "/a%2Fb" gives the one segment "a/b"; joining them with
    // slashes again would not give back the same path. Empty ones are dropped, as path_segments
    // does.
    for (auto seg : parsed->segments())
      if (!seg.empty()) r.segments_.push_back(std::string(seg));
    if (parsed->has_query()) r.raw_query_ = std::string(parsed->encoded_query());
  }
  // Moved only now, because `parsed` holds views into `target`.
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  return r;
}

// Returns the first match, decoded. A name without "=" gives an empty string, while a missing name
// or a malformed query gives nullopt. With this option "+" stays a plus, unlike in
// parse_urlencoded.
std::optional<std::string> Request::query(std::string_view name) const {
  if (raw_query_.empty()) return std::nullopt;
  if (!boost::urls::parse_query(raw_query_)) return std::nullopt;
  for (auto p : boost::urls::params_view(raw_query_, boost::urls::encoding_opts(false)))
    if (p.key == name) return std::string(p.value);
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const { return values_of(headers_, name); }

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (header_name_equals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace webserver
