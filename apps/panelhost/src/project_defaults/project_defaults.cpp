/*
 * Serves the defaults a new project's form starts from: takes a JSON request of optional texts,
 * checks them, stores them as parameters and copies the result into the live state. One table
 * drives it all, and the request's slots, the JSON field list and the published fields are matched
 * to it by index. A request is read, validated whole, stored, saved once and only then published,
 * so a refused value leaves the store untouched. Publishing reads back from the store, not from
 * the request, so members the request left out show what is stored for them.
 */
#include "panelhost/project_defaults/project_defaults.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "panelhost/core/context.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::project_defaults {

using serdesbuf::SerdesValue;

// The order is a contract: publish lists its target fields in the same order, and from_json sizes
// its field array to the same ten. The bounds are compared for Degrees and Metres only, with both
// ends allowed.
const std::array<Member, 10> kMembers = {{
    {"project_type", "adhoc", Kind::ProjectType},
    {"read_time", "30", Kind::WholeNumber},
    {"latitude", "", Kind::Degrees, -ProjectSettings::kLatitudeBound, ProjectSettings::kLatitudeBound},
    {"longitude", "", Kind::Degrees, -ProjectSettings::kLongitudeBound, ProjectSettings::kLongitudeBound},
    {"elevation", "", Kind::Metres, ProjectSettings::kLowestElevation, ProjectSettings::kHighestElevation},
    {"csv_data", "", Kind::Text},
    {"numberofstations", "1", Kind::WholeNumber},
    {"numberofrepeats", "1", Kind::WholeNumber},
    {"auto_move", "false", Kind::Boolean},
    {"randomise", "false", Kind::Boolean},
}};

namespace {

// Numbers and flags are kept as their characters too, so "30" is stored as two bytes, not as an
// integer.
SerdesValue text_value(std::string_view text) { return SerdesValue::bytes(serdesbuf::Bytes(text.begin(), text.end())); }

// A decimal number as a double reads it: sign, digits, fraction, exponent; nothing else.
std::optional<double> read_decimal(std::string_view s) {
  std::string_view body = s;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  // Without this test from_chars would accept "inf" and "nan", and "+-5" would pass as -5 once the
  // plus is skipped.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  const char* first = s.data();
  if (s.starts_with('+')) ++first;  // from_chars takes no plus sign
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range, so that "1e999x" is refused as malformed instead of being read as
  // infinite.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is overflow or underflow alike: a decimal too small for a double reads as
    // (signed) zero, as a double reads it; only overflow is infinite.
    const std::string text(s);
    // from_chars leaves v unchanged when out of range, so strtod tells the two cases apart:
    // "1e999" gives infinity, "-1e-999" gives -0.0. It needs the terminated copy, as a string_view
    // need not end in a null.
    errno = 0;
    const double read = std::strtod(text.c_str(), nullptr);
    if (std::isinf(read)) return read;
    return s.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// The sentence for a value that fails its member's check, or nothing when it passes.
std::optional<std::string> check(const Member& m, std::string_view v) {
  switch (m.kind) {
    case Kind::ProjectType:
      if (v == "adhoc" || v == "prenumbered") return std::nullopt;
      return fmt::format("{} is not a project type", v);
    case Kind::WholeNumber: {
      std::string_view digits = v;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t n = 0;
      // The 32-bit target sets the upper limit: 4294967295 passes, while 4294967296 overflows and
      // gets the same sentence as text that is no number.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) || ec != std::errc{} ||
          end != digits.data() + digits.size()) {
        return fmt::format("{} must be a whole number", m.name);
      }
      if (n == 0) return fmt::format("{} must be at least 1", m.name);
      return std::nullopt;
    }
    case Kind::Degrees: {
      const auto d = read_decimal(v);
      if (!d) return fmt::format("{} must be a number of degrees", m.name);
      // An overflowing "1e999" arrives here as infinity and is answered with the range; for Metres
      // the same text is answered as not a number.
      if (!std::isfinite(*d) || *d < m.lowest || *d > m.highest) {
        return fmt::format("{} must be between {} and {}", m.name, m.lowest, m.highest);
      }
      return std::nullopt;
    }
    case Kind::Metres: {
      const auto d = read_decimal(v);
      if (!d || !std::isfinite(*d)) return fmt::format("{} must be a number", m.name);
      if (*d < m.lowest || *d > m.highest)
        return fmt::format("{} must be between {} and {} m", m.name, m.lowest, m.highest);
      return std::nullopt;
    }
    case Kind::Boolean:
      if (v == "true" || v == "false") return std::nullopt;
      return fmt::format("{} must be true or false", m.name);
    case Kind::Text: {
      bool control = false;
      unicode_text::for_each_char(v, [&](char32_t c) { control = control || unicode_text::is_control(c); });
      if (control) return fmt::format("{} cannot contain line breaks", m.name);
      return std::nullopt;
    }
  }
  // Each case above returns, so only a kind without a case gets here, and its value passes
  // unchecked.
  return std::nullopt;
}

webserver::Outcome handle_set_project_defaults(const Parts& parts, webserver::Request& req) {
  // The typed reader refuses what the framework's parser lets through (a repeated
  // member, a member that is not text) before anything changes.
  auto body = DefaultsRequest::from_json(req.text());
  if (!body) throw webserver::Refuse(400, body.error().display());
  auto valid = validate(*body);
  if (!valid) return api::answer_sentence(std::unexpected(valid.error()));

  auto& store = parts.store;
  for (const auto& [name, text] : *valid) {
    if (auto r = store.set_parameter(kGroup, name, text_value(text)); !r) {
      return api::answer_sentence(std::unexpected(fmt::format("Could not store {}: {}", name, r.error().text())));
    }
  }
  // One save covers all the members set above; if it fails, the live state is left as it was.
  if (auto r = store.save_parameters(); !r) {
    return api::answer_sentence(std::unexpected(fmt::format("Could not save the defaults: {}", r.error().text())));
  }
  // Published before the signal, so that whoever it wakes finds the new values.
  publish(parts);
  parts.state_changed.send();
  return api::answer_empty();
}

}  // namespace

