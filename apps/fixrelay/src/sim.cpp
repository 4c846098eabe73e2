/*
 * Simulates a GNSS receiver whose state can be read and patched as JSON. Simulator holds a
 * SimState behind a mutex, and report_from_state computes a FixReport from that state, the time
 * since start and the wall clock. A patch is parsed, merged over the JSON of the current state,
 * read back through SimState::from_json and only then stored. One field list serves both writing
 * and reading, so the two agree on names and members. An exception during a state change poisons
 * the simulator: later state operations return an error and report() gives an empty report.
 */
#include "fixrelay/sim.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "kvr_interface/record_fields.hpp"

namespace fixrelay {

using nlohmann::json;

SimState SimState::defaults() {
  SimState s;
  s.apply_quality_defaults();
  return s;
}

// Derives both accuracies and the corrected satellite count from `quality` and `sats_used`, so
// those two must be set first. Values already in the three derived members are overwritten.
void SimState::apply_quality_defaults() {
  // Subtraction that stops at zero, since the count is unsigned: for "fixed", 20 satellites give
  // 16 and 3 give 0 rather than a huge number.
  const auto less = [this](std::uint32_t n) { return sats_used > n ? sats_used - n : 0u; };
  if (quality == "fixed") {
    h_acc_m = 0.014;
    v_acc_m = 0.021;
    sats_rtcm_corrected = less(4);
  } else if (quality == "float") {
    h_acc_m = 0.35;
    v_acc_m = 0.55;
    sats_rtcm_corrected = less(6);
  } else if (quality == "dgnss") {
    h_acc_m = 0.7;
    v_acc_m = 1.1;
    sats_rtcm_corrected = less(8);
  } else if (quality == "3d") {
    h_acc_m = 1.4;
    v_acc_m = 2.2;
    sats_rtcm_corrected = 0;
  } else {
    // Reached by "time_only", "no_fix" and any name not listed above.
    h_acc_m = 0.0;
    v_acc_m = 0.0;
    sats_rtcm_corrected = 0;
  }
}

namespace {

using kvr_interface::RecordField;

// Every member may be left out of an object (it keeps its default), so the kind is not read.
const auto& sim_state_fields() {
  // A new SimState member must be added here to appear in to_json(). patch_state() checks names
  // against that output, so a member left out is refused there as unknown. Its type must also be
  // one that from_json() has a branch for.
  static const auto f = std::tuple{
      RecordField{"connected", &SimState::connected},
      RecordField{"configured", &SimState::configured},
      RecordField{"quality", &SimState::quality},
      RecordField{"lat_deg", &SimState::lat_deg},
      RecordField{"lon_deg", &SimState::lon_deg},
      RecordField{"height_m", &SimState::height_m},
      RecordField{"geoid_separation_m", &SimState::geoid_separation_m},
      RecordField{"h_acc_m", &SimState::h_acc_m},
      RecordField{"v_acc_m", &SimState::v_acc_m},
      RecordField{"sats_used", &SimState::sats_used},
      RecordField{"sats_tracked", &SimState::sats_tracked},
      RecordField{"sats_rtcm_corrected", &SimState::sats_rtcm_corrected},
      RecordField{"pdop", &SimState::pdop},
      RecordField{"hdop", &SimState::hdop},
      RecordField{"vdop", &SimState::vdop},
      RecordField{"wander_m", &SimState::wander_m},
      RecordField{"fix_stalled", &SimState::fix_stalled},
      RecordField{"time_offset_s", &SimState::time_offset_s},
      RecordField{"ntrip_supported", &SimState::ntrip_supported},
      RecordField{"ntrip_configured", &SimState::ntrip_configured},
      RecordField{"ntrip_enabled", &SimState::ntrip_enabled},
      RecordField{"ntrip_running", &SimState::ntrip_running},
      RecordField{"ntrip_error", &SimState::ntrip_error},
      RecordField{"last_error", &SimState::last_error},
      RecordField{"ntrip_rate_bps", &SimState::ntrip_rate_bps},
  };
  return f;
}

}  // namespace

// nlohmann::json keeps the members in ascending byte order of their names.
json SimState::to_json() const { return kvr_interface::record_value<json>(*this, sim_state_fields()); }

namespace {

using detail::json_unexpected;

// For a value of the wrong JSON kind; invalid_value() is for an integer that does not fit the
// target.
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_unexpected(v), expected);
}

