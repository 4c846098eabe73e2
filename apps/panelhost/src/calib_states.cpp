/*
 * Reads calibration states from JSON and writes them back as JSON. For reading, from_json leads
 * through read_json to read_record, which works from a table of field names and kinds and hands
 * each value to a callback by the field's index in that table. The callbacks choose the member by
 * that bare number, so the order of a table and the numbers in its callback must change together.
 * For writing, to_json leads to write_json, which spells the key names a second time. The pressure
 * state is only written here and has no table.
 */
#include "panelhost/calib_states.hpp"

namespace panelhost {
namespace {

using K = FieldKind;

// An entry's position is its index in the read callback, from 0 for "status" to 13 for
// "reading_freqs". An entry put in the middle shifts all later cases, so the switch must be
// renumbered with it. The Optional entries, 3 to 10, are the ones read into std::optional members.
constexpr std::array<FieldDesc, 14> kTiltFields{{
    {"status", K::Required},
    {"remaining_time", K::Required},
    {"start_time", K::Required},
    {"x_max", K::Optional},
    {"y_max", K::Optional},
    {"bias", K::Optional},
    {"sf", K::Optional},
    {"old_x_max", K::Optional},
    {"old_y_max", K::Optional},
    {"x_uncertainty", K::Optional},
    {"y_uncertainty", K::Optional},
    {"reading_x_tilts", K::Required},
    {"reading_y_tilts", K::Required},
    {"reading_freqs", K::Required},
}};

// "temp_sensor", at index 3, is the only field of kind Default in these tables. The second
// callback of the drift reader gives it its value by that same number.
constexpr std::array<FieldDesc, 11> kDriftFields{{
    {"drift_coeff", K::Required},
    {"drift_start_ts", K::Required},
    {"temp_coeff", K::Required},
    {"temp_sensor", K::Default},
    {"offset", K::Required},
    {"last_drift_coeff", K::Required},
    {"last_temp_coeff", K::Required},
    {"drift_coeff_only", K::Required},
    {"drift_coeff_only_offset", K::Required},
    {"drift_station_name", K::Required},
    {"start_time", K::Required},
}};

// The order groups the fields by type, which the reader relies on: 0 is a text, 1 a float, 2 to 10
// are doubles, 11 to 14 floats and 15 to 20 lists of doubles. A new field has to join the group of
// its type, and the bounds and offsets in the reader move with it.
constexpr std::array<FieldDesc, 21> kNLFields{{
    {"status", K::Required},
    {"remaining_time", K::Required},
    {"start_time", K::Required},
    {"freq1_mean", K::Required},
    {"freq1_k2", K::Required},
    {"freq2_mean", K::Required},
    {"freq2_k2", K::Required},
    {"prev_freq1_mean", K::Required},
    {"prev_freq1_k2", K::Required},
    {"prev_freq2_mean", K::Required},
    {"prev_freq2_k2", K::Required},
    {"freq1_stddev_before", K::Required},
    {"freq1_stddev_after", K::Required},
    {"freq2_stddev_before", K::Required},
    {"freq2_stddev_after", K::Required},
    {"ts_narrow1", K::Required},
    {"uncorrected1", K::Required},
    {"corrected1", K::Required},
    {"ts_narrow2", K::Required},
    {"uncorrected2", K::Required},
    {"corrected2", K::Required},
}};

// Three groups that the reader tells apart by index: the lists at 0 to 5, the optional doubles at
// 6 to 18 and the text "fit_error" at 19.
constexpr std::array<FieldDesc, 20> kChannelFields{{
    {"swept_freqs", K::Required},
    {"swept_phases", K::Required},
    {"swept_amps", K::Required},
    {"fit_freqs", K::Required},
    {"fit_phases", K::Required},
    {"fit_amps", K::Required},
    {"max_amp", K::Optional},
    {"phase_offset", K::Optional},
    {"phase_offset_uncertainty", K::Optional},
    {"center_freq", K::Optional},
    {"center_freq_uncertainty", K::Optional},
    {"q_factor", K::Optional},
    {"q_factor_uncertainty", K::Optional},
    {"nonlinearity", K::Optional},
    {"nonlinearity_uncertainty", K::Optional},
    {"prev_target_phase", K::Optional},
    {"prev_drive_amp", K::Optional},
    {"target_phase", K::Optional},
    {"optimal_drive_amp", K::Optional},
    {"fit_error", K::Required},
}};

// The entries at 3 and 4 are whole channel records, each read with kChannelFields.
constexpr std::array<FieldDesc, 5> kPhaseFields{{
    {"status", K::Required},
    {"remaining_time", K::Required},
    {"start_time", K::Required},
    {"channel1", K::Required},
    {"channel2", K::Required},
}};

// Gives the member of `c` that belongs to table index `i`, for the caller to assign through. `i`
// must be from 6 to 18; the pointer is good as long as `c` is.
std::optional<double>* channel_optional(PhaseChannelState& c, std::size_t i) {
  std::optional<double>* f[] = {&c.max_amp,      &c.phase_offset,           &c.phase_offset_uncertainty,
                                &c.center_freq,  &c.center_freq_uncertainty, &c.q_factor,
                                &c.q_factor_uncertainty, &c.nonlinearity, &c.nonlinearity_uncertainty,
                                &c.prev_target_phase,    &c.prev_drive_amp, &c.target_phase,
                                &c.optimal_drive_amp};
  // The first six table entries are the lists, hence the offset: index 9, "center_freq", becomes
  // f[3]. The pointers above must stay in the order of kChannelFields.
  return f[i - 6];
}

// The counterpart for the lists, which open the table, so the index needs no offset: `i` from 0 to
// 5, with 3 giving fit_freqs.
std::vector<double>* channel_list(PhaseChannelState& c, std::size_t i) {
  std::vector<double>* f[] = {&c.swept_freqs, &c.swept_phases, &c.swept_amps,
                              &c.fit_freqs,   &c.fit_phases,   &c.fit_amps};
  return f[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tilt

TiltCalibState read_json(JsonPull& p, TiltCalibState*) {
  // The unnamed pointer parameter is never used: its type alone picks this overload among the
  // read_json functions, which could not differ by return type only.
  return read_record<TiltCalibState>(
      p, "struct TiltCalibState", kTiltFields,
      [](JsonPull& p, std::size_t i, TiltCalibState& r) {
        // The case numbers are positions in kTiltFields. The compiler does not check them against
        // the names, and two neighbours of one type swapped there, such as x_max and y_max, would
        // silently trade values.
        switch (i) {
          case 0: r.status = p.read_string(); break;
          case 1: r.remaining_time = p.read_f32(); break;
          case 2: r.start_time = p.read_f64(); break;
          case 3: r.x_max = p.read<std::optional<float>>(); break;
          case 4: r.y_max = p.read<std::optional<float>>(); break;
          // The optional fields are not all of one width: bias and sf are doubles, the maxima and
          // uncertainties floats.
          case 5: r.bias = p.read<std::optional<double>>(); break;
          case 6: r.sf = p.read<std::optional<double>>(); break;
          case 7: r.old_x_max = p.read<std::optional<float>>(); break;
          case 8: r.old_y_max = p.read<std::optional<float>>(); break;
          case 9: r.x_uncertainty = p.read<std::optional<float>>(); break;
          case 10: r.y_uncertainty = p.read<std::optional<float>>(); break;
          case 11: r.reading_x_tilts = p.read<std::vector<float>>(); break;
          case 12: r.reading_y_tilts = p.read<std::vector<float>>(); break;
          case 13: r.reading_freqs = p.read<std::vector<double>>(); break;
        }
      },
      keep_fresh_default);
}

JsonRead<TiltCalibState> TiltCalibState::from_json(std::string_view text) {
  // The cast gives the null pointer the type that selects the tilt reader; a bare nullptr would
  // fit every read_json overload equally and not compile.
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<TiltCalibState*>(nullptr)); });
}

std::string TiltCalibState::to_json() const { return to_json_text(*this); }

// The keys repeat the names in kTiltFields. A name changed on one side only would leave from_json
// unable to find the field in what to_json wrote.
void write_json(JsonWriter& w, const TiltCalibState& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("remaining_time", v.remaining_time);
  w.field("start_time", v.start_time);
  w.field("x_max", v.x_max);
  w.field("y_max", v.y_max);
  w.field("bias", v.bias);
  w.field("sf", v.sf);
  w.field("old_x_max", v.old_x_max);
  w.field("old_y_max", v.old_y_max);
  w.field("x_uncertainty", v.x_uncertainty);
  w.field("y_uncertainty", v.y_uncertainty);
  w.field("reading_x_tilts", v.reading_x_tilts);
  w.field("reading_y_tilts", v.reading_y_tilts);
  w.field("reading_freqs", v.reading_freqs);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Drift

DriftCalibState read_json(JsonPull& p, DriftCalibState*) {
  return read_record<DriftCalibState>(
      p, "struct DriftCalibState", kDriftFields,
      [](JsonPull& p, std::size_t i, DriftCalibState& r) {
        // Positions in kDriftFields. Apart from the sensor number at 3 and the station name at 9,
        // all fields are doubles, so a wrong case number would mostly go unnoticed by the
        // compiler.
        switch (i) {
          case 0: r.drift_coeff = p.read_f64(); break;
          case 1: r.drift_start_ts = p.read_f64(); break;
          case 2: r.temp_coeff = p.read_f64(); break;
          case 3: r.temp_sensor = p.read_u32(); break;
          case 4: r.offset = p.read_f64(); break;
          case 5: r.last_drift_coeff = p.read_f64(); break;
          case 6: r.last_temp_coeff = p.read_f64(); break;
          case 7: r.drift_coeff_only = p.read_f64(); break;
          case 8: r.drift_coeff_only_offset = p.read_f64(); break;
          case 9: r.drift_station_name = p.read_string(); break;
          case 10: r.start_time = p.read_f64(); break;
        }
      },
      [](std::size_t i, DriftCalibState& r) {
        // Fills in the one Default field: a record without "temp_sensor" is read as sensor 0. Any
        // other index leaves the record as it is. If the field moves in the table, this 3 and the
        // case 3 above both change.
        if (i == 3) r.temp_sensor = 0;
      });
}

JsonRead<DriftCalibState> DriftCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<DriftCalibState*>(nullptr)); });
}

