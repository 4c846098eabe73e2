/*
 * Implements the parameter commands of the RPC server on top of a ParameterStore. add_commands
 * registers three handlers. Setting decodes name and value pairs, hands each to the store and then
 * saves once; reading takes the store's lock and serialises its groups with encode_listing;
 * applying runs the store's callbacks. Names arrive as raw bytes, so they pass through text_item
 * and utf8_fault before they reach the store. Failures travel back as CommandError values, and
 * success without data is an empty byte string.
 */
#include "kvr_interface/params_commands.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"

namespace kvr_interface::params {

using rpc::CommandError;
using serdesbuf::SerBuf;

namespace {

constexpr std::string_view kLockFailed = "Couldn't lock parameter store?";

const serdesbuf::Bytes* as_bytes(const SerdesValue& v) { return std::get_if<serdesbuf::Bytes>(&v.storage()); }

// The view borrows the buffer of `b` and must not outlive it, which is why text_item copies it
// into a string.
std::string_view as_text(const serdesbuf::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The item at `i` as UTF-8 text, or the WrongArguments error named by `what`.
std::expected<std::string, CommandError> text_item(const SerdesValue& v, std::string_view what) {
  const serdesbuf::Bytes* b = as_bytes(v);
  if (b == nullptr) return std::unexpected(CommandError::wrong_arguments(fmt::format("{} is not bytes", what)));
  std::string text(as_text(*b));
  if (std::string fault = utf8_fault(text); !fault.empty())
    return std::unexpected(CommandError::wrong_arguments(fmt::format("{} is not UTF-8: {}", what, fault)));
  return text;
}

}  // namespace

// Returns an empty string for valid UTF-8, otherwise a description of the first fault. Each pass
// of the loop consumes one whole character, so the index in the message is where the faulty
// character starts. A sequence cut off by the end of input is "incomplete"; a wrong byte is
// "invalid", with the number of bytes that were acceptable up to there.
std::string utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes; they
    // fall through to the invalid case with 80..BF and F5..FF.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and code
      // points above U+10FFFF (F4). ED A0 80 would be U+D800: A0 exceeds the limit 9F, so one
      // invalid byte is reported.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      // E2 82 at the end of the text is incomplete, while E2 82 41 is an invalid sequence of 2
      // bytes, since 41 is no continuation byte.
      if (i + k >= n) return incomplete();
      if (!cont(p[i + k])) return invalid(k);
    }
    i += width;
  }
  return {};
}

// Writes the layout that parse_param_vals reads: per group a nested list of id, description and
// flag, followed by one nested list per member. Each push_nest needs its push_denest, and the
// order of the pushes is the wire format.
serdesbuf::Bytes encode_listing(const GroupMap& groups) {
  SerBuf out;
  for (const auto& [name, group] : groups) {
    out.push_nest();
    out.push_str_typed(name);
    out.push_str_typed(group.description);
    out.push_uint8_typed(group.flag);
    for (const auto& [member_name, member] : group.members) {
      out.push_nest();
      out.push_str_typed(member_name);
      out.push_str_typed(member.description);
      // A list value is framed like any nested list, so that it stays one element of
      // the member list instead of spilling its items into the member's other fields.
      if (member.value.is(serdesbuf::Tag::List)) {
        out.push_nest();
        out.push_value_typed(member.value);
        out.push_denest();
      } else {
        out.push_value_typed(member.value);
      }
      // The unreported marker is internal to this side and goes out as 0. The flag is written even
      // then, because `extra` is recognised by its position after it.
      out.push_uint8_typed(member.save_marker == kMarkerUnreported ? 0 : member.save_marker);
      if (!member.extra.empty()) out.push_str_typed(member.extra);
      out.push_denest();
    }
    out.push_denest();
  }
  return std::move(out).take();
}

// Expects a flat list that alternates group name and member list, each member list alternating
// name and value: ["g", ["a", 1, "b", 2]] makes two set_parameter calls. Pairs are applied as they
// are met, so an error further on returns without undoing the earlier ones and without saving.
rpc::CommandResult set_parameters(ParameterStore& store, serdesbuf::DesBuf& args) {
  auto all = args.pop_all_values_typed().into_list();
  const SerdesValue::List items = all ? std::move(*all) : SerdesValue::List{};
  for (std::size_t i = 0; i < items.size(); i += 2) {
    // An odd count shows up only at the last, unpaired item, after the pairs before it have been
    // applied.
    if (i + 1 >= items.size())
      return std::unexpected(CommandError::wrong_arguments("Wrong number of paired arguments"));
    auto group = text_item(items[i], "Struct ID");
    if (!group) return std::unexpected(group.error());
    const auto* members = std::get_if<SerdesValue::List>(&items[i + 1].storage());
    if (members == nullptr)
      return std::unexpected(
          CommandError::wrong_arguments(fmt::format("Member values for struct {} is not a list", *group)));
    for (std::size_t k = 0; k < members->size(); k += 2) {
      if (k + 1 >= members->size())
        return std::unexpected(CommandError::wrong_arguments("Wrong number of paired member values"));
      auto member = text_item((*members)[k], "Member ID");
      if (!member) return std::unexpected(member.error());
      const SerdesValue& value = (*members)[k + 1];
      log::info("I:Setting parameter {}/{} to {:?}", {*group, *member, log::LogArg::value(value)});
      Result set;
      try {
        set = store.set_parameter(*group, *member, value);
      } catch (const std::logic_error&) {
        // An earlier holder of the store's lock unwound half-way.
        return std::unexpected(CommandError::failed(std::string(kLockFailed)));
      }
      if (!set) return std::unexpected(set.error());
    }
  }
  // One save after the loops covers all pairs, instead of a file write per member.
  if (auto saved = store.save_parameters(); !saved) return std::unexpected(saved.error());
  return serdesbuf::Bytes{};
}

rpc::CommandResult get_parameters(ParameterStore& store, serdesbuf::DesBuf& args) {
  auto all = args.pop_all_values_typed().into_list();
  // Any argument at all yields an empty reply, not a listing and not an error.
  if (all && !all->empty()) return serdesbuf::Bytes{};
  // The guard lives until the listing is encoded, so the groups cannot change under the encoder.
  auto guard = store.try_lock();
  if (!guard) return std::unexpected(CommandError::failed(std::string(kLockFailed)));
  return encode_listing(guard->groups());
}

rpc::CommandResult apply_parameters(ParameterStore& store, serdesbuf::DesBuf&) {
  // A callback's failure is its own business; the caller is told only that they ran.
  store.run_apply_callbacks();
  return serdesbuf::Bytes{};
}

// Each handler captures its own ParameterStore copy, so none refers to the caller's object. The
// lambdas are mutable because the command functions take the store by non-const reference.
void add_commands(const ParameterStore& store, rpc::RpcServer& rpc) {
  rpc.add_command("set_parameters",
                  [s = ParameterStore(store)](serdesbuf::DesBuf& args) mutable { return set_parameters(s, args); });
  rpc.add_command("get_parameters",
                  [s = ParameterStore(store)](serdesbuf::DesBuf& args) mutable { return get_parameters(s, args); });
  rpc.add_command("apply_parameters",
                  [s = ParameterStore(store)](serdesbuf::DesBuf& args) mutable { return apply_parameters(s, args); });
}

}  // namespace kvr_interface::params
