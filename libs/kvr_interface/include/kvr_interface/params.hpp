// Named groups of typed, described parameters behind one lock, kept in a JSON file
// (members that differ from their built-in defaults), and the decoder of other
// services' "get_parameters" listings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kvr_interface/rpc_error.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::params {

using serdesbuf::SerdesValue;

// An insertion-ordered map keyed by exact text. Inserting a present key replaces its
// value and keeps its place.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Returns the stored value.
  V& insert(std::string key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      V& slot = entries_[it->second].second;
      slot = std::move(value);
      return slot;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// save_marker values
inline constexpr std::uint8_t kMarkerDefault = 0;       // built-in default, not in the file
inline constexpr std::uint8_t kMarkerChanged = 1;       // set at run time, not saved yet
inline constexpr std::uint8_t kMarkerSaved = 2;         // saved to or loaded from the file
inline constexpr std::uint8_t kMarkerUnreported = 255;  // listings only

// Group flag 1: members never taken from the parameter file.
inline constexpr std::uint8_t kFlagNoLoad = 1;

struct ParamMember {
  SerdesValue value;
  std::string description;
  std::string extra;  // carried along and listed, never interpreted
  std::uint8_t struct_flag = 0;
  std::uint8_t save_marker = kMarkerDefault;

  ParamMember() = default;
  ParamMember(std::string description_text, SerdesValue default_value, std::string extra_text = {})
      : value(std::move(default_value)), description(std::move(description_text)), extra(std::move(extra_text)) {}
};

struct ParamStruct {
  OrderedMap<ParamMember> members;
  std::string description;
  std::uint8_t flag = 2;

  ParamStruct() = default;
  // Members are copied in list order with struct_flag = flag; a repeated id replaces
  // the earlier member's value at the earlier place.
  ParamStruct(std::string description_text, const std::vector<std::pair<std::string, ParamMember>>& member_list,
              std::uint8_t group_flag);
};

using GroupMap = OrderedMap<ParamStruct>;
using Result = std::expected<void, rpc::CommandError>;

// GetParameter: the member inside a group map the caller holds (locked).
std::expected<ParamMember*, rpc::CommandError> get_parameter(GroupMap& groups, std::string_view group,
                                                             std::string_view member);

// Typed conversions of a member value; nothing when the variant does not convert.
template <typename T>
std::optional<T> convert_value(const SerdesValue& value);
template <>
std::optional<std::string> convert_value<std::string>(const SerdesValue& value);
template <>
std::optional<bool> convert_value<bool>(const SerdesValue& value);
template <>
std::optional<float> convert_value<float>(const SerdesValue& value);
template <>
std::optional<double> convert_value<double>(const SerdesValue& value);
template <>
std::optional<std::uint8_t> convert_value<std::uint8_t>(const SerdesValue& value);
template <>
std::optional<std::uint32_t> convert_value<std::uint32_t>(const SerdesValue& value);
template <>
std::optional<std::uint64_t> convert_value<std::uint64_t>(const SerdesValue& value);
template <>
std::optional<serdesbuf::Bytes> convert_value<serdesbuf::Bytes>(const SerdesValue& value);
// Int16, or an Int64 cut to its low 16 bits read as signed.
template <>
std::optional<std::int16_t> convert_value<std::int16_t>(const SerdesValue& value);

// A member of a group map the caller already holds, converted; nothing when the group or
// member is missing or the value does not convert. Takes no lock.
template <typename T>
std::optional<T> get_param(const GroupMap& groups, std::string_view group, std::string_view member) {
  const ParamStruct* g = groups.find(group);
  if (!g) return std::nullopt;
  const ParamMember* m = g->members.find(member);
  if (!m) return std::nullopt;
  return convert_value<T>(m->value);
}

// A "get_parameters" reply (the elements of the decoded payload) as a group map in
// listing order. A malformed group or member is refused with a text naming it.
std::expected<GroupMap, std::string> parse_param_vals(const SerdesValue::List& groups);

class ParameterStore;

// Exclusive access to a store's groups. When the holder unwinds with an exception the
// store is marked poisoned: later saves fail with "Couldn't lock parameter store?" and
// other operations treat it as fatal.
class GroupsGuard {
 public:
  GroupMap& groups() { return *groups_; }
  GroupMap* operator->() { return groups_; }
  GroupMap& operator*() { return *groups_; }
  ~GroupsGuard();
  GroupsGuard(GroupsGuard&&) = delete;

 private:
  friend class ParameterStore;
  struct State;
  GroupsGuard(State& state);
  State& state_;
  std::unique_lock<std::mutex> lock_;
  GroupMap* groups_;
  int uncaught_;
};

using ApplyCallback = std::function<void()>;

// Copies share the groups and the callbacks; only the path is duplicated. A store made
// with an empty path lives in memory only (saves and loads touch no file).
class ParameterStore {
 public:
  explicit ParameterStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Inserts the group; a group of that id is replaced in place.
  void add_param_struct(std::string group, ParamStruct params);

  // A copy of the member's value.
  std::expected<SerdesValue, rpc::CommandError> get_parameter(std::string_view group, std::string_view member) const;
  // Replaces the value (any variant) and marks the member changed. A Float or Double that
  // is not finite, or one beyond the 32-bit range for a Float member, is refused
  // (WrongArguments): the file could not give it back.
  Result set_parameter(std::string_view group, std::string_view member, SerdesValue value);
  // Several members of one group at once: all are set or, on the first refusal, none.
  // A save running at the same time sees either all or none of them.
  Result set_members(std::string_view group, std::vector<std::pair<std::string, SerdesValue>> values);

  // The member's value converted to T: std::string, bool, float, double, std::uint8_t,
  // std::uint32_t, std::uint64_t, serdesbuf::Bytes or std::int16_t.
  template <typename T>
  std::expected<T, rpc::CommandError> get_param_val(std::string_view group, std::string_view member) const;

  // The file: written atomically with every member whose save_marker is not 0.
  Result save_parameters();
  // Read over the current values; a missing file changes nothing.
  Result load_parameters();

  // Exclusive access to the groups for as long as the guard lives. Fatal (throws
  // std::logic_error) when the store is poisoned.
  std::unique_ptr<GroupsGuard> lock();
  // Nothing when the store is poisoned.
  std::unique_ptr<GroupsGuard> try_lock();

  // The apply callbacks (their own lock, separate from the groups).
  void register_apply_callback(ApplyCallback callback);
  // Calls every callback in registration order under the callback lock.
  void run_apply_callbacks();

 private:
  std::expected<SerdesValue, rpc::CommandError> value_copy(std::string_view group, std::string_view member) const;

  std::filesystem::path path_;
  std::shared_ptr<GroupsGuard::State> state_;
  struct Callbacks {
    std::mutex mutex;
    std::vector<ApplyCallback> list;
  };
  std::shared_ptr<Callbacks> callbacks_;
};

template <typename T>
std::expected<T, rpc::CommandError> ParameterStore::get_param_val(std::string_view group,
                                                                  std::string_view member) const {
  auto value = value_copy(group, member);
  if (!value) return std::unexpected(value.error());
  auto converted = convert_value<T>(*value);
  if (!converted) {
    return std::unexpected(rpc::CommandError::failed("Param member " + std::string(group) + "/" + std::string(member) +
                                                     " attempted access by wrong type"));
  }
  return std::move(*converted);
}

// The diagnostic form of a JSON value: Null, Bool(true), Number(1.5), String("abc"),
// Array([...]), Object({...}).
std::string json_debug_text(const nlohmann::json& v);
// A JSON value as a member value of the same variant as `current`, by the rules the
// parameter file is read with (integers only in their type's range, no fractions for
// integer types); nothing when it does not fit.
std::optional<SerdesValue> json_to_member_value(const SerdesValue& current, const nlohmann::json& v);

}  // namespace kvr_interface::params

namespace kvr_interface {
using params::ParameterStore;
using params::ParamMember;
using params::ParamStruct;
}  // namespace kvr_interface
