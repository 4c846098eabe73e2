// The parameter-file loader: the input is the file. The store holds a member of every kind
// the file can set; what it loads, saved and loaded into a fresh store, must come back the same.
#include <cmath>
#include <filesystem>
#include <fstream>

#include "kvr_interface/log.hpp"
#include "kvr_interface/params.hpp"
#include "serdes_support.hpp"

namespace fs = std::filesystem;
namespace params = kvr_interface::params;
using params::ParameterStore;
using params::ParamMember;
using params::ParamStruct;
using serdesbuf::SerdesValue;

namespace {

const fs::path& dir() {
  static const fuzz::ScratchDir d("fuzz-params");
  return d.path();
}

ParameterStore make_store(const fs::path& path) {
  ParameterStore s(path);
  s.add_param_struct("ALL_KINDS", ParamStruct("every kind",
                                              {
                                                  {"u8", ParamMember("u8", SerdesValue::uint8(1))},
                                                  {"u16", ParamMember("u16", SerdesValue::uint16(2))},
                                                  {"u32", ParamMember("u32", SerdesValue::uint32(3))},
                                                  {"u64", ParamMember("u64", SerdesValue::uint64(4))},
                                                  {"i16", ParamMember("i16", SerdesValue::int16(-5))},
                                                  {"i32", ParamMember("i32", SerdesValue::int32(-6))},
                                                  {"i64", ParamMember("i64", SerdesValue::int64(-7))},
                                                  {"f32", ParamMember("f32", SerdesValue::float32(0.5f))},
                                                  {"f64", ParamMember("f64", SerdesValue::float64(0.25))},
                                                  {"flag", ParamMember("flag", SerdesValue::boolean(false))},
                                                  {"text", ParamMember("text", SerdesValue::str("caster.example"))},
                                              },
                                              2));
  s.add_param_struct("NTRIP_PARAMS", ParamStruct("corrections",
                                                 {
                                                     {"enabled", ParamMember("enabled", SerdesValue::boolean(false))},
                                                     {"port", ParamMember("port", SerdesValue::uint16(2101))},
                                                 },
                                                 2));
  s.add_param_struct("FIXED", ParamStruct("never loaded",
                                          {
                                              {"version", ParamMember("version", SerdesValue::uint32(7))},
                                          },
                                          params::kFlagNoLoad));
  return s;
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool finite_floats(const SerdesValue& v) {
  if (v.is(serdesbuf::Tag::Float)) return std::isfinite(std::get<float>(v.storage()));
  if (v.is(serdesbuf::Tag::Double)) return std::isfinite(std::get<double>(v.storage()));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path first = dir() / "parameters.json";
  const fs::path second = dir() / "saved.json";
  write_file(first, fuzz::as_text({data, size}));

  ParameterStore store = make_store(first);
  if (!store.load_parameters()) return 0;

  // Saved to another file and loaded into a fresh store.
  ParameterStore saved_to(second);
  {
    auto from = store.lock();
    for (const auto& [gid, g] : from->groups()) saved_to.add_param_struct(gid, g);
  }
  FUZZ_CHECK(saved_to.save_parameters().has_value(), "loaded parameters cannot be saved");
  ParameterStore reloaded = make_store(second);
  FUZZ_CHECK(reloaded.load_parameters().has_value(), "a saved parameter file does not load");

  auto a = store.lock();
  auto b = reloaded.lock();
  for (const auto& [gid, g] : a->groups()) {
    for (const auto& [mid, m] : g.members) {
      const ParamMember* n = b->groups().find(gid)->members.find(mid);
      // The file has no text for a non-finite number.
      if (!finite_floats(m.value)) continue;
      FUZZ_CHECK(fuzz::same(m.value, n->value), "parameter value changed in a save and load");
      FUZZ_CHECK(m.save_marker == n->save_marker, "parameter save marker changed in a save and load");
    }
  }
  return 0;
}
