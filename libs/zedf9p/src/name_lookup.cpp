/*
 * Turns a host name into numeric addresses with a small DNS client over UDP whose waits end at a
 * deadline or when a stop descriptor fires. resolve tries a numeric address first, then the hosts
 * file, the localhost names, and last the name servers in the Config. For each candidate name it
 * calls ask, which sends what query builds and reads replies through read_reply. A failing server
 * hands over to the next one, while an answer that the name has no address ends the work on that
 * candidate. IPv4 addresses come before IPv6 ones in the results.
 */
#include "zedf9p/name_lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace zedf9p::name_lookup {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Folds ASCII letters only, whatever the locale. Host names compare without regard to case, so
// both sides go through here.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The views point into line, so they hold only while the caller keeps that text in place. Runs of
// blanks give no empty words, and '\r' counts as a blank, so files with CRLF endings read the
// same.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<int> small_number(std::string_view s) {
  // Five digits keep v well within int and still cover every port. 99999 passes, so callers check
  // the range themselves.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A numeric address, without the brackets of an IPv6 one.
std::optional<std::string> numeric(std::string_view host) {
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return text;
  return std::nullopt;
}

// A name server's socket address: "addr", "addr:port" or "[v6]:port".
std::optional<sockaddr_storage> server_address(std::string_view text, socklen_t& len) {
  std::string host(text);
  int port = 53;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    // With nothing after ']' the port stays 53. Otherwise a ':' and a number must follow, so
    // "[v6]:" is refused.
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      const auto p = small_number(std::string_view(host).substr(close + 2));
      if (!p) return std::nullopt;
      port = *p;
    }
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means "addr:port". A bare IPv6 address has at least two, so it skips this
    // branch whole and keeps port 53.
    const auto colon = host.find(':');
    const auto p = small_number(std::string_view(host).substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
    host.resize(colon);
  }
  // small_number lets 0 and values up to 99999 through, and the 16-bit cast below would turn 70000
  // into 4464.
  if (port <= 0 || port > 65535) return std::nullopt;
  // Both pointers view the same zeroed storage; len tells the caller how much of it the chosen
  // family uses, which connect needs to know.
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

// The addresses the hosts file gives the name.
std::vector<std::string> from_hosts_file(const std::string& path, const std::string& name) {
  std::vector<std::string> v4, v6;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened ends the loop at once and gives an empty list, the same as a name
  // that is not listed.
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (const auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    const auto w = words(l);
    if (w.size() < 2) continue;
    const auto address = numeric(w[0]);
    if (!address) continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // name must already be in lower case, as only the file's side is folded here. The first word
      // of a line is the address, each later one a name for it.
      if (lower(w[i]) != name) continue;
      auto& list = address->find(':') == std::string::npos ? v4 : v6;
      if (std::ranges::find(list, *address) == list.end()) list.push_back(*address);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

// A standard query with recursion desired; none when the name is not one DNS can carry.
std::optional<std::vector<std::uint8_t>> query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  // The 12-byte header: the id, flags with only recursion desired set, a count of one question and
  // zero for the other record counts. Numbers go out high byte first.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::string_view rest = name;
  if (rest.empty() || rest.size() > 253) return std::nullopt;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    // An empty label would read as the end of the name, and a length above 63 would reach into the
    // top two bits, which mark compression pointers. "a.bc" is written as 1 'a' 2 'b' 'c' 0.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01});
  return q;
}

// In a Reply, Addresses may come with an empty list: the name exists but has no record of the type
// asked for. Failed makes resolve go on to the next server.
enum class Answer { Addresses, NoSuchName, Failed };

struct Reply {
  std::uint16_t id = 0;
  Answer answer = Answer::Failed;
  std::vector<std::string> addresses;
};

// Past a name at `at` (labels or a compression pointer); none when it runs off the message.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t at) {
  while (at < m.size()) {
    const std::uint8_t len = m[at];
    // A pointer takes two bytes and ends the name. It is stepped over and not followed, so a loop
    // of pointers cannot trap the reader.
    if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (len & 0xC0) return std::nullopt;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
  return std::nullopt;
}

// Does no bounds check: the caller must know that at + 1 lies inside the message.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// A reply's addresses; none when it is not a reply at all.
std::optional<Reply> read_reply(std::span<const std::uint8_t> m) {
  if (m.size() < 12 || !(m[2] & 0x80)) return std::nullopt;
  Reply r;
  r.id = u16(m, 0);
  const int rcode = m[3] & 0x0F;
  if (rcode == 3) {
    r.answer = Answer::NoSuchName;
    return r;
  }
  // An error code other than 0 and 3 leaves the answer at Failed.
  if (rcode != 0) return r;
  const std::uint16_t questions = u16(m, 4);
  const std::uint16_t answers = u16(m, 6);
  std::size_t at = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    const auto next = skip_name(m, at);
    if (!next || *next + 4 > m.size()) return r;
    at = *next + 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    const auto next = skip_name(m, at);
    // After its name a record has type (2), class (2), TTL (4) and data length (2), ten bytes in
    // all, so the length sits at offset 8. A record cut short ends the loop but keeps the
    // addresses read so far.
    if (!next || *next + 10 > m.size()) break;
    const std::uint16_t type = u16(m, *next);
    const std::uint16_t rdlength = u16(m, *next + 8);
    const std::size_t data = *next + 10;
    if (data + rdlength > m.size()) break;
    char text[INET6_ADDRSTRLEN] = {};
    // The length is tested along with the type, so inet_ntop gets exactly the bytes it reads.
    // Other records, such as a CNAME ahead of the address, match neither test and are stepped
    // over.
    if (type == kTypeA && rdlength == 4 && ::inet_ntop(AF_INET, &m[data], text, sizeof text))
      r.addresses.emplace_back(text);
    if (type == kTypeAaaa && rdlength == 16 && ::inet_ntop(AF_INET6, &m[data], text, sizeof text))
      r.addresses.emplace_back(text);
    at = data + rdlength;
  }
  r.answer = Answer::Addresses;
  return r;
}

