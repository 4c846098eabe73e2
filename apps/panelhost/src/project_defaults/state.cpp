#include "panelhost/project_defaults/state.hpp"

namespace panelhost::project_defaults {

void write_json(JsonWriter& w, const ProjectDefaults& v) {
  w.begin_object();
  w.field("project_type", v.project_type);
  w.field("read_time", v.read_time);
  w.field("latitude", v.latitude);
  w.field("longitude", v.longitude);
  w.field("elevation", v.elevation);
  w.field("csv_data", v.csv_data);
  w.field("numberofstations", v.numberofstations);
  w.field("numberofrepeats", v.numberofrepeats);
  w.field("auto_move", v.auto_move);
  w.field("randomise", v.randomise);
  w.field("known", v.known);
  w.end_object();
}

}  // namespace panelhost::project_defaults
