/*
 * Turns the calibration states into JSON text and, for all but the pressure state, JSON text back
 * into states. For those types one table pairs each JSON key with a member, and the reader and the
 * writer both walk that table, so a key cannot be spelt one way going in and another going out.
 * from_json starts a parser on the text and hands it to the type's read_json, while to_json passes
 * the object to the shared text writer. The pressure state has no table: its write_json names each
 * key by hand, and its make function fills in a fresh run.
 */
#include "panelhost/core/calib_states.hpp"

#include <tuple>

#include "panelhost/core/record_fields.hpp"

namespace panelhost {
namespace {

using K = FieldKind;

// A member left out of this table is neither read nor written, and the compiler does not notice. A
// new member of the struct therefore needs an entry here as well as its declaration.
const auto& tilt_calib_state_fields() {
  // The member pointers have different types, so the entries sit in a tuple and not in an array.
  // The tuple is built once, on the first call, and C++ makes that first call thread-safe.
  static const auto f = std::tuple{
      RecordField{"status", &TiltCalibState::status},
      RecordField{"remaining_time", &TiltCalibState::remaining_time},
      RecordField{"start_time", &TiltCalibState::start_time},
      RecordField{"x_max", &TiltCalibState::x_max, K::Optional},
      RecordField{"y_max", &TiltCalibState::y_max, K::Optional},
      RecordField{"bias", &TiltCalibState::bias, K::Optional},
      RecordField{"sf", &TiltCalibState::sf, K::Optional},
      RecordField{"old_x_max", &TiltCalibState::old_x_max, K::Optional},
      RecordField{"old_y_max", &TiltCalibState::old_y_max, K::Optional},
      RecordField{"x_uncertainty", &TiltCalibState::x_uncertainty, K::Optional},
      RecordField{"y_uncertainty", &TiltCalibState::y_uncertainty, K::Optional},
      RecordField{"reading_x_tilts", &TiltCalibState::reading_x_tilts},
      RecordField{"reading_y_tilts", &TiltCalibState::reading_y_tilts},
      RecordField{"reading_freqs", &TiltCalibState::reading_freqs},
  };
  // The reference stays valid until the program ends, because the tuple is static. Returning a
  // tuple local to the call would leave the reference dangling.
  return f;
}

// Only temp_sensor has a kind of its own here, K::Default. The other entries name none and take
// whatever RecordField uses when the third argument is left out, so a change of that default
// alters how they are read.
const auto& drift_calib_state_fields() {
  // The keys are part of the stored and exchanged text. Renaming a member is harmless as long as
  // the string beside it stays, but changing the string makes texts written earlier carry a key
  // this table no longer knows.
  static const auto f = std::tuple{
      RecordField{"drift_coeff", &DriftCalibState::drift_coeff},
      RecordField{"drift_start_ts", &DriftCalibState::drift_start_ts},
      RecordField{"temp_coeff", &DriftCalibState::temp_coeff},
      RecordField{"temp_sensor", &DriftCalibState::temp_sensor, K::Default},
      RecordField{"offset", &DriftCalibState::offset},
      RecordField{"last_drift_coeff", &DriftCalibState::last_drift_coeff},
      RecordField{"last_temp_coeff", &DriftCalibState::last_temp_coeff},
      RecordField{"drift_coeff_only", &DriftCalibState::drift_coeff_only},
      RecordField{"drift_coeff_only_offset", &DriftCalibState::drift_coeff_only_offset},
      RecordField{"drift_station_name", &DriftCalibState::drift_station_name},
      RecordField{"start_time", &DriftCalibState::start_time},
  };
  return f;
}

// No entry names a kind, so all of them follow the RecordField default, the prev_ values included.
// Compare the tilt table, where the old_ values are K::Optional.
const auto& nl_calib_state_fields() {
  // The entries for the two frequencies differ by a single digit, and a key paired with the wrong
  // member of the same type still compiles. Check both halves of a line when adding one:
  // "freq2_k2" has to stand beside freq2_k2, not freq1_k2.
  static const auto f = std::tuple{
      RecordField{"status", &NLCalibState::status},
      RecordField{"remaining_time", &NLCalibState::remaining_time},
      RecordField{"start_time", &NLCalibState::start_time},
      RecordField{"freq1_mean", &NLCalibState::freq1_mean},
      RecordField{"freq1_k2", &NLCalibState::freq1_k2},
      RecordField{"freq2_mean", &NLCalibState::freq2_mean},
      RecordField{"freq2_k2", &NLCalibState::freq2_k2},
      RecordField{"prev_freq1_mean", &NLCalibState::prev_freq1_mean},
      RecordField{"prev_freq1_k2", &NLCalibState::prev_freq1_k2},
      RecordField{"prev_freq2_mean", &NLCalibState::prev_freq2_mean},
      RecordField{"prev_freq2_k2", &NLCalibState::prev_freq2_k2},
      RecordField{"freq1_stddev_before", &NLCalibState::freq1_stddev_before},
      RecordField{"freq1_stddev_after", &NLCalibState::freq1_stddev_after},
      RecordField{"freq2_stddev_before", &NLCalibState::freq2_stddev_before},
      RecordField{"freq2_stddev_after", &NLCalibState::freq2_stddev_after},
      RecordField{"ts_narrow1", &NLCalibState::ts_narrow1},
      RecordField{"uncorrected1", &NLCalibState::uncorrected1},
      RecordField{"corrected1", &NLCalibState::corrected1},
      RecordField{"ts_narrow2", &NLCalibState::ts_narrow2},
      RecordField{"uncorrected2", &NLCalibState::uncorrected2},
      RecordField{"corrected2", &NLCalibState::corrected2},
  };
  return f;
}

// The six swept_ and fit_ series and fit_error name no kind, while the thirteen values between
// them are K::Optional. A new result that may be absent belongs with the latter.
const auto& phase_channel_state_fields() {
  static const auto f = std::tuple{
      RecordField{"swept_freqs", &PhaseChannelState::swept_freqs},
      RecordField{"swept_phases", &PhaseChannelState::swept_phases},
      RecordField{"swept_amps", &PhaseChannelState::swept_amps},
      RecordField{"fit_freqs", &PhaseChannelState::fit_freqs},
      RecordField{"fit_phases", &PhaseChannelState::fit_phases},
      RecordField{"fit_amps", &PhaseChannelState::fit_amps},
      RecordField{"max_amp", &PhaseChannelState::max_amp, K::Optional},
      RecordField{"phase_offset", &PhaseChannelState::phase_offset, K::Optional},
      RecordField{"phase_offset_uncertainty", &PhaseChannelState::phase_offset_uncertainty, K::Optional},
      RecordField{"center_freq", &PhaseChannelState::center_freq, K::Optional},
      RecordField{"center_freq_uncertainty", &PhaseChannelState::center_freq_uncertainty, K::Optional},
      RecordField{"q_factor", &PhaseChannelState::q_factor, K::Optional},
      RecordField{"q_factor_uncertainty", &PhaseChannelState::q_factor_uncertainty, K::Optional},
      RecordField{"nonlinearity", &PhaseChannelState::nonlinearity, K::Optional},
      RecordField{"nonlinearity_uncertainty", &PhaseChannelState::nonlinearity_uncertainty, K::Optional},
      RecordField{"prev_target_phase", &PhaseChannelState::prev_target_phase, K::Optional},
      RecordField{"prev_drive_amp", &PhaseChannelState::prev_drive_amp, K::Optional},
      RecordField{"target_phase", &PhaseChannelState::target_phase, K::Optional},
      RecordField{"optimal_drive_amp", &PhaseChannelState::optimal_drive_amp, K::Optional},
      RecordField{"fit_error", &PhaseChannelState::fit_error},
  };
  return f;
}

// Describes the outer record only. What is inside channel1 and channel2 is not listed here, so a
// change to the content of a channel is made in the channel's own table.
const auto& phase_calib_state_fields() {
  static const auto f = std::tuple{
      RecordField{"status", &PhaseCalibState::status},
      RecordField{"remaining_time", &PhaseCalibState::remaining_time},
      RecordField{"start_time", &PhaseCalibState::start_time},
      RecordField{"channel1", &PhaseCalibState::channel1},
      RecordField{"channel2", &PhaseCalibState::channel2},
  };
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tilt

TiltCalibState read_json(JsonPull& p, TiltCalibState*) {
  // The second parameter has no name and is never looked at. It exists so that overload resolution
  // can pick the reader by type, since C++ cannot overload on the return type alone.
  return read_record(p, "struct TiltCalibState", tilt_calib_state_fields());
}

// The null pointer is cast to the type because a bare nullptr would fit the pointer parameter of
// each read_json overload equally well and the call would be ambiguous. It is never dereferenced.
JsonRead<TiltCalibState> TiltCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<TiltCalibState*>(nullptr)); });
}

