// fixrelay's RPC round trip as the program ships, console thread and all, measured by a client
// that shares no code with the project: plain C, a blocking socket with TCP_NODELAY, masked
// WebSocket frames. The peer is a minimal WebSocket echo of this file's own on the same cores.
//
//   rpc_console_bench FIXRELAY[:FIXRELAY...] [round trips per side=20000] [server cores=2,3] [client core=4]
//                     [console reader cores=5] [runs=3]
//
// `fixrelay --backend simulate` runs on the server cores with its standard output into a pipe
// that a reader process empties (as the service manager's journal reads it); the echo runs on
// the same cores. Each run sends "get_gnss_time" and echo messages of the same size in blocks of
// 500 that alternate, so that the machine's load falls on both alike, and prints p50, p99 and
// p99.9 of each with the ratios fixrelay/echo and the machine's load. Several programs (a
// before and an after) each take their block in turn. At the end: the console
// lines the reader got against the commands sent (two lines per command) and the CPU time of
// fixrelay's "console" thread per command.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 500, kWarmUp = 2000, kBufSize = 1 << 16 };

static void fail(const char* what) {
  fprintf(stderr, "rpc_console_bench: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

// "2,3" or "4-6" into a CPU set.
static cpu_set_t parse_cores(const char* text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const char* p = text;
  while (*p) {
    char* end;
    long first = strtol(p, &end, 10), last = first;
    if (end == p) break;
    if (*end == '-') last = strtol(end + 1, &end, 10);
    for (long c = first; c <= last; ++c) CPU_SET((int)c, &set);
    p = *end == ',' ? end + 1 : end;
  }
  return set;
}

static void pin(const char* cores) {
  cpu_set_t set = parse_cores(cores);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to the cores asked for");
}

// ---- SHA-1 and base64, for the echo's Sec-WebSocket-Accept ------------------------------

static uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

static void sha1(const unsigned char* data, size_t len, unsigned char out[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t total = ((len + 8) / 64 + 1) * 64;
  unsigned char* msg = calloc(total, 1);
  if (!msg) fail("out of memory");
  memcpy(msg, data, len);
  msg[len] = 0x80;
  uint64_t bits = (uint64_t)len * 8;
  for (int i = 0; i < 8; ++i) msg[total - 1 - i] = (unsigned char)(bits >> (8 * i));
  for (size_t off = 0; off < total; off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t)msg[off + 4 * i] << 24 | (uint32_t)msg[off + 4 * i + 1] << 16 |
             (uint32_t)msg[off + 4 * i + 2] << 8 | msg[off + 4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  free(msg);
  for (int i = 0; i < 20; ++i) out[i] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
}

static void base64(const unsigned char* in, size_t len, char* out) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < len ? (uint32_t)in[i + 1] << 8 : 0) | (i + 2 < len ? in[i + 2] : 0);
    out[o++] = t[v >> 18 & 63];
    out[o++] = t[v >> 12 & 63];
    out[o++] = i + 1 < len ? t[v >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? t[v & 63] : '=';
  }
  out[o] = 0;
}

// ---- a connection with its receive buffer -----------------------------------------------

struct conn {
  int fd;
  unsigned char buf[kBufSize];
  size_t have;  // bytes in buf not yet taken
};

static void send_all(int fd, const void* data, size_t len) {
  const char* p = data;
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    p += n, len -= (size_t)n;
  }
}

// Receives more bytes into the buffer; 0 when the peer closed.
static int fill(struct conn* c) {
  if (c->have == sizeof c->buf) fail("message too large");
  for (;;) {
    ssize_t n = recv(c->fd, c->buf + c->have, sizeof c->buf - c->have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("recv");
    c->have += (size_t)n;
    return n > 0;
  }
}

static void take(struct conn* c, size_t n) {
  memmove(c->buf, c->buf + n, c->have - n);
  c->have -= n;
}

// The HTTP head (up to its empty line) into head; 0 when the peer closed first.
static int read_head(struct conn* c, char* head, size_t size) {
  for (;;) {
    unsigned char* end = memmem(c->buf, c->have, "\r\n\r\n", 4);
    if (end) {
      size_t n = (size_t)(end - c->buf) + 4;
      if (n >= size) fail("HTTP head too large");
      memcpy(head, c->buf, n);
      head[n] = 0;
      take(c, n);
      return 1;
    }
    if (!fill(c)) return 0;
  }
}

// One whole frame: its opcode and its payload (unmasked) in payload; -1 when the peer closed.
static int read_frame(struct conn* c, unsigned char* payload, size_t* len) {
  for (;;) {
    if (c->have >= 2) {
      size_t head = 2, n = c->buf[1] & 0x7F;
      int masked = c->buf[1] & 0x80;
      if (n == 126) head += 2;
      if (n == 127) head += 8;
      if (masked) head += 4;
      if (c->have >= head) {
        if (n == 126) n = (size_t)c->buf[2] << 8 | c->buf[3];
        if (n == 127) {
          n = 0;
          for (int i = 0; i < 8; ++i) n = n << 8 | c->buf[2 + i];
        }
        if (head + n > sizeof c->buf) fail("frame too large");
        if (c->have >= head + n) {
          const unsigned char* key = c->buf + head - 4;
          for (size_t i = 0; i < n; ++i) payload[i] = masked ? c->buf[head + i] ^ key[i & 3] : c->buf[head + i];
          *len = n;
          int opcode = c->buf[0] & 0x0F;
          take(c, head + n);
          return opcode;
        }
      }
    }
    if (!fill(c)) return -1;
  }
}

// One frame with FIN set; masked (as a client must) when mask is not null.
static void write_frame(int fd, int opcode, const unsigned char* payload, size_t len, const unsigned char* mask) {
  unsigned char frame[kBufSize + 14];
  size_t at = 0;
  frame[at++] = (unsigned char)(0x80 | opcode);
  unsigned char m = mask ? 0x80 : 0;
  if (len < 126) {
    frame[at++] = (unsigned char)(m | len);
  } else {
    frame[at++] = m | 126;
    frame[at++] = (unsigned char)(len >> 8);
    frame[at++] = (unsigned char)len;
  }
  if (mask) memcpy(frame + at, mask, 4), at += 4;
  for (size_t i = 0; i < len; ++i) frame[at + i] = mask ? payload[i] ^ mask[i & 3] : payload[i];
  send_all(fd, frame, at + len);
}

// ---- the echo: one connection at a time, every data message sent back ------------------

static void echo_connection(int fd) {
  static struct conn c;
  static unsigned char payload[kBufSize];
  char head[8192];
  c.fd = fd;
  c.have = 0;
  if (!read_head(&c, head, sizeof head)) return;
  char* key = strcasestr(head, "\r\nSec-WebSocket-Key:");
  if (!key) return;
  key += strlen("\r\nSec-WebSocket-Key:");
  while (*key == ' ') ++key;
  char joined[128];
  size_t klen = strcspn(key, " \r\n");
  if (klen > 60) return;
  snprintf(joined, sizeof joined, "%.*s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", (int)klen, key);
  unsigned char digest[20];
  char accept[32], reply[256];
  sha1((const unsigned char*)joined, strlen(joined), digest);
  base64(digest, 20, accept);
  int n = snprintf(reply, sizeof reply,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n\r\n",
                   accept);
  send_all(fd, reply, (size_t)n);
  for (;;) {
    size_t len;
    int op = read_frame(&c, payload, &len);
    if (op < 0) return;
    if (op == 8) {
      write_frame(fd, 8, payload, len, NULL);
      return;
    }
    write_frame(fd, op == 9 ? 10 : op, payload, len, NULL);
  }
}

static void echo_serve(int listener) {
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    echo_connection(fd);
    close(fd);
  }
}

// ---- processes ---------------------------------------------------------------------------

static int listen_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t alen = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &alen) != 0)
    fail("listen on loopback");
  *port = ntohs(a.sin_port);
  return fd;
}

