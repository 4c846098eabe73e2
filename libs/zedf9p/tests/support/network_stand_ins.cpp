/*
 * Counts this process's threads by name and provides a host lookup that blocks until it is told to
 * give up, then fails. The lookup function shares ownership of its state, so a thread still
 * waiting in it can finish after the SilentLookup object is gone.
 */
#include <dirent.h>

#include <fstream>

#include "testkit.hpp"

namespace zedf9p::testkit {

// Linux keeps at most 15 characters of a thread name, so a longer name finds nothing.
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

SilentLookup::SilentLookup() : state_(std::make_shared<State>()) {}

SilentLookup::~SilentLookup() { give_up(); }

void SilentLookup::give_up() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

corrections::Timings::Lookup SilentLookup::lookup() const {
  return [state = state_](const std::string& host) -> Result<std::vector<std::string>> {
    std::unique_lock lock(state->mutex);
    state->asked.push_back(host);
    ++state->unanswered;
    // The released flag is not reset, so lookups made after give_up() fail at once.
    state->changed.wait(lock, [&] { return state->released; });
    --state->unanswered;
    return fail(Error::io("no name server answered"));
  };
}

int SilentLookup::unanswered() const {
  std::lock_guard lock(state_->mutex);
  return state_->unanswered;
}

std::vector<std::string> SilentLookup::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

}  // namespace zedf9p::testkit
