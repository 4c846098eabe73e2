// Reading a whole file without exceptions. A stream throws from its buffer when read()
// fails (a directory in the file's place, a card I/O error, an unplugged device), and the
// callers run on threads that must never end for a file they could not read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvr_interface {

// The file's bytes, or the error of the open or of the read that failed
// (std::errc::no_such_file_or_directory for a missing file, is_a_directory for a folder).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The rest of an open file, for callers that tell a failed open from a failed read. The
// descriptor stays open.
std::expected<std::string, std::error_code> read_rest(int fd);

}  // namespace kvr_interface
