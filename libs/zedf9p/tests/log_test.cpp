/*
 * Checks which log level the device and corrections loggers end up with: a logger's own
 * environment variable comes first, then the common one, then the level the program passes in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zedf9p/log.hpp"

using namespace zedf9p;

TEST(DiagnosticLevels, ProgramLevelThenEnvironment) {
  struct Case {
    const char* all;
    const char* device;
    const char* corrections;
    spdlog::level::level_enum program;
    spdlog::level::level_enum want_device;
    spdlog::level::level_enum want_corrections;
  };
  using L = spdlog::level::level_enum;
  // The first three fields are variable values, with null meaning unset.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, L::debug, L::debug, L::debug},
      {"warn", nullptr, nullptr, L::trace, L::warn, L::warn},
      {"warn", nullptr, "off", L::trace, L::warn, L::off},
      {nullptr, "trace", nullptr, L::info, L::trace, L::info},
      {"loud", nullptr, nullptr, L::info, L::info, L::info},  // unknown names are ignored
  };
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("ZEDF9P_LOG", c.all);
    set("ZEDF9P_LOG_DEVICE", c.device);
    set("ZEDF9P_LOG_CORRECTIONS", c.corrections);
    // Called after the variables are in place, because the levels expected below depend on them.
    log::set_level(c.program);
    EXPECT_EQ(log::device()->level(), c.want_device);
    EXPECT_EQ(log::corrections()->level(), c.want_corrections);
    EXPECT_EQ(log::device()->name(), "zedf9p::device");
    EXPECT_EQ(log::corrections()->name(), "zedf9p::corrections");
  }
  set("ZEDF9P_LOG", nullptr);
  set("ZEDF9P_LOG_DEVICE", nullptr);
  set("ZEDF9P_LOG_CORRECTIONS", nullptr);
  // Variables and loggers are shared by the whole process, so both are put back for later tests.
  log::set_level(spdlog::level::info);
}
