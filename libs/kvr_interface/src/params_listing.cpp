// Decoder of a service's "get_parameters" listing: one nested list per group,
// [id, description, flag, member lists...], each member [id, description, value,
// flag?, extra?].
#include <fmt/format.h>

#include "kvr_interface/params.hpp"

namespace kvr_interface::params {

using serdesbuf::Tag;

namespace {

// Distinguishes two cases: a value that is not bytes gives nothing and makes the caller reject the
// listing, while bytes that into_string cannot convert become an empty string.
std::optional<std::string> text_of(const SerdesValue& v) {
  if (!v.is(Tag::Bytes)) return std::nullopt;
  return v.into_string().value_or(std::string());
}

// Flags 0 and 2 are kept and anything else is read as 1, so 5 becomes 1.
std::uint8_t group_flag(std::uint8_t wire) { return wire == 0 || wire == 2 ? wire : 1; }
// 0, 1 and 2 pass through; a larger number such as 7 is treated as if the service had reported no
// marker.
std::uint8_t member_flag(std::uint8_t wire) { return wire <= 2 ? wire : kMarkerUnreported; }

}  // namespace

// All or nothing: the first malformed group or member discards the result and returns a message.
// Lists are only viewed through pointers into `groups`, and every size check comes before the
// indexing it protects.
std::expected<GroupMap, std::string> parse_param_vals(const SerdesValue::List& groups) {
  GroupMap out;
  std::size_t gi = 0;
  for (const SerdesValue& gv : groups) {
    // Raised before use, so messages count groups from 1. Members are counted from 0 after the
    // three header items: list index 4 is reported as member 1.
    ++gi;
    const auto* g = std::get_if<SerdesValue::List>(&gv.storage());
    // A group without members ([id, description, flag]) is kept as an empty group.
    if (!g || g->size() < 3) return std::unexpected(fmt::format("Parameter group {} is not a group list", gi));
    auto id = text_of((*g)[0]);
    auto description = text_of((*g)[1]);
    if (!id || !description || !(*g)[2].is(Tag::Uint8)) {
      return std::unexpected(fmt::format("Parameter group {} has a malformed header", gi));
    }
    ParamStruct group;
    group.description = std::move(*description);
    group.flag = group_flag(std::get<std::uint8_t>((*g)[2].storage()));
    for (std::size_t mi = 3; mi < g->size(); ++mi) {
      const auto* m = std::get_if<SerdesValue::List>(&(*g)[mi].storage());
      if (!m || m->size() < 3) {
        return std::unexpected(fmt::format("Parameter group {} has a malformed member at {}", *id, mi - 3));
      }
      auto mid = text_of((*m)[0]);
      auto mdesc = text_of((*m)[1]);
      if (!mid || !mdesc || (m->size() > 3 && !(*m)[3].is(Tag::Uint8))) {
        return std::unexpected(fmt::format("Parameter group {} has a malformed member at {}", *id, mi - 3));
      }
      ParamMember member(std::move(*mdesc), (*m)[2]);
      member.struct_flag = 2;
      // The flag is optional. Without it the marker is unreported, which encode_listing sends on
      // as 0.
      member.save_marker = m->size() > 3 ? member_flag(std::get<std::uint8_t>((*m)[3].storage())) : kMarkerUnreported;
      group.members.insert(std::move(*mid), std::move(member));
    }
    out.insert(std::move(*id), std::move(group));
  }
  return out;
}

}  // namespace kvr_interface::params
