// Host names to addresses: numeric addresses, the hosts file, name servers on loopback that answer,
// say a name does not exist, refuse or stay silent, and a stop that ends a lookup at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testkit.hpp"
#include "zedf9p/name_lookup.hpp"

namespace zedf9p::name_lookup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::NameServer;

// A port on loopback where nothing listens (a name server that is not there).
std::string closed_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets bind pick a free one, which getsockname then reads back. Closing the
  // socket leaves that port without a listener, so a query sent there is refused rather than left
  // unanswered.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

struct TempHosts {
  TempHosts() {
    // The process id in the name keeps test processes that run side by side from sharing a file.
    path = std::filesystem::temp_directory_path() / fmt::format("name-lookup-hosts-{}", ::getpid());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any lookup reads it. caster.lan has an IPv4 and an IPv6 line, while the short name caster is
    // only on the first.
    std::ofstream(path) << "# comment\n127.0.0.1 localhost\n192.0.2.7  caster.lan   caster # the base\n"
                           "2001:db8::7 caster.lan\n";
  }
  ~TempHosts() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

TEST(NameLookup, ResolvConf) {
  const Config c = parse_resolv_conf(
      "# generated\nnameserver 10.0.0.1\nnameserver [::1]:5353\nnameserver not-an-address\nsearch a.example b.example\n"
      "options timeout:2 attempts:3 ndots:2 rotate\n");
  // The entry that is not an address is skipped without spoiling the others, and a server with a
  // port keeps its bracketed form.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.1", "[::1]:5353"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.timeout, 2s);
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(c.ndots, 2);
  // Without a nameserver line the local host is asked.
  EXPECT_EQ(parse_resolv_conf("").servers, std::vector<std::string>{"127.0.0.1"});
}

TEST(NameLookup, Answers) {
  TempHosts hosts;
  NameServer answering({{{"caster.example.com", {"192.0.2.1", "2001:db8::1"}},
                         {"base.corp.example", {"192.0.2.2"}}}});
  // No case below lists this server, so its query count has to stay at 0.
  NameServer silent(std::nullopt);
  // Cases without servers must be settled from the name itself or the hosts file. The short name
  // base has no dot and is tried with each search domain in turn: lab.example has no such host,
  // corp.example does. The last case has a label of 64 characters, one above the DNS limit of 63.
  const struct {
    const char* what;
    std::string host;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    std::vector<std::string> addresses;  // empty: an error
    const char* error;
  } cases[] = {
      {"numeric IPv4", "192.0.2.9", {}, {}, {"192.0.2.9"}, ""},
      {"numeric IPv6 in brackets", "[2001:db8::9]", {}, {}, {"2001:db8::9"}, ""},
      {"the hosts file", "Caster.LAN", {}, {}, {"192.0.2.7", "2001:db8::7"}, ""},
      {"the hosts file's other name", "caster", {}, {}, {"192.0.2.7"}, ""},
      {"localhost", "localhost", {}, {}, {"127.0.0.1"}, ""},
      {"a name server", "caster.example.com", {answering.address()}, {}, {"192.0.2.1", "2001:db8::1"}, ""},
      {"a name ending in a dot", "caster.example.com.", {answering.address()}, {}, {"192.0.2.1", "2001:db8::1"},
       ""},
      {"a server that is not there, then one that answers", "caster.example.com",
       {closed_port(), answering.address()}, {}, {"192.0.2.1", "2001:db8::1"}, ""},
      {"a short name with the search domains", "base", {answering.address()}, {"lab.example", "corp.example"},
       {"192.0.2.2"}, ""},
      {"no such name", "nowhere.example.com", {answering.address()}, {}, {},
       "nowhere.example.com: no such host"},
      {"no server there", "caster.example.com", {closed_port()}, {}, {},
       "could not look up caster.example.com: no name server answered"},
      {"a label too long", std::string(64, 'a') + ".example", {answering.address()}, {}, {},
       "no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.servers = c.servers;
    config.search = c.search;
    config.hosts_file = hosts.path.string();
    // As long as the whole lookup's deadline, so the case with a closed port passes only if the
    // refusal itself moves the lookup on to the next server.
    config.timeout = 60s;
    // -1 stands for no stop descriptor.
    const auto got = resolve(c.host, config, -1, Clock::now() + 60s);
    if (c.addresses.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().ends_with(c.error)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.addresses);
    }
  }
  // Each name is asked twice, for A and for AAAA. Three cases reach this server with
  // caster.example.com, which makes six entries; the final dot is not part of the name recorded.
  // The over-long label does not appear, as it is turned down before any query.
  EXPECT_EQ(answering.asked(),
            (std::vector<std::string>{"caster.example.com", "caster.example.com", "caster.example.com",
                                      "caster.example.com", "caster.example.com", "caster.example.com",
                                      "base.lab.example", "base.lab.example", "base.corp.example",
                                      "base.corp.example", "nowhere.example.com", "nowhere.example.com"}));
  EXPECT_EQ(silent.queries(), 0);
}

// Name servers that never answer: a stop ends the lookup at once, whenever it comes; without one
// the lookup ends at its deadline.
TEST(NameLookup, SilentServersUntilAStopOrTheDeadline) {
  NameServer first(std::nullopt), second(std::nullopt);
  Config config;
  config.servers = {first.address(), second.address()};
  config.timeout = std::chrono::hours(1);
  // No hosts file, so only the name servers could answer.
  config.hosts_file = "/nonexistent";
  // An eventfd stays readable after a write until something reads it, so one write can stop both
  // the running lookup and the one started after it.
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(stop, 0);

  // Past its deadline: ends without waiting.
  auto late = resolve("caster.example.com", config, stop, Clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "io error: Connection timed out");

  // Stopped while the first server is asked: the lookup (an hour for each server) ends.
  std::optional<Result<std::vector<std::string>>> got;
  std::thread lookup([&] { got = resolve("caster.example.com", config, stop, Clock::now() + std::chrono::hours(4)); });
  while (first.queries() < 2) std::this_thread::sleep_for(1ms);  // its A and AAAA queries
  // An eventfd takes writes of eight bytes, hence the 64-bit value.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // The thread writes got, so it may be read only after the join.
  lookup.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), std::string(kStopped));
  // A stop ends the whole lookup and does not move it on to the next server.
  EXPECT_EQ(second.queries(), 0);

  // A stop that came before: nothing is asked.
  auto stopped = resolve("caster.example.com", config, stop, Clock::now() + std::chrono::hours(4));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), std::string(kStopped));
  ::close(stop);
  // Still the A and AAAA queries of the lookup in the thread: neither the late lookup nor the one
  // stopped beforehand sent anything.
  EXPECT_EQ(first.queries(), 2);
}

}  // namespace
}  // namespace zedf9p::name_lookup
