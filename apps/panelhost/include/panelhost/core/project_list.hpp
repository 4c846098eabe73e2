// The cached listing of the card's project files and of the trash (live key
// "project_list").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct TrashedProject {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t deleted_at = 0;  // whole seconds since 1970
  bool operator==(const TrashedProject&) const = default;
};

struct ProjectList {
  std::vector<std::pair<std::string, std::uint64_t>> projects;  // file name, size in bytes
  std::vector<TrashedProject> trash;
  bool operator==(const ProjectList&) const = default;
};

void write_json(JsonWriter& w, const TrashedProject& v);
void write_json(JsonWriter& w, const ProjectList& v);

}  // namespace panelhost
