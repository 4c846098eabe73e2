/*
 * Writes the project list as JSON, with the projects and the trash as separate lists, each trashed
 * project showing its size and deletion time.
 */
#include "panelhost/core/project_list.hpp"

namespace panelhost {

void write_json(JsonWriter& w, const TrashedProject& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("size_bytes", v.size_bytes);
  w.field("deleted_at", v.deleted_at);
  w.end_object();
}

void write_json(JsonWriter& w, const ProjectList& v) {
  w.begin_object();
  w.field("projects", v.projects);
  w.field("trash", v.trash);
  w.end_object();
}

}  // namespace panelhost
