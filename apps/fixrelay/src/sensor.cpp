/*
 * Turns a FixReport into status records, each a template with its JSON items and rendered message,
 * and hands them to a sink. publish_loop drives this about once a second: it takes a report from
 * the backend, publishes it, then drains the raw bytes. Publisher remembers the last receiver
 * identity and the last two error texts, so these go out on a change and are otherwise restated on
 * a timer. The sink from logger_sink turns the items of a record into log arguments.
 */
#include "fixrelay/sensor.hpp"

#include <cmath>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>

#include "fixrelay/backend.hpp"
#include "kvr_interface/log.hpp"

namespace fixrelay::sensor {

using nlohmann::json;

std::string display_item(const json& item) {
  switch (item.type()) {
    case json::value_t::boolean: return item.get<bool>() ? "true" : "false";
    case json::value_t::number_unsigned: return std::to_string(item.get<std::uint64_t>());
    case json::value_t::number_integer: return std::to_string(item.get<std::int64_t>());
    case json::value_t::number_float: return display_float(item.get<double>());
    // The text itself, without the quotes and escapes that dump() would add.
    case json::value_t::string: return item.get<std::string>();
    case json::value_t::null: return "not available";
    default: return item.dump();
  }
}

// Fills the `{}` holes from left to right. The search runs over the template alone, so an item
// whose text contains `{}` is not filled again. When items run out, the rest is copied as it
// stands: "a {} b {}" with [1] gives "a 1 b {}". Surplus items do not show in the message.
std::string fill_template(std::string_view tpl, const json& items) {
  std::string out;
  out.reserve(tpl.size() + 16 * items.size());
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const auto hole = tpl.find("{}", pos);
    if (hole == std::string_view::npos || next >= items.size()) {
      out.append(tpl.substr(pos));
      break;
    }
    out.append(tpl.substr(pos, hole - pos));
    out += display_item(items[next++]);
    pos = hole + 2;
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  // encode() returns the number of characters it wrote, which becomes the final length.
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

namespace {

// Float items that are not finite are published as -1.
json fl(double v) { return json(std::isfinite(v) ? v : -1.0); }

// Widening to 64 bits makes small codes and large counters alike unsigned JSON numbers.
json u(std::uint64_t v) { return json(v); }

// A value the receiver did not give is null: -1 would read as a height like any other, 0 as a
// perfect accuracy.
json fl_known(const std::optional<double>& v) { return v ? fl(*v) : json(nullptr); }
json u_known(const std::optional<std::uint32_t>& v) { return v ? u(*v) : json(nullptr); }

std::string opt_text(const std::optional<std::string>& s) { return s.value_or(std::string{}); }

}  // namespace

Publisher::Publisher(StatusSink sink, Clock::time_point created)
    : sink_(std::move(sink)), next_receiver_(created), next_errors_(created + error_restate_interval) {}

// The message is rendered before the items are moved into the record; the other way round, the
// template would be filled from a moved-from value.
void Publisher::emit(const char* tpl, json items) {
  StatusRecord rec;
  rec.tpl = tpl;
  rec.message = fill_template(tpl, items);
  rec.items = std::move(items);
  sink_(std::move(rec));
}

void Publisher::publish(const FixReport& r, Clock::time_point now) {
  emit(kSolution, json::array({r.connected, r.configured, r.simulated, u(r.quality), u(r.fix_type), r.fix_ok,
                               r.differential, u(r.carrier), u(r.sv)}));

  if (r.position) {
    const auto& p = *r.position;
    emit(kPosition, json::array({fl(p.lat), fl(p.lon), fl_known(p.height), fl_known(p.msl), fl_known(p.h_acc),
                                 fl_known(p.v_acc)}));
  }
  if (r.satellites) {
    const auto& s = *r.satellites;
    emit(kSatellites, json::array({u_known(s.used), u_known(s.tracked), u(s.corrected)}));
  }
  if (r.dop) {
    const auto& d = *r.dop;
    emit(kDop, json::array({fl(d.pdop), fl(d.hdop), fl(d.vdop)}));
  }
  if (r.utc) {
    // The receiver's time belongs to a fix that is `age` seconds old, so the age is added before
    // comparing with the local clock. With utc 1000.0, age 0.2 and local clock 1000.5 the offset
    // is -0.3: the local clock is ahead. A missing age counts as 0.
    const double age = r.fix_age.value_or(0.0);
    const double offset = *r.utc + age - r.local_clock;
    emit(kTime, json::array({fl(*r.utc), fl(age), fl(offset)}));
  }
  if (r.baseline) {
    const auto& b = *r.baseline;
    emit(kBaseline, json::array({fl(b.length), u(b.station), b.valid, u(b.carrier), b.obs_missing}));
  }
  {
    // Sent on each call, whether corrections run or not. Absent numbers are -1 here, not null as
    // in the position record, and the maximum age can be missing while the minimum is known.
    const auto& c = r.corrections;
    const double station = c.station ? static_cast<double>(*c.station) : -1.0;
    const double age_min = c.age ? static_cast<double>(c.age->min) : -1.0;
    const double age_max = c.age && c.age->max ? static_cast<double>(*c.age->max) : -1.0;
    emit(kCorrections,
         json::array({c.configured, c.enabled, c.running, u(c.bytes), u(c.frames), u(c.rejected), u(c.received),
                      u(c.used), fl(station), fl(c.data_age.value_or(-1.0)), fl(age_min), fl(age_max), c.supported}));
  }
  if (r.link) {
    const auto& l = *r.link;
    emit(kLink,
         json::array({u(l.bytes_in), u(l.bytes_out), u(l.ubx), u(l.nmea), u(l.rtcm), u(l.dropped), u(l.bad_checksum)}));
  }

  bool receiver_due = false;
  if (r.receiver) {
    receiver_due = !last_receiver_ || *last_receiver_ != *r.receiver || now >= next_receiver_;
  } else {
    // A receiver that has gone is announced once: last_receiver_ is then empty, so later calls
    // without a receiver send nothing.
    receiver_due = last_receiver_.has_value();
  }
  if (receiver_due) {
    if (r.receiver) {
      const auto& id = *r.receiver;
      emit(kReceiver,
           json::array({id.hardware, id.software, opt_text(id.firmware), opt_text(id.protocol), opt_text(id.module)}));
    } else {
      emit(kReceiver, json::array({"", "", "", "", ""}));
    }
    last_receiver_ = r.receiver;
    next_receiver_ = now + std::chrono::seconds(30);
  }

  // One flag serves both errors, so they are restated in the same call. The next deadline counts
  // from now, so a late call does not cause a burst of restatements.
  const bool errors_due = now >= next_errors_;
  if (errors_due) next_errors_ = now + error_restate_interval;
  // No error becomes an empty text, so clearing an error counts as a change and is published too.
  const std::string error = opt_text(r.error);
  if (errors_due || error != last_error_) {
    emit(kError, json::array({error}));
    last_error_ = error;
  }
  const std::string correction_error = opt_text(r.corrections.error);
  if (errors_due || correction_error != last_correction_error_) {
    emit(kCorrectionError, json::array({correction_error}));
    last_correction_error_ = correction_error;
  }
}

void Publisher::publish_raw(std::span<const std::uint8_t> bytes, std::uint64_t dropped) {
  // A drop count without bytes is still published, so that lost data shows.
  if (bytes.empty() && dropped == 0) return;
  emit(kRawObservations, json::array({base64(bytes), u(dropped)}));
}

StatusSink logger_sink() {
  return [](StatusRecord rec) {
    std::vector<kvr_interface::log::LogArg> args;
    args.reserve(rec.items.size());
    for (auto& item : rec.items) {
      // Both texts are made before the item is moved into the argument below.
      std::string shown = display_item(item);
      std::string dbg = item.dump();
      args.emplace_back(std::move(item), std::move(shown), std::move(dbg));
    }
    kvr_interface::log::log(kStatusLevel, rec.tpl, std::span<const kvr_interface::log::LogArg>(args));
  };
}

void publish_loop(std::shared_ptr<Backend> backend) {
  Publisher publisher(logger_sink());
  for (;;) {
    // The sleep comes first, so the first report goes out after a second; the period is one second
    // plus the time the work takes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    publisher.publish(backend->report());
    const RawTake raw = backend->take_raw();
    publisher.publish_raw(raw.bytes, raw.dropped);
  }
}

}  // namespace fixrelay::sensor
