// Replacing a file so that neither a crash nor a power cut leaves it half-written or
// lost: the bytes go to a sibling first, are synced, renamed over the target, and the
// directory is synced so that the rename itself survives.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace panelhost::durable_file {

// Writes `bytes` to `temp` (created or truncated with `mode`), syncs it, renames it over
// `target` and syncs their directory. The error is the operating system's description of
// the step that failed; the temporary file is removed then.
std::expected<void, std::string> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                                         std::string_view bytes, mode_t mode = 0666);

// Syncs the complete file `temp`, renames it over `target` (same directory) and syncs the
// directory. `temp` is removed when a step fails.
std::expected<void, std::string> move_into_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& temp);

// Appends `bytes` to `path` (created with `mode` when missing) and syncs it; a file it created
// has its directory synced too, so that the file itself survives. A power cut can leave a part
// of the last append at the end: a reader of such a file takes only whole lines.
std::expected<void, std::string> append(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode = 0666);

// The step of a replacement that failed, and the operating system's error.
enum class Step { Write, Rename, SyncDirectory };
struct StepError {
  Step step;
  std::error_code error;
};

// replace, telling which step failed. A stale temporary file is removed first, so that
// the new one is created with `mode` rather than keeping the mode of the old one. When the
// rename fails, the written temporary file stays beside the target.
std::expected<void, StepError> replace_steps(const std::filesystem::path& target, const std::filesystem::path& temp,
                                             std::string_view bytes, mode_t mode);

// The description of an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace panelhost::durable_file
