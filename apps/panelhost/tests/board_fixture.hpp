// A stand-in board root made by sim/board/make-root, with KVR_ROOT pointing at it, for the
// tests of the operating-system layer: its switches, its call log and its files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instrument_sim/testkit.hpp"

#include "panelhost/live_state/project_state.hpp"
#include "panelhost/platform/programs.hpp"

namespace panelhost::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void put_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

// One field of the call log: backslash, TAB and line feed are logged as \\, \t and \n.
inline std::string unescape_logged(const std::string& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 1 < f.size()) {
      char n = f[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += f[i];
    }
  }
  return out;
}

// The calls of one program in the call log of a board root: its arguments, one list per call.
inline std::vector<std::vector<std::string>> board_calls(const fs::path& root, const std::string& program) {
  std::vector<std::vector<std::string>> out;
  std::istringstream log(slurp(root / "var/log/board-sim/calls.log"));
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    for (auto& f : fields) f = unescape_logged(f);
    if (fields.size() >= 2 && fields[1] == program) out.emplace_back(fields.begin() + 2, fields.end());
  }
  return out;
}

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    board_dir_ = BOARD_SIM_DIR;
    dir_.emplace("panelhost-board");
    root = dir_->path();
    auto made = platform::run_program((board_dir_ / "make-root").string(), {root.string()}, {.resolve_program = false});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message());
    ::setenv("KVR_ROOT", root.c_str(), 1);
  }
  // The root and its card directory go with dir_, without starting a program.
  void TearDown() override { ::unsetenv("KVR_ROOT"); }

  fs::path at(const std::string& rel) const { return root / rel; }
  // The calls of one program in the call log: its arguments, one list per call.
  std::vector<std::vector<std::string>> calls(const std::string& program) const { return board_calls(root, program); }
  // Switches of the stand-in programs (var/lib/board-sim/{fail,delay,out}/KEY).
  void fail(const std::string& key, int status, const std::string& err_lines = {}) {
    put_file(at("var/lib/board-sim/fail/" + key), std::to_string(status) + "\n" + err_lines);
  }
  void delay(const std::string& key, int seconds) {
    put_file(at("var/lib/board-sim/delay/" + key), std::to_string(seconds) + "\n");
  }
  std::string state(const std::string& name) const { return slurp(at("var/lib/board-sim/" + name)); }
  // A program of our own at a board path, written as a shell script.
  void script(const std::string& board_path, const std::string& body) {
    put_file(at(board_path.substr(1)), "#!/bin/sh\n" + body, true);
  }

  fs::path root;

 private:
  fs::path board_dir_;
  std::optional<instrument_sim::testkit::TempDir> dir_;
};

// The board root with a shared state built on it (its own files read from the root).
class BoardStateFixture : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    command_rx_ = std::make_unique<CommandReceiver>(std::move(crx));
    wake_rx_ = std::make_unique<channels::WakeReceiver>(std::move(wrx));
    state = UIState::make(std::move(ctx), std::move(wtx));
  }

  std::shared_ptr<UIState> state;

 private:
  std::unique_ptr<CommandReceiver> command_rx_;
  std::unique_ptr<channels::WakeReceiver> wake_rx_;
};

// Polls until cond holds or the time-out passes.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace panelhost::testing
