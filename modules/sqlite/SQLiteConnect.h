// SQLiteConnect: one database file, at most one open connection and at most
// one current prepared statement, over the SQLite C interface. It knows
// nothing of the engine; the script class "SQLite" owns one per object.
//
// Invariant: the column index and the bind-parameter count always describe
// the current statement. Every path that drops the statement (Finalize) clears
// both, so a by-name lookup never answers for an earlier statement.
//
// Results: no operation throws or logs. A statement that runs (ExecuteUpdata
// and the transaction operations) succeeds only when SQLite's step reports
// completion or a row; otherwise the operation answers false and GetErr keeps
// SQLite's message for the failed step although the statement is finalized.
//
// Threads: the class takes no lock of its own; callers serialise their use
// (the script binding holds CallLock for each whole call).
#ifndef QM_MODULES_SQLITE_SQLITECONNECT_H
#define QM_MODULES_SQLITE_SQLITECONNECT_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class SQLiteConnect {
 public:
  // What one step of a statement gave.
  enum class Step { kRow, kDone, kFailed };

  // Stores the file name and the busy time-out (milliseconds; 0 or less sets
  // none); opens nothing.
  SQLiteConnect(const char* fileName, int32_t busyTimeout);
  // Finalizes the statement and closes the connection.
  ~SQLiteConnect();
  SQLiteConnect(const SQLiteConnect&) = delete;
  SQLiteConnect& operator=(const SQLiteConnect&) = delete;

  // Opens the file. False when a handle is held already (also one kept from a
  // failed open, whose reason GetErr gives until CloseConnect).
  bool Connect();
  // Finalizes the statement and closes the handle; false when none is held.
  bool CloseConnect();
  // Prepares the first SQL statement of text (length 0: up to its NUL),
  // replacing the current one. False without a connection or when SQLite
  // refuses the text; then no statement is left.
  bool PrepareStmt(const char* text, int32_t length);
  // Runs nothing: the rows of a prepared query are fetched with Next.
  bool ExecuteQuery();
  // Steps the statement once and finalizes it: true when the step completed
  // or gave a row; false without a statement or when the step failed.
  bool ExecuteUpdata();
  // Steps the statement: true while a row is available. The statement stays
  // current after the last row.
  bool Next() { return NextStep() == Step::kRow; }
  // The same step, telling the end of the rows from a failure (kFailed also
  // without a statement).
  Step NextStep();
  // Finalizes the statement; false when there is none.
  bool FreeQuery();
  // "begin", "commit" and "rollback", prepared and run as ExecuteUpdata.
  bool BeginTransaction();
  bool Commit();
  bool Rollback();

  // SQLite's message for the last failure; "" without a connection.
  const char* GetErr();
  int32_t GetAffectedRows();
  int64_t GetLastInsertID();
  // Result columns of the statement, repeated names counted; 0 without one.
  int32_t GetResCount();

  // Column readers by position: a position that is negative or past the last
  // column, or no statement, gives the default (0, "", null).
  int32_t GetInt(int32_t position);
  int64_t GetLong(int32_t position);
  float GetFloat(int32_t position);
  double GetDouble(int32_t position);
  const char* GetString(int32_t position);
  const char* GetBytes(int32_t position, uint32_t& length);
  // 1 integer, 2 float, 3 text, 4 blob, 5 null; 0 for no such column.
  int32_t GetCloType(int32_t position);
  const char* getCloName(int32_t position);

  // The same readers by column name (case-sensitive; the first of repeated
  // names); an unknown name gives the default.
  int32_t GetInt(const char* name) { return GetInt(GetKeyIdx(name)); }
  int64_t GetLong(const char* name) { return GetLong(GetKeyIdx(name)); }
  float GetFloat(const char* name) { return GetFloat(GetKeyIdx(name)); }
  double GetDouble(const char* name) { return GetDouble(GetKeyIdx(name)); }
  const char* GetString(const char* name) { return GetString(GetKeyIdx(name)); }
  const char* GetBytes(const char* name, uint32_t& length) { return GetBytes(GetKeyIdx(name), length); }
  int32_t GetKeyType(const char* name) { return GetCloType(GetKeyIdx(name)); }

  // The position of a column name, or -1; fills the index on first use.
  int32_t GetKeyIdx(const char* name);
  // Fills the index: true when it is filled (or was), false without a statement.
  bool InitKey();

  // Binds to parameter position (from 1) of the current statement; true when
  // SQLite accepts it. Texts and blobs are copied by SQLite during the call.
  bool BindInt(int32_t position, int32_t value);
  bool BindLong(int32_t position, int64_t value);
  bool BindDouble(int32_t position, double value);
  bool BindString(int32_t position, const char* text, int32_t length);
  bool BindBytes(int32_t position, const char* bytes, int32_t length);
  bool BindNull(int32_t position);

  // The bind-parameter count of the current statement (0 without one).
  int32_t ParamCount() const { return m_paramCount; }
  bool HasStatement() const { return m_stmt != nullptr; }
  const std::string& FileName() const { return m_fileName; }
  int32_t BusyTimeout() const { return m_busyTimeout; }
  // Held by the script binding for the whole of each call on this object.
  std::mutex& CallLock() { return m_callLock; }

 private:
  // Drops the statement with its parameter count and column index.
  void Finalize();
  // True when position addresses a column of the current statement.
  bool HasColumn(int32_t position) const;
  // Prepares text and runs it once.
  bool RunOnce(const char* text);

  std::string m_fileName;
  int32_t m_busyTimeout;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  int32_t m_paramCount = 0;
  std::map<std::string, int32_t> m_columns;
  // SQLite's message for a failed step, kept past the finalize that follows
  // it; cleared by the next operation that talks to SQLite.
  std::string m_stepError;
  std::mutex m_callLock;
};

#endif  // QM_MODULES_SQLITE_SQLITECONNECT_H
