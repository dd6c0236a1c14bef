#include "handlers/scheduler.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <optional>

#include "handlers/connection.hpp"
#include "models/json_read.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "util/env.hpp"
#include "util/json_decode.hpp"
#include "util/json_write.hpp"

namespace tarnwell::server::handlers {
namespace {
using models::SchedulerConfig;
using nlohmann::json;

struct SchedulerConfigInput {
  std::optional<std::string> scan_time;
  std::optional<std::string> scan_mode;
  std::optional<bool> is_active;
  std::optional<std::vector<std::string>> host_ids;
  std::optional<std::vector<std::string>> pii_categories;
  std::optional<std::string> frequency;
  std::optional<std::vector<std::string>> days_of_week;
};

const util::JsonRecord<SchedulerConfigInput>& input_record() {
  using S = SchedulerConfigInput;
  static const util::JsonRecord<S> r{"SchedulerConfigInput",
                                     {
                                         util::json_optional("scan_time", &S::scan_time),
                                         util::json_optional("scan_mode", &S::scan_mode),
                                         util::json_optional("is_active", &S::is_active),
                                         util::json_optional("host_ids", &S::host_ids),
                                         util::json_optional("pii_categories", &S::pii_categories),
                                         util::json_optional("frequency", &S::frequency),
                                         util::json_optional("days_of_week", &S::days_of_week),
                                     }};
  return r;
}

std::vector<std::string> string_list(const std::optional<std::string>& text) {
  auto v = storage::parse_json_text_field(text);
  if (!v) return {};
  return v->get<std::vector<std::string>>();
}

std::string compact_list(const std::vector<std::string>& v) { return util::json_compact(json(v)); }

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// ---- local time ----

// The one instant a local date-time names, or nothing inside a
// daylight-saving gap or overlap.
std::optional<time_t> unique_local_instant(std::chrono::year_month_day date, int hour, int minute) {
  std::optional<time_t> found;
  int valid = 0;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    const time_t t = ::mktime(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    // mktime moves a time that does not exist with this flag; only a
    // reading that comes back unchanged names a real instant.
    if (back.tm_isdst != dst || back.tm_hour != hour || back.tm_min != minute || back.tm_mday != tm.tm_mday ||
        back.tm_mon != tm.tm_mon || back.tm_year != tm.tm_year)
      continue;
    if (!found || *found != t) ++valid;
    found = t;
  }
  if (valid != 1) return std::nullopt;
  return found;
}

// Hours and minutes of a schedule time: hour 2 and minute 0 when unreadable.
std::pair<std::uint64_t, std::uint64_t> scan_clock_time(const std::string& text) {
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    auto colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  auto hour = util::parse_unsigned(pieces[0]);
  std::optional<std::uint64_t> minute = pieces.size() > 1 ? util::parse_unsigned(pieces[1]) : std::nullopt;
  return {hour.value_or(2), minute.value_or(0)};
}

std::string countdown(std::int64_t s) {
  if (s <= 3599) return std::to_string(s / 60) + "m";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

}  // namespace

SchedulerConfig default_scheduler_config() {
  SchedulerConfig c;
  c.scan_time = "02:00";
  c.scan_mode = "hybrid";
  c.frequency = "daily";
  return c;
}

SchedulerConfig load_scheduler_config(storage::Connection conn) {
  auto row = conn.query_optional(
      "SELECT scan_time, scan_mode, is_active, last_run, last_heartbeat, host_ids, pii_categories, "
      "frequency, "
      "days_of_week FROM scan_scheduler WHERE id = 1");
  if (!row || !*row) return default_scheduler_config();
  const auto& r = **row;
  auto time = r.text(0);
  auto mode = r.text(1);
  auto active = r.i64(2);
  auto last_run = r.opt_text(3);
  auto heartbeat = r.opt_text(4);
  auto frequency = r.opt_text(7);
  if (!time || !mode || !active || !last_run || !heartbeat || !frequency) return default_scheduler_config();
  SchedulerConfig c;
  c.scan_time = *time;
  c.scan_mode = *mode;
  c.is_active = *active != 0;
  c.last_run = *last_run;
  c.last_heartbeat = *heartbeat;
  // A list column that is not a JSON array of strings reads as empty.
  auto list = [&](std::size_t i) {
    auto t = r.opt_text(i);
    return t ? string_list(*t) : std::vector<std::string>{};
  };
  c.host_ids = list(5);
  c.pii_categories = list(6);
  c.frequency = frequency->value_or("daily");
  c.days_of_week = list(8);
  return c;
}

Status save_scheduler_config(storage::Connection conn, const SchedulerConfig& c) {
  auto n = conn.execute(
      "INSERT OR REPLACE INTO scan_scheduler (id, scan_time, scan_mode, is_active, last_run, last_heartbeat, "
      "host_ids, pii_categories, frequency, days_of_week) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {c.scan_time, c.scan_mode, c.is_active, c.last_run, c.last_heartbeat, compact_list(c.host_ids),
       compact_list(c.pii_categories), c.frequency, compact_list(c.days_of_week)});
  if (!n) return Err{"write scheduler config failed: " + n.error()};
  return {};
}

std::vector<int> weekday_index(const std::vector<std::string>& days) {
  static constexpr std::array<std::string_view, 7> kNames{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::vector<int> out;
  for (const auto& d : days)
    for (int i = 0; i < 7; ++i)
      if (d == kNames[i]) out.push_back(i);
  return out;
}

json scheduler_status(const SchedulerConfig& c, const util::Clock& clock) {
  json out = json::object();
  out["is_active"] = c.is_active;
  out["frequency"] = c.frequency;
  out["scan_time"] = c.scan_time;
  out["days_of_week"] = c.days_of_week;
  out["last_run"] = c.last_run ? json(*c.last_run) : json(nullptr);
  out["last_heartbeat"] = c.last_heartbeat ? json(*c.last_heartbeat) : json(nullptr);
  out["next_run"] = nullptr;
  out["next_run_countdown"] = nullptr;
  if (!c.is_active) return out;

  const auto [hour, minute] = scan_clock_time(c.scan_time);
  if (hour > 23 || minute > 59) return out;
  const auto days = weekday_index(c.days_of_week);
  const bool filter = (c.frequency == "weekly" || c.frequency == "custom") && !days.empty();

  const util::Timestamp now = clock.now();
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  const time_t now_t = static_cast<time_t>(now_s.time_since_epoch().count());
  std::tm local{};
  if (!::localtime_r(&now_t, &local)) return out;
  const std::chrono::sys_days today{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) /
                                    local.tm_mday};
  for (int d = 0; d <= 7; ++d) {
    const std::chrono::sys_days date = today + std::chrono::days{d};
    const int weekday = static_cast<int>((std::chrono::weekday{date}.c_encoding() + 6) % 7);
    if (filter && std::find(days.begin(), days.end(), weekday) == days.end()) continue;
    auto at = unique_local_instant(std::chrono::year_month_day{date}, static_cast<int>(hour),
                                   static_cast<int>(minute));
    if (!at || *at <= now_t) continue;
    std::tm run{};
    ::localtime_r(&*at, &run);
    const util::Timestamp run_ts{std::chrono::seconds{*at}};
    out["next_run"] = util::format_rfc3339_offset(run_ts, static_cast<std::int32_t>(run.tm_gmtoff), false);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(run_ts - now).count();
    out["next_run_countdown"] = countdown(std::max<std::int64_t>(0, left));
    return out;
  }
  return out;
}

Result<json> get_scheduler_config(AppState& state, const json&) {
  auto* db = TW_TRY(store_of(state));
  auto guard = db->read();
  return models::scheduler_config_to_json(load_scheduler_config(guard.conn()));
}

Result<json> update_scheduler_config(AppState& state, const json& args) {
  const json* given = member(args, "config");
  auto input = models::read_value_with(given ? *given : args, input_record());
  if (!input) return Err{"invalid scheduler config: " + input.error()};
  auto& in = *input;
  auto* db = TW_TRY(store_of(state));
  // Load, merge and save under one hold, so concurrent changes never undo
  // each other.
  auto guard = db->lock();
  SchedulerConfig c = load_scheduler_config(guard.conn());
  if (in.scan_time) c.scan_time = std::move(*in.scan_time);
  if (in.scan_mode) c.scan_mode = std::move(*in.scan_mode);
  if (in.is_active) c.is_active = *in.is_active;
  if (in.host_ids) c.host_ids = std::move(*in.host_ids);
  if (in.pii_categories) c.pii_categories = std::move(*in.pii_categories);
  if (in.frequency) c.frequency = std::move(*in.frequency);
  if (in.days_of_week) c.days_of_week = std::move(*in.days_of_week);
  TW_TRY_VOID(save_scheduler_config(guard.conn(), c));
  return models::scheduler_config_to_json(c);
}

Result<json> toggle_scheduler(AppState& state, const json& args) {
  const json* v = member(args, "isActive");
  if (!v) v = member(args, "is_active");
  if (!v || !v->is_boolean()) return Err{std::string("isActive required")};
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  SchedulerConfig c = load_scheduler_config(guard.conn());
  c.is_active = v->get<bool>();
  TW_TRY_VOID(save_scheduler_config(guard.conn(), c));
  return json(nullptr);
}

Result<json> get_scheduler_status(AppState& state, const json&) {
  auto* db = TW_TRY(store_of(state));
  SchedulerConfig c = [&] {
    auto guard = db->read();
    return load_scheduler_config(guard.conn());
  }();
  return scheduler_status(c, util::system_clock());
}

Result<json> run_scheduler_now(AppState& state, const json&) {
  auto* db = TW_TRY(store_of(state));
  json payload;
  {
    auto guard = db->lock();
    SchedulerConfig c = load_scheduler_config(guard.conn());
    if (c.host_ids.empty()) {
      auto st = guard->prepare("SELECT id FROM universal_connections ORDER BY name ASC");
      if (!st) return Err{"prepare host query failed: " + st.error()};
      std::vector<std::string> ids;
      for (;;) {
        // A read that fails part-way would store a partial host list as the
        // schedule's own: fail instead, storing and publishing nothing.
        auto more = st->step();
        if (!more) return Err{"query hosts failed: " + more.error()};
        if (!*more) break;
        if (auto id = st->row().text(0)) ids.push_back(std::move(*id));
      }
      c.host_ids = std::move(ids);
    }
    if (c.host_ids.empty())
      return Err{std::string("No hosts configured for scheduled scan. Add hosts first.")};
    c.last_heartbeat = util::format_rfc3339(util::system_clock().now());
    TW_TRY_VOID(save_scheduler_config(guard.conn(), c));
    payload =
        json{{"host_ids", c.host_ids}, {"pii_categories", c.pii_categories}, {"scan_mode", c.scan_mode}};
  }
  (void)state.events.send(ServerEvent{ServerEvent::Kind::SchedulerTrigger, payload});
  return payload;
}

}  // namespace tarnwell::server::handlers
