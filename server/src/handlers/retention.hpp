#pragma once
// The findings-retention sweep: the one background timer of the server. It
// deletes findings older than the configured number of days in chunks, each
// chunk one statement under the store lock with a pause between chunks, so
// scans and commands interleave with a long sweep. Each statement is sized
// from how long the ones before it held the lock, so no writer waits long
// behind one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

struct RetentionSettings {
  std::int64_t days = 90;
  std::uint64_t interval_secs = 3600;
  std::int64_t chunk_rows = 5000;
};
// TARNWELL_FINDINGS_RETENTION_DAYS, then TARNWELL_RETENTION_INTERVAL_SECS
// and TARNWELL_RETENTION_CHUNK_ROWS; an unusable value takes its default.
// nullopt when retention is off (days 0): the other two are not read.
std::optional<RetentionSettings> retention_settings_from_env();

// Waits on behalf of the task. Returns false when the task must stop (the
// server is draining); a stopped sleeper returns false at once.
class RetentionSleeper {
 public:
  virtual ~RetentionSleeper() = default;
  virtual bool sleep_for(std::chrono::nanoseconds d) = 0;
};

// The cutoff text of a sweep: `now` minus `days` days, in the form the
// findings writer stores scan times. Days beyond the calendar give the first
// instant of year 1, before every stored time.
std::string retention_cutoff(util::Timestamp now, std::int64_t days);

// How long one statement of a sweep should hold the store lock at most, the
// rows the first statement of a task deletes, the fewest rows a statement
// deletes, and how much one statement may grow over the one before.
inline constexpr std::chrono::milliseconds kStatementHoldTarget{40};
inline constexpr std::int64_t kStatementFirstRows = 100;
inline constexpr std::int64_t kStatementFloorRows = 10;
inline constexpr double kStatementGrowth = 4.0;

// Picks the row limit of each statement: at most `chunk_rows`, aimed at
// kStatementHoldTarget from the cost per row of the statement before.
class StatementSizer {
 public:
  explicit StatementSizer(std::int64_t chunk_rows);
  std::int64_t next_rows() const { return rows_; }
  // What a statement did: the rows it deleted and how long it held the lock.
  // A statement that deleted nothing teaches nothing.
  void record(std::int64_t deleted, std::chrono::nanoseconds hold);

 private:
  std::int64_t chunk_rows_;
  std::int64_t rows_;
};

struct SweepOutcome {
  std::int64_t deleted = 0;
  std::int64_t statements = 0;
  bool failed = false;
  // The longest time one statement held the store lock.
  std::chrono::nanoseconds longest_hold{0};
};
// One sweep: sized deletes until a statement deletes nothing, 200 statements
// ran, a statement fails or the sleeper stops; logs and metrics as it ends.
// The first form starts a fresh sizer; the task keeps one across sweeps.
SweepOutcome run_retention_sweep(AppState& state, std::int64_t days, std::int64_t chunk_rows,
                                 const util::Clock& clock, RetentionSleeper& sleeper);
SweepOutcome run_retention_sweep(AppState& state, std::int64_t days, StatementSizer& sizer,
                                 const util::Clock& clock, RetentionSleeper& sleeper);

// The task's body: the warm-up, the ticker and one sweep per tick, until the
// sleeper stops.
void retention_sweep_task(std::shared_ptr<AppState> state, RetentionSettings settings,
                          const util::Clock& clock, RetentionSleeper& sleeper);

// Reads the settings, logs what was decided and starts the task on a thread
// of its own (or logs that retention is off).
void start_findings_retention(std::shared_ptr<AppState> state);
// Stops the task between two statements and waits for its thread; a no-op
// when none runs. Called while the server drains.
void stop_findings_retention();

}  // namespace tarnwell::server::handlers
