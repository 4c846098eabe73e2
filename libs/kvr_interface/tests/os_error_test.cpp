// The two written forms of an operating-system error.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "kvr_interface/os_error.hpp"

namespace kvr_interface::os_error {
namespace {

TEST(OsError, MessageAndDetailedForms) {
  struct Case {
    std::error_code ec;
    std::string message;
    std::string detailed;
  };
  // The generic and system categories both count as operating-system errors and give the same two
  // forms. ENOEXEC shows that a number without a kind of its own still keeps its code and message,
  // under Uncategorized. The last case has a numeric value too, but its category is that of
  // futures, so the number is not shown. The numbers and texts expected are those of the
  // platform's C and C++ libraries.
  const Case cases[] = {
      {{ENOENT, std::generic_category()},
       "No such file or directory (os error 2)",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {{EACCES, std::system_category()},
       "Permission denied (os error 13)",
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      {{EISDIR, std::generic_category()},
       "Is a directory (os error 21)",
       "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
      {{ENOEXEC, std::generic_category()},
       "Exec format error (os error 8)",
       "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      // An error without an operating-system number has its message alone.
      {std::make_error_code(std::future_errc::broken_promise), "Broken promise",
       "Custom { message: \"Broken promise\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.ec), c.message);
    EXPECT_EQ(detailed(c.ec), c.detailed);
  }
}

}  // namespace
}  // namespace kvr_interface::os_error
