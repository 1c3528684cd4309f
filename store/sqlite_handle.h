#pragma once
// A thin owner of an SQLite connection and of its prepared statements: nothing throws, every
// call gives SQLite's own result code.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

class SqliteStatement;

class SqliteConnection {
 public:
  SqliteConnection() = default;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() { Close(); }

  // Opens (or creates) the file at path, read and write; SQLITE_OK or the failure.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  // The system's error number behind the last failure, that of a failed Open included.
  int SystemErrno() const { return db_ != nullptr ? sqlite3_system_errno(db_) : openErrno_; }

  // Statements without results, one after the other.
  int Execute(const char* sql);
  // The single integer that sql yields (fallback when it yields no row); SQLITE_OK or the
  // failure.
  int QueryInteger(const char* sql, int64_t fallback, int64_t& value);

 private:
  sqlite3* db_ = nullptr;
  int openErrno_ = 0;
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { sqlite3_finalize(statement_); }

  int Prepare(const SqliteConnection& connection, const char* sql);
  // Ready for the next use: results dropped, parameters kept until bound again.
  void Reset() { sqlite3_reset(statement_); }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void Bind(int index, std::string_view bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
  }
  void BindText(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or the failure.
  int Step() { return sqlite3_step(statement_); }
  int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // Valid until the next Step or Reset.
  std::string_view Bytes(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
};
