// The two ways an operating-system error is written into texts that reach an operator
// or a diagnostic line.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kvr_interface::os_error {

// A short name for the kind of an error number ("NotFound", "PermissionDenied", ...),
// "Uncategorized" for the numbers that have none.
std::string_view kind_name(int code);

// The message form: "No such file or directory (os error 2)"; an error that carries no
// operating-system number gives its message alone.
std::string message(std::error_code ec);

// The detailed form: Os { code: 2, kind: NotFound, message: "No such file or directory" };
// an error that carries no operating-system number: Custom { message: "..." }.
std::string detailed(std::error_code ec);

// The error of the last failed system call (errno).
std::error_code last();

}  // namespace kvr_interface::os_error
