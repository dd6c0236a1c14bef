#include "storage/sql.hpp"

#include <cstring>
#include <limits>

namespace tarnwell::storage {
namespace {

std::string errmsg(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "out of memory";
}

}  // namespace

std::string_view sql_type_name(SqlValue::Type t) {
  switch (t) {
    case SqlValue::Type::Null:
      return "Null";
    case SqlValue::Type::Integer:
      return "Integer";
    case SqlValue::Type::Real:
      return "Real";
    case SqlValue::Type::Text:
      return "Text";
    case SqlValue::Type::Blob:
      return "Blob";
  }
  return "Null";
}

// ---- Row ----

std::string_view Row::name(std::size_t i) const {
  if (names_ && i < names_->size()) return (*names_)[i];
  return {};
}

Status Row::check(std::size_t i) const {
  if (i >= values_.size()) return Err{"Invalid column index: " + std::to_string(i)};
  return {};
}

std::string Row::type_error(std::size_t i) const {
  return "Invalid column type " + std::string(sql_type_name(values_[i].type())) +
         " at index: " + std::to_string(i) + ", name: " + std::string(name(i));
}

Result<std::string> Row::text(std::size_t i) const {
  TW_TRY_VOID(check(i));
  if (auto* t = values_[i].as_text()) return *t;
  return Err{type_error(i)};
}

Result<std::optional<std::string>> Row::opt_text(std::size_t i) const {
  TW_TRY_VOID(check(i));
  if (values_[i].is_null()) return std::optional<std::string>();
  if (auto* t = values_[i].as_text()) return std::optional<std::string>(*t);
  return Err{type_error(i)};
}

Result<std::int64_t> Row::i64(std::size_t i) const {
  TW_TRY_VOID(check(i));
  if (auto* v = values_[i].as_integer()) return *v;
  return Err{type_error(i)};
}

Result<std::optional<std::int64_t>> Row::opt_i64(std::size_t i) const {
  TW_TRY_VOID(check(i));
  if (values_[i].is_null()) return std::optional<std::int64_t>();
  if (auto* v = values_[i].as_integer()) return std::optional<std::int64_t>(*v);
  return Err{type_error(i)};
}

Result<std::int32_t> Row::i32(std::size_t i) const {
  auto v = TW_TRY(i64(i));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return Err{"Integer " + std::to_string(v) + " out of range at index " + std::to_string(i)};
  return static_cast<std::int32_t>(v);
}

Result<double> Row::f64(std::size_t i) const {
  TW_TRY_VOID(check(i));
  if (auto* v = values_[i].as_real()) return *v;
  if (auto* v = values_[i].as_integer()) return static_cast<double>(*v);
  return Err{type_error(i)};
}

Result<bool> Row::boolean(std::size_t i) const {
  auto v = TW_TRY(i64(i));
  return v != 0;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
    names_ = std::move(o.names_);
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return Err{errmsg(db)};
  }
  if (!st) return Err{std::string("not a statement (empty SQL)")};
  // One statement per call: trailing SQL would be silently dropped otherwise.
  if (tail) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    for (char c : rest) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
        sqlite3_finalize(st);
        return Err{std::string("Multiple statements provided")};
      }
    }
  }
  return Statement(db, st);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(st_); }

Status Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case SqlValue::Type::Null:
      rc = sqlite3_bind_null(st_, index);
      break;
    case SqlValue::Type::Integer:
      rc = sqlite3_bind_int64(st_, index, *value.as_integer());
      break;
    case SqlValue::Type::Real:
      rc = sqlite3_bind_double(st_, index, *value.as_real());
      break;
    case SqlValue::Type::Text: {
      const auto& t = *value.as_text();
      rc = sqlite3_bind_text64(st_, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case SqlValue::Type::Blob: {
      const auto& b = *value.as_blob();
      rc = sqlite3_bind_blob64(st_, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return Err{errmsg(db_)};
  return {};
}

Status Statement::bind_all(const Params& params) {
  int needed = parameter_count();
  if (static_cast<int>(params.size()) != needed)
    return Err{"Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
               ", needed " + std::to_string(needed)};
  for (std::size_t i = 0; i < params.size(); ++i) TW_TRY_VOID(bind(static_cast<int>(i) + 1, params[i]));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{errmsg(db_)};
}

Result<std::int64_t> Statement::run() {
  bool has_row = TW_TRY(step());
  if (has_row) return Err{std::string("Execute returned results - did you mean to call query?")};
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status Statement::reset() {
  if (sqlite3_reset(st_) != SQLITE_OK) return Err{errmsg(db_)};
  return {};
}

void Statement::clear_bindings() { sqlite3_clear_bindings(st_); }

int Statement::column_count() const { return sqlite3_column_count(st_); }

SqlValue Statement::column(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(st_, i)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(st_, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
      int n = sqlite3_column_bytes(st_, i);
      return SqlValue(std::string(p ? p : "", static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, i));
      int n = sqlite3_column_bytes(st_, i);
      return SqlValue(Blob(p, p + n));
    }
    default:
      return SqlValue();
  }
}

Row Statement::row() const {
  int n = column_count();
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      const char* nm = sqlite3_column_name(st_, i);
      names->emplace_back(nm ? nm : "");
    }
    names_ = std::move(names);
  }
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column(i));
  return Row(names_, std::move(values));
}

// ---- Connection ----

std::string Connection::last_error() const { return errmsg(db_); }

Status Connection::execute_batch(std::string_view sql) const {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string e = msg ? msg : errmsg(db_);
    sqlite3_free(msg);
    return Err{std::move(e)};
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, const Params& params) const {
  auto st = TW_TRY(prepare(sql));
  TW_TRY_VOID(st.bind_all(params));
  return st.run();
}

Result<std::optional<Row>> Connection::query_optional(std::string_view sql, const Params& params) const {
  auto st = TW_TRY(prepare(sql));
  TW_TRY_VOID(st.bind_all(params));
  bool has_row = TW_TRY(st.step());
  if (!has_row) return std::optional<Row>();
  return std::optional<Row>(st.row());
}

Result<Row> Connection::query_one(std::string_view sql, const Params& params) const {
  auto row = TW_TRY(query_optional(sql, params));
  if (!row) return Err{std::string(kQueryReturnedNoRows)};
  return std::move(*row);
}

Result<std::vector<Row>> Connection::query_all(std::string_view sql, const Params& params) const {
  auto st = TW_TRY(prepare(sql));
  TW_TRY_VOID(st.bind_all(params));
  std::vector<Row> rows;
  while (TW_TRY(st.step())) rows.push_back(st.row());
  return rows;
}

// ---- ConnectionHandle ----

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

void ConnectionHandle::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<ConnectionHandle> open_connection(const std::filesystem::path& path, int flags) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos)
    return Err{"nul byte found in provided data at position: " + std::to_string(p.find('\0'))};
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string e = db ? errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Err{std::move(e)};
  }
  sqlite3_extended_result_codes(db, 1);
  return ConnectionHandle(db);
}

}  // namespace tarnwell::storage
