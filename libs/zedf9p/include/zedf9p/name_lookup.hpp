#pragma once
// Host names to addresses for the correction sources, with no wait that a stop cannot end: a
// numeric address stands for itself, a name of the hosts file has its addresses there, and any
// other name is asked of the name servers over UDP (A and AAAA) while a stop descriptor is watched.
// The system's own lookup cannot be abandoned: it holds its caller for as long as its name servers
// stay silent.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zedf9p/error.hpp"

namespace zedf9p::name_lookup {

struct Config {
  // Name servers: numeric addresses, each with an optional port ("192.0.2.1", "127.0.0.1:5353",
  // "[::1]:53"); 53 without one.
  std::vector<std::string> servers;
  std::vector<std::string> search;  // domains tried with a name
  int ndots = 1;                    // a name with fewer dots is tried with the search domains first
  std::chrono::milliseconds timeout{5000};  // for each server's answer
  int attempts = 2;                         // rounds over the servers
  std::string hosts_file = "/etc/hosts";
};

// The settings of a resolv.conf text: "nameserver", "search", "domain" and "options" (timeout:,
// attempts:, ndots:); without a name server, the local one (127.0.0.1).
Config parse_resolv_conf(std::string_view text);

// The system's settings: /etc/resolv.conf and /etc/hosts.
Config system_config();

// The addresses of `host` (numeric texts, IPv4 first). Ends at once with an error when `stop_fd`
// becomes readable (-1: no stop), and at `deadline` at the latest.
Result<std::vector<std::string>> resolve(std::string_view host, const Config& config, int stop_fd,
                                         std::chrono::steady_clock::time_point deadline);

// The error of a lookup ended by its stop.
inline constexpr std::string_view kStopped = "the name lookup was stopped";

}  // namespace zedf9p::name_lookup
