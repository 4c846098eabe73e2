// The description of a record's members (kvr_interface/record_fields.hpp) made into
// panelhost's writer (members in the listed order) and reader (read_record's rules), so
// that the two cannot drift apart. See that header for how a list is written.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kvr_interface/record_fields.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {

using kvr_interface::record_value;
using kvr_interface::RecordField;
using kvr_interface::set_field_default;
using kvr_interface::visit_field;
using kvr_interface::WhenNone;

// The names and reading kinds of the list, in order.
template <typename R, typename... M>
std::array<FieldDesc, sizeof...(M)> field_descs(const std::tuple<RecordField<R, M>...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<FieldDesc, sizeof...(M)>{FieldDesc{f.name, f.kind}...};
      },
      fields);
}

// Writes the record as an object with the listed members in order.
template <typename R, typename... M>
void write_record(JsonWriter& w, const R& rec, const std::tuple<RecordField<R, M>...>& fields) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = rec.*(field.member);
          if constexpr (requires { v.has_value(); }) {
            if (field.when_none == WhenNone::Omit && !v.has_value()) return;
          }
          w.field(field.name, v);
        };
        (one(f), ...);
      },
      fields);
  w.end_object();
}

// Reads the record by read_record's rules (object or array form, unknown members skipped,
// missing required and repeated members refused). `struct_name` is the type's name in
// errors ("struct TiltCalibState").
template <typename R, typename... M>
R read_record(JsonPull& p, std::string_view struct_name, const std::tuple<RecordField<R, M>...>& fields) {
  return read_record<R>(
      p, struct_name, field_descs(fields),
      [&](JsonPull& pull, std::size_t i, R& rec) {
        visit_field(fields, i, [&](const auto& f) {
          using V = std::remove_cvref_t<decltype(rec.*(f.member))>;
          rec.*(f.member) = pull.template read<V>();
        });
      },
      [&](std::size_t i, R& rec) { set_field_default(fields, i, rec); });
}

}  // namespace panelhost
