/*
 * Runs the receiver from one worker thread, which alone owns the serial device, the tracker and
 * the correction source. Hardware is the side other threads call: it queues a job with a one-shot
 * reply channel and waits for the answer up to a time limit. Results that need no job travel
 * through two mutex-guarded values, the latest report and the raw byte buffer, which both sides
 * hold by shared pointer. Worker::pass is the heartbeat: it runs jobs, opens the device, forwards
 * corrections, reads events, retries the configuration and publishes. Worker members carry no
 * lock, so they must be touched from the worker thread only.
 */
#include "fixrelay/hardware.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "zedf9p/nmea.hpp"

namespace fixrelay {
namespace hardware {

namespace log = kvr_interface::log;
using Clock = std::chrono::steady_clock;

// ---- channels -----------------------------------------------------------------------

std::pair<ReplyWait, std::optional<JobResult>> ReplyReceiver::wait_until(Clock::time_point deadline) {
  // The deadline is turned into a remaining wait. A disconnect is kept apart from a timeout
  // because it means the job was dropped unanswered, so waiting longer could not help.
  auto r = rx_.recv_timeout(deadline - Clock::now());
  if (r) return {ReplyWait::Answered, std::move(*r)};
  if (r.error() == kvr_interface::channel::RecvError::Disconnected) return {ReplyWait::SenderGone, std::nullopt};
  return {ReplyWait::TimedOut, std::nullopt};
}

// One slot is enough because run_job sends one answer per job, and it leaves room for that answer
// even when the caller has stopped waiting.
std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto [tx, rx] = kvr_interface::channel::bounded<JobResult>(1);
  return {ReplySender(std::move(tx)), ReplyReceiver(std::move(rx))};
}

std::optional<Job> JobReceiver::try_recv() {
  auto r = rx_.try_recv();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Job> JobReceiver::recv_for(std::chrono::milliseconds timeout) {
  auto r = rx_.recv_timeout(timeout);
  if (r) return std::move(*r);
  // With every sender gone the wait is still waited out: the worker paces its passes by it.
  if (r.error() == kvr_interface::channel::RecvError::Disconnected) std::this_thread::sleep_for(timeout);
  return std::nullopt;
}

// Unbounded, so a sender does not wait for queue space while Hardware::submit holds its mutex.
std::pair<JobSender, JobReceiver> job_channel() {
  auto [tx, rx] = kvr_interface::channel::unbounded<Job>();
  return {JobSender(std::move(tx)), JobReceiver(std::move(rx))};
}

// ---- raw sink -----------------------------------------------------------------------

zedf9p::Result<void> RawSink::write(std::span<const std::uint8_t> bytes) {
  // A chunk is stored whole or not at all. With 10 bytes of room left, a 16-byte chunk adds 16 to
  // `dropped`, and a later 10-byte chunk still fits. The result is success even then, so a full
  // buffer is not reported to the device as a write error.
  std::lock_guard lock(raw_->mutex);
  if (raw_->poisoned || bytes.empty()) return {};
  auto& buf = raw_->value;
  if (buf.bytes.size() + bytes.size() > RawBuffer::kCapacity) {
    buf.dropped += bytes.size();
  } else {
    buf.bytes.insert(buf.bytes.end(), bytes.begin(), bytes.end());
  }
  return {};
}

// ---- worker -------------------------------------------------------------------------

namespace {

// This text goes to the log and, when a source stops, into the published correction error, so it
// is limited to user, host, port and mountpoint.
std::string describe(const zedf9p::NtripConfig& c) {
  if (c.user) return fmt::format("ntrip://{}@{}:{}/{}", *c.user, c.host, c.port, c.mountpoint);
  return fmt::format("ntrip://{}:{}/{}", c.host, c.port, c.mountpoint);
}

// Tells reload whether a running source has to be replaced. The presence test comes first so that
// both optionals hold a value when they are dereferenced. send_gga and validate_rtcm count as
// well, because start_corrections fixes them for the life of a source.
bool caster_changed(const Settings& old_s, const Settings& new_s) {
  if (old_s.ntrip.has_value() != new_s.ntrip.has_value()) return true;
  if (old_s.ntrip && !(*old_s.ntrip == *new_s.ntrip)) return true;
  return old_s.send_gga != new_s.send_gga || old_s.validate_rtcm != new_s.validate_rtcm;
}

std::string or_not_reported(const std::optional<std::string>& s) { return s ? *s : std::string("not reported"); }

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so options_ must be
// declared before clock_, and clock_ before tracker_, next_open_ and last_publish_. next_open_
// starts at the current time, which makes the first pass try to open the port at once.
Worker::Worker(WorkerOptions options, ParameterStore store, SharedReport report, SharedRaw raw)
    : options_(std::move(options)),
      clock_(options_.io.clock ? options_.io.clock : zedf9p::Clock::steady()),
      tracker_(clock_),
      store_(std::move(store)),
      next_open_(clock_->now()),
      last_publish_(clock_->now()),
      report_(std::move(report)),
      raw_(std::move(raw)) {
  auto s = Settings::from_store(store_);
  if (s) {
    settings_ = std::move(*s);
  } else {
    log::warn("W:Could not read GNSS parameters: {}", {s.error()});
    settings_ = params::default_settings();
  }
  // The live switch, separate from the stored setting: the start and stop jobs change only this
  // one, and reload overwrites it only when the stored value has changed.
  ntrip_enabled_ = settings_.ntrip_enabled;
}

// The message stays in last_error_, and so in each published report, until another failure
// replaces it or an opening or a configuration succeeds.
void Worker::fail(const std::string& message) {
  log::warn("W:{}", {message});
  last_error_ = message;
}

// Forgets what was known about the device's configuration and delays the next opening by
// open_pause. The correction source keeps running, and the tracker keeps its last data. device_ is
// empty afterwards, so callers return at once instead of using it again.
void Worker::close_device() {
  device_.reset();
  configured_ = false;
  next_configure_.reset();
  next_open_ = clock_->now() + options_.timings.open_pause;
}

void Worker::install_raw_sink(bool on) {
  if (!device_) return;
  if (on)
    device_->set_raw_log(std::make_shared<RawSink>(raw_));
  else
    device_->set_raw_log(nullptr);
}

void Worker::try_open() {
  // Set before the attempt, so that a failed opening also waits out the pause instead of being
  // repeated on every pass.
  next_open_ = clock_->now() + options_.timings.open_pause;
  auto opened = options_.baud
                    ? zedf9p::Device::open(options_.port, *options_.baud, options_.timings.read_timeout, options_.io)
                    : zedf9p::Device::autodetect(options_.port, kBaudSearch, options_.io);
  if (!opened) {
    fail(fmt::format("Could not open the receiver: {}", opened.error().text()));
    return;
  }
  // A missing reply is only logged and the device is used anyway; configure asks again if it needs
  // the version to choose a band plan.
  auto monver = opened->probe(options_.timings.monver_probe);
  if (monver) {
    log::info("I:GNSS receiver on {} at {} baud: {}", {options_.port, opened->baud(), monver->hardware});
    tracker_.mon_ver = std::move(*monver);
  } else {
    log::warn("W:No UBX-MON-VER reply from {}: {}", {options_.port, monver.error().text()});
  }
  // device_ must be filled before the steps below, since install_raw_sink and configure both check
  // it. The old error is also cleared first, so that a configuration failure from this opening
  // remains visible.
  device_.emplace(std::move(*opened));
  last_error_.reset();
  configured_ = false;
  // The sink belongs to the device object, so every reopening has to install it again.
  if (settings_.profile.ppk_raw) install_raw_sink(true);
  if (settings_.configure_on_start) {
    configure_said_.reset();
    configure_wait_ = options_.timings.configure_retry;
    configure_at_opening();
  }
  // A source that outlived the previous device is kept. A failed start goes to correction_error_,
  // because the receiver itself is still usable.
  if (ntrip_enabled_ && !corrections_) {
    if (auto started = start_corrections(); !started) correction_error_ = started.error();
  }
}

void Worker::configure_at_opening() {
  // Cleared first and set again only on failure, so a success leaves no retry pending.
  next_configure_.reset();
  auto outcome = configure();
  if (outcome) {
    configure_said_.reset();
    log::info("I:Configured the GNSS module: {} items, {} rejected",
              {static_cast<unsigned long long>(outcome->applied),
               static_cast<unsigned long long>(outcome->rejected.size())});
    return;
  }
  // A receiver still starting, or too busy to answer in time, is asked again later, each time
  // after a longer wait up to the longest; a failure already said is not said again.
  const std::string message = fmt::format("Could not configure the GNSS module: {}", outcome.error());
  if (message != configure_said_) {
    fail(message);
    configure_said_ = message;
  } else {
    // Not logged again, but stored, so the report still shows the failure if last_error_ was
    // changed in between.
    last_error_ = message;
  }
  // The current wait is used first and doubled afterwards. With a retry time of 2 s and a maximum
  // of 10 s the waits are 2, 4, 8, 10, 10 s.
  next_configure_ = clock_->now() + configure_wait_;
  configure_wait_ = std::min(configure_wait_ * 2, options_.timings.configure_retry_max);
}

void Worker::drain_corrections() {
  if (!corrections_) return;
  // What the source makes of its caster (a refusal, a dropped stream, data flowing again) is
  // the operator's only sign that corrections do not arrive.
  if (auto notice = corrections_->rx.take_notice()) correction_error_ = std::move(notice->error);
  // Discarding keeps old corrections from piling up and being written in a burst after reopening.
  // last_chunk is not advanced here, so the published data age keeps growing.
  if (!device_) {
    // Nothing reaches a receiver that is not there; a closed channel is noticed once it is back.
    while (corrections_->rx.try_recv()) {
    }
    return;
  }
  while (corrections_) {
    auto chunk = corrections_->rx.try_recv();
    if (!chunk) {
      // Tested only once the queue is empty, so chunks that arrived before the source closed are
      // still delivered.
      if (corrections_->rx.closed()) {
        // Copied because the reset destroys the object that holds the text, which is needed again
        // afterwards.
        const std::string description = corrections_->description;
        log::warn("W:Correction source {} stopped", {description});
        corrections_.reset();
        correction_error_ = fmt::format("the correction source {} stopped", description);
      }
      return;
    }
    // An empty chunk is no sign of data and must not refresh last_chunk.
    if (chunk->empty()) continue;
    corrections_->last_chunk = clock_->now();
    if (corrections_->validate) {
      // `discarded` is a running total, so the difference is this chunk's share: 40 before and 47
      // after means 7 bytes rejected. The reassembler lives in corrections_ so that a frame split
      // over two chunks can be completed by the second.
      const auto before = corrections_->reassembler.discarded;
      auto frames = corrections_->reassembler.feed(*chunk);
      std::size_t bytes = 0;
      for (const auto& frame : frames) {
        if (auto w = device_->write_raw(frame.bytes); !w) {
          fail(fmt::format("Writing corrections to the receiver failed: {}", w.error().text()));
          close_device();
          return;
        }
        bytes += frame.bytes.size();
      }
      tracker_.note_injection(bytes, frames.size(), corrections_->reassembler.discarded - before);
    } else {
      if (auto w = device_->write_raw(*chunk); !w) {
        fail(fmt::format("Writing corrections to the receiver failed: {}", w.error().text()));
        close_device();
        return;
      }
      // Without validation the chunk is passed on as it came, so only its bytes are counted, with
      // no frames and no rejected bytes.
      tracker_.note_injection(chunk->size(), 0, 0);
    }
  }
}

// The window limits how long a steady stream of events can hold up jobs and corrections in the
// same pass. The loop ends sooner when event_wait goes by without an event, and a read error
// closes the device.
void Worker::read_events() {
  const auto end = clock_->now() + options_.timings.event_window;
  while (device_ && clock_->now() < end) {
    auto event = device_->next_event(options_.timings.event_wait);
    if (!event) {
      fail(fmt::format("Reading from the receiver failed: {}", event.error().text()));
      close_device();
      return;
    }
    if (!*event) return;
    if (const auto* msg = std::get_if<zedf9p::UbxMessage>(&**event)) {
      if (const auto* nak = msg->get<zedf9p::AckNak>()) {
        log::warn("W:GNSS receiver NAKed 0x{:02X}/0x{:02X}",
                  {static_cast<unsigned>(nak->cls), static_cast<unsigned>(nak->id)});
      }
    }
    // A NAK is logged above and still handed to the tracker like any other event.
    tracker_.observe(**event);
  }
}

// Gives the correction source a fresh GGA sentence when it was started with a position slot.
// last_gga moves only when a sentence was set, so without a usable fix each pass tries again.
// Elapsed time is cut to whole seconds: for an interval of 5 s, 4.9 s counts as 4 and waits.
void Worker::refresh_position_report() {
  if (!corrections_ || !corrections_->slot) return;
  const auto now = clock_->now();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - corrections_->last_gga) < options_.timings.gga_interval)
    return;
  if (!tracker_.nav_pvt || !tracker_.nav_pvt->gnss_fix_ok) return;
  if (!report::on_the_globe(tracker_.nav_pvt->lat_deg, tracker_.nav_pvt->lon_deg)) return;
  corrections_->slot->set(zedf9p::nmea::gga(*tracker_.nav_pvt));
  corrections_->last_gga = now;
}

void Worker::publish() {
  std::optional<LinkStats> link;
  if (device_) link = device_->link_stats();
  Corrections c;
  c.supported = true;
  c.configured = settings_.ntrip.has_value();
  c.enabled = ntrip_enabled_;
  // True as soon as a source exists, whether or not it has delivered data; data_age tells that.
  c.running = corrections_.has_value();
  c.bytes = tracker_.corrections.injected_bytes;
  c.frames = tracker_.corrections.injected_frames;
  c.rejected = tracker_.corrections.discarded_bytes;
  c.received = tracker_.corrections.total_received();
  c.used = tracker_.corrections.total_used();
  c.station = tracker_.corrections.reference_station;
  if (corrections_ && corrections_->last_chunk)
    c.data_age = std::chrono::duration<double>(clock_->now() - *corrections_->last_chunk).count();
  c.error = correction_error_;
  FixReport r = report::from_tracker(tracker_, link, std::move(c), device_.has_value(), configured_);
  r.error = last_error_;
  {
    // The report is built before the lock is taken, so readers are held up only for the move.
    std::lock_guard lock(report_->mutex);
    if (!report_->poisoned) report_->value = std::move(r);
  }
  last_publish_ = clock_->now();
}

// Picks the band plan, writes the profile and changes the baud rate last. An early return leaves
// configured_ as it was. Items the receiver rejects do not make this a failure; they are listed by
// name in the outcome.
std::expected<ConfigureOutcome, std::string> Worker::configure() {
  if (!device_) return std::unexpected(std::string("the receiver is not connected"));
  zedf9p::BandPlan plan;
  // A band plan from the settings skips the version query, so configuration then does not depend
  // on a UBX-MON-VER reply.
  if (settings_.bands) {
    plan = *settings_.bands;
  } else {
    auto monver = device_->probe(options_.timings.monver_probe);
    if (!monver)
      return std::unexpected(fmt::format("could not read UBX-MON-VER to pick a band plan: {}", monver.error().text()));
    // Copied, not moved, because module() and firmware() still read the reply below.
    tracker_.mon_ver = *monver;
    const auto module = monver->module();
    const auto firmware = monver->firmware();
    const auto found =
        zedf9p::BandPlan::for_version(module ? std::optional<std::string_view>(*module) : std::nullopt,
                                      firmware ? std::optional<std::string_view>(*firmware) : std::nullopt);
    if (!found)
      return std::unexpected(fmt::format(
          "could not tell the band plan from UBX-MON-VER (module {}, firmware {}); set {}/bands to l1l2 or l1l5",
          or_not_reported(module), or_not_reported(firmware), kGnssParams));
    plan = *found;
    log::info("I:GNSS module {}, firmware {} -> {} band plan",
              {or_not_reported(module), or_not_reported(firmware), std::string(plan.label())});
  }
  // Works on a copy so that a detected plan does not enter settings_; the next run detects it
  // afresh, perhaps on another receiver.
  zedf9p::Profile profile = settings_.profile;
  profile.constellations.bands = plan;
  for (const auto& text : profile.constellations.unsupported())
    log::warn("W:GNSS constellation requested but not usable here: {}", {text});
  const auto items = profile.items();
  // A bit mask of the receiver's configuration layers: RAM is 1, battery-backed RAM 2 and flash 4,
  // so 7 writes all three and 1 lasts only until a restart.
  const std::uint8_t layers = settings_.persist_config ? 7 : 1;
  auto rejected = device_->valset(layers, items);
  if (!rejected) return std::unexpected(rejected.error().text());
  // Done after the items are written, while the link still runs at the old rate, and skipped when
  // the rate already matches.
  if (profile.uart1_baud && *profile.uart1_baud != device_->baud()) {
    if (auto changed = device_->change_uart1_baud(layers, *profile.uart1_baud); !changed)
      return std::unexpected(changed.error().text());
    log::info("I:Switched the GNSS UART to {} baud", {*profile.uart1_baud});
  }
  configured_ = true;
  next_configure_.reset();
  last_error_.reset();
  ConfigureOutcome out;
  // With 40 items sent and 3 rejected, 37 count as applied.
  out.applied = items.size() - rejected->size();
  for (const auto& item : *rejected) out.rejected.emplace_back(item.name);
  out.layers = layers == 7 ? "ram+bbr+flash" : "ram";
  out.bands = std::string(plan.label());
  return out;
}

Unit Worker::reload() {
  auto next = Settings::from_store(store_);
  // Nothing has been changed yet, so settings that cannot be read leave the old ones in force.
  if (!next) return std::unexpected(next.error());
  // The comparisons need the old settings and have to be made before the move below replaces them.
  const bool changed = caster_changed(settings_, *next);
  const bool old_ppk = settings_.profile.ppk_raw;
  const bool old_enabled = settings_.ntrip_enabled;
  settings_ = std::move(*next);
  if (settings_.profile.ppk_raw != old_ppk && device_) install_raw_sink(settings_.profile.ppk_raw);
  // Compares stored with stored, not with the live switch. If the file says off and a start job
  // turned corrections on, a reload that still says off leaves them running.
  if (settings_.ntrip_enabled != old_enabled) ntrip_enabled_ = settings_.ntrip_enabled;
  if (!ntrip_enabled_) {
    stop_corrections();
  } else if (changed || !corrections_) {
    stop_corrections();
    if (auto started = start_corrections(); !started) return started;
  }
  return {};
}

Unit Worker::start_corrections() {
  if (!settings_.ntrip)
    return std::unexpected(fmt::format("no NTRIP caster configured: set {}/host and /mountpoint", kNtripParams));
  zedf9p::NtripConfig config = *settings_.ntrip;
  // The old source goes before the new one is spawned, so two never run side by side. If the spawn
  // fails, none is left running and ntrip_enabled_ is not changed.
  stop_corrections();
  const std::string description = describe(config);
  std::shared_ptr<zedf9p::PositionSlot> slot;
  if (settings_.send_gga) slot = std::make_shared<zedf9p::PositionSlot>();
  auto rx =
      zedf9p::corrections::spawn(zedf9p::Source{zedf9p::Source::Ntrip{config}}, slot, options_.correction_timings);
  if (!rx) return std::unexpected(fmt::format("could not start the correction source: {}", rx.error().text()));
  log::info("I:Pulling RTCM corrections from {}", {description});
  ntrip_enabled_ = true;
  correction_error_.reset();
  // last_gga is set 5 s back, so with an interval of up to 5 s the first usable fix is passed on
  // without delay. The slot is shared with the source, which was given it at the spawn.
  corrections_.emplace(RunningSource{std::move(*rx), clock_->now() - std::chrono::seconds(5), std::nullopt,
                                     zedf9p::Reassembler{}, description, std::move(slot), settings_.validate_rtcm});
  return {};
}

// Leaves ntrip_enabled_ alone, since start_corrections and reload also call this to replace a
// source; the stop job clears the switch itself.
void Worker::stop_corrections() {
  if (!corrections_) return;
  const std::string description = corrections_->description;
  corrections_.reset();
  log::info("I:Stopped pulling corrections from {}", {description});
}

// Each kind fills `result`, and the shared tail logs a failure, answers and publishes. Jobs with
// no data to return answer with JSON null.
void Worker::run_job(Job job) {
  JobResult result;
  switch (job.kind) {
    case JobKind::Configure: {
      // The settings are read again first, so a configuration uses the current parameters. An
      // error from reload, which includes a correction source that cannot start, ends the job
      // before the receiver is configured.
      auto reloaded = reload();
      if (!reloaded) {
        result = std::unexpected(reloaded.error());
        break;
      }
      auto outcome = configure();
      if (outcome)
        result = nlohmann::json(outcome->to_json());
      else
        result = std::unexpected(outcome.error());
      break;
    }
    case JobKind::ReloadSettings: {
      auto reloaded = reload();
      result = reloaded ? JobResult(nlohmann::json(nullptr)) : JobResult(std::unexpected(reloaded.error()));
      break;
    }
    case JobKind::StartNtrip: {
      auto started = start_corrections();
      result = started ? JobResult(nlohmann::json(nullptr)) : JobResult(std::unexpected(started.error()));
      break;
    }
    case JobKind::StopNtrip:
      ntrip_enabled_ = false;
      stop_corrections();
      result = nlohmann::json(nullptr);
      break;
  }
  // Has to come before the send, which moves the result away.
  if (!result) log::warn("W:GNSS command failed: {}", {result.error()});
  job.reply.send(std::move(result));
  // Published out of turn, so the effect of a job does not wait for the next publish interval.
  publish();
}

// Jobs come first, so a command waits for at most the rest of one pass and the jobs ahead of it.
// Any step may close the device, which is why device_ is tested anew before each use.
void Worker::pass(JobReceiver& jobs) {
  while (auto job = jobs.try_recv()) run_job(std::move(*job));
  if (!device_ && clock_->now() >= next_open_) try_open();
  drain_corrections();
  if (device_) read_events();
  if (device_ && next_configure_ && clock_->now() >= *next_configure_) {
    // The setting may have been switched off by a reload since the retry was planned; the retry is
    // then dropped.
    if (settings_.configure_on_start && !configured_)
      configure_at_opening();
    else
      next_configure_.reset();
  }
  refresh_position_report();
  if (clock_->now() - last_publish_ >= options_.timings.publish_interval) publish();
  // Without a device there are no event reads to pace the loop. This wait keeps it from spinning,
  // yet a new job ends it early.
  if (!device_) {
    if (auto job = jobs.recv_for(options_.timings.idle_job_wait)) run_job(std::move(*job));
  }
}

// The stop request is looked at between passes, so a pass that has begun is completed first.
void Worker::run(JobReceiver jobs, std::stop_token stop) {
  while (!stop.stop_requested()) pass(jobs);
}

}  // namespace hardware

