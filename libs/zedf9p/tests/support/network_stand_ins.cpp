#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "testkit.hpp"

namespace zedf9p::testkit {

int threads_named(std::string_view name) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(f, comm);
      if (comm == name) ++n;
    }
    ::closedir(d);
  }
  return n;
}

NameServer::NameServer(std::optional<Names> names) : names_(std::move(names)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string NameServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> NameServer::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void NameServer::serve() {
  std::uint8_t buf[1500];
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    // The question's name and type.
    std::string name;
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(n) && buf[at] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&buf[at + 1]), buf[at]);
      at += 1 + buf[at];
    }
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(name);
    }
    ++queries_;
    if (!names_ || at + 5 > static_cast<std::size_t>(n)) continue;
    const std::size_t question_end = at + 5;
    const auto type = static_cast<std::uint16_t>(buf[at + 1] << 8 | buf[at + 2]);
    std::vector<std::uint8_t> reply(buf, buf + question_end);
    reply[2] = 0x81;  // a reply, recursion desired
    reply[3] = 0x80;  // recursion available
    const auto found = names_->find(name);
    std::uint16_t answers = 0;
    if (found == names_->end()) {
      reply[3] |= 3;  // no such name
    } else {
      for (const auto& text : found->second) {
        std::uint8_t data[16];
        const bool v6 = text.find(':') != std::string::npos;
        if ((type == 28) != v6) continue;
        ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), data);
        const std::uint8_t record[] = {0xC0, 12, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                                       static_cast<std::uint8_t>(v6 ? 16 : 4)};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        reply.insert(reply.end(), data, data + (v6 ? 16 : 4));
        ++answers;
      }
    }
    reply[6] = static_cast<std::uint8_t>(answers >> 8);
    reply[7] = static_cast<std::uint8_t>(answers);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace zedf9p::testkit
