#include "storage/findings_store.hpp"

#include <limits>

#include "scanner/pii_rules.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarnwell::storage {
namespace {

constexpr const char* kSelectFindings =
    "SELECT id, session_id, host_id, host_name, database_name, table_name, column_name, pii_type, severity, "
    "matched_value, confidence, scan_timestamp, compliance_tags, country_code, scan_session_id, "
    "vault_entry_id, "
    "is_masked, row_number, last_modified_at FROM scan_findings_history WHERE 1=1";

std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> optional_text(const Row& row, std::size_t i) {
  if (auto* t = row.at(i).as_text()) return *t;
  return std::nullopt;
}

std::vector<std::string> tags_from_stored(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string like_pattern(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return "%" + escaped + "%";
}

// Runs `body` inside one deferred transaction, rolling back on any failure.
template <class Body>
Status in_transaction(Connection conn, const char* begin_failed, const char* commit_failed, Body&& body) {
  if (auto s = conn.execute_batch("BEGIN DEFERRED"); !s) return Err{begin_failed + s.error()};
  Status outcome = body();
  if (outcome) {
    if (auto s = conn.execute_batch("COMMIT"); !s) outcome = Err{commit_failed + s.error()};
  }
  if (!outcome && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return outcome;
}

}  // namespace

std::string stored_finding_time(models::FindingTime t) { return util::format_rfc3339(t); }

BuiltQuery build_findings_query(const FindingsQuery& q) {
  BuiltQuery b{kSelectFindings, {}};
  auto next = [&](auto&& v) {
    b.params.emplace_back(std::forward<decltype(v)>(v));
    return std::to_string(b.params.size());
  };
  if (q.session_id) b.sql += " AND session_id = ?" + next(*q.session_id);
  // Insertion order (the rowid): findings stored while a caller pages come
  // after every page already read, so paging neither repeats nor skips. A
  // cursor names the last finding read.
  if (q.after_id)
    b.sql +=
        " AND rowid > (SELECT c.rowid FROM scan_findings_history c WHERE c.id = ?" + next(*q.after_id) + ")";
  if (q.severity) b.sql += " AND severity = ?" + next(util::ascii_lower(*q.severity));
  if (q.pii_type) b.sql += " AND pii_type = ?" + next(*q.pii_type);
  if (q.search && !util::trim_white_space(*q.search).empty()) {
    std::string n = next(like_pattern(*q.search));
    b.sql += " AND (host_name LIKE ?" + n + " ESCAPE '\\' OR database_name LIKE ?" + n +
             " ESCAPE '\\' OR table_name LIKE ?" + n + " ESCAPE '\\' OR column_name LIKE ?" + n +
             " ESCAPE '\\' OR pii_type LIKE ?" + n + " ESCAPE '\\')";
  }
  std::uint64_t limit = q.limit == 0 ? 1 : q.limit;
  auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  b.sql += " ORDER BY rowid ASC LIMIT ?" + next(static_cast<std::int64_t>(limit > max ? max : limit));
  return b;
}

Result<models::FindingRecord> finding_from_row(const Row& row) {
  models::FindingRecord f;
  f.id = TW_TRY(row.text(0));
  f.host_id = TW_TRY(row.text(2));
  f.host_name = TW_TRY(row.text(3));
  f.database_name = TW_TRY(row.text(4));
  f.table_name = TW_TRY(row.text(5));
  f.column_name = TW_TRY(row.text(6));
  f.pii_type = models::pii_type_from_stored_text(TW_TRY(row.text(7)));
  f.severity = models::severity_from_stored_text(TW_TRY(row.text(8)));
  f.matched_value = TW_TRY(row.text(9));
  auto confidence = TW_TRY(row.i64(10));
  f.confidence = static_cast<std::uint8_t>(confidence < 0 ? 0 : confidence > 100 ? 100 : confidence);
  auto stamp = TW_TRY(row.text(11));
  // A time that does not read is a damaged row, not "now".
  auto parsed = util::parse_rfc3339_utc(stamp);
  if (!parsed) return Err{"Invalid scan_timestamp at index: 11: " + parsed.error()};
  f.scan_timestamp = *parsed;
  f.compliance_tags = tags_from_stored(TW_TRY(row.text(12)));
  f.country_code = optional_text(row, 13);
  f.scan_session_id = optional_text(row, 14);
  f.vault_entry_id = optional_text(row, 15);
  if (auto* m = row.at(16).as_integer();
      m && *m >= std::numeric_limits<std::int32_t>::min() && *m <= std::numeric_limits<std::int32_t>::max())
    f.is_masked = *m != 0;
  if (auto* n = row.at(17).as_integer(); n && *n >= 0) f.row_number = static_cast<std::uint64_t>(*n);
  f.last_modified_at = optional_text(row, 18);
  f.classification = scanner::classification_for_pii_type(f.pii_type);
  return f;
}

Status SqliteFindingsStore::insert_findings(std::string_view session_id,
                                            const std::vector<models::FindingRecord>& findings) {
  if (findings.empty()) return {};
  auto g = db_->lock();
  return in_transaction(*g, "findings transaction failed: ", "commit findings failed: ", [&]() -> Status {
    auto st = g->prepare(
        "INSERT OR REPLACE INTO scan_findings_history (id, session_id, host_id, host_name, database_name, "
        "table_name, column_name, pii_type, severity, matched_value, confidence, scan_timestamp, "
        "compliance_tags, "
        "country_code, scan_session_id, vault_entry_id, is_masked, row_number, last_modified_at) VALUES (?1, "
        "?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    if (!st) return Err{"prepare findings insert failed: " + st.error()};
    for (const auto& f : findings) {
      nlohmann::json tags = nlohmann::json::array();
      for (const auto& t : f.compliance_tags) tags.push_back(t);
      std::optional<std::int64_t> masked;
      if (f.is_masked) masked = *f.is_masked ? 1 : 0;
      Status done = st->bind_all(
          {f.id, std::string(session_id), f.host_id, f.host_name, f.database_name, f.table_name,
           f.column_name, models::pii_type_as_str(f.pii_type),
           std::string(models::severity_as_str(f.severity)), f.matched_value,
           static_cast<std::int64_t>(f.confidence), stored_finding_time(f.scan_timestamp), compact_json(tags),
           f.country_code, f.scan_session_id, f.vault_entry_id, masked, f.row_number, f.last_modified_at});
      if (done) {
        auto ran = st->run();
        if (!ran) done = Err{ran.error()};
      }
      (void)st->reset();
      if (!done) return Err{"insert finding failed: " + done.error()};
    }
    return {};
  });
}

Result<FindingsPage> SqliteFindingsStore::query_findings(const FindingsQuery& query) {
  auto built = build_findings_query(query);
  auto g = db_->read();
  auto st = g->prepare(built.sql);
  if (!st) return Err{"prepare findings query failed: " + st.error()};
  if (auto s = st->bind_all(built.params); !s) return Err{"query findings failed: " + s.error()};
  FindingsPage page;
  while (TW_TRY(st->step())) page.items.push_back(TW_TRY(finding_from_row(st->row())));
  std::uint64_t limit = query.limit == 0 ? 1 : query.limit;
  if (!page.items.empty() && page.items.size() == limit) page.next_cursor = page.items.back().id;
  return page;
}

Result<std::uint64_t> SqliteFindingsStore::count_session_findings(std::string_view session_id) {
  auto g = db_->read();
  // A failure is reported: a count of 0 would read as "no findings".
  auto row = g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = ?1",
                          {std::string(session_id)});
  if (!row) return Err{"count findings failed: " + row.error()};
  auto n = row->i64(0);
  if (!n) return Err{"count findings failed: " + n.error()};
  return static_cast<std::uint64_t>(*n < 0 ? 0 : *n);
}

Result<std::uint64_t> SqliteFindingsStore::prune_findings_before(std::string_view cutoff,
                                                                 std::int64_t limit) {
  auto g = db_->lock();
  auto n = g->execute(
      "DELETE FROM scan_findings_history WHERE id IN ( SELECT id FROM scan_findings_history WHERE "
      "scan_timestamp < "
      "?1 ORDER BY id ASC LIMIT ?2 )",
      {std::string(cutoff), limit});
  if (!n) return Err{"retention delete failed: " + n.error()};
  return static_cast<std::uint64_t>(*n);
}

Result<FindingsAggregate> SqliteFindingsStore::aggregate_session_findings(std::string_view session_id) {
  auto g = db_->read();
  auto st = g->prepare(
      "SELECT severity, pii_type, COUNT(*) FROM scan_findings_history WHERE session_id = ?1 GROUP BY "
      "severity, "
      "pii_type");
  if (!st) return Err{"prepare aggregate failed: " + st.error()};
  if (auto s = st->bind_all({std::string(session_id)}); !s)
    return Err{"query aggregate failed: " + s.error()};
  FindingsAggregate agg;
  while (TW_TRY(st->step())) {
    Row row = st->row();
    auto severity = TW_TRY(row.text(0));
    auto type = TW_TRY(row.text(1));
    auto count = TW_TRY(row.i64(2));
    std::uint64_t n = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    agg.total += n;
    std::string lowered = util::ascii_lower(severity);
    if (lowered == "low")
      agg.low += n;
    else if (lowered == "medium")
      agg.medium += n;
    else if (lowered == "high")
      agg.high += n;
    else if (lowered == "critical")
      agg.critical += n;
    agg.by_pii_type[type] += n;
  }
  return agg;
}

Status SqliteFindingsStore::upsert_table_inventory(const std::vector<TableInventoryEntry>& entries) {
  if (entries.empty()) return {};
  auto g = db_->lock();
  return in_transaction(*g, "inventory transaction failed: ", "commit inventory failed: ", [&]() -> Status {
    auto st = g->prepare(
        "INSERT INTO scan_table_inventory (session_id, host_id, host_name, database_name, table_name, "
        "finding_count, scanned_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(session_id, host_id, "
        "database_name, table_name) DO UPDATE SET finding_count = excluded.finding_count, scanned_at = "
        "excluded.scanned_at, host_name = excluded.host_name");
    if (!st) return Err{"prepare inventory upsert failed: " + st.error()};
    for (const auto& e : entries) {
      Status done = st->bind_all({e.session_id, e.host_id, e.host_name, e.database_name, e.table_name,
                                  e.finding_count, e.scanned_at});
      if (done) {
        auto ran = st->run();
        if (!ran) done = Err{ran.error()};
      }
      (void)st->reset();
      if (!done) return Err{"inventory upsert failed: " + done.error()};
    }
    return {};
  });
}

Result<std::vector<TableInventoryEntry>> SqliteFindingsStore::list_table_inventory(
    std::string_view session_id) {
  auto g = db_->read();
  auto st = g->prepare(
      "SELECT session_id, host_id, host_name, database_name, table_name, finding_count, scanned_at FROM "
      "scan_table_inventory WHERE session_id = ?1 ORDER BY host_name, database_name, table_name");
  if (!st) return Err{"prepare inventory select failed: " + st.error()};
  if (auto s = st->bind_all({std::string(session_id)}); !s)
    return Err{"inventory select failed: " + s.error()};
  std::vector<TableInventoryEntry> out;
  while (true) {
    auto has_row = st->step();
    if (!has_row) return Err{"inventory row decode failed: " + has_row.error()};
    if (!*has_row) break;
    Row row = st->row();
    auto decode = [&]() -> Result<TableInventoryEntry> {
      TableInventoryEntry e;
      e.session_id = TW_TRY(row.text(0));
      e.host_id = TW_TRY(row.text(1));
      e.host_name = TW_TRY(row.text(2));
      e.database_name = TW_TRY(row.text(3));
      e.table_name = TW_TRY(row.text(4));
      e.finding_count = TW_TRY(row.i64(5));
      e.scanned_at = TW_TRY(row.text(6));
      return e;
    };
    auto e = decode();
    if (!e) return Err{"inventory row decode failed: " + e.error()};
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tarnwell::storage