std::string DriftCalibState::to_json() const { return to_json_text(*this); }

// "temp_sensor" is written even when it is 0, so the default in the reader matters only for text
// that did not come from here.
void write_json(JsonWriter& w, const DriftCalibState& v) {
  w.begin_object();
  w.field("drift_coeff", v.drift_coeff);
  w.field("drift_start_ts", v.drift_start_ts);
  w.field("temp_coeff", v.temp_coeff);
  w.field("temp_sensor", v.temp_sensor);
  w.field("offset", v.offset);
  w.field("last_drift_coeff", v.last_drift_coeff);
  w.field("last_temp_coeff", v.last_temp_coeff);
  w.field("drift_coeff_only", v.drift_coeff_only);
  w.field("drift_coeff_only_offset", v.drift_coeff_only_offset);
  w.field("drift_station_name", v.drift_station_name);
  w.field("start_time", v.start_time);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Pressure

PressureCalibState PressureCalibState::make(std::string station_name, double time) {
  // A new run has both of its times set to the same moment, `time`. Fields not named here stay as
  // the default construction leaves them.
  PressureCalibState s;
  s.run_start_ts = time;
  s.start_time = time;
  s.pressure_station_name = std::move(station_name);
  return s;
}

std::string PressureCalibState::to_json() const { return to_json_text(*this); }

// With no field table for this record, the keys stand in this one place in the file.
void write_json(JsonWriter& w, const PressureCalibState& v) {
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
  return read_record<NLCalibState>(
      p, "struct NLCalibState", kNLFields,
      [](JsonPull& p, std::size_t i, NLCalibState& r) {
        // These three arrays turn a table index into a member of the record being filled, one
        // array for each type. Each keeps the order of its group in kNLFields; this one starts at
        // index 2, so index 7 is f64s[5], prev_freq1_mean.
        double* f64s[] = {&r.start_time,    &r.freq1_mean,      &r.freq1_k2,        &r.freq2_mean,
                          &r.freq2_k2,      &r.prev_freq1_mean, &r.prev_freq1_k2,   &r.prev_freq2_mean,
                          &r.prev_freq2_k2};
        // Starts at table index 11: index 12 is f32s[1], freq1_stddev_after.
        float* f32s[] = {&r.freq1_stddev_before, &r.freq1_stddev_after, &r.freq2_stddev_before,
                         &r.freq2_stddev_after};
        // Starts at table index 15: index 18 is lists[3], ts_narrow2.
        std::vector<double>* lists[] = {&r.ts_narrow1, &r.uncorrected1, &r.corrected1,
                                        &r.ts_narrow2, &r.uncorrected2, &r.corrected2};
        // The branches test rising upper bounds, so their order matters: each relies on the ones
        // before it having taken the lower indexes, which keeps the subtractions from going below
        // zero.
        if (i == 0) {
          r.status = p.read_string();
        } else if (i == 1) {
          r.remaining_time = p.read_f32();
        } else if (i <= 10) {
          *f64s[i - 2] = p.read_f64();
        } else if (i <= 14) {
          *f32s[i - 11] = p.read_f32();
        } else {
          *lists[i - 15] = p.read<std::vector<double>>();
        }
      },
      keep_fresh_default);
}

JsonRead<NLCalibState> NLCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<NLCalibState*>(nullptr)); });
}

