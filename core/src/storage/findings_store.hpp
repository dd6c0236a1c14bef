#pragma once
// The findings history behind one interface: batches of findings stored per
// scan session, paged in insertion order, counted, aggregated and pruned, plus the
// per-table inventory of a session. Every operation returns a value or an
// error text; none throws and none logs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/finding.hpp"
#include "storage/database.hpp"

namespace tarnwell::storage {

struct FindingsQuery {
  std::optional<std::string> session_id;
  std::optional<std::string> after_id;  // cursor: only findings stored after this one
  std::optional<std::string> severity;  // compared after ASCII lower-casing
  std::optional<std::string> pii_type;  // compared with the stored text exactly
  std::optional<std::string> search;    // substring of host, database, table, column or type
  std::uint64_t limit = 0;              // 0 counts as 1
};

struct FindingsPage {
  std::vector<models::FindingRecord> items;  // in insertion order
  std::optional<std::string> next_cursor;    // the last id when the page is full
};

struct FindingsAggregate {
  std::uint64_t total = 0;
  std::uint64_t critical = 0;
  std::uint64_t high = 0;
  std::uint64_t medium = 0;
  std::uint64_t low = 0;
  std::map<std::string, std::uint64_t> by_pii_type;  // stored type text -> count
};

struct TableInventoryEntry {
  std::string session_id;
  std::string host_id;
  std::string host_name;
  std::string database_name;
  std::string table_name;
  std::int64_t finding_count = 0;
  std::string scanned_at;

  friend bool operator==(const TableInventoryEntry&, const TableInventoryEntry&) = default;
};

class FindingsStore {
 public:
  virtual ~FindingsStore() = default;

  // Stores the batch under `session_id` in one transaction, replacing
  // findings with the same id; all or nothing.
  virtual Status insert_findings(std::string_view session_id,
                                 const std::vector<models::FindingRecord>& findings) = 0;
  virtual Result<FindingsPage> query_findings(const FindingsQuery& query) = 0;
  virtual Result<std::uint64_t> count_session_findings(std::string_view session_id) = 0;
  // Deletes at most `limit` findings whose timestamp text sorts before
  // `cutoff` (written in the stored form), lowest ids first.
  virtual Result<std::uint64_t> prune_findings_before(std::string_view cutoff, std::int64_t limit) = 0;
  virtual Result<FindingsAggregate> aggregate_session_findings(std::string_view session_id) = 0;
  virtual std::string_view backend_name() const = 0;
  // Records or refreshes one row per entry in one transaction.
  virtual Status upsert_table_inventory(const std::vector<TableInventoryEntry>& entries) = 0;
  virtual Result<std::vector<TableInventoryEntry>> list_table_inventory(std::string_view session_id) = 0;
};

// The findings store on the encrypted store. Each operation holds the
// Database lock from its first statement to its last, so the caller must not
// hold it.
class SqliteFindingsStore final : public FindingsStore {
 public:
  explicit SqliteFindingsStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Status insert_findings(std::string_view session_id,
                         const std::vector<models::FindingRecord>& findings) override;
  Result<FindingsPage> query_findings(const FindingsQuery& query) override;
  Result<std::uint64_t> count_session_findings(std::string_view session_id) override;
  Result<std::uint64_t> prune_findings_before(std::string_view cutoff, std::int64_t limit) override;
  Result<FindingsAggregate> aggregate_session_findings(std::string_view session_id) override;
  std::string_view backend_name() const override { return "sqlite"; }
  Status upsert_table_inventory(const std::vector<TableInventoryEntry>& entries) override;
  Result<std::vector<TableInventoryEntry>> list_table_inventory(std::string_view session_id) override;

 private:
  std::shared_ptr<Database> db_;
};

// The SQL and parameters of a findings query, as query_findings runs it.
struct BuiltQuery {
  std::string sql;
  Params params;
};
BuiltQuery build_findings_query(const FindingsQuery& query);

// The stored text of a finding's time: RFC 3339 UTC with "+00:00".
std::string stored_finding_time(models::FindingTime t);
// One row of the findings SELECT (columns in its order) as a record.
Result<models::FindingRecord> finding_from_row(const Row& row);

}  // namespace tarnwell::storage