kvr_interface::ParamStruct param_struct() {
  std::vector<std::pair<std::string, kvr_interface::ParamMember>> list;
  for (const auto& m : kMembers) {
    list.emplace_back(m.name, kvr_interface::ParamMember(m.name, text_value(m.default_text), ""));
  }
  return kvr_interface::ParamStruct("New project defaults", list, 2);
}

JsonRead<DefaultsRequest> DefaultsRequest::from_json(std::string_view text) {
  // Built once, on the first call. Taking the names from kMembers in order makes field index i the
  // member index, which the two callbacks below use to pick the slot.
  static const auto kFields = [] {
    std::array<FieldDesc, 10> f{};
    for (std::size_t i = 0; i < kMembers.size(); ++i) f[i] = FieldDesc{kMembers[i].name, FieldKind::Optional};
    return f;
  }();
  return read_json_text(text, [](JsonPull& p) {
    return read_record<DefaultsRequest>(
        p, "struct DefaultsRequest", kFields,
        [](JsonPull& p, std::size_t i, DefaultsRequest& r) { r.values[i] = p.read<std::optional<std::string>>(); },
        [](std::size_t i, DefaultsRequest& r) { r.values[i].reset(); });
  });
}

// Stops at the first member refused, in table order, and returns no partial list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> validate(const DefaultsRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    // A slot without a value leaves the stored default alone, unlike an empty text, which clears
    // it.
    if (!request.values[i]) continue;
    const std::string_view trimmed = unicode_text::trim(*request.values[i]);
    // An empty value clears the default without a check, except a whole number's: a new
    // project's form refuses an empty read time or count, so a default of none would make
    // every new project from the defaults fail. (An empty position is the defaults' own
    // start: the operator types the site for each project.)
    if (!trimmed.empty() || kMembers[i].kind == Kind::WholeNumber) {
      if (auto refused = check(kMembers[i], trimmed)) return std::unexpected(std::move(*refused));
    }
    // The trimmed text goes out, not the number parsed from it: " +5 " for read_time is kept as
    // "+5".
    out.emplace_back(kMembers[i].name, std::string(trimmed));
  }
  return out;
}

void publish(const Parts& parts) {
  ProjectDefaults next;
  std::string* fields[] = {&next.project_type, &next.read_time, &next.latitude,         &next.longitude,
                           &next.elevation,    &next.csv_data,  &next.numberofstations, &next.numberofrepeats,
                           &next.auto_move,    &next.randomise};
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    // Read before the live state is locked, so the lock is not held across the store's reads. A
    // value that cannot be had is shown as empty text.
    auto v = parts.store.get_param_val<std::string>(kGroup, kMembers[i].name);
    *fields[i] = v ? std::move(*v) : std::string();
  }
  next.known = true;
  auto live = parts.live.lock_p();
  if (live->project_defaults.get() == next) return;
  live->project_defaults.set(std::move(next));
}

webserver::Route set_project_defaults(Parts parts) {
  return api::declare(webserver::Method::Post, "/project_defaults", "set_project_defaults", webserver::BodyKind::Json,
                      api::with_parts(std::move(parts), handle_set_project_defaults));
}

}  // namespace panelhost::project_defaults
