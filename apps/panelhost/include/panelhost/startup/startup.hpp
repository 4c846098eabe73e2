// Pieces of the start-up of panelhost that tests reach: the "--record-error" argument
// rule, named threads and the exit guard of the worker threads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "webserver/config.hpp"

namespace panelhost::startup {

// The unit after the first argument that is exactly "--record-error" (the empty text when
// it is the last); nothing without one. args[0] is the program name and is skipped.
std::optional<std::string> record_error_argument(std::span<const std::string_view> args);

// Exit statuses of the process.
inline constexpr int kExitWorkerFailed = 5;
inline constexpr int kExitStartupFailed = 101;

// Starts a named, detached thread. With `guarded`, a fatal error (an exception) that leaves
// the body writes its diagnostic to standard error, then "dropped while unwinding" to
// standard output, and ends the process with status 5; without, it ends only that thread.
// False when the thread could not be started.
bool spawn_named(std::string name, std::function<void()> body, bool guarded);

// The server's standard configuration ("PANELHOST_ADDRESS", "PANELHOST_PORT",
// "PANELHOST_WORKERS" over the defaults) with the upload directory as its temporary
// directory and the body limits of panelhost: text 1,000,000 bytes, JSON 64,000,000,
// multipart bodies and files 400,000,000 each; the rest keep the framework's values.
std::expected<webserver::Config, std::string> server_config(const std::filesystem::path& uploads);

// A fatal start-up error: the diagnostic on standard error, then exit status 101.
[[noreturn]] void fail_startup(std::string_view diagnostic);

// Ends the process at once with `status`, after writing the queued diagnostic lines and
// flushing the standard streams; the worker threads never return, so nothing waits for them.
[[noreturn]] void exit_now(int status);

}  // namespace panelhost::startup
