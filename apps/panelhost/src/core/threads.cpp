/*
 * Runs a body on a detached, named thread and catches what it throws, so that a failure is
 * reported on stderr and handed to the caller's hook instead of ending the program.
 */
#include "panelhost/core/threads.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "panelhost/core/lock_p.hpp"

namespace panelhost::threads {

namespace {

void report(const std::string& name, const char* what) {
  std::fprintf(stderr, "thread '%s' failed: %s\n", name.c_str(), what);
  std::fflush(stderr);
}

}  // namespace

// False means no thread could be had, and neither function ran. `after_failure` may be empty; it
// runs on the failed thread, outside the try, so it must not throw. Nobody joins the thread, so
// what `body` refers to must live as long as it runs.
bool start_named(std::string name, std::function<void()> body, std::function<void()> after_failure) {
  try {
    std::thread t([name, body = std::move(body), after_failure = std::move(after_failure)] {
      lock_p::set_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        report(name, e.what());
        if (after_failure) after_failure();
      } catch (...) {
        report(name, "unknown error");
        if (after_failure) after_failure();
      }
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace panelhost::threads
