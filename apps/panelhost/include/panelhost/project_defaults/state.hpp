// The new-project defaults as the browser sees them (live key "project_defaults").
#pragma once

#include <string>

#include "panelhost/util/record_json.hpp"

namespace panelhost::project_defaults {

struct ProjectDefaults {
  std::string project_type;
  std::string read_time;
  std::string latitude;
  std::string longitude;
  std::string elevation;
  std::string csv_data;
  std::string numberofstations;
  std::string numberofrepeats;
  std::string auto_move;
  std::string randomise;
  bool known = false;  // filled from the store at least once
  bool operator==(const ProjectDefaults&) const = default;
};

void write_json(JsonWriter& w, const ProjectDefaults& v);

}  // namespace panelhost::project_defaults