// ---- back end -----------------------------------------------------------------------

Hardware::Hardware(hardware::SharedReport report, hardware::SharedRaw raw, hardware::JobSender jobs,
                   std::chrono::milliseconds reply_timeout)
    : report_(std::move(report)), raw_(std::move(raw)), jobs_(std::move(jobs)), reply_timeout_(reply_timeout) {}

std::shared_ptr<Hardware> Hardware::start(hardware::WorkerOptions options, ParameterStore store,
                                          std::chrono::milliseconds reply_timeout) {
  auto report = std::make_shared<hardware::Guarded<FixReport>>();
  // Gives report() something to return before the worker has published for the first time.
  report->value = FixReport::empty();
  auto raw = std::make_shared<hardware::Guarded<hardware::RawBuffer>>();
  auto [tx, rx] = hardware::job_channel();
  auto hw = std::make_shared<Hardware>(report, raw, std::move(tx), reply_timeout);
  try {
    // The thread captures the shared values and its end of the queue but not the Hardware object.
    // The Worker is built inside the thread, so its members are used there from the start. A
    // std::jthread requests a stop and joins when it is destroyed.
    hw->worker_ = std::jthread(
        [options = std::move(options), store, report, raw, rx = std::move(rx)](std::stop_token stop) mutable {
          kvr_interface::http_server::set_thread_name("gnss");
          hardware::Worker worker(std::move(options), std::move(store), report, raw);
          worker.run(std::move(rx), std::move(stop));
        });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "could not start the GNSS worker thread: %s\n", e.what());
    std::exit(1);
  }
  return hw;
}

