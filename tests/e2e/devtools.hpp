// A headless browser driven over its DevTools pipe: the browser reads commands from fd 3 and
// writes answers and events to fd 4, each one JSON object ended by a NUL byte. Enough of the
// protocol to open a page, run script in it, wait for conditions and take a screenshot.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

class Browser {
 public:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  // Starts the browser with a profile in `dir`; its own output goes to dir/browser.log.
  Browser(const std::string& program, const std::filesystem::path& dir) : log_(dir / "browser.log") {
    int to_browser[2], from_browser[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) return;
    const std::vector<std::string> args = {program,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-dev-shm-usage",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-extensions",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--mute-audio",
                                           "--hide-scrollbars",
                                           "--window-size=1400,1000",
                                           "--remote-debugging-pipe",
                                           "--user-data-dir=" + (dir / "profile").string(),
                                           "about:blank"};
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string log_path = log_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Above any fd that 3 and 4 could clash with, then into place (dup2 clears CLOEXEC).
      int in = ::fcntl(to_browser[0], F_DUPFD, 10);
      int out = ::fcntl(from_browser[1], F_DUPFD, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    group_ = pid_;
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
  }
  ~Browser() {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  std::string log() const {
    std::ifstream f(log_);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  // How long a command's answer is waited for at most, a safety net only: the answer is waited
  // for as long as the browser runs and its page has not crashed or gone, which end the wait at
  // once. A starved renderer (two busy cores) takes far longer than usual for its first answers.
  static constexpr std::chrono::seconds kAnswerLimit{150};

  // One command: its result, or the error (the protocol's, the page crashed or gone, the browser
  // ended, or no answer within the limit).
  std::expected<json, std::string> command(const std::string& method, json params = json::object(),
                                           std::chrono::milliseconds timeout = kAnswerLimit) {
    const int id = ++last_id_;
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session_.empty()) msg["sessionId"] = session_;
    std::string text = msg.dump();
    text.push_back('\0');
    for (std::size_t done = 0; done < text.size();) {
      auto n = ::write(write_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return std::unexpected(method + ": the browser's pipe is closed");
      done += static_cast<std::size_t>(n);
    }
    const auto end = Clock::now() + timeout;
    for (;;) {
      auto m = next_message(end);
      if (!m) return std::unexpected(method + ": " + m.error());
      if (m->value("id", 0) != id) {
        if (m->contains("method")) {
          if (auto gone = page_gone(*m); !gone.empty()) return std::unexpected(method + ": " + gone);
          remember(*m);
        }
        continue;
      }
      if (m->contains("error")) return std::unexpected(method + ": " + (*m)["error"].dump());
      return (*m)["result"];
    }
  }

  // Opens a page and attaches to it; later commands go to that page.
  std::expected<void, std::string> open(const std::string& url) {
    auto target = command("Target.createTarget", {{"url", "about:blank"}});
    if (!target) return std::unexpected(target.error());
    auto attached = command("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return std::unexpected(attached.error());
    session_ = (*attached)["sessionId"];
    for (const char* domain : {"Page.enable", "Runtime.enable"}) {
      if (auto r = command(domain); !r) return std::unexpected(r.error());
    }
    auto nav = command("Page.navigate", {{"url", url}});
    if (!nav) return std::unexpected(nav.error());
    if (nav->contains("errorText")) return std::unexpected("navigation: " + (*nav)["errorText"].dump());
    return {};
  }

  // The value of a script expression (promises awaited), or the exception it threw.
  std::expected<json, std::string> eval(const std::string& expression) {
    auto r = command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r) return std::unexpected(r.error());
    if (r->contains("exceptionDetails")) return std::unexpected((*r)["exceptionDetails"].dump());
    const auto& v = (*r)["result"];
    return v.contains("value") ? v["value"] : json();
  }

  // Waits until the expression gives a value that is neither false, null nor "": that value,
  // or the last one seen (or the last error) when the time is up. The page polls itself, so
  // a condition met for a moment between two round trips is not missed.
  std::expected<json, std::string> wait_for(const std::string& expression, std::chrono::milliseconds limit) {
    const std::string poll =
        "new Promise((done) => { const end = Date.now() + 1000; const t = () => { let v = null;"
        " try { v = (" +
        expression +
        "); } catch (e) { v = null; }"
        " if ((v !== false && v !== null && v !== undefined && v !== '') || Date.now() > end)"
        " done(v ?? null); else setTimeout(t, 50); }; t(); })";
    const auto end = Clock::now() + limit;
    std::expected<json, std::string> last = json();
    while (Clock::now() < end) {
      last = eval(poll);
      if (last && !(last->is_null() || *last == false || *last == "")) return last;
      // A failed evaluation (the page still loading) is tried again; the page's own poll paces this.
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (last) return std::unexpected("still " + last->dump() + " after " + std::to_string(limit.count()) + " ms");
    return last;
  }

  // A PNG of the whole page.
  std::expected<std::string, std::string> screenshot() {
    auto r = command("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    if (!r) return std::unexpected(r.error());
    const std::string b64 = (*r)["data"];
    std::string png(b64.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return std::unexpected("the screenshot is not base64");
    // The decoder counts "=" padding as bytes.
    std::size_t len = static_cast<std::size_t>(n);
    for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --len;
    png.resize(len);
    return png;
  }

  // Uncaught exceptions and console messages of the page so far, for failure messages.
  std::string page_messages() const {
    std::string out;
    for (const auto& e : events_) out += e + "\n";
    return out;
  }

 private:
  std::expected<json, std::string> next_message(Clock::time_point end) {
    for (;;) {
      if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string text = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        auto m = json::parse(text, nullptr, false);
        if (m.is_discarded()) continue;
        return m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::unexpected("no answer in time");
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::unexpected("the browser ended (its log: " + log_.string() + ")");
      }
      pollfd p{read_fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) return std::unexpected(std::strerror(errno));
      if (ready <= 0) continue;
      char chunk[65536];
      auto n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::unexpected("the browser closed its pipe");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // What ended the page, for an event that says it did; "" for any other event.
  std::string page_gone(const json& m) const {
    const std::string method = m["method"];
    if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") return "the page crashed";
    if (method == "Inspector.detached") return "the page was detached: " + m["params"].value("reason", "");
    if (method == "Target.detachedFromTarget" && !session_.empty() && m["params"].value("sessionId", "") == session_)
      return "the page was detached";
    return "";
  }

  void remember(const json& m) {
    const std::string method = m["method"];
    if (method == "Runtime.exceptionThrown") {
      events_.push_back("exception: " + m["params"]["exceptionDetails"].dump());
    } else if (method == "Runtime.consoleAPICalled") {
      events_.push_back("console." + m["params"].value("type", "") + ": " + m["params"]["args"].dump());
    } else {
      return;
    }
    if (events_.size() > 50) events_.pop_front();
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;    // the browser, until it is seen to end
  pid_t group_ = -1;  // its process group, with the processes it started
  int write_fd_ = -1, read_fd_ = -1;
  int last_id_ = 0;
  std::string session_;
  std::string buffer_;
  std::deque<std::string> events_;
};

}  // namespace e2e
