// Plain-socket HTTP and WebSocket clients for tests: loopback only, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_http {

// Standard base64 with padding, as an "Authorization: Basic" header carries credentials.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// How long a receive waits for its first byte unless told otherwise: a safety net only.
inline constexpr std::chrono::milliseconds kReceiveWait = std::chrono::seconds(20);

// A connection like one over a real network rather than loopback: a small receive buffer and
// segments of an Ethernet link (loopback's are 64 KB, and the sender's buffer grows with them).
struct Link {
  int receive_buffer = 0;  // bytes; 0: the system's
  int max_segment = 0;     // bytes; 0: the system's
};

class Socket {
 public:
  explicit Socket(std::uint16_t port, Link link = Link{}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link.receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &link.receive_buffer, sizeof link.receive_buffer);
    if (link.max_segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &link.max_segment, sizeof link.max_segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send_all(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The wait of a receive that names no time-out.
  void wait_up_to(std::chrono::milliseconds wait) { wait_ = wait; }
  // Up to `max` bytes; empty at EOF; throws when nothing arrives within the time-out.
  std::string recv_some(std::size_t max = 65536, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    pollfd p{fd_, POLLIN, 0};
    const auto wait = timeout.value_or(wait_);
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      throw std::runtime_error("receive timed out: nothing arrived within " + std::to_string(wait.count()) + " ms");
    std::string buf(max, '\0');
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::string recv_exact(std::size_t n, std::string& pending) {
    while (pending.size() < n) {
      auto s = recv_some();
      if (s.empty()) throw std::runtime_error("connection closed");
      pending += s;
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds wait_ = kReceiveWait;
};

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::size_t> chunks;  // sizes of the chunks of a chunked body

  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (equal_ci(k, name)) return v;
    return std::nullopt;
  }
  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
      if (equal_ci(k, name)) out.push_back(v);
    return out;
  }
  static bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

// Parses one answer (Content-Length or read to the end; the head alone for a HEAD request).
inline Reply read_reply(Socket& s, std::string& pending, bool head_only = false) {
  while (pending.find("\r\n\r\n") == std::string::npos) {
    auto more = s.recv_some();
    if (more.empty()) throw std::runtime_error("closed before headers");
    pending += more;
  }
  auto end = pending.find("\r\n\r\n");
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  Reply r;
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    auto line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  if (r.status == 101 || head_only) return r;
  if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
    // Chunk sizes in hexadecimal, each chunk followed by CRLF; the last has size 0.
    auto line = [&] {
      while (pending.find("\r\n") == std::string::npos) {
        auto more = s.recv_some();
        if (more.empty()) throw std::runtime_error("closed inside a chunked body");
        pending += more;
      }
      auto e = pending.find("\r\n");
      std::string l = pending.substr(0, e);
      pending.erase(0, e + 2);
      return l;
    };
    for (;;) {
      const auto size = std::stoull(line(), nullptr, 16);
      if (size == 0) {
        while (!line().empty()) {
        }
        break;
      }
      r.body += s.recv_exact(size, pending);
      r.chunks.push_back(size);
      line();
    }
  } else if (auto cl = r.header("Content-Length")) {
    r.body = s.recv_exact(std::stoull(*cl), pending);
  } else {
    r.body = pending;
    pending.clear();
    for (;;) {
      auto more = s.recv_some();
      if (more.empty()) break;
      r.body += more;
    }
  }
  return r;
}

inline std::string build_request(std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                                 bool close = true) {
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\n";
  // The server's own address unless the test names another host.
  bool host = false;
  for (auto& [k, v] : headers) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    host = host || name == "host";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) req += "Connection: close\r\n";
  req += "\r\n";
  req += body;
  return req;
}

// `wait` bounds each receive of the answer: raised for a request whose answer takes long
// work on a loaded machine, so that only a server that never answers fails.
inline Reply request(std::uint16_t port, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {},
                     std::chrono::milliseconds wait = kReceiveWait) {
  Socket s(port);
  s.wait_up_to(wait);
  s.send_all(build_request(method, target, headers, body));
  std::string pending;
  try {
    return read_reply(s, pending);
  } catch (const std::runtime_error& e) {
    // Said with the request, so that a failed test names the answer it waited for.
    throw std::runtime_error(std::string(method) + " " + std::string(target) + ": " + e.what());
  }
}

// A POST whose client holds its body back until the server asks for it with "100 Continue"
// ("Expect: 100-continue"), on a connection kept open: whether it was asked for (the body is
// sent only then) and the final answer.
struct HeldBack {
  bool asked = false;
  Reply reply;
};
inline HeldBack post_held_back(Socket& s, std::string& pending, std::string_view target,
                               std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  headers.emplace_back("Expect", "100-continue");
  std::string head = build_request("POST", target, headers, body, false);
  head.resize(head.size() - body.size());
  s.send_all(head);
  HeldBack out;
  out.reply = read_reply(s, pending, true);
  if (out.reply.status == 100) {
    out.asked = true;
    s.send_all(body);
    out.reply = read_reply(s, pending, true);
  }
  out.reply.body = s.recv_exact(std::stoull(out.reply.header("Content-Length").value_or("0")), pending);
  return out;
}

// HEAD then GET for one target on one connection: both answers, the first read as a head only,
// so that any body byte sent after it would spoil the second.
inline std::pair<Reply, Reply> head_then_get(std::uint16_t port, std::string_view target) {
  Socket s(port);
  s.send_all(build_request("HEAD", target, {}, {}, false) + build_request("GET", target, {}, {}, false));
  std::string pending;
  auto head = read_reply(s, pending, true);
  auto full = read_reply(s, pending);
  return {std::move(head), std::move(full)};
}

inline Reply get(std::uint16_t port, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return request(port, "GET", target, headers);
}

// A minimal WebSocket client: masked frames out, unfragmented frames in.
class WsClient {
 public:
  WsClient(std::uint16_t port, std::string_view target) : s_(port) {
    s_.send_all(build_request("GET", target,
                              {{"Upgrade", "websocket"},
                               {"Connection", "Upgrade"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                               {"Sec-WebSocket-Version", "13"}},
                              {}, false));
    handshake = read_reply(s_, pending_);
    if (handshake.status != 101) throw std::runtime_error("upgrade refused: " + std::to_string(handshake.status));
  }

  void send(std::string_view payload, std::uint8_t opcode = 1) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    f.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    s_.send_all(f);
  }