std::shared_ptr<Hardware> Hardware::start(const Args& args, ParameterStore store) {
  hardware::WorkerOptions options;
  options.port = args.port;
  options.baud = args.baud;
  return start(std::move(options), std::move(store));
}

// Time spent in the queue counts towards the timeout. A timeout does not withdraw the job: the
// worker still runs it later, and its answer goes unread.
hardware::JobResult Hardware::submit(hardware::JobKind kind) {
  auto [reply_tx, reply_rx] = hardware::reply_channel();
  {
    // Held for the send only, not for the wait, so several callers can have jobs queued at the
    // same time.
    std::lock_guard lock(jobs_mutex_);
    if (!jobs_.send(hardware::Job{kind, std::move(reply_tx)}))
      return std::unexpected(std::string("GNSS worker thread has stopped"));
  }
  auto [how, result] = reply_rx.wait_until(std::chrono::steady_clock::now() + reply_timeout_);
  switch (how) {
    case hardware::ReplyWait::Answered: return std::move(*result);
    case hardware::ReplyWait::TimedOut: return std::unexpected(std::string("timed out waiting for the GNSS worker"));
    case hardware::ReplyWait::SenderGone: break;
  }
  return std::unexpected(std::string("GNSS worker thread has stopped"));
}

FixReport Hardware::report() {
  std::lock_guard lock(report_->mutex);
  if (report_->poisoned) return FixReport::empty();
  return report_->value;
}

