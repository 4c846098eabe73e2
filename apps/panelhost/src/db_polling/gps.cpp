/*
 * Turns the log lines about the GNSS receiver into the GPS state shown to the browsers. Eight
 * lines carry numbers and three carry text; the message list, the two column tables and GnssLine
 * share one order, so an index means the same line in all of them. add_logger_query asks for the
 * columns, and process_logger_query then brings a copy of the state up to date and stores it if it
 * differs. Groups made from number lines disappear when their line goes stale, while the receiver
 * details and error texts stay until a newer row changes them.
 */
#include "panelhost/db_polling/gps.hpp"

#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

namespace {

constexpr std::size_t index(GnssLine l) { return static_cast<std::size_t>(l); }

// Columns of each float line, in line order.
constexpr std::array<std::size_t, 8> kFloatColumns = {9, 6, 3, 3, 3, 5, 13, 7};
// Columns of the three text lines.
constexpr std::array<std::size_t, 3> kTextColumns = {5, 1, 1};

bool flag(double v) { return v != 0; }  // NaN counts as set, like any value but 0

std::optional<std::string> text_at(const StreamView<SerdesValue>& view, std::uint16_t col) {
  return view.latest_text(col);
}

// The float line's group: absent when the line is stale or unseen, rebuilt from its newest
// row when this pass brought one, unchanged otherwise.
template <typename G, typename Make>
void update_group(std::optional<G>& group, const MsgID& m, std::size_t columns, const PollResult& r, Make make) {
  // The age is judged before the rows, so a group can go away in a pass that brought nothing,
  // which is how a silent receiver shows.
  const auto age = r.age(m);
  if (!m.matched() || !age || *age > kGnssMaxAgeUs) {
    group.reset();
    return;
  }
  const auto view = r.float_stream(m);
  if (!view || view->rows() == 0) return;
  // A row with a missing column leaves the old group standing rather than filling one in part.
  if (auto row = latest_row(*view, columns)) group = make(*row);
}

}  // namespace

// The place in this list is the index used everywhere else. A new number line belongs before the
// receiver line, with its count of placeholders at the same place in kFloatColumns: the solution
// line has nine, so its entry there is 9.
GnssMessages gnss_messages() {
  return {
      MsgID{"S:gps:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
            "differential: {} carrier: {} sv: {}"},
      MsgID{"S:gps:GNSS position: lat: {} lon: {} height: {} msl: {} h_acc: {} v_acc: {}"},
      MsgID{"S:gps:GNSS satellites: used: {} tracked: {} corrected: {}"},
      MsgID{"S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}"},
      MsgID{"S:gps:GNSS time: utc: {} age: {} offset: {}"},
      MsgID{"S:gps:GNSS baseline: length: {} station: {} valid: {} carrier: {} obs_missing: {}"},
      MsgID{"S:gps:GNSS corrections: configured: {} enabled: {} running: {} bytes: {} frames: {} rejected: {} "
            "received: {} used: {} station: {} data_age: {} age_min: {} age_max: {} supported: {}"},
      MsgID{"S:gps:GNSS link: in: {} out: {} ubx: {} nmea: {} rtcm: {} dropped: {} bad_checksum: {}"},
      MsgID{"S:gps:GNSS receiver: hardware: {} software: {} firmware: {} protocol: {} module: {}"},
      MsgID{"S:gps:GNSS error: {}"},
      MsgID{"S:gps:GNSS correction error: {}"},
  };
}

