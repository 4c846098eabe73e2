// Named, detached threads: the name shows in ps, in log lines and in every lock report.
#pragma once

#include <functional>
#include <string>

namespace panelhost::threads {

// Starts `body` on a detached thread named `name`. An exception that leaves the body is
// written to standard error ("thread '{name}' failed: {what}"); then `after_failure` runs,
// when given. False when the thread could not be started.
bool start_named(std::string name, std::function<void()> body, std::function<void()> after_failure = {});

}  // namespace panelhost::threads
