// The receiver back end for a ZED-F9P: one worker thread "gnss" owns the serial port; the other
// threads reach it through a job channel, a shared report and a shared raw-observation buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/channel.hpp"

#include "fixrelay/backend.hpp"
#include "fixrelay/params.hpp"
#include "fixrelay/report.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/state.hpp"

namespace fixrelay {
namespace hardware {

enum class JobKind : std::uint8_t { Configure = 0, ReloadSettings = 1, StartNtrip = 2, StopNtrip = 3 };

using JobResult = std::expected<nlohmann::json, std::string>;

struct Job;

// The worker's end of one job's reply channel; sends at most one result.
class ReplySender {
 public:
  explicit ReplySender(kvr_interface::channel::Sender<JobResult> tx) : tx_(std::move(tx)) {}
  // False when the caller has stopped waiting; the answer is then dropped.
  bool send(JobResult result) { return tx_.try_send(std::move(result)).has_value(); }

 private:
  kvr_interface::channel::Sender<JobResult> tx_;
};

enum class ReplyWait { Answered, TimedOut, SenderGone };

class ReplyReceiver {
 public:
  explicit ReplyReceiver(kvr_interface::channel::Receiver<JobResult> rx) : rx_(std::move(rx)) {}
  // Waits until the deadline for the one result.
  std::pair<ReplyWait, std::optional<JobResult>> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  kvr_interface::channel::Receiver<JobResult> rx_;
};

std::pair<ReplySender, ReplyReceiver> reply_channel();

struct Job {
  JobKind kind = JobKind::Configure;
  ReplySender reply;
};

// Unbounded, first in first out; many senders, one receiver (the worker). Jobs still queued
// when the worker's end goes are dropped, which tells their callers at once.
class JobSender {
 public:
  explicit JobSender(kvr_interface::channel::Sender<Job> tx) : tx_(std::move(tx)) {}
  // False when the worker's end is gone.
  bool send(Job job) { return tx_.try_send(std::move(job)).has_value(); }

 private:
  kvr_interface::channel::Sender<Job> tx_;
};

class JobReceiver {
 public:
  explicit JobReceiver(kvr_interface::channel::Receiver<Job> rx) : rx_(std::move(rx)) {}
  std::optional<Job> try_recv();
  std::optional<Job> recv_for(std::chrono::milliseconds timeout);

 private:
  kvr_interface::channel::Receiver<Job> rx_;
};

std::pair<JobSender, JobReceiver> job_channel();

// Raw receiver bytes waiting for the publisher, at most 1 MiB.
struct RawBuffer {
  static constexpr std::size_t kCapacity = 1'048'576;
  std::uint64_t dropped = 0;
  std::vector<std::uint8_t> bytes;
};

// A value behind a mutex, with the poisoned state of a holder that failed while holding it.
template <typename T>
struct Guarded {
  std::mutex mutex;
  bool poisoned = false;
  T value;
};

using SharedReport = std::shared_ptr<Guarded<FixReport>>;
using SharedRaw = std::shared_ptr<Guarded<RawBuffer>>;

// The device's raw log while "ppk_raw" is on: appends whole writes that fit, counts the rest.
class RawSink final : public zedf9p::RawLog {
 public:
  explicit RawSink(SharedRaw raw) : raw_(std::move(raw)) {}
  zedf9p::Result<void> write(std::span<const std::uint8_t> bytes) override;

 private:
  SharedRaw raw_;
};

// Timings of the worker; the defaults are the service's, tests shorten some.
struct WorkerTimings {
  std::chrono::milliseconds open_pause{2000};
  std::chrono::milliseconds read_timeout{50};
  std::chrono::milliseconds monver_probe{2000};
  // A receiver not configured at opening is asked again after this wait, doubled after each
  // failure up to the longest.
  std::chrono::milliseconds configure_retry{1000};
  std::chrono::milliseconds configure_retry_max{60000};
  std::chrono::milliseconds event_window{50};
  std::chrono::milliseconds event_wait{10};
  std::chrono::milliseconds publish_interval{250};
  std::chrono::seconds gga_interval{5};
  std::chrono::milliseconds idle_job_wait{100};
};

// What the worker needs of the program's options, and its I/O.
struct WorkerOptions {
  std::string port;
  std::optional<std::uint32_t> baud;
  zedf9p::DeviceIo io = zedf9p::DeviceIo::system();
  WorkerTimings timings;
  zedf9p::corrections::Timings correction_timings;
};

inline constexpr std::uint32_t kBaudSearch[] = {38400, 115200, 9600, 57600, 230400, 460800, 921600, 19200};

// The body of the thread "gnss": the only owner of the receiver.
class Worker {
 public:
  Worker(WorkerOptions options, ParameterStore store, SharedReport report, SharedRaw raw);