// Gives all `n` values or nothing, which is what lets the makers below index their columns without
// checking the size.
std::optional<std::vector<double>> latest_row(const StreamView<double>& view, std::size_t n) {
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    auto v = view.latest(static_cast<std::uint16_t>(c));
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Like the makers after it, this takes the columns in the order of the placeholders in its line.
// It reads c[0] to c[8], so a change to the text, the column table or this list has to be made in
// all three.
GpsSolution solution_from(const std::vector<double>& c) {
  return GpsSolution{flag(c[0]),
                     flag(c[1]),
                     flag(c[2]),
                     saturating<std::uint8_t>(c[3]),
                     saturating<std::uint8_t>(c[4]),
                     flag(c[5]),
                     flag(c[6]),
                     saturating<std::uint8_t>(c[7]),
                     saturating<std::uint8_t>(c[8])};
}

// Height and accuracies can be missing one by one; latitude and longitude are passed on as they
// came.
GpsPosition position_from(const std::vector<double>& c) {
  return GpsPosition{c[0], c[1], when_known(c[2]), when_known(c[3]), when_known(c[4]), when_known(c[5])};
}

// The used and tracked counts can be unknown, which is kept apart from zero. The corrected count
// has no such state.
GpsSatellites satellites_from(const std::vector<double>& c) {
  auto count = [](double v) -> std::optional<std::uint32_t> {
    if (!when_known(v)) return std::nullopt;
    return saturating<std::uint32_t>(v);
  };
  return GpsSatellites{count(c[0]), count(c[1]), saturating<std::uint32_t>(c[2])};
}

GpsDop dop_from(const std::vector<double>& c) { return GpsDop{c[0], c[1], c[2]}; }

// The offset is kept as an integer in millionths of the logged unit: 0.25 becomes 250000.
GnssTime time_from(const std::vector<double>& c) {
  return GnssTime{c[0], c[1], saturating<std::int64_t>(c[2] * 1'000'000.0)};
}

GpsBaseline baseline_from(const std::vector<double>& c) {
  return GpsBaseline{c[0], saturating<std::uint16_t>(c[1]), flag(c[2]), saturating<std::uint8_t>(c[3]), flag(c[4])};
}

GpsCorrections corrections_from(const std::vector<double>& c) {
  GpsCorrections g;
  g.configured = flag(c[0]);
  g.enabled = flag(c[1]);
  g.running = flag(c[2]);
  g.bytes_injected = saturating<std::uint64_t>(c[3]);
  g.frames_injected = saturating<std::uint64_t>(c[4]);
  g.frames_rejected = saturating<std::uint64_t>(c[5]);
  g.messages_received = saturating<std::uint64_t>(c[6]);
  g.messages_used = saturating<std::uint64_t>(c[7]);
  // The service writes -1 for what it does not have.
  g.reference_station_id = saturating_when_not_negative<std::uint16_t>(c[8]);
  g.seconds_since_data = when_not_negative(c[9]);
  g.age_min_s = when_not_negative(c[10]);
  g.age_max_s = when_not_negative(c[11]);
  g.supported = flag(c[12]);
  return g;
}

GpsLink link_from(const std::vector<double>& c) {
  return GpsLink{saturating<std::uint64_t>(c[0]), saturating<std::uint64_t>(c[1]), saturating<std::uint64_t>(c[2]),
                 saturating<std::uint64_t>(c[3]), saturating<std::uint64_t>(c[4]), saturating<std::uint64_t>(c[5]),
                 saturating<std::uint64_t>(c[6])};
}

// `polled` is set even when no line was found, so a reader can tell "not looked yet" from "not
// reachable". `reachable` rests on the solution line alone; the other groups age by their own
// lines and can be absent while it is true.
void update_gps_state(GpsState& s, const GnssMessages& msgs, const PollResult& r) {
  s.polled = true;
  const MsgID& solution = msgs[index(GnssLine::Solution)];
  const auto age = r.age(solution);
  s.reachable = solution.matched() && age && *age <= kGnssMaxAgeUs;

  update_group(s.solution, solution, kFloatColumns[0], r, solution_from);
  update_group(s.position, msgs[index(GnssLine::Position)], kFloatColumns[1], r, position_from);
  update_group(s.satellites, msgs[index(GnssLine::Satellites)], kFloatColumns[2], r, satellites_from);
  update_group(s.dop, msgs[index(GnssLine::Dop)], kFloatColumns[3], r, dop_from);
  update_group(s.time, msgs[index(GnssLine::Time)], kFloatColumns[4], r, time_from);
  update_group(s.baseline, msgs[index(GnssLine::Baseline)], kFloatColumns[5], r, baseline_from);
  update_group(s.corrections, msgs[index(GnssLine::Corrections)], kFloatColumns[6], r, corrections_from);
  update_group(s.link, msgs[index(GnssLine::Link)], kFloatColumns[7], r, link_from);

  const MsgID& receiver = msgs[index(GnssLine::Receiver)];
  // No age limit here, unlike the number lines: with no new row, the details already held stay.
  if (auto view = receiver.matched() ? r.value_stream(receiver) : std::nullopt; view && view->rows() > 0) {
    std::string hardware = text_at(*view, 0).value_or("");
    std::string software = text_at(*view, 1).value_or("");
    if (hardware.empty() && software.empty()) {
      // The service's line for "no receiver": every text empty.
      s.receiver.reset();
    } else {
      // Hardware and software stay plain strings even if one of them is empty; an empty text in
      // the last three columns becomes an absent value.
      auto optional_text = [&](std::uint16_t col) -> std::optional<std::string> {
        auto t = text_at(*view, col);
        if (!t || t->empty()) return std::nullopt;
        return t;
      };
      s.receiver = GpsReceiverInfo{std::move(hardware), std::move(software), optional_text(2), optional_text(3),
                                   optional_text(4)};
    }
  }

  // An empty newest text is taken over too, so it clears an error shown before. Without a row in
  // this pass the field keeps its text.
  auto take_text = [&](const MsgID& m, std::string& field) {
    if (!m.matched()) return;
    auto view = r.value_stream(m);
    if (!view) return;
    if (auto t = view->latest_text(0)) field = std::move(*t);
  };
  take_text(msgs[index(GnssLine::Error)], s.error);
  take_text(msgs[index(GnssLine::CorrectionError)], s.correction_error);
}

void GpsPoller::poll_messages(std::uint32_t stream, std::string_view text) { match_messages(messages_, stream, text); }

void GpsPoller::clear_messages() { clear_message_ids(messages_); }

// Asks for columns 0 to n-1 of each line, the numbers as floats and the texts as values, since
// update_gps_state looks for them in those two kinds of stream.
void GpsPoller::add_logger_query(PollQuery& query) const {
  for (std::size_t i = 0; i < kFloatColumns.size(); ++i) {
    std::vector<std::uint16_t> cols(kFloatColumns[i]);
    for (std::size_t c = 0; c < cols.size(); ++c) cols[c] = static_cast<std::uint16_t>(c);
    add_columns(query.floats, messages_[i], cols);
  }
  for (std::size_t i = 0; i < kTextColumns.size(); ++i) {
    std::vector<std::uint16_t> cols(kTextColumns[i]);
    for (std::size_t c = 0; c < cols.size(); ++c) cols[c] = static_cast<std::uint16_t>(c);
    // The text lines come after the eight number lines, so i = 0 is messages_[8], the receiver
    // line.
    add_columns(query.values, messages_[kFloatColumns.size() + i], cols);
  }
}

// The lock is held from the copy to the set, so a change made by another thread in between cannot
// be overwritten.
bool GpsPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  auto live = state.live_data.lock_p();
  // Starts from the present state because lines without a new row must keep what they showed.
  GpsState next = live->gps_state.get();
  update_gps_state(next, messages_, result);
  // Written only on a change, so that an unchanged receiver sends nothing to the browsers.
  if (!(next == live->gps_state.get())) live->gps_state.set(std::move(next));
  return true;
}

}  // namespace panelhost::db_polling