  struct Frame {
    std::uint8_t opcode;
    std::string payload;
  };
  // The next frame; throws on time-out or close of the socket.
  Frame recv() {
    auto h = s_.recv_exact(2, pending_);
    std::uint8_t opcode = static_cast<std::uint8_t>(h[0]) & 0x0F;
    std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    if (len == 126) {
      auto e = s_.recv_exact(2, pending_);
      len = (std::uint64_t(static_cast<std::uint8_t>(e[0])) << 8) | static_cast<std::uint8_t>(e[1]);
    } else if (len == 127) {
      auto e = s_.recv_exact(8, pending_);
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(e[i]);
    }
    return {opcode, s_.recv_exact(len, pending_)};
  }
  // The status code of the close frame that comes within the next `frames` frames; 0 when
  // the connection ends or the frames pass without one.
  unsigned close_code(int frames = 10) {
    try {
      for (int i = 0; i < frames; ++i) {
        auto f = recv();
        if (f.opcode == 8 && f.payload.size() >= 2)
          return (unsigned{static_cast<unsigned char>(f.payload[0])} << 8) | static_cast<unsigned char>(f.payload[1]);
      }
    } catch (const std::exception&) {
    }
    return 0;
  }
  // True when no frame arrives within the wait.
  bool quiet_for(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return false;
    pollfd p{s_.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  Socket& socket() { return s_; }
  Reply handshake;

 private:
  Socket s_;
  std::string pending_;
};

}  // namespace test_http
