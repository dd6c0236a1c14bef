#pragma once
// A SQLite file with one keyed table, people(id, mail), whose every row holds
// the address `mail(i)` for i from 1 to `rows`: a large source that has a
// finding on each row.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tarnwell::test_support {

// False when the file cannot be written.
inline bool write_mail_table(const std::filesystem::path& file, int rows,
                             const std::function<std::string(int)>& mail) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN; CREATE TABLE people (id INTEGER PRIMARY KEY, mail TEXT)", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO people VALUES (?1, ?2)", -1, &st, nullptr) == SQLITE_OK;
  for (int i = 1; ok && i <= rows; ++i) {
    const std::string v = mail(i);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace tarnwell::test_support