std::string TiltCalibState::to_json() const { return to_json_text(*this); }

// Uses the same table as read_json, so a text made here has the keys that from_json looks for.
void write_json(JsonWriter& w, const TiltCalibState& v) { write_record(w, v, tilt_calib_state_fields()); }

// ---------------------------------------------------------------------------------------
// Drift

DriftCalibState read_json(JsonPull& p, DriftCalibState*) {
  return read_record(p, "struct DriftCalibState", drift_calib_state_fields());
}

// The lambda receives the parser that read_json_text sets up and gives back a plain
// DriftCalibState. Turning that into a JsonRead, which can also stand for a failure, is left to
// read_json_text.
JsonRead<DriftCalibState> DriftCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<DriftCalibState*>(nullptr)); });
}

std::string DriftCalibState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const DriftCalibState& v) { write_record(w, v, drift_calib_state_fields()); }

// ---------------------------------------------------------------------------------------
// Pressure

PressureCalibState PressureCalibState::make(std::string station_name, double time) {
  // Members not set below keep the values their declarations give them, so a new member needs an
  // initial value there or a line here.
  PressureCalibState s;
  // A new run has one moment for both times: make("A", 100.0) yields run_start_ts 100.0 and
  // start_time 100.0. They are separate members and separate keys, so later code can change one
  // without the other.
  s.run_start_ts = time;
  s.start_time = time;
  // The name was taken by value, so it can be moved into the state and is not copied a second
  // time.
  s.pressure_station_name = std::move(station_name);
  return s;
}

