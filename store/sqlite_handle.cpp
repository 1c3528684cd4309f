#include "store/sqlite_handle.h"

int SqliteConnection::Open(const std::string& path) {
  Close();
  // No mutex of SQLite's own: each connection is used by one thread only.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  openErrno_ = result == SQLITE_OK ? 0 : sqlite3_system_errno(db_);
  if (result != SQLITE_OK) Close();
  return result;
}

void SqliteConnection::Close() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

int SqliteConnection::Execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int SqliteConnection::QueryInteger(const char* sql, int64_t fallback, int64_t& value) {
  value = fallback;
  SqliteStatement statement;
  int result = statement.Prepare(*this, sql);
  if (result != SQLITE_OK) return result;
  result = statement.Step();
  if (result == SQLITE_ROW) value = statement.Integer(0);
  return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

int SqliteStatement::Prepare(const SqliteConnection& connection, const char* sql) {
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  return sqlite3_prepare_v3(connection.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                            nullptr);
}

std::string_view SqliteStatement::Bytes(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}