// Reads members of one object by name and keeps the first error. Once `error` is set, get()
// returns null and the remaining reads do nothing, so the caller checks once at the end. An absent
// member leaves `out` as it was. The object is held by reference and must outlive the reader.
struct Reader {
  const json& object;
  std::optional<std::string> error;

  const json* get(std::string_view name) {
    if (error) return nullptr;
    const auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
  }

  void boolean(std::string_view name, bool& out) {
    if (const json* v = get(name)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        error = invalid_type(*v, "a boolean");
    }
  }

  void real(std::string_view name, double& out) {
    if (const json* v = get(name)) {
      // Integers pass as well: 12 is read as 12.0.
      if (v->is_number())
        out = v->get<double>();
      else
        error = invalid_type(*v, "f64");
    }
  }

  template <typename T>
  void unsigned_int(std::string_view name, T& out, std::string_view type_name) {
    const json* v = get(name);
    if (!v) return;
    // The parser stores non-negative integers as unsigned, so this is the normal path. For a u32,
    // 4294967296 is an invalid value, as is -1 in the branch below, while 1.5 is an invalid type.
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n <= std::numeric_limits<T>::max())
        out = static_cast<T>(n);
      else
        error = invalid_value(*v, type_name);
    } else if (v->is_number_integer()) {
      // is_number_integer() is also true for unsigned numbers, so this test has to come after the
      // unsigned one.
      error = invalid_value(*v, type_name);
    } else {
      error = invalid_type(*v, type_name);
    }
  }

  void text(std::string_view name, std::string& out) {
    if (const json* v = get(name)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        error = invalid_type(*v, "a string");
    }
  }

  void optional_text(std::string_view name, std::optional<std::string>& out) {
    if (const json* v = get(name)) {
      // An explicit null clears the text, whereas leaving the member out keeps it.
      if (v->is_null())
        out.reset();
      else if (v->is_string())
        out = v->get<std::string>();
      else
        error = invalid_type(*v, "a string");
    }
  }
};

}  // namespace

std::expected<SimState, std::string> SimState::from_json(const json& object) {
  // Absent members take the defaults, not the values of some running simulator; patch_state()
  // therefore passes a complete merged object.
  SimState s = SimState::defaults();
  if (!object.is_object()) return std::unexpected(invalid_type(object, "struct SimState"));
  Reader r{object, std::nullopt};
  // In the list's order: the first wrong member is the one reported.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          auto& v = s.*(field.member);
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            r.boolean(field.name, v);
          } else if constexpr (std::is_same_v<V, double>) {
            r.real(field.name, v);
          } else if constexpr (std::is_same_v<V, std::uint32_t>) {
            r.unsigned_int(field.name, v, "u32");
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            r.unsigned_int(field.name, v, "u64");
          } else if constexpr (std::is_same_v<V, std::string>) {
            r.text(field.name, v);
          } else {
            // A field of any other type stops the build here instead of being skipped at run time.
            static_assert(std::is_same_v<V, std::optional<std::string>>);
            r.optional_text(field.name, v);
          }
        };
        (one(f), ...);
      },
      sim_state_fields());
  // The partly filled state is dropped, so a caller gets either a whole state or an error.
  if (r.error) return std::unexpected(*r.error);
  return s;
}

