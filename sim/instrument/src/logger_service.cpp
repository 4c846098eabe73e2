/*
 * Holds at most one open log database, in memory or in the card directory, and is where records go
 * in and query replies come out. start opens an instance, store adds rows, tick commits them from
 * time to time, and stop commits or rolls back before closing. One mutex guards the open database,
 * its name and the flags beside it; the RPC handlers reach the database through with_db, which
 * takes the same mutex. set_db_params and commit do not lock, so they are called with the mutex
 * already held. writing_ tells rows that are committed on their own from paused rows, which wait
 * for a command.
 */
#include "instrument_sim/logger_service.hpp"
#include "instrument_sim/clock.hpp"

#include <chrono>
#include <cstdio>

#include "instrument_sim/query.hpp"
#include "kvr_interface/params_commands.hpp"

namespace instrument_sim {

namespace fs = std::filesystem;
using kvr_interface::ParamMember;
using kvr_interface::ParamStruct;
using kvr_interface::rpc::CommandError;
using kvr_interface::rpc::CommandResult;
using nlohmann::json;
using serdesbuf::Bytes;
using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

namespace {

const CommandError kReadOnly = CommandError::failed("The database is read only");

// A unit instance names a file in the card directory, nothing else.
bool valid_name(const std::string& name) {
  // The in-memory name is accepted ahead of the checks, as it never becomes a path. For the others
  // a slash would lead out of the card directory, and a NUL would cut the path short in a system
  // call.
  if (name == kTempDb) return true;
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Takes the later of the clock and the newest stored row, so a reply is not dated before a row it
// may contain. With the clock at 100 and a row stamped 150, the answer is 150.
std::uint64_t reply_time_us(LoggerDb& db) { return std::max(now_us(), db.newest_ts()); }

LoggerService::LoggerService(fs::path root, kvr_interface::ParameterStore params)
    : root_(std::move(root)), params_(std::move(params)) {}

void LoggerService::add_params(kvr_interface::ParameterStore& s) {
  s.add_param_struct("DB_PARAMS",
                     ParamStruct("Project database",
                                 {{"read_only", ParamMember("Database opened read only", SerdesValue::boolean(false))},
                                  {"db_file", ParamMember("Database file", SerdesValue::str(kTempDb))}},
                                 1));
  s.add_param_struct(
      "LOG_PARAMS",
      ParamStruct("Logging",
                  {{"log_highrate_data", ParamMember("Log high rate gravimeter data", SerdesValue::boolean(true))}},
                  2));
}

// Reads db_ and name_ without locking, so the caller holds mutex_ and calls this after each change
// to them. With no database open it reports read_only false and an empty db_file. A parameter that
// is not found is skipped.
void LoggerService::set_db_params() {
  // Reported values, not settings: changed without marking them for the file.
  auto guard = params_.lock();
  if (auto m = kvr_interface::params::get_parameter(guard->groups(), "DB_PARAMS", "read_only")) {
    (*m)->value = SerdesValue::boolean(db_ && db_->read_only());
  }
  if (auto m = kvr_interface::params::get_parameter(guard->groups(), "DB_PARAMS", "db_file")) {
    (*m)->value = SerdesValue::str(db_ ? name_ : std::string());
  }
}

std::expected<void, std::string> LoggerService::start(const std::string& name, bool force_read_only) {
  // Checked before the lock and before the running instance is touched: a bad name leaves that
  // instance as it was.
  if (!valid_name(name)) return std::unexpected("Invalid database name: " + name);
  std::lock_guard lk(mutex_);
  // One instance at a time: a start of another stops the running one first.
  if (db_) {
    // The result is ignored on purpose: a held or failed commit does not keep the next instance
    // from starting. Paused rows are not committed here.
    if (writing_ && !db_->read_only()) (void)commit(*db_);
    db_.reset();
  }
  // force_read_only applies to files alone; the in-memory database is opened without it.
  std::expected<LoggerDb, std::string> opened =
      name == kTempDb ? LoggerDb::open_memory()
                      : LoggerDb::open_file(board_path(root_, "/mnt/sdcard/" + name), force_read_only);
  if (!opened) {
    // The earlier instance is closed by now, so a failed open leaves the logger stopped and the
    // reported parameters have to say so.
    set_db_params();
    return std::unexpected(opened.error());
  }
  db_.emplace(std::move(*opened));
  name_ = name;
  writing_ = true;
  // The wait for the first timed commit counts from the start, not from the last commit of an
  // earlier instance.
  last_commit_us_ = now_us();
  set_db_params();
  return {};
}

// Does nothing when no database is open. Otherwise the rows are settled first, by commit or
// rollback, and the database is closed after that, so what becomes of uncommitted rows is decided
// here.
void LoggerService::stop() {
  std::lock_guard lk(mutex_);
  if (!db_) return;
  // Paused rows were never made durable: only a write or a start of writing does that. Nor
  // are rows whose commit is held.
  if (!writing_ || !commit(*db_)) db_->rollback();
  db_.reset();
  // Cleared so that instance() returns an empty text for a stopped logger.
  name_.clear();
  set_db_params();
}

bool LoggerService::running() {
  std::lock_guard lk(mutex_);
  return db_.has_value();
}

std::string LoggerService::instance() {
  std::lock_guard lk(mutex_);
  return name_;
}

std::expected<std::string, std::string> LoggerService::unit(const std::string& verb, const std::string& unit,
                                                            bool force_read_only) {
  static const std::string prefix = "logger@";
  std::string u = unit;
  if (u.ends_with(".service")) u.resize(u.size() - 8);
  if (!u.starts_with(prefix)) return std::unexpected("Not a logger unit: " + unit);
  const std::string name = u.substr(prefix.size());
  if (verb == "is-active") {
    std::lock_guard lk(mutex_);
    // "*" stands for whichever instance is open; a plain name has to match the open one.
    return db_ && (name == "*" || name == name_) ? "active" : "inactive";
  }
  if (verb == "stop") {
    std::lock_guard lk(mutex_);
    // A stop that names another instance leaves the open one running. This test has to come first,
    // as stop() closes whatever is open without looking at the name.
    if (name != "*" && (!db_ || name != name_)) return "inactive";
  }
  if (verb == "start") {
    // As with the service manager, starting the running instance leaves it alone (its
    // paused rows included).
    std::lock_guard lk(mutex_);
    if (db_ && name == name_) return "active";
  }
  if (verb == "stop" || verb == "restart") {
    if (verb == "stop") {
      stop();
      return "inactive";
    }
    // A restart closes whichever instance is open, even one of another name, and goes on to the
    // start below.
    stop();
  }
  if (verb == "start" || verb == "restart") {
    if (name == "*") return std::unexpected("Unit name pattern logger@* cannot be started");
    if (auto r = start(name, force_read_only); !r) return std::unexpected(r.error());
    return "active";
  }
  return std::unexpected("Unknown unit action: " + verb);
}

void LoggerService::count_dropped() {
  std::lock_guard lk(mutex_);
  ++dropped_;
}

// Returns false just when no database is open. A record the database refuses is counted as dropped
// but still gives true, so the caller can tell "no logger ran" from "the logger could not keep
// this one".
bool LoggerService::store(const std::string& format, const json& items, std::uint64_t ts_us, bool once) {
  std::lock_guard lk(mutex_);
  if (!db_) {
    ++dropped_;
    return false;
  }
  try {
    // An exception is caught here because the caller is often a long-running loop, such as the
    // clock thread, that one bad record must not end.
    db_->insert(format, items, ts_us, once);
  } catch (const std::exception& e) {
    ++dropped_;
    std::fprintf(stderr, "logger: record dropped: %s\n", e.what());
  }
  return true;
}

// Does the timed work, with now in microseconds. A commit is due 900'000 us after the last one:
// last at 5'000'000, next at 5'900'000 or later, if there are uncommitted rows and writing is not
// paused. held() is tested here rather than through commit(), so a hold prints no error and leaves
// last_commit_us_ alone; once it is lifted, the overdue commit goes out on the next tick.
void LoggerService::tick(std::uint64_t now) {
  std::lock_guard lk(mutex_);
  if (!db_) return;
  if (writing_ && db_->dirty() && now - last_commit_us_ >= 900'000 && !held()) {
    if (auto r = db_->commit(); !r) std::fprintf(stderr, "logger: %s\n", r.error().c_str());
    // Moved on after a failure too, so a failing commit is tried again after another 0.9 s and not
    // on every tick.
    last_commit_us_ = now;
  }
  // The in-memory database keeps about one hour of rows, and old ones are removed once a minute at
  // most. With now at 4'000'000'000 the cut is at 400'000'000; below one hour the cut is 0, since
  // the unsigned difference would wrap round.
  if (db_->in_memory() && now - last_prune_us_ >= 60'000'000) {
    db_->prune_before(now > 3'600'000'000ull ? now - 3'600'000'000ull : 0);
    last_prune_us_ = now;
  }
}

bool LoggerService::highrate() {
  std::lock_guard lk(mutex_);
  return highrate_;
}

// Takes all values under one lock, so they belong to the same moment. "instance" is null when
// nothing is open, and "dropped_records" runs on across instances, as start and stop do not reset
// it.
json LoggerService::status() {
  std::lock_guard lk(mutex_);
  return {{"instance", db_ ? json(name_) : json(nullptr)},
          {"writing", db_ && writing_},
          {"read_only", db_ && db_->read_only()},
          {"highrate", highrate_},
          {"rows", db_ ? db_->row_count() : 0},
          {"uncommitted", db_ && db_->dirty()},
          {"dropped_records", dropped_}};
}

// The way to commit for code that must report a hold as an error. Needs mutex_ held by the caller.
std::expected<void, std::string> LoggerService::commit(LoggerDb& db) {
  if (held()) return std::unexpected("The commit is held");
  return db.commit();
}

// Runs a handler on the open database with mutex_ held for its whole length, and turns exceptions
// into a failed reply. The handler must not call a method that locks mutex_, such as running() or
// instance().
CommandResult LoggerService::with_db(const std::function<CommandResult(LoggerDb&)>& fn) {
  std::lock_guard lk(mutex_);
  if (!db_) return std::unexpected(CommandError::failed("The logger is not running"));
  try {
    return fn(*db_);
  } catch (const std::exception& e) {
    return std::unexpected(CommandError::failed(e.what()));
  }
}

// The handlers keep a pointer to this object, so it has to live as long as the server can call
// them.
void LoggerService::register_commands(kvr_interface::rpc::RpcServer& rpc) {
  kvr_interface::params::add_commands(params_, rpc);
  rpc.add_command("save_parameters", [this](DesBuf&) -> CommandResult {
    if (auto r = params_.save_parameters(); !r) return std::unexpected(r.error());
    return Bytes{};
  });
  rpc.add_command("get_messages", [this](DesBuf&) {
    return with_db([](LoggerDb& db) -> CommandResult {
      SerBuf b;
      for (const auto& [id, format] : db.streams()) {
        // One nested pair of id and format for each stream; the id is what a query names the
        // stream by.
        b.push_nest();
        b.push_value_typed(SerdesValue::uint32(id));
        b.push_str_typed(format);
        b.push_denest();
      }
      return std::move(b).take();
    });
  });
  // Both commands share the parser and the reply layout and differ in how the columns are encoded.
  // kind is captured by value because the loop variable is gone by the time a call arrives.
  for (auto kind : {QueryKind::Float, QueryKind::Value}) {
    rpc.add_command(kind == QueryKind::Float ? "query_float" : "query", [this, kind](DesBuf& args) {
      // The reader holds the whole argument run; copy it out for the query parser.
      Bytes bytes = args.pop_bytes(args.remaining());
      auto reqs = parse_query_args(bytes);
      // Parsed before the database is asked for, so a malformed query is reported as such even
      // while no logger runs.
      if (!reqs) return CommandResult(std::unexpected(CommandError::wrong_arguments(reqs.error())));
      return with_db(
          [&](LoggerDb& db) -> CommandResult { return encode_query_reply(db, *reqs, kind, reply_time_us(db)); });
    });
  }
  // Commits the paused rows first and sets writing_ afterwards; if that commit fails, the logger
  // stays in the mode it was in.
  rpc.add_command("start_write", [this](DesBuf&) {
    return with_db([this](LoggerDb& db) -> CommandResult {
      if (db.read_only()) return std::unexpected(kReadOnly);
      if (auto r = commit(db); !r) return std::unexpected(CommandError::failed(r.error()));
      writing_ = true;
      last_commit_us_ = now_us();
      return Bytes{};
    });
  });
  // If the commit fails, writing stays on and the rows remain due. On a read-only database there
  // is nothing to commit and just the flag changes.
  rpc.add_command("stop_write", [this](DesBuf&) {
    return with_db([this](LoggerDb& db) -> CommandResult {
      // Rows taken while writing are due on the card; only later ones wait for a write.
      if (writing_ && !db.read_only()) {
        if (auto r = commit(db); !r) return std::unexpected(CommandError::failed(r.error()));
      }
      writing_ = false;
      return Bytes{};
    });
  });
  // Commits now, paused or not, and leaves the writing mode unchanged. The next timed commit then
  // counts from here.
  rpc.add_command("write_db", [this](DesBuf&) {
    return with_db([this](LoggerDb& db) -> CommandResult {
      if (db.read_only()) return std::unexpected(kReadOnly);
      if (auto r = commit(db); !r) return std::unexpected(CommandError::failed(r.error()));
      last_commit_us_ = now_us();
      return Bytes{};
    });
  });
  // Takes exactly one non-empty text, the new path as seen on the board. The checks run before the
  // file is touched, so a refused call leaves the database where it was.
  rpc.add_command("rename_db", [this](DesBuf& args) {
    auto all = args.pop_all_values_typed().into_list();
    std::optional<std::string> target;
    if (all && all->size() == 1) {
      if (auto t = (*all)[0].into_string()) target = *t;
    }
    if (!target || target->empty()) {
      return CommandResult(std::unexpected(CommandError::wrong_arguments("Expected the new database path")));
    }
    return with_db([&](LoggerDb& db) -> CommandResult {
      if (db.in_memory() && !db.read_only()) {
        return std::unexpected(CommandError::failed("The temporary database cannot be renamed"));
      }
      if (db.read_only()) return std::unexpected(kReadOnly);
      if (held()) return std::unexpected(CommandError::failed("The commit is held"));
      // The project file only moves within the card directory.
      const fs::path to = board_path(root_, *target).lexically_normal();
      // The path is normalized first, so ".." cannot hide the real directory:
      // "/mnt/sdcard/a/../b.db" becomes "/mnt/sdcard/b.db" and passes, while "/mnt/sdcard/../b.db"
      // has another parent and is refused. The trailing slash in "/mnt/sdcard/" makes parent_path
      // give that directory itself and not the one above.
      if (to.parent_path() != board_path(root_, "/mnt/sdcard/").lexically_normal().parent_path() ||
          !valid_name(to.filename().string()) || to.filename() == kTempDb) {
        return std::unexpected(CommandError::failed("Not a file of the card directory: " + *target));
      }
      std::error_code ec;
      // symlink_status looks at the link itself, so a link that points nowhere also counts as an
      // existing file.
      if (fs::exists(fs::symlink_status(to, ec))) {
        return std::unexpected(CommandError::failed("A file already exists at " + *target));
      }
      if (auto r = db.rename_to(to); !r) return std::unexpected(CommandError::failed(r.error()));
      // The instance takes the new file's name: from now on unit() finds it under that name and no
      // longer under the old one.
      name_ = to.filename().string();
      last_commit_us_ = now_us();
      set_db_params();
      return Bytes{};
    });
  });
  // Sets a flag that the clock thread reads through highrate(). with_db supplies the lock and
  // refuses the call while the logger is stopped.
  rpc.add_command("start_temp_highrate_data", [this](DesBuf&) {
    return with_db([this](LoggerDb&) -> CommandResult {
      highrate_ = true;
      return Bytes{};
    });
  });
  rpc.add_command("stop_temp_highrate_data", [this](DesBuf&) {
    return with_db([this](LoggerDb&) -> CommandResult {
      highrate_ = false;
      return Bytes{};
    });
  });
  rpc.add_command("is_writing", [this](DesBuf&) {
    return with_db([this](LoggerDb& db) -> CommandResult {
      SerBuf b;
      // Read only wins over writing_, which start() sets for such a database too.
      b.push_value_typed(SerdesValue::boolean(writing_ && !db.read_only()));
      return std::move(b).take();
    });
  });
}

}  // namespace instrument_sim
