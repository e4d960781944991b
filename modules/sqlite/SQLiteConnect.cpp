/*
 * Wraps one SQLite connection handle and at most one prepared statement. Connect opens the handle
 * and PrepareStmt replaces the statement. ExecuteUpdata then runs the statement once, or NextStep
 * walks its rows while the readers read the current row and the Bind calls fill its parameters.
 * Readers and binders test for the handle or statement first and answer defaults or false without
 * one.
 */
#include "SQLiteConnect.h"

SQLiteConnect::SQLiteConnect(const char* fileName, int32_t busyTimeout)
    : m_fileName(fileName != nullptr ? fileName : ""), m_busyTimeout(busyTimeout) {}

SQLiteConnect::~SQLiteConnect() {
  // Statements go before the handle: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  Finalize();
  if (m_db != nullptr) sqlite3_close(m_db);
}

void SQLiteConnect::Finalize() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
  m_columns.clear();
  m_paramCount = 0;
}

bool SQLiteConnect::Connect() {
  if (m_db != nullptr) return false;
  m_stepError.clear();
  // A failed open still gives a handle: it stays, so GetErr can say why.
  if (sqlite3_open(m_fileName.c_str(), &m_db) != SQLITE_OK) return false;
  if (m_busyTimeout > 0) sqlite3_busy_timeout(m_db, m_busyTimeout);
  return true;
}

bool SQLiteConnect::CloseConnect() {
  if (m_db == nullptr) return false;
  m_stepError.clear();
  Finalize();
  // m_db is reset so a later Connect can open the file again.
  sqlite3_close(m_db);
  m_db = nullptr;
  return true;
}

bool SQLiteConnect::PrepareStmt(const char* text, int32_t length) {
  if (m_db == nullptr) return false;
  m_stepError.clear();
  Finalize();
  sqlite3_stmt* prepared = nullptr;
  // Length 0 becomes -1, SQLite's read-to-NUL; with a null tail pointer only the first statement
  // is compiled, so "begin; commit" prepares just begin.
  if (sqlite3_prepare_v2(m_db, text != nullptr ? text : "", length == 0 ? -1 : length, &prepared, nullptr) !=
      SQLITE_OK) {
    // On failure SQLite leaves prepared null, and finalizing null does nothing.
    sqlite3_finalize(prepared);
    return false;
  }
  m_stmt = prepared;
  m_paramCount = sqlite3_bind_parameter_count(m_stmt);
  return true;
}

bool SQLiteConnect::ExecuteQuery() { return true; }

bool SQLiteConnect::ExecuteUpdata() {
  if (m_stmt == nullptr) return false;
  // The message is copied before Finalize, so the finalize's own call into SQLite cannot replace
  // what GetErr reports.
  const int result = sqlite3_step(m_stmt);
  const bool done = result == SQLITE_DONE || result == SQLITE_ROW;
  if (!done) m_stepError = sqlite3_errmsg(m_db);
  Finalize();
  return done;
}

SQLiteConnect::Step SQLiteConnect::NextStep() {
  if (m_stmt == nullptr) return Step::kFailed;
  m_stepError.clear();
  // Busy and error codes alike give kFailed; no message is stored here, so GetErr falls back to
  // sqlite3_errmsg, and the statement stays current.
  switch (sqlite3_step(m_stmt)) {
    case SQLITE_ROW: return Step::kRow;
    case SQLITE_DONE: return Step::kDone;
    default: return Step::kFailed;
  }
}

bool SQLiteConnect::FreeQuery() {
  if (m_stmt == nullptr) return false;
  m_stepError.clear();
  Finalize();
  return true;
}

// A failed prepare skips the step; a transaction command replaces any current statement, so begin
// issued mid-query ends that query's rows.
bool SQLiteConnect::RunOnce(const char* text) { return PrepareStmt(text, 0) && ExecuteUpdata(); }
bool SQLiteConnect::BeginTransaction() { return RunOnce("begin"); }
bool SQLiteConnect::Commit() { return RunOnce("commit"); }
bool SQLiteConnect::Rollback() { return RunOnce("rollback"); }

const char* SQLiteConnect::GetErr() {
  if (m_db == nullptr) return "";
  return m_stepError.empty() ? sqlite3_errmsg(m_db) : m_stepError.c_str();
}