std::string PressureCalibState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const PressureCalibState& v) {
  // Each key is spelt out, with no table behind it. A member added to the struct appears in the
  // JSON only after a line is added here, and that line has to stand between begin_object and
  // end_object.
  w.begin_object();
  w.field("status", v.status);
  w.field("run_start_ts", v.run_start_ts);
  w.field("set_count", v.set_count);
  w.field("set_max_pressures", v.set_max_pressures);
  w.field("reading_count", v.reading_count);
  w.field("pressure_station_name", v.pressure_station_name);
  w.field("pressure_coeff", v.pressure_coeff);
  w.field("offset", v.offset);
  w.field("last_pressure_coeff", v.last_pressure_coeff);
  w.field("fit_error", v.fit_error);
  w.field("alpha_estimate", v.alpha_estimate);
  w.field("alpha_estimate_stderr", v.alpha_estimate_stderr);
  w.field("last_alpha_factor", v.last_alpha_factor);
  w.field("alpha_error", v.alpha_error);
  w.field("start_time", v.start_time);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Non-linearity

NLCalibState read_json(JsonPull& p, NLCalibState*) {
  return read_record(p, "struct NLCalibState", nl_calib_state_fields());
}

JsonRead<NLCalibState> NLCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<NLCalibState*>(nullptr)); });
}

std::string NLCalibState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const NLCalibState& v) { write_record(w, v, nl_calib_state_fields()); }

// ---------------------------------------------------------------------------------------
// Drive phase

PhaseChannelState read_json(JsonPull& p, PhaseChannelState*) {
  return read_record(p, "struct PhaseChannelState", phase_channel_state_fields());
}

// A single channel can be read from a text of its own, apart from the PhaseCalibState that holds
// two of them.
JsonRead<PhaseChannelState> PhaseChannelState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<PhaseChannelState*>(nullptr)); });
}

std::string PhaseChannelState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const PhaseChannelState& v) { write_record(w, v, phase_channel_state_fields()); }

PhaseCalibState read_json(JsonPull& p, PhaseCalibState*) {
  // The outer table is used here, not the channel's. Passing the wrong one does not compile,
  // because its member pointers belong to another struct.
  return read_record(p, "struct PhaseCalibState", phase_calib_state_fields());
}

JsonRead<PhaseCalibState> PhaseCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<PhaseCalibState*>(nullptr)); });
}

std::string PhaseCalibState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const PhaseCalibState& v) { write_record(w, v, phase_calib_state_fields()); }

}  // namespace panelhost
