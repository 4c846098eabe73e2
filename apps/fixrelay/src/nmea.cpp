/*
 * Runs a read-only NMEA receiver on one worker thread and leaves its state for other threads as
 * finished reports. Each cycle opens the port if it is closed and due, feeds the sentences that
 * arrive to the tracker, and publishes a report when the interval has passed. The device, the
 * tracker and the last error are used by the worker alone; the slot, under its mutex, is what it
 * shares with callers. Requests to configure the receiver or to control NTRIP are answered with an
 * error.
 */
#include "fixrelay/nmea.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"

namespace fixrelay {
namespace nmea {

namespace log = kvr_interface::log;
using Clock = std::chrono::steady_clock;

// The first cycle may open the port at once, but the first report comes a full publish interval
// later.
Worker::Worker(WorkerOptions options, std::shared_ptr<Slot> slot)
    : options_(std::move(options)), next_open_(Clock::now()), last_publish_(Clock::now()), slot_(std::move(slot)) {}

zedf9p::Result<zedf9p::Device> Worker::open() {
  const auto& t = options_.timings;
  // A baud rate given in the options is not tested: success here means the port opened, not that
  // NMEA arrives.
  if (options_.baud) return zedf9p::Device::open(options_.port, *options_.baud, t.read_timeout, options_.io);

  std::vector<std::string> tried;
  std::optional<std::string> last_open_error;
  bool any_opened = false;
  for (const std::uint32_t baud : kBaudSearch) {
    if (stop_.stop_requested()) break;
    tried.push_back(std::to_string(baud));
    auto device = zedf9p::Device::open(options_.port, baud, t.read_timeout, options_.io);
    if (!device) {
      const std::string text = device.error().text();
      log::debug("D:Could not open {} at {} baud: {}", {options_.port, baud, text});
      last_open_error = text;
      continue;
    }
    any_opened = true;
    const auto end = Clock::now() + t.search_window;
    while (Clock::now() < end && !stop_.stop_requested()) {
      auto event = device->next_event(t.search_event_wait);
      // A read error ends the attempt at this rate only; the search goes on with the next one.
      if (!event) break;
      if (*event && std::holds_alternative<zedf9p::NmeaSentence>(**event)) return std::move(*device);
    }
  }
  // The open error is given only when no rate opened the port. If even one did, the port works and
  // the silence is what to report.
  if (!any_opened && last_open_error) return zedf9p::fail(zedf9p::Error::other(*last_open_error));
  std::string rates;
  for (std::size_t i = 0; i < tried.size(); ++i) rates += (i ? ", " : "") + tried[i];
  return zedf9p::fail(
      zedf9p::Error::other(fmt::format("no NMEA arrived on {} at any of {} baud", options_.port, rates)));
}

void Worker::publish() {
  std::optional<LinkStats> link;
  if (device_) link = device_->link_stats();
  FixReport r = parse::build_report(tracker_, device_.has_value(), link, last_error_, Clock::now(), wall_clock_now(),
                                    options_.built);
  // This must come before the report is moved into the slot below.
  if (const auto notice = time_refusals_.note(r)) {
    if (notice->refused)
      log::warn("W:The receiver's time is refused: {}", {notice->text});
    else
      log::info("I:The receiver's time is accepted again: its date is {}", {notice->text});
  }
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->poisoned) slot_->report = std::move(r);
  }
  last_publish_ = Clock::now();
}

void Worker::cycle() {
  const auto& t = options_.timings;
  if (!device_ && Clock::now() >= next_open_) {
    // Counted from the start of the attempt: with a pause of 5 s, a search that fails after 8 s is
    // due again after just the idle pause.
    next_open_ = Clock::now() + t.open_pause;
    auto opened = open();
    if (opened) {
      device_.emplace(std::move(*opened));
      log::info("I:NMEA receiver on {} at {} baud", {options_.port, device_->baud()});
      last_error_.reset();
    } else {
      last_error_ = fmt::format("Could not open the receiver: {}", opened.error().text());
      log::warn("W:{}", {*last_error_});
    }
  }
  if (device_) {
    const auto end = Clock::now() + t.pass_length;
    // The time limit keeps a receiver that never falls silent from holding up publishing.
    while (Clock::now() < end) {
      auto event = device_->next_event(t.event_wait);
      if (!event) {
        last_error_ = fmt::format("Reading from the receiver failed: {}", event.error().text());
        log::warn("W:{}", {*last_error_});
        device_.reset();
        // What the lost connection said must not pass for a fix of the next one.
        tracker_.reset();
        next_open_ = Clock::now() + t.open_pause;
        break;
      }
      if (!*event) break;
      if (const auto* sentence = std::get_if<zedf9p::NmeaSentence>(&**event)) tracker_.observe(sentence->text);
    }
  }
  // Reports go out without a device too, so that callers see the lost connection and its error.
  if (Clock::now() - last_publish_ >= t.publish_interval) publish();
  if (!device_) std::this_thread::sleep_for(t.idle_pause);
}

void Worker::run(std::stop_token stop) {
  // Kept as a member so that the baud search can also end early on a stop.
  stop_ = std::move(stop);
  while (!stop_.stop_requested()) cycle();
}

}  // namespace nmea

std::shared_ptr<Nmea> Nmea::start(nmea::WorkerOptions options) {
  auto slot = std::make_shared<nmea::Slot>();
  slot->report = FixReport::empty();
  auto backend = std::make_shared<Nmea>(slot);
  try {
    // The thread holds the slot, not the backend, so it does not keep the backend alive;
    // destroying the backend requests a stop and joins the thread.
    backend->worker_ = std::jthread([options = std::move(options), slot](std::stop_token stop) mutable {
      kvr_interface::http_server::set_thread_name("gnss");
      nmea::Worker worker(std::move(options), slot);
      worker.run(std::move(stop));
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "could not start the GNSS worker thread: %s\n", e.what());
    std::exit(1);
  }
  return backend;
}

std::shared_ptr<Nmea> Nmea::start(const Args& args) {
  nmea::WorkerOptions options;
  options.port = args.port;
  options.baud = args.baud;
  return start(std::move(options));
}

FixReport Nmea::report() {
  std::lock_guard lock(slot_->mutex);
  if (slot_->poisoned) return FixReport::empty();
  return slot_->report;
}

std::expected<ConfigureOutcome, std::string> Nmea::configure() { return std::unexpected(std::string(nmea::kReadOnly)); }

Unit Nmea::start_ntrip() { return std::unexpected(std::string(nmea::kNoCorrections)); }

Unit Nmea::stop_ntrip() { return std::unexpected(std::string(nmea::kNoCorrections)); }

}  // namespace fixrelay
