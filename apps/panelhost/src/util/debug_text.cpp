#include "panelhost/util/debug_text.hpp"

#include "kvr_interface/channel.hpp"
#include "kvr_interface/output.hpp"
#include "serdesbuf/serdesbuf.hpp"
#include "serdesbuf/utf8.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace panelhost::debug_text {
namespace {

// Characters that are not shown as they are: controls, format characters and the
// separators and markers that would hide or reorder text in a log line.
bool non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0: return true;
    default: break;
  }
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xE000 && c <= 0xF8FF) return true;    // private use
  if (c >= 0xF0000) return true;                  // private use planes
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags and selectors
  if ((c & 0xFFFE) == 0xFFFE) return true;        // non-characters
  return false;
}

std::string float_text(int digits_len, const char* digits, int exp10, bool negative) {
  // digits: d1 d2 ... dn meaning d1.d2...dn × 10^exp10
  std::string out;
  if (negative) out += '-';
  const bool decimal = exp10 >= -4 && exp10 < 16;
  if (decimal) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out.append(digits, static_cast<std::size_t>(digits_len));
    } else {
      const int int_len = exp10 + 1;
      if (digits_len <= int_len) {
        out.append(digits, static_cast<std::size_t>(digits_len));
        out.append(static_cast<std::size_t>(int_len - digits_len), '0');
        out += ".0";
      } else {
        out.append(digits, static_cast<std::size_t>(int_len));
        out += '.';
        out.append(digits + int_len, static_cast<std::size_t>(digits_len - int_len));
      }
    }
  } else {
    out += digits[0];
    if (digits_len > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(digits_len - 1));
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

template <typename F>
std::string shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return float_text(static_cast<int>(digits.size()), digits.data(), exp10, negative);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) { return serdesbuf::utf8_sequence_length(s, i); }

bool valid_utf8(std::string_view s) { return serdesbuf::valid_utf8(s); }

std::string lossy_utf8(std::string_view s, bool* changed) {
  std::string out = serdesbuf::utf8_lossy(s);
  if (changed) *changed = out != s;
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = serdesbuf::utf8_decode_at(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(cp) || (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + quoted(*s) + ")";
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string f64(double v) { return shortest(v); }
std::string f32(float v) { return shortest(v); }

void print_line(std::string_view line) {
  // The line and its end in one call, past stdio's buffer and lock: lines printed by
  // several threads at once never mix, and none waits for another's.
  char end = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end, 1}};
  int count = 2;
  iovec* at = parts;
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: a console line is not worth more
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
}

namespace {

struct LineQueue {
  explicit LineQueue(kvr_interface::channel::Sender<std::string> sender) : tx(std::move(sender)) {}
  kvr_interface::channel::Sender<std::string> tx;
  std::mutex m;
  std::condition_variable written_cv;
  std::atomic<std::uint64_t> queued{0};  // counted after the send: a flush waits for no line unsent
  std::uint64_t written = 0;             // under m
};

// Set once the first queued line has made the queue: a flush before that has nothing to wait for
// and starts no writer.
std::atomic<LineQueue*> made_queue{nullptr};

// Made with its writer thread at the first queued line; both live as long as the process.
LineQueue& line_queue() {
  static LineQueue* queue = [] {
    constexpr std::size_t kWaitingMax = 4096;
    auto [tx, rx] = kvr_interface::channel::bounded<std::string>(kWaitingMax);
    auto* q = new LineQueue(std::move(tx));
    std::thread([q, rx = std::move(rx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "print");
      constexpr auto kGather = std::chrono::milliseconds(2);
      bool busy = false;
      std::string text;
      for (auto batch = rx.recv_batch(kGather, kWaitingMax / 2, busy); !batch.empty();
           batch = rx.recv_batch(kGather, kWaitingMax / 2, busy)) {
        text.clear();
        for (const auto& line : batch) {
          text += line;
          text += '\n';
        }
        kvr_interface::output::write_lines(STDOUT_FILENO, text);  // nowhere to write: dropped
        {
          std::lock_guard lock(q->m);
          q->written += batch.size();
        }
        q->written_cv.notify_all();
      }
    }).detach();
    made_queue.store(q);
    return q;
  }();
  return *queue;
}

}  // namespace

void queue_line(std::string line) {
  auto& q = line_queue();
  (void)q.tx.send(std::move(line));  // fails only without the writer, which never ends
  q.queued.fetch_add(1, std::memory_order_release);
}

void flush_queued_lines() {
  auto* q = made_queue.load();
  if (!q) return;
  const std::uint64_t target = q->queued.load(std::memory_order_acquire);
  std::unique_lock lock(q->m);
  q->written_cv.wait(lock, [&] { return q->written >= target; });
}

}  // namespace panelhost::debug_text
