// A record's JSON members described once: name, member and reading rule. The writer
// (members in the listed order) and the reader (read_record's rules) of the record are both
// made from the one list, so the two cannot drift apart.
//
//   const auto& fields() {
//     static const auto f = std::tuple{
//         RecordField{"status", &TiltCalibState::status},
//         RecordField{"x_max", &TiltCalibState::x_max, FieldKind::Optional},
//         RecordField{"count", &Foo::count, FieldKind::Default, 1u},  // absent: 1
//     };
//     return f;
//   }
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

template <typename R, typename M>
struct RecordField {
  std::string_view name;
  M R::*member;
  FieldKind kind = FieldKind::Required;
  // The value of an absent member of kind Default; without it the member keeps the value
  // of a fresh record.
  std::optional<M> fallback = std::nullopt;
};

template <typename R, typename M>
RecordField(std::string_view, M R::*) -> RecordField<R, M>;
template <typename R, typename M>
RecordField(std::string_view, M R::*, FieldKind) -> RecordField<R, M>;
template <typename R, typename M, typename V>
RecordField(std::string_view, M R::*, FieldKind, V) -> RecordField<R, M>;

namespace detail {

// Calls f with the i-th field of the list.
template <typename Fields, typename F, std::size_t... I>
void visit_field(const Fields& fields, std::size_t i, F&& f, std::index_sequence<I...>) {
  ((i == I ? (f(std::get<I>(fields)), 0) : 0), ...);
}

}  // namespace detail

// Writes the record as an object with every listed member in order.
template <typename R, typename... M>
void write_record(JsonWriter& w, const R& rec, const std::tuple<RecordField<R, M>...>& fields) {
  w.begin_object();
  std::apply([&](const auto&... f) { (w.field(f.name, rec.*(f.member)), ...); }, fields);
  w.end_object();
}

// Reads the record by read_record's rules (object or array form, unknown members skipped,
// missing required and repeated members refused). `struct_name` is the type's name in
// errors ("struct TiltCalibState").
template <typename R, typename... M>
R read_record(JsonPull& p, std::string_view struct_name, const std::tuple<RecordField<R, M>...>& fields) {
  constexpr std::size_t N = sizeof...(M);
  const std::array<FieldDesc, N> names = std::apply(
      [](const auto&... f) {
        return std::array<FieldDesc, N>{FieldDesc{f.name, f.kind}...};
      },
      fields);
  return read_record<R>(
      p, struct_name, names,
      [&](JsonPull& pull, std::size_t i, R& rec) {
        detail::visit_field(
            fields, i,
            [&](const auto& f) {
              using V = std::remove_cvref_t<decltype(rec.*(f.member))>;
              rec.*(f.member) = pull.template read<V>();
            },
            std::make_index_sequence<N>{});
      },
      [&](std::size_t i, R& rec) {
        detail::visit_field(
            fields, i,
            [&](const auto& f) {
              if (f.fallback) rec.*(f.member) = *f.fallback;
            },
            std::make_index_sequence<N>{});
      });
}

}  // namespace panelhost
