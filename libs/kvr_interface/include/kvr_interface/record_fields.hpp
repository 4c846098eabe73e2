// A record's JSON members described once: name, member, reading rule and what an empty
// optional writes. Each program makes its record's writer and reader from the one list, so
// that they cannot drift apart; the list and the nlohmann value made from it live here,
// where both programs reach them.
//
//   const auto& fields() {
//     static const auto f = std::tuple{
//         RecordField{"status", &TiltCalibState::status},
//         RecordField{"x_max", &TiltCalibState::x_max, FieldKind::Optional},
//         RecordField{"count", &Foo::count, FieldKind::Default, 1u},  // absent: 1
//         RecordField{"rows", &Foo::rows, FieldKind::Default, WhenNone::Omit},  // none: not written
//     };
//     return f;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace kvr_interface {

// Field kinds of a record's reader.
enum class FieldKind : std::uint8_t {
  Required,  // absent: "missing field"
  Default,   // absent: the record's default
  Optional,  // absent from an object: none; in the array form its value (null) is needed
};

// How the writer treats a member that holds nothing (an empty optional).
enum class WhenNone : std::uint8_t {
  Null,  // written as null
  Omit,  // left out of the object
};

template <typename R, typename M>
struct RecordField {
  std::string_view name;
  M R::*member;
  FieldKind kind = FieldKind::Required;
  // The value of an absent member of kind Default; without it the member keeps the value
  // of a fresh record.
  std::optional<M> fallback = std::nullopt;
  WhenNone when_none = WhenNone::Null;

  RecordField(std::string_view n, M R::*m, FieldKind k = FieldKind::Required) : name(n), member(m), kind(k) {}
  template <typename V>
  RecordField(std::string_view n, M R::*m, FieldKind k, V absent)
      : name(n), member(m), kind(k), fallback(std::move(absent)) {}
  RecordField(std::string_view n, M R::*m, FieldKind k, WhenNone none) : name(n), member(m), kind(k), when_none(none) {}
};

// Calls f with the i-th field of the list.
template <typename... F, typename Visit>
void visit_field(const std::tuple<F...>& fields, std::size_t i, Visit&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { ((i == I ? (f(std::get<I>(fields)), 0) : 0), ...); }
  (std::index_sequence_for<F...>{});
}

// Gives the absent field i its default: the fallback where the list names one; otherwise
// the member keeps its value.
template <typename R, typename... M>
void set_field_default(const std::tuple<RecordField<R, M>...>& fields, std::size_t i, R& rec) {
  visit_field(fields, i, [&](const auto& f) {
    if (f.fallback) rec.*(f.member) = *f.fallback;
  });
}

// The record as a value of the nlohmann type J (json or ordered_json) with the listed
// members, for texts that nlohmann lays out (indented files, sorted members, its own
// handling of broken UTF-8). Nested records convert through their to_json(J&, const T&).
template <typename J, typename R, typename... M>
J record_value(const R& rec, const std::tuple<RecordField<R, M>...>& fields) {
  J j = J::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = rec.*(field.member);
          const std::string key(field.name);
          if constexpr (requires { v.has_value(); }) {
            if (v.has_value()) {
              j[key] = *v;
            } else if (field.when_none == WhenNone::Null) {
              j[key] = nullptr;
            }
          } else {
            j[key] = v;
          }
        };
        (one(f), ...);
      },
      fields);
  return j;
}

}  // namespace kvr_interface