// sqlite3_changes reports the connection's most recent completed INSERT, UPDATE or DELETE, not
// necessarily the current statement.
int32_t SQLiteConnect::GetAffectedRows() { return m_db != nullptr ? sqlite3_changes(m_db) : 0; }
int64_t SQLiteConnect::GetLastInsertID() { return m_db != nullptr ? sqlite3_last_insert_rowid(m_db) : 0; }
int32_t SQLiteConnect::GetResCount() { return m_stmt != nullptr ? sqlite3_column_count(m_stmt) : 0; }

bool SQLiteConnect::HasColumn(int32_t position) const {
  // Example: with 3 result columns, positions 0 to 2 pass, and 3 or -1 make the readers return
  // their defaults.
  return m_stmt != nullptr && position >= 0 && position < sqlite3_column_count(m_stmt);
}

int32_t SQLiteConnect::GetInt(int32_t position) {
  return HasColumn(position) ? sqlite3_column_int(m_stmt, position) : 0;
}

int64_t SQLiteConnect::GetLong(int32_t position) {
  return HasColumn(position) ? sqlite3_column_int64(m_stmt, position) : 0;
}

float SQLiteConnect::GetFloat(int32_t position) {
  return HasColumn(position) ? static_cast<float>(sqlite3_column_double(m_stmt, position)) : 0.0f;
}

double SQLiteConnect::GetDouble(int32_t position) {
  return HasColumn(position) ? sqlite3_column_double(m_stmt, position) : 0.0;
}

const char* SQLiteConnect::GetString(int32_t position) {
  if (!HasColumn(position)) return "";
  const unsigned char* text = sqlite3_column_text(m_stmt, position);
  // SQL NULL gives a null text pointer, answered as ""; a returned pointer stays valid only until
  // the next step or finalize.
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

const char* SQLiteConnect::GetBytes(int32_t position, uint32_t& length) {
  length = 0;
  if (!HasColumn(position)) return nullptr;
  // The pointer first, then its length: the order in which the length
  // describes the bytes handed out.
  const void* bytes = sqlite3_column_blob(m_stmt, position);
  length = static_cast<uint32_t>(sqlite3_column_bytes(m_stmt, position));
  return static_cast<const char*>(bytes);
}

int32_t SQLiteConnect::GetCloType(int32_t position) {
  return HasColumn(position) ? sqlite3_column_type(m_stmt, position) : 0;
}

const char* SQLiteConnect::getCloName(int32_t position) {
  return HasColumn(position) ? sqlite3_column_name(m_stmt, position) : nullptr;
}

bool SQLiteConnect::InitKey() {
  // A non-empty map counts as filled; a statement with no named columns leaves it empty, so each
  // lookup rescans. Columns id and name fill {id: 0, name: 1}.
  if (!m_columns.empty()) return true;
  if (m_stmt == nullptr) return false;
  const int32_t count = sqlite3_column_count(m_stmt);
  for (int32_t i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(m_stmt, i);
    if (name != nullptr) m_columns.emplace(name, i);  // the first of repeated names stays
  }
  return true;
}

int32_t SQLiteConnect::GetKeyIdx(const char* name) {
  // -1 is outside every column range, so the name-based readers fall through to their defaults.
  if (name == nullptr || !InitKey()) return -1;
  const auto found = m_columns.find(name);
  return found != m_columns.end() ? found->second : -1;
}

bool SQLiteConnect::BindInt(int32_t position, int32_t value) {
  return m_stmt != nullptr && sqlite3_bind_int(m_stmt, position, value) == SQLITE_OK;
}

bool SQLiteConnect::BindLong(int32_t position, int64_t value) {
  return m_stmt != nullptr && sqlite3_bind_int64(m_stmt, position, value) == SQLITE_OK;
}

bool SQLiteConnect::BindDouble(int32_t position, double value) {
  return m_stmt != nullptr && sqlite3_bind_double(m_stmt, position, value) == SQLITE_OK;
}

bool SQLiteConnect::BindString(int32_t position, const char* text, int32_t length) {
  return m_stmt != nullptr &&
         sqlite3_bind_text(m_stmt, position, text, length == 0 ? -1 : length, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SQLiteConnect::BindBytes(int32_t position, const char* bytes, int32_t length) {
  // The length goes through unchanged: unlike BindString, 0 has no read-to-NUL meaning here.
  return m_stmt != nullptr && sqlite3_bind_blob(m_stmt, position, bytes, length, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SQLiteConnect::BindNull(int32_t position) {
  return m_stmt != nullptr && sqlite3_bind_null(m_stmt, position) == SQLITE_OK;
}
