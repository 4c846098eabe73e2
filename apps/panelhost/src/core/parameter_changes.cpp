/*
 * Words a partly failed parameter change as one sentence for the user: what was applied, the
 * failure messages joined by semicolons, and what was not tried, with "none" for an empty list of
 * keys.
 */
#include "panelhost/core/parameter_changes.hpp"

#include <fmt/format.h>

namespace panelhost {

namespace {

std::string join(const std::vector<std::string>& keys) {
  if (keys.empty()) return "none";
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

}  // namespace

std::string incomplete_text(const ApplyReport& report) {
  std::string failed;
  for (const auto& f : report.failures) {
    if (!failed.empty()) failed += "; ";
    failed += f.message;
  }
  return fmt::format("Not every parameter was applied. Applied: {}. Failed: {}. Not tried: {}.", join(report.applied),
                     failed, join(report.not_tried));
}

}  // namespace panelhost