static int try_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (fd < 0) fail("socket");
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A WebSocket client connection to path on the port, tried for up to 10 s.
static struct conn* ws_connect(uint16_t port, const char* path) {
  struct conn* c = calloc(1, sizeof *c);
  if (!c) fail("out of memory");
  c->fd = -1;
  for (int i = 0; i < 200 && c->fd < 0; ++i) {
    c->fd = try_connect(port);
    if (c->fd < 0) usleep(50000);
  }
  if (c->fd < 0) fail("connect");
  char req[512], head[8192];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   path, (unsigned)port);
  send_all(c->fd, req, (size_t)n);
  if (!read_head(c, head, sizeof head) || strncmp(head, "HTTP/1.1 101", 12) != 0) {
    fprintf(stderr, "rpc_console_bench: %s on port %u refused the upgrade\n", path, (unsigned)port);
    exit(1);
  }
  return c;
}

static uint32_t rng_state = 0x9E3779B9u;
static uint32_t rng(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static unsigned last_status = 0;  // the last two bytes of the last reply: a command reply's status

// One binary message sent (masked) and one read back; the time it took in microseconds.
static double round_trip(struct conn* c, const unsigned char* msg, size_t len) {
  static unsigned char reply[kBufSize];
  uint32_t m = rng();
  unsigned char mask[4] = {(unsigned char)m, (unsigned char)(m >> 8), (unsigned char)(m >> 16), (unsigned char)(m >> 24)};
  double t0 = now_us();
  write_frame(c->fd, 2, msg, len, mask);
  size_t got;
  int op = read_frame(c, reply, &got);
  double t1 = now_us();
  if (op != 2 || got < 5) fail("no reply");
  last_status = reply[got - 2] | (unsigned)reply[got - 1] << 8;
  return t1 - t0;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double percentile(double* v, size_t n, double p) {
  qsort(v, n, sizeof *v, by_value);
  size_t i = (size_t)(p * (double)n);
  return v[i < n ? i : n - 1];
}

// CPU time in nanoseconds that the thread of pid named name has run (the scheduler's own
// account, finer than the clock ticks of its stat file); -1 when there is none.
static long long thread_cpu_ns(pid_t pid, const char* name) {
  char path[320], text[256];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* d = opendir(path);
  if (!d) return -1;
  long long ns = -1;
  struct dirent* e;
  while ((e = readdir(d)) && ns < 0) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/%d/task/%s/comm", (int)pid, e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    int same = fgets(text, sizeof text, f) && strncmp(text, name, strlen(name)) == 0 && text[strlen(name)] == '\n';
    fclose(f);
    if (!same) continue;
    snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
    f = fopen(path, "r");
    if (!f) continue;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
  }
  closedir(d);
  return ns;
}

static void load(char* out, size_t size) {
  FILE* f = fopen("/proc/loadavg", "r");
  double a = 0, b = 0, c = 0;
  if (f) {
    if (fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3) a = b = c = 0;
    fclose(f);
  }
  snprintf(out, size, "%.2f %.2f %.2f", a, b, c);
}

// One fixrelay under test: its process, the reader of its console, its connection.
struct server {
  const char* path;
  pid_t pid, reader;
  int count_fd;  // the reader reports its line count here at the end of the pipe
  struct conn* conn;
  double* us;
  long long commands, lines;
  long long cpu0, cpu1;  // the console thread's CPU time (ns)
};

// fixrelay at path on the server cores, its standard output into a pipe that a process on the
// reader cores empties, counting the lines.
static void start_server(struct server* s, const char* dir, int index, const char* server_cores,
                         const char* reader_cores) {
  char params[256];
  snprintf(params, sizeof params, "%s/parameters-%d.json", dir, index);
  int console[2], count[2];
  if (pipe2(console, O_CLOEXEC) != 0 || pipe2(count, O_CLOEXEC) != 0) fail("pipe");
  s->reader = fork();
  if (s->reader < 0) fail("fork");
  if (s->reader == 0) {
    pin(reader_cores);
    close(console[1]);
    static char buf[kBufSize];
    long long lines = 0;
    for (;;) {
      ssize_t n = read(console[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    if (write(count[1], &lines, sizeof lines) != (ssize_t)sizeof lines) _exit(1);
    _exit(0);
  }
  close(count[1]);
  s->count_fd = count[0];

  uint16_t port;
  close(listen_loopback(&port));  // a free port for fixrelay
  s->pid = fork();
  if (s->pid < 0) fail("fork");
  if (s->pid == 0) {
    pin(server_cores);
    dup2(console[1], STDOUT_FILENO);
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
    execl(s->path, s->path, "--backend", "simulate", "--listen", port_text, "--param-file", params, (char*)NULL);
    _exit(127);
  }
  close(console[0]);
  close(console[1]);
  s->conn = ws_connect(port, "/device/rpc");
}

static void stop_server(struct server* s, const char* dir, int index) {
  close(s->conn->fd);
  kill(s->pid, SIGTERM);
  waitpid(s->pid, NULL, 0);
  s->lines = -1;
  if (read(s->count_fd, &s->lines, sizeof s->lines) != (ssize_t)sizeof s->lines) s->lines = -1;
  waitpid(s->reader, NULL, 0);
  char params[256];
  snprintf(params, sizeof params, "%s/parameters-%d.json", dir, index);
  unlink(params);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: rpc_console_bench FIXRELAY[:FIXRELAY...] [round trips per side=20000] [server cores=2,3]"
            " [client core=4] [console reader cores=5] [runs=3]\n"
            "  several programs (up to 4, for a before and an after) take their blocks in turn\n");
    return 2;
  }
  const int per_side = (argc > 2 ? atoi(argv[2]) : 20000) / kBlock * kBlock;  // whole blocks
  const char* server_cores = argc > 3 ? argv[3] : "2,3";
  const char* client_cores = argc > 4 ? argv[4] : "4";
  const char* reader_cores = argc > 5 ? argv[5] : "5";
  const int runs = argc > 6 ? atoi(argv[6]) : 3;
  if (per_side < kBlock || runs < 1) {
    fprintf(stderr, "rpc_console_bench: at least %d round trips per side and one run\n", kBlock);
    return 2;
  }
  struct server servers[4];
  int count = 0;
  for (char* path = strtok(argv[1], ":"); path && count < 4; path = strtok(NULL, ":"))
    servers[count++] = (struct server){.path = path};

  char dir[] = "/tmp/rpc_console_bench.XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");

  uint16_t echo_port;
  int listener = listen_loopback(&echo_port);
  pid_t echo = fork();
  if (echo < 0) fail("fork");
  if (echo == 0) {
    pin(server_cores);
    echo_serve(listener);
    _exit(0);
  }
  close(listener);

  pin(client_cores);  // the processes started from here on are pinned on their own
  for (int k = 0; k < count; ++k) start_server(&servers[k], dir, k, server_cores, reader_cores);
  struct conn* ech = ws_connect(echo_port, "/echo");

  // get_gnss_time, request id 1, no arguments: 0x02, the name as Bytes (tag 9, u16 length,
  // little-endian), the id as Uint16 (tag 1).
  static const char name[] = "get_gnss_time";
  unsigned char request[64];
  size_t len = 0;
  request[len++] = 0x02;
  request[len++] = 9;
  request[len++] = (unsigned char)(sizeof name - 1);
  request[len++] = 0;
  memcpy(request + len, name, sizeof name - 1);
  len += sizeof name - 1;
  request[len++] = 1;
  request[len++] = 1;
  request[len++] = 0;

  for (int i = 0; i < kWarmUp; ++i) {
    round_trip(ech, request, len);
    for (int k = 0; k < count; ++k) {
      round_trip(servers[k].conn, request, len);
      ++servers[k].commands;
      if (i == 0 && last_status != 0)
        fprintf(stderr, "note: %s answers get_gnss_time with status %u (an error reply)\n", servers[k].path,
                last_status);
    }
  }
  const size_t n = (size_t)per_side;
  double* echo_us = malloc(sizeof(double) * n);
  if (!echo_us) fail("out of memory");
  for (int k = 0; k < count; ++k) {
    servers[k].us = malloc(sizeof(double) * n);
    if (!servers[k].us) fail("out of memory");
    servers[k].cpu0 = thread_cpu_ns(servers[k].pid, "console");
  }
  const long long commands0 = servers[0].commands;

  printf("round trip on loopback, one connection each, %d each per run (us); fixrelay and the echo on cores %s,\n",
         per_side, server_cores);
  printf("client on %s, fixrelay's console to a pipe read on %s; blocks of %d alternate\n", client_cores, reader_cores,
         kBlock);
  for (int k = 0; k < count; ++k) printf("  fixrelay %d: %s\n", k + 1, servers[k].path);
  printf("         side         p50      p99    p99.9   p50 ratio  p99 ratio  p99.9 ratio\n");
  double worst[4] = {0, 0, 0, 0};
  for (int r = 1; r <= runs; ++r) {
    char before[64], after[64];
    load(before, sizeof before);
    for (int done = 0; done < per_side; done += kBlock) {
      for (int k = 0; k < count; ++k) {
        for (int i = 0; i < kBlock; ++i) servers[k].us[done + i] = round_trip(servers[k].conn, request, len);
        servers[k].commands += kBlock;
      }
      for (int i = 0; i < kBlock; ++i) echo_us[done + i] = round_trip(ech, request, len);
    }
    load(after, sizeof after);
    const double e50 = percentile(echo_us, n, 0.5), e99 = percentile(echo_us, n, 0.99),
                 e999 = percentile(echo_us, n, 0.999);
    printf("  run %d, load %s to %s\n", r, before, after);
    printf("         echo       %7.1f  %7.1f  %7.1f\n", e50, e99, e999);
    for (int k = 0; k < count; ++k) {
      double* v = servers[k].us;
      const double f50 = percentile(v, n, 0.5), f99 = percentile(v, n, 0.99), f999 = percentile(v, n, 0.999);
      printf("         fixrelay %d %7.1f  %7.1f  %7.1f   %6.2fx    %6.2fx     %6.2fx\n", k + 1, f50, f99, f999,
             f50 / e50, f99 / e99, f999 / e999);
      if (f99 / e99 > worst[k]) worst[k] = f99 / e99;
    }
  }
  for (int k = 0; k < count; ++k) servers[k].cpu1 = thread_cpu_ns(servers[k].pid, "console");
  close(ech->fd);
  kill(echo, SIGTERM);
  waitpid(echo, NULL, 0);
  for (int k = 0; k < count; ++k) {
    stop_server(&servers[k], dir, k);
    const struct server* s = &servers[k];
    printf("fixrelay %d: worst p99 ratio to the echo over %d runs %.2fx; console %lld lines read for %lld commands"
           " (two lines each, besides the start-up lines)",
           k + 1, runs, worst[k], s->lines, s->commands);
    if (s->cpu0 >= 0 && s->cpu1 >= 0)
      printf(", console thread CPU %.2f us per command",
             (double)(s->cpu1 - s->cpu0) / 1e3 / (double)(s->commands - commands0));
    printf("\n");
  }
  rmdir(dir);
  return 0;
}