namespace sim {

namespace {

// Line and column (1-based) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Nesting deeper than 128 levels is refused before the text is read.
std::optional<std::size_t> too_deep(std::string_view text) {
  // Only brackets outside strings count, so the scan has to follow quotes and backslashes: in
  // "\"[" the escaped quote does not end the string and the bracket is text.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 129th open bracket is the one refused; adding 1 makes the offset include it, as
      // line_column() expects.
      if (++depth > 128) return i + 1;
    } else if (c == ']' || c == '}') {
      // A surplus closing bracket must not wrap the unsigned depth; the parser reports it later.
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

// Where the reader stopped: a SAX pass that keeps everything and records the error position.
struct ErrorPosition final : json::json_sax_t {
  std::size_t at = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    at = position;
    // Returning false ends the pass at the first error, so `at` keeps that position.
    return false;
  }
};

}  // namespace

// Checks the nesting, parses, and turns a failure into a short message with line and column. The
// kind of error is found by searching the library's exception text, so the phrases below must
// match the wording of nlohmann::json. For example, `{"a" 1}` fails in the object separator and
// becomes "expected `:`".
std::expected<json, std::string> parse_json_text(std::string_view text) {
  if (const auto at = too_deep(text)) {
    const auto [line, column] = line_column(text, *at);
    return std::unexpected(fmt::format("recursion limit exceeded at line {} column {}", line, column));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    const std::string what = e.what();
    std::string kind = "expected value";
    if (what.find("unexpected end of input") != std::string::npos) {
      if (what.find("while parsing object") != std::string::npos)
        kind = "EOF while parsing an object";
      else if (what.find("while parsing array") != std::string::npos)
        kind = "EOF while parsing a list";
      else if (what.find("missing closing quote") != std::string::npos)
        kind = "EOF while parsing a string";
      else
        kind = "EOF while parsing a value";
    } else if (what.find("; expected end of input") != std::string::npos) {
      kind = "trailing characters";
    } else if (what.find("while parsing object key") != std::string::npos) {
      // The tests for object key and object separator must precede the plain "while parsing
      // object", which is contained in both phrases.
      kind = "key must be a string";
    } else if (what.find("while parsing object separator") != std::string::npos) {
      kind = "expected `:`";
    } else if (what.find("while parsing object") != std::string::npos) {
      kind = "expected `,` or `}`";
    } else if (what.find("while parsing array") != std::string::npos) {
      kind = "expected `,` or `]`";
    }
    const std::size_t offset = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte, text.size());
    const auto [line, column] = line_column(text, offset);
    return std::unexpected(fmt::format("{} at line {} column {}", kind, line, column));
  } catch (const json::exception&) {
    // A number too large for a double (1e400) is refused with its own error, without a position.
    ErrorPosition where;
    // This exception carries no byte offset, so the text is read a second time just to find where
    // it stopped.
    json::sax_parse(text.begin(), text.end(), &where);
    const auto [line, column] = line_column(text, std::min(where.at, text.size()));
    return std::unexpected(fmt::format("number out of range at line {} column {}", line, column));
  }
}