  // Repeats pass() until a stop is requested (the back end is dropped); the receiver and the
  // correction source go with the worker.
  void run(JobReceiver jobs, std::stop_token stop);
  // One pass of the loop (jobs, opening, corrections, events, position report, publication,
  // pace).
  void pass(JobReceiver& jobs);

  void publish();
  void fail(const std::string& message);
  std::expected<ConfigureOutcome, std::string> configure();
  Unit reload();
  Unit start_corrections();
  void stop_corrections();
  void run_job(Job job);

  // For tests.
  bool device_open() const { return device_.has_value(); }
  bool corrections_running() const { return corrections_.has_value(); }
  bool ntrip_enabled() const { return ntrip_enabled_; }
  bool configured() const { return configured_; }
  const Settings& settings() const { return settings_; }

 private:
  struct RunningSource {
    zedf9p::ChunkReceiver rx;
    std::chrono::steady_clock::time_point last_gga;
    std::optional<std::chrono::steady_clock::time_point> last_chunk;
    zedf9p::Reassembler reassembler;
    std::string description;
    std::shared_ptr<zedf9p::PositionSlot> slot;
    bool validate = true;
  };

  void try_open();
  // The configuration the settings ask for at opening: said when it is done, or when it fails
  // with a failure not said yet, and then tried again after a wait.
  void configure_at_opening();
  void drain_corrections();
  void read_events();
  void refresh_position_report();
  void close_device();
  void install_raw_sink(bool on);

  WorkerOptions options_;
  std::shared_ptr<zedf9p::Clock> clock_;
  zedf9p::Tracker tracker_;
  Settings settings_;
  ParameterStore store_;
  std::optional<zedf9p::Device> device_;
  std::optional<RunningSource> corrections_;
  std::chrono::steady_clock::time_point next_open_;
  std::chrono::steady_clock::time_point last_publish_;
  std::optional<std::string> last_error_;
  std::optional<std::string> correction_error_;
  // While the configuration at opening has not succeeded: when it is tried again, the wait after
  // that, and the failure said last.
  std::optional<std::chrono::steady_clock::time_point> next_configure_;
  std::chrono::milliseconds configure_wait_{0};
  std::optional<std::string> configure_said_;
  bool ntrip_enabled_ = false;
  bool configured_ = false;
  SharedReport report_;
  SharedRaw raw_;
};

}  // namespace hardware

class Hardware final : public Backend {
 public:
  // Starts the thread "gnss"; ends the program when it cannot be started. Dropping the back end
  // stops the thread and waits for it (and so for its correction source).
  static std::shared_ptr<Hardware> start(hardware::WorkerOptions options, ParameterStore store,
                                         std::chrono::milliseconds reply_timeout = std::chrono::seconds(60));
  static std::shared_ptr<Hardware> start(const Args& args, ParameterStore store);

  hardware::JobResult submit(hardware::JobKind kind);

  FixReport report() override;
  RawTake take_raw() override;
  std::expected<ConfigureOutcome, std::string> configure() override;
  Unit reload_settings() override;
  Unit start_ntrip() override;
  Unit stop_ntrip() override;

  Hardware(hardware::SharedReport report, hardware::SharedRaw raw, hardware::JobSender jobs,
           std::chrono::milliseconds reply_timeout);

 private:
  hardware::SharedReport report_;
  hardware::SharedRaw raw_;
  std::mutex jobs_mutex_;
  hardware::JobSender jobs_;
  std::chrono::milliseconds reply_timeout_;
  // Last: stopped and joined first, while the rest is still there.
  std::jthread worker_;
};

}  // namespace fixrelay