// Owns the descriptor, so every return from ask closes it. Copying is off because two owners would
// close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Stopped {};

// Looks without waiting and reads nothing, so the request stays visible to later checks. A hang-up
// or error on the descriptor counts as a stop too, and a negative descriptor means there is
// nothing to watch.
bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// One name asked of one server (A and AAAA together) until both are answered, its wait is over
// or a stop comes.
std::variant<Answer, Stopped> ask(const sockaddr_storage& server, socklen_t len, const std::string& name,
                                  int stop_fd, Clock::time_point until, std::vector<std::string>& found) {
  Socket s(::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // On a UDP socket connect sends nothing. It fixes the peer, so datagrams from other senders are
  // not delivered, and a port where nobody listens shows up as an error instead of a silent wait.
  if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&server), len) != 0) return Answer::Failed;
  const auto base = static_cast<std::uint16_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() ^ ::getpid());
  // Two ids tell the A reply from the AAAA reply, as both come in on one socket in either order.
  // The cast wraps 65535 + 1 to 0.
  const std::array<std::uint16_t, 2> ids = {base, static_cast<std::uint16_t>(base + 1)};
  const std::array<std::uint16_t, 2> types = {kTypeA, kTypeAaaa};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto q = query(ids[i], name, types[i]);
    if (!q) return Answer::NoSuchName;
    if (::send(s.fd(), q->data(), q->size(), MSG_NOSIGNAL) < 0) return Answer::Failed;
  }
  std::array<bool, 2> answered = {false, false};
  std::vector<std::string> v4, v6;
  bool no_such_name = false;
  while (!(answered[0] && answered[1])) {
    const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> p{pollfd{s.fd(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    // left is rounded down to whole milliseconds, so one is added to keep poll from waking just
    // short of the time. The cap keeps the value within int. A negative stop_fd is skipped by poll
    // and its revents stay 0.
    const int pr = ::poll(p.data(), p.size(), static_cast<int>(std::min<Ms::rep>(left.count() + 1, 60000)));
    if (pr < 0 && errno != EINTR) return Answer::Failed;
    if (pr > 0 && p[1].revents != 0) return Stopped{};
    if (pr <= 0 || p[0].revents == 0) continue;
    std::array<std::uint8_t, 1500> buf{};
    const auto n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Answer::Failed;  // e.g. nothing listens there
    }
    const auto reply = read_reply(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!reply) continue;
    for (std::size_t i = 0; i < 2; ++i) {
      // Skips a reply with a foreign id and a repeated reply to a question already answered, so no
      // address is added twice that way.
      if (reply->id != ids[i] || answered[i]) continue;
      if (reply->answer == Answer::Failed) return Answer::Failed;
      answered[i] = true;
      no_such_name = no_such_name || reply->answer == Answer::NoSuchName;
      auto& list = i == 0 ? v4 : v6;
      list.insert(list.end(), reply->addresses.begin(), reply->addresses.end());
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  // One reply with addresses is enough, even when the other question ran out of time.
  if (!v4.empty()) {
    found = std::move(v4);
    return Answer::Addresses;
  }
  // A denial holds for the name whatever the record type, so one will do. Two empty answers count
  // the same, but one empty answer and one timeout stay Failed, and another server is asked.
  if (no_such_name || (answered[0] && answered[1])) return Answer::NoSuchName;
  return Answer::Failed;
}

}  // namespace

Config parse_resolv_conf(std::string_view text) {
  Config c;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (const auto hash = l.find_first_of("#;"); hash != std::string_view::npos) l = l.substr(0, hash);
    const auto w = words(l);
    if (w.empty()) continue;
    if (w[0] == "nameserver" && w.size() > 1) {
      socklen_t len = 0;
      // Only checked here: the text is kept, and resolve parses it again before each query. An
      // entry that does not parse is dropped.
      if (server_address(w[1], len)) c.servers.emplace_back(w[1]);
    } else if ((w[0] == "search" || w[0] == "domain") && w.size() > 1) {
      // Replaces the list, so the last search or domain line wins.
      c.search.assign(w.begin() + 1, w.end());
    } else if (w[0] == "options") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const auto colon = w[i].find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = w[i].substr(0, colon);
        const auto v = small_number(w[i].substr(colon + 1));
        if (!v) continue;
        // Values out of range are clamped, not refused: "timeout:60" gives 30 seconds and
        // "attempts:0" gives 1.
        if (key == "timeout") c.timeout = std::chrono::seconds(std::clamp(*v, 1, 30));
        if (key == "attempts") c.attempts = std::clamp(*v, 1, 5);
        if (key == "ndots") c.ndots = std::clamp(*v, 0, 15);
      }
    }
  }
  if (c.servers.empty()) c.servers.emplace_back("127.0.0.1");
  return c;
}

