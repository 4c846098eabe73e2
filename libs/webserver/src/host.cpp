#include "webserver/host.hpp"

#include <cctype>
#include <string>

#include <fmt/format.h>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

namespace webserver {

namespace {

// The host of a Host header when it is one of ours; a header that is no plain authority
// (user information, a bad port, anything after it) is not.
bool own_host(std::string_view header, const OwnNames& own) {
  // Boost.URL's parsers may read up to a terminator: give them text that has one.
  const std::string text(header);
  auto authority = boost::urls::parse_authority(text);
  if (!authority || authority->has_userinfo()) return false;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: return true;
    case boost::urls::host_type::name: break;
    default: return false;
  }
  std::string name(authority->encoded_host());
  if (name.empty() || name.find('%') != std::string::npos) return false;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "localhost" || (own && own(name));
}

}  // namespace

Guard own_host_guard(OwnNames own) {
  return [own = std::move(own)](Request& req) -> GuardOutcome {
    // Two "Host" lines: the guard would judge one of them while something else may go by
    // the other, so neither is taken.
    if (req.header_values("Host").size() > 1) return Failure{400, "The request names more than one host."};
    const auto host = req.header("Host");
    if (!host || own_host(*host, own)) return Pass{};
    return Failure{403, fmt::format("This server does not answer to the host name \"{}\": open it at its own "
                                    "address or name.",
                                    *host)};
  };
}

}  // namespace webserver