namespace {

// solution_for() fills this by position, so the order of the members matters: {4, 3, true, true,
// 2, ...} means quality 4, fix_type 3 and carrier 2.
struct Solution {
  std::uint8_t quality = 0;
  std::uint8_t fix_type = 0;
  bool fix_ok = false;
  bool differential = false;
  std::uint8_t carrier = 0;
  bool position = true;
  bool utc = true;
};

Solution solution_for(const std::string& quality) {
  if (quality == "fixed") return {4, 3, true, true, 2, true, true};
  if (quality == "float") return {5, 3, true, true, 1, true, true};
  if (quality == "dgnss") return {2, 3, true, true, 0, true, true};
  if (quality == "3d") return {1, 3, true, false, 0, true, true};
  if (quality == "time_only") return {0, 5, false, false, 0, false, true};
  if (quality == "no_fix") return {0, 0, false, false, 0, false, false};
  // A name not listed gets zero codes and no valid fix, yet report_from_state() still gives it a
  // position and a time.
  return {0, 0, false, false, 0, true, true};
}

std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative values.
  if (!(v > 0.0)) return 0;
  // The constant is 2^64, the first double that does not fit. Converting it or anything larger to
  // the integer type would be undefined behaviour, so it is capped first.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Depends on its arguments alone: `t` is seconds since the simulator started and drives the wander
// and the correction counters, `now` is the wall clock. No counter is stored between calls.
FixReport report_from_state(const SimState& s, double t, double now) {
  FixReport r;
  // In radians, so the position goes round once in about 10.5 seconds.
  const double angle = 0.6 * t;
  r.local_clock = now;
  // The ntrip_running flag alone is not enough: a disconnected or unsupported receiver shows
  // corrections as stopped while the flag keeps its value.
  const bool running = s.ntrip_supported && s.connected && s.ntrip_running;
  const std::uint64_t bytes = running ? saturating_u64(static_cast<double>(s.ntrip_rate_bps) * t) : 0;
  const std::uint64_t frames = (bytes / 8) / 15;
  // Set only when connected; the UTC line below dereferences it and relies on testing the same
  // condition.
  if (s.connected) r.fix_age = s.fix_stalled ? 30.0 : 0.2;

  const Solution sol = solution_for(s.quality);
  r.simulated = true;
  r.connected = s.connected;
  r.configured = s.configured && s.connected;
  if (s.connected) {
    r.quality = sol.quality;
    r.fix_type = sol.fix_type;
    r.carrier = sol.carrier;
    r.fix_ok = sol.fix_ok;
    r.differential = sol.differential;
  }
  // The narrow field is capped, so 300 satellites show as 255 here and as 300 in r.satellites.
  r.sv = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.sats_used, 255));

  // Publisher adds the age back and subtracts the local clock, so the offset it publishes comes
  // out as time_offset_s: 1.5 here reads as about 1.5 there.
  if (s.connected && s.quality != "no_fix") r.utc = now + s.time_offset_s - *r.fix_age;
  if (s.connected && s.quality != "no_fix" && s.quality != "time_only") {
    Position p;
    // The point circles around the set position. With wander_m 2 the amplitude is 0.00001 degrees,
    // about 1.1 m in latitude, so the setting is roughly the width of the path. Zero keeps the
    // point still.
    p.lat = s.lat_deg + s.wander_m * 0.5 * 0.00001 * std::sin(angle);
    p.lon = s.lon_deg + s.wander_m * 0.5 * 0.00001 * std::cos(angle);
    p.height = s.height_m;
    // Height above the ellipsoid less the geoid separation: 100 m with a separation of 45 m gives
    // 55 m.
    p.msl = s.height_m - s.geoid_separation_m;
    p.h_acc = s.h_acc_m;
    p.v_acc = s.v_acc_m;
    r.position = p;
  }
  if (s.connected) {
    r.dop = Dop{s.pdop, s.hdop, s.vdop};
    r.satellites = Satellites{s.sats_used, s.sats_tracked, s.sats_rtcm_corrected};
  }

  auto& c = r.corrections;
  c.supported = s.ntrip_supported;
  c.configured = s.ntrip_configured;
  c.enabled = s.ntrip_enabled;
  c.running = running;
  c.bytes = bytes;
  c.frames = frames;
  c.received = frames;
  c.used = frames;
  c.rejected = 0;
  if (running) {
    c.station = 4321;
    c.data_age = 0.4;
    // Only qualities with differential corrections carry this age; "3d" with a running stream has
    // a station and a data age but not this.
    if (sol.differential) c.age = CorrectionAge{1, 2};
  }
  c.error = s.ntrip_error;

  if (s.connected) r.receiver = ReceiverInfo{"00190000", "EXT CORE 1.00 (a59682)", "HPG 1.32", "27.31", "ZED-F9P-01B"};
  r.error = s.last_error;
  return r;
}

}  // namespace sim

Simulator::Simulator(ParameterStore store)
    : started_(std::chrono::steady_clock::now()), store_(std::move(store)), state_(SimState::defaults()) {}

std::shared_ptr<Simulator> Simulator::start(ParameterStore store) {
  return std::make_shared<Simulator>(std::move(store));
}

