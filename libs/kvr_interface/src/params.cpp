#include "kvr_interface/params.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace kvr_interface::params {

struct GroupsGuard::State {
  std::mutex mutex;
  GroupMap groups;
  bool poisoned = false;
};

GroupsGuard::GroupsGuard(State& state)
    : state_(state), lock_(state.mutex), groups_(&state.groups), uncaught_(std::uncaught_exceptions()) {}

GroupsGuard::~GroupsGuard() {
  if (std::uncaught_exceptions() > uncaught_) state_.poisoned = true;
}

ParamStruct::ParamStruct(std::string description_text,
                         const std::vector<std::pair<std::string, ParamMember>>& member_list, std::uint8_t group_flag)
    : description(std::move(description_text)), flag(group_flag) {
  for (const auto& [id, member] : member_list) {
    ParamMember copy = member;
    copy.struct_flag = group_flag;
    members.insert(id, std::move(copy));
  }
}

std::expected<ParamMember*, rpc::CommandError> get_parameter(GroupMap& groups, std::string_view group,
                                                             std::string_view member) {
  ParamStruct* g = groups.find(group);
  if (!g) return std::unexpected(rpc::CommandError::failed("Unknown Param struct " + std::string(group)));
  ParamMember* m = g->members.find(member);
  if (!m) {
    return std::unexpected(
        rpc::CommandError::failed("Unknown param member: " + std::string(group) + "/" + std::string(member)));
  }
  return m;
}

template <>
std::optional<std::string> convert_value<std::string>(const SerdesValue& v) {
  auto r = v.into_string();
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}
template <>
std::optional<bool> convert_value<bool>(const SerdesValue& v) {
  auto r = v.into_bool();
  return r ? std::optional<bool>(*r) : std::nullopt;
}
template <>
std::optional<float> convert_value<float>(const SerdesValue& v) {
  auto r = v.into_f32();
  return r ? std::optional<float>(*r) : std::nullopt;
}
template <>
std::optional<double> convert_value<double>(const SerdesValue& v) {
  auto r = v.into_f64();
  return r ? std::optional<double>(*r) : std::nullopt;
}
template <>
std::optional<std::uint8_t> convert_value<std::uint8_t>(const SerdesValue& v) {
  auto r = v.into_u8();
  return r ? std::optional<std::uint8_t>(*r) : std::nullopt;
}
template <>
std::optional<std::uint32_t> convert_value<std::uint32_t>(const SerdesValue& v) {
  auto r = v.into_u32();
  return r ? std::optional<std::uint32_t>(*r) : std::nullopt;
}
template <>
std::optional<std::uint64_t> convert_value<std::uint64_t>(const SerdesValue& v) {
  auto r = v.into_u64();
  return r ? std::optional<std::uint64_t>(*r) : std::nullopt;
}
template <>
std::optional<serdesbuf::Bytes> convert_value<serdesbuf::Bytes>(const SerdesValue& v) {
  auto r = v.into_bytes();
  return r ? std::optional<serdesbuf::Bytes>(std::move(*r)) : std::nullopt;
}
template <>
std::optional<std::int16_t> convert_value<std::int16_t>(const SerdesValue& v) {
  if (const auto* p = std::get_if<std::int16_t>(&v.storage())) return *p;
  if (const auto* p = std::get_if<std::int64_t>(&v.storage())) return static_cast<std::int16_t>(*p);
  return std::nullopt;
}

// ---- store ----------------------------------------------------------------------

ParameterStore::ParameterStore(std::filesystem::path path)
    : path_(std::move(path)),
      state_(std::make_shared<GroupsGuard::State>()),
      callbacks_(std::make_shared<Callbacks>()) {}

std::unique_ptr<GroupsGuard> ParameterStore::lock() {
  std::unique_ptr<GroupsGuard> guard(new GroupsGuard(*state_));
  if (state_->poisoned) throw std::logic_error("parameter store lock poisoned");
  return guard;
}

std::unique_ptr<GroupsGuard> ParameterStore::try_lock() {
  std::unique_ptr<GroupsGuard> guard(new GroupsGuard(*state_));
  if (state_->poisoned) return nullptr;
  return guard;
}

void ParameterStore::add_param_struct(std::string group, ParamStruct params) {
  auto guard = lock();
  guard->groups().insert(std::move(group), std::move(params));
}

std::expected<SerdesValue, rpc::CommandError> ParameterStore::value_copy(std::string_view group,
                                                                         std::string_view member) const {
  auto guard = const_cast<ParameterStore*>(this)->lock();
  auto m = params::get_parameter(**guard, group, member);
  if (!m) return std::unexpected(m.error());
  return (*m)->value;
}

std::expected<SerdesValue, rpc::CommandError> ParameterStore::get_parameter(std::string_view group,
                                                                            std::string_view member) const {
  return value_copy(group, member);
}

namespace {

// A number that the parameter file could not give back: not finite (saved as null), or
// beyond the range of the member's 32-bit float (infinity once loaded).
Result storable(std::string_view group, std::string_view member, const SerdesValue& current, const SerdesValue& value) {
  using serdesbuf::Tag;
  if (!value.is(Tag::Float) && !value.is(Tag::Double)) return {};
  const double d = *value.into_f64();
  if (!std::isfinite(d))
    return std::unexpected(rpc::CommandError::wrong_arguments("Parameter " + std::string(group) + "/" +
                                                              std::string(member) + " must be a finite number"));
  if (current.is(Tag::Float) && std::fabs(d) > std::numeric_limits<float>::max())
    return std::unexpected(rpc::CommandError::wrong_arguments(
        "Parameter " + std::string(group) + "/" + std::string(member) + " is beyond the range of a 32-bit float"));
  return {};
}

}  // namespace

Result ParameterStore::set_parameter(std::string_view group, std::string_view member, SerdesValue value) {
  return set_members(group, {{std::string(member), std::move(value)}});
}

Result ParameterStore::set_members(std::string_view group, std::vector<std::pair<std::string, SerdesValue>> values) {
  auto guard = lock();
  std::vector<ParamMember*> targets;
  for (const auto& [member, value] : values) {
    auto m = params::get_parameter(**guard, group, member);
    if (!m) return std::unexpected(m.error());
    if (auto ok = storable(group, member, (*m)->value, value); !ok) return ok;
    targets.push_back(*m);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    targets[i]->value = std::move(values[i].second);
    targets[i]->save_marker = kMarkerChanged;
  }
  return {};
}

void ParameterStore::register_apply_callback(ApplyCallback callback) {
  std::lock_guard lock(callbacks_->mutex);
  callbacks_->list.push_back(std::move(callback));
}

void ParameterStore::run_apply_callbacks() {
  std::lock_guard lock(callbacks_->mutex);
  // Every callback runs, whatever an earlier one did; a failure is the callback's own
  // business and is only noted.
  for (auto& cb : callbacks_->list) {
    try {
      cb();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "parameter apply callback failed: %s\n", e.what());
    }
  }
}

}  // namespace kvr_interface::params