std::string NLCalibState::to_json() const { return to_json_text(*this); }

// Written in the order of kNLFields and with the same names; a field added to the table needs its
// line here as well.
void write_json(JsonWriter& w, const NLCalibState& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("remaining_time", v.remaining_time);
  w.field("start_time", v.start_time);
  w.field("freq1_mean", v.freq1_mean);
  w.field("freq1_k2", v.freq1_k2);
  w.field("freq2_mean", v.freq2_mean);
  w.field("freq2_k2", v.freq2_k2);
  w.field("prev_freq1_mean", v.prev_freq1_mean);
  w.field("prev_freq1_k2", v.prev_freq1_k2);
  w.field("prev_freq2_mean", v.prev_freq2_mean);
  w.field("prev_freq2_k2", v.prev_freq2_k2);
  w.field("freq1_stddev_before", v.freq1_stddev_before);
  w.field("freq1_stddev_after", v.freq1_stddev_after);
  w.field("freq2_stddev_before", v.freq2_stddev_before);
  w.field("freq2_stddev_after", v.freq2_stddev_after);
  w.field("ts_narrow1", v.ts_narrow1);
  w.field("uncorrected1", v.uncorrected1);
  w.field("corrected1", v.corrected1);
  w.field("ts_narrow2", v.ts_narrow2);
  w.field("uncorrected2", v.uncorrected2);
  w.field("corrected2", v.corrected2);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Drive phase

PhaseChannelState read_json(JsonPull& p, PhaseChannelState*) {
  return read_record<PhaseChannelState>(
      p, "struct PhaseChannelState", kChannelFields,
      [](JsonPull& p, std::size_t i, PhaseChannelState& r) {
        // The bounds are those of the groups in kChannelFields. They also keep both helpers within
        // their arrays: channel_list sees 0 to 5 and channel_optional 6 to 18.
        if (i < 6) {
          *channel_list(r, i) = p.read<std::vector<double>>();
        } else if (i < 19) {
          *channel_optional(r, i) = p.read<std::optional<double>>();
        } else {
          // Only index 19 is left here. Despite its name the field is a text, not a number.
          r.fit_error = p.read_string();
        }
      },
      keep_fresh_default);
}

JsonRead<PhaseChannelState> PhaseChannelState::from_json(std::string_view text) {
  // Reads a channel that stands alone as a text; the two channels inside a phase state go through
  // the same read_json, so a change to that reader affects both.
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<PhaseChannelState*>(nullptr)); });
}