// Runs `f` on the state with the mutex held. `f` must return a std::expected with a string error,
// so that the poisoned case can be returned in the same type. An error returned by `f` is an
// ordinary refusal; only an exception poisons the state, because it may have left a change half
// done.
template <typename F>
auto Simulator::with_state(F&& f) -> decltype(f(std::declval<SimState&>())) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string("simulator state is poisoned"));
  try {
    return f(state_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::expected<json, std::string> Simulator::state_json() {
  return with_state([](SimState& s) -> std::expected<json, std::string> { return s.to_json(); });
}

// All or nothing: changes are made to a copy in JSON form and the state is replaced only after the
// whole result has been read successfully. Parsing happens before the lock is taken.
std::expected<json, std::string> Simulator::patch_state(std::string_view text) {
  auto patch = sim::parse_json_text(text);
  if (!patch) return std::unexpected("not valid JSON: " + patch.error());
  if (!patch->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return with_state([&](SimState& s) -> std::expected<json, std::string> {
    json merged = s.to_json();
    const bool has_quality = patch->contains("quality");
    for (const auto& [name, value] : patch->items()) {
      // Only the merged copy has been touched at this point, so returning leaves the state
      // unchanged.
      if (!merged.contains(name)) return std::unexpected(fmt::format("unknown simulator field '{}'", name));
      merged[name] = value;
    }
    auto next = SimState::from_json(merged);
    if (!next) return std::unexpected(next.error());
    // Naming a quality, even the current one, resets the derived values.
    // {"quality":"float","h_acc_m":0.2} gives 0.2 horizontally and the default 0.55 vertically;
    // with "sats_used":20 in the same patch the corrected count becomes 14. Without a quality in
    // the patch, accuracies stay as they are.
    if (has_quality) {
      const double h = next->h_acc_m;
      const double v = next->v_acc_m;
      const std::uint32_t corrected = next->sats_rtcm_corrected;
      next->apply_quality_defaults();
      // Explicit values in the same patch win over the quality defaults.
      if (patch->contains("h_acc_m")) next->h_acc_m = h;
      if (patch->contains("v_acc_m")) next->v_acc_m = v;
      if (patch->contains("sats_rtcm_corrected")) next->sats_rtcm_corrected = corrected;
    }
    s = std::move(*next);
    return s.to_json();
  });
}

// Restores the default state but not the start time, so the elapsed time keeps growing. A poisoned
// simulator stays poisoned, as with_state() refuses before the reset runs.
Unit Simulator::reset() {
  return with_state([](SimState& s) -> Unit {
    s = SimState::defaults();
    return {};
  });
}

// Locks by itself instead of using with_state(), since a FixReport has no room for an error
// result. Elapsed time comes from the steady clock, so setting the system time does not make the
// position or the counters jump.
FixReport Simulator::report() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return FixReport::empty();
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return sim::report_from_state(state_, t, wall_clock_now());
}

// Gives a fixed outcome and sets the flag that report() shows while the receiver is connected.
std::expected<ConfigureOutcome, std::string> Simulator::configure() {
  return with_state([](SimState& s) -> std::expected<ConfigureOutcome, std::string> {
    if (!s.connected) return std::unexpected(std::string("the receiver is not connected"));
    s.configured = true;
    return ConfigureOutcome{64, {}, "ram+bbr+flash", "L1/L2"};
  });
}

Unit Simulator::reload_settings() {
  // The store is read before the state lock is taken; the two are never held together.
  auto settings = Settings::from_store(store_);
  // Settings that cannot be read leave the state untouched.
  if (!settings) return std::unexpected(settings.error());
  return with_state([&](SimState& s) -> Unit {
    s.ntrip_enabled = settings->ntrip_enabled;
    s.ntrip_configured = settings->ntrip.has_value();
    // Needs both the switch and a caster. Receiver support is not looked at here;
    // report_from_state() applies it.
    s.ntrip_running = s.ntrip_enabled && s.ntrip_configured;
    return {};
  });
}

// Support is tested before the caster, so a receiver lacking both gets the support message. A
// connection is not required: the flags are set anyway and the report shows corrections running
// once the receiver is connected.
Unit Simulator::start_ntrip() {
  return with_state([](SimState& s) -> Unit {
    if (!s.ntrip_supported) return std::unexpected(std::string("this receiver cannot use RTCM corrections"));
    if (!s.ntrip_configured) return std::unexpected(std::string("no NTRIP caster configured"));
    s.ntrip_enabled = true;
    s.ntrip_running = true;
    s.ntrip_error.reset();
    return {};
  });
}

// Leaves the caster configured and any error text in place, so start_ntrip() can follow directly.
// Stopping twice does no harm.
Unit Simulator::stop_ntrip() {
  return with_state([](SimState& s) -> Unit {
    s.ntrip_enabled = false;
    s.ntrip_running = false;
    return {};
  });
}

}  // namespace fixrelay