// A file that is absent or empty leaves the text empty, and the parser then returns its defaults
// with the local server.
Config system_config() {
  std::ifstream in("/etc/resolv.conf");
  std::stringstream text;
  text << in.rdbuf();
  return parse_resolv_conf(text.str());
}

Result<std::vector<std::string>> resolve(std::string_view host, const Config& config, int stop_fd,
                                         Clock::time_point deadline) {
  if (auto address = numeric(host)) return std::vector<std::string>{std::move(*address)};
  std::string name = lower(host);
  // A trailing dot marks the name as complete, so no search domain is added. The dot comes off
  // because the names in the hosts file are compared without it.
  const bool rooted = name.ends_with('.');
  if (rooted) name.pop_back();
  if (name.empty()) return fail(Error::other("no host name given"));
  auto listed = from_hosts_file(config.hosts_file, name);
  if (!listed.empty()) return listed;
  if (name == "localhost" || name.ends_with(".localhost")) return std::vector<std::string>{"127.0.0.1", "::1"};

  // The name as given first when it has enough dots, else after the search domains.
  std::vector<std::string> names;
  // With ndots 1 and the search domain "lan", "caster" is tried as "caster.lan" and then "caster",
  // while "a.b" is tried as "a.b" and then "a.b.lan".
  const bool dotted = std::count(name.begin(), name.end(), '.') >= config.ndots;
  if (rooted || dotted) names.push_back(name);
  if (!rooted)
    for (const auto& domain : config.search) names.push_back(name + "." + lower(domain));
  if (!rooted && !dotted) names.push_back(name);

  bool answered = false;  // some server said the names do not exist
  for (const auto& candidate : names) {
    bool no_such_name = false;
    // Each round asks the servers in order, and the max gives one round even when attempts is 0.
    for (int attempt = 0; attempt < std::max(config.attempts, 1) && !no_such_name; ++attempt) {
      for (const auto& server : config.servers) {
        socklen_t len = 0;
        const auto address = server_address(server, len);
        if (!address) continue;
        // Checked before each query because ask can fail before it ever polls the stop descriptor.
        if (stop_requested(stop_fd)) return fail(Error::other(std::string(kStopped)));
        if (Clock::now() >= deadline) return fail(Error::io(std::error_code(ETIMEDOUT, std::generic_category()).message()));
        const auto until = std::min(deadline, Clock::now() + config.timeout);
        std::vector<std::string> found;
        const auto outcome = ask(*address, len, candidate, stop_fd, until, found);
        if (std::holds_alternative<Stopped>(outcome)) return fail(Error::other(std::string(kStopped)));
        const auto answer = std::get<Answer>(outcome);
        if (answer == Answer::Addresses) return found;
        if (answer == Answer::NoSuchName) {
          // Ends the remaining rounds for this candidate as well; the next candidate name follows.
          no_such_name = true;
          answered = true;
          break;
        }
        // Without this test, time running out on the last server would be reported as no server
        // answering.
        if (Clock::now() >= deadline) return fail(Error::io(std::error_code(ETIMEDOUT, std::generic_category()).message()));
      }
    }
  }
  if (answered) return fail(Error::other(fmt::format("{}: no such host", host)));
  return fail(Error::other(fmt::format("could not look up {}: no name server answered", host)));
}

}  // namespace zedf9p::name_lookup