std::string PhaseChannelState::to_json() const { return to_json_text(*this); }

// The keys must match kChannelFields. The same form serves for a channel alone and for one inside
// a phase state.
void write_json(JsonWriter& w, const PhaseChannelState& v) {
  w.begin_object();
  w.field("swept_freqs", v.swept_freqs);
  w.field("swept_phases", v.swept_phases);
  w.field("swept_amps", v.swept_amps);
  w.field("fit_freqs", v.fit_freqs);
  w.field("fit_phases", v.fit_phases);
  w.field("fit_amps", v.fit_amps);
  w.field("max_amp", v.max_amp);
  w.field("phase_offset", v.phase_offset);
  w.field("phase_offset_uncertainty", v.phase_offset_uncertainty);
  w.field("center_freq", v.center_freq);
  w.field("center_freq_uncertainty", v.center_freq_uncertainty);
  w.field("q_factor", v.q_factor);
  w.field("q_factor_uncertainty", v.q_factor_uncertainty);
  w.field("nonlinearity", v.nonlinearity);
  w.field("nonlinearity_uncertainty", v.nonlinearity_uncertainty);
  w.field("prev_target_phase", v.prev_target_phase);
  w.field("prev_drive_amp", v.prev_drive_amp);
  w.field("target_phase", v.target_phase);
  w.field("optimal_drive_amp", v.optimal_drive_amp);
  w.field("fit_error", v.fit_error);
  w.end_object();
}

PhaseCalibState read_json(JsonPull& p, PhaseCalibState*) {
  return read_record<PhaseCalibState>(
      p, "struct PhaseCalibState", kPhaseFields,
      [](JsonPull& p, std::size_t i, PhaseCalibState& r) {
        // Positions in kPhaseFields. The first three fields are the same, in the same order and of
        // the same types, as those of the tilt and non-linearity states.
        switch (i) {
          case 0: r.status = p.read_string(); break;
          case 1: r.remaining_time = p.read_f32(); break;
          case 2: r.start_time = p.read_f64(); break;
          // The nested record is read from the same JsonPull: the channel reader takes its whole
          // object off the input, and this record then goes on after it.
          case 3: r.channel1 = read_json(p, static_cast<PhaseChannelState*>(nullptr)); break;
          case 4: r.channel2 = read_json(p, static_cast<PhaseChannelState*>(nullptr)); break;
        }
      },
      keep_fresh_default);
}

JsonRead<PhaseCalibState> PhaseCalibState::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<PhaseCalibState*>(nullptr)); });
}

std::string PhaseCalibState::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const PhaseCalibState& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("remaining_time", v.remaining_time);
  w.field("start_time", v.start_time);
  // The two channels go out under the keys at which the reader above expects whole channel
  // records.
  w.field("channel1", v.channel1);
  w.field("channel2", v.channel2);
  w.end_object();
}

}  // namespace panelhost