// Hands over everything gathered since the last call and starts again from zero; `dropped` covers
// the same period.
RawTake Hardware::take_raw() {
  std::lock_guard lock(raw_->mutex);
  if (raw_->poisoned) return {};
  RawTake out;
  out.bytes = std::move(raw_->value.bytes);
  out.dropped = raw_->value.dropped;
  // A moved-from vector has an unspecified content, so it is set to empty explicitly.
  raw_->value.bytes = {};
  raw_->value.dropped = 0;
  return out;
}

// The outcome crosses the queue as JSON, the one result type for all jobs, and is converted back
// here.
std::expected<ConfigureOutcome, std::string> Hardware::configure() {
  auto answer = submit(hardware::JobKind::Configure);
  if (!answer) return std::unexpected(answer.error());
  auto outcome = ConfigureOutcome::from_json(*answer);
  if (!outcome) return std::unexpected(fmt::format("malformed configure result: {}", outcome.error()));
  return outcome;
}

Unit Hardware::reload_settings() {
  auto answer = submit(hardware::JobKind::ReloadSettings);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Unit Hardware::start_ntrip() {
  auto answer = submit(hardware::JobKind::StartNtrip);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Affects the running worker only and writes no parameter, so a later reload with the same stored
// value leaves corrections stopped.
Unit Hardware::stop_ntrip() {
  auto answer = submit(hardware::JobKind::StopNtrip);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace fixrelay
