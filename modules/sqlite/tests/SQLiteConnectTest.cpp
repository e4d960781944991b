// SQLiteConnect on its own, against real database files.
#include <gtest/gtest.h>

#include <string>

#include "SQLiteConnect.h"
#include "SqlitePeer.h"

namespace {
namespace QM_FILE_ID {

TEST(SQLiteConnect, ConnectionStates) {
  SqlitePeer peer;
  SQLiteConnect db(peer.Path("a.db").c_str(), 0);
  EXPECT_STREQ(db.GetErr(), "");
  EXPECT_FALSE(db.CloseConnect());
  EXPECT_FALSE(db.PrepareStmt("select 1", 0));
  ASSERT_TRUE(db.Connect());
  EXPECT_FALSE(db.Connect());  // already open: nothing changes
  EXPECT_TRUE(db.PrepareStmt("select 1", 0));
  EXPECT_TRUE(db.CloseConnect());
  EXPECT_FALSE(db.Next());  // the statement went with the connection
  EXPECT_FALSE(db.CloseConnect());

  // A path that cannot be opened keeps the failed handle until it is closed.
  SQLiteConnect bad(peer.Path("no/such/folder/b.db").c_str(), 0);
  EXPECT_FALSE(bad.Connect());
  EXPECT_NE(std::string(bad.GetErr()).find("unable to open"), std::string::npos) << bad.GetErr();
  EXPECT_FALSE(bad.Connect());
  EXPECT_TRUE(bad.CloseConnect());
  EXPECT_FALSE(bad.Connect());
}

TEST(SQLiteConnect, StatementsColumnsAndNames) {
  SqlitePeer peer;
  SQLiteConnect db(peer.Path("c.db").c_str(), 0);
  ASSERT_TRUE(db.Connect());
  ASSERT_TRUE(db.PrepareStmt("create table t(a integer, b text, c real, d blob)", 0));
  ASSERT_TRUE(db.ExecuteUpdata());
  // Only the first statement of a text is prepared.
  ASSERT_TRUE(db.PrepareStmt("insert into t values(1, 'x', 0.5, x'0001'); insert into t values(2, 'y', 1, null)", 0));
  ASSERT_TRUE(db.ExecuteUpdata());
  EXPECT_EQ(SqlitePeer::Tool(peer.Path("c.db"), "select count(*) from t"), "1\n");
  ASSERT_TRUE(db.PrepareStmt("insert into t values(?, ?, ?, ?)", 0));
  EXPECT_EQ(db.ParamCount(), 4);
  EXPECT_TRUE(db.BindLong(1, int64_t{1} << 40));
  EXPECT_TRUE(db.BindString(2, "text", 0));
  EXPECT_TRUE(db.BindDouble(3, 2.25));
  EXPECT_TRUE(db.BindNull(4));
  ASSERT_TRUE(db.ExecuteUpdata());
  EXPECT_EQ(db.ParamCount(), 0);
  EXPECT_EQ(db.GetAffectedRows(), 1);
  EXPECT_EQ(db.GetLastInsertID(), 2);

  ASSERT_TRUE(db.PrepareStmt("select a, b as a, c as A, d, b from t order by rowid", 0));
  EXPECT_EQ(db.GetResCount(), 5);
  EXPECT_EQ(db.GetKeyIdx("a"), 0);  // the first of repeated names
  EXPECT_EQ(db.GetKeyIdx("A"), 2);  // names are case-sensitive
  EXPECT_EQ(db.GetKeyIdx("zz"), -1);
  ASSERT_TRUE(db.Next());
  EXPECT_EQ(db.GetInt("a"), 1);
  EXPECT_STREQ(db.GetString(4), "x");
  EXPECT_FLOAT_EQ(db.GetFloat("A"), 0.5f);
  uint32_t length = 0;
  const char* blob = db.GetBytes(3, length);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(std::string(blob, 2), std::string("\0\1", 2));
  EXPECT_EQ(db.GetCloType(3), 4);
  ASSERT_TRUE(db.Next());
  EXPECT_EQ(db.GetLong(0), int64_t{1} << 40);
  EXPECT_EQ(db.GetInt(0), 0);  // the 32-bit reader gives SQLite's own narrowing
  EXPECT_STREQ(db.GetString(3), "");  // NULL
  EXPECT_EQ(db.GetCloType(3), 5);
  // Positions outside the columns, and unknown names, give the defaults.
  for (int32_t position : {-1, 5, 100}) {
    EXPECT_EQ(db.GetInt(position), 0);
    EXPECT_EQ(db.GetLong(position), 0);
    EXPECT_EQ(db.GetDouble(position), 0.0);
    EXPECT_STREQ(db.GetString(position), "");
    EXPECT_EQ(db.GetBytes(position, length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(db.GetCloType(position), 0);
    EXPECT_EQ(db.getCloName(position), nullptr);
  }
  EXPECT_EQ(db.GetKeyType("zz"), 0);
  EXPECT_FALSE(db.Next());
  EXPECT_TRUE(db.FreeQuery());
  EXPECT_FALSE(db.FreeQuery());
  EXPECT_EQ(db.GetKeyIdx("a"), -1);  // the index went with the statement

  // A failing prepare leaves no statement.
  EXPECT_FALSE(db.PrepareStmt("select x from nowhere", 0));
  EXPECT_NE(std::string(db.GetErr()).find("no such table"), std::string::npos);
  EXPECT_FALSE(db.Next());
  EXPECT_EQ(db.GetResCount(), 0);
}

TEST(SQLiteConnect, FailedStepsAnswerFalseAndKeepTheirMessage) {
  SqlitePeer peer;
  const std::string file = peer.Path("f.db");
  SQLiteConnect db(file.c_str(), 0);
  ASSERT_TRUE(db.Connect());
  EXPECT_FALSE(db.ExecuteUpdata());  // nothing to run
  ASSERT_TRUE(db.PrepareStmt("create table t(k integer unique)", 0));
  ASSERT_TRUE(db.ExecuteUpdata());
  ASSERT_TRUE(db.PrepareStmt("insert into t values(1)", 0));
  ASSERT_TRUE(db.ExecuteUpdata());
  ASSERT_TRUE(db.PrepareStmt("insert into t values(1)", 0));
  EXPECT_FALSE(db.ExecuteUpdata());
  EXPECT_NE(std::string(db.GetErr()).find("UNIQUE constraint failed"), std::string::npos) << db.GetErr();

  // Another process holds the database exclusively: an update waits the
  // busy time-out and fails.
  SQLiteConnect waiting(file.c_str(), 50);
  ASSERT_TRUE(waiting.Connect());
  ASSERT_TRUE(waiting.PrepareStmt("insert into t values(2)", 0));
  peer.HoldLock(file, "['BEGIN EXCLUSIVE']");
  EXPECT_FALSE(waiting.ExecuteUpdata());
  EXPECT_NE(std::string(waiting.GetErr()).find("database is locked"), std::string::npos) << waiting.GetErr();
  peer.ReleaseLock();

  // A reader keeps its transaction open: the commit of a pending insert fails.
  peer.HoldLock(file, "['BEGIN', 'SELECT * FROM t']");
  ASSERT_TRUE(waiting.BeginTransaction());
  ASSERT_TRUE(waiting.PrepareStmt("insert into t values(3)", 0));
  ASSERT_TRUE(waiting.ExecuteUpdata());
  EXPECT_FALSE(waiting.Commit());
  EXPECT_NE(std::string(waiting.GetErr()).find("database is locked"), std::string::npos) << waiting.GetErr();
  peer.ReleaseLock();
  EXPECT_TRUE(waiting.Commit());
  EXPECT_EQ(SqlitePeer::Tool(file, "select k from t order by k"), "1\n3\n");
}

TEST(SQLiteConnect, TransactionsRollBackAndCommit) {
  SqlitePeer peer;
  const std::string file = peer.Path("t.db");
  SQLiteConnect db(file.c_str(), 1000);
  ASSERT_TRUE(db.Connect());
  ASSERT_TRUE(db.PrepareStmt("create table t(k)", 0) && db.ExecuteUpdata());
  ASSERT_TRUE(db.BeginTransaction());
  ASSERT_TRUE(db.PrepareStmt("insert into t values(1)", 0) && db.ExecuteUpdata());
  ASSERT_TRUE(db.Rollback());
  EXPECT_EQ(SqlitePeer::Tool(file, "select count(*) from t"), "0\n");
  ASSERT_TRUE(db.BeginTransaction());
  ASSERT_TRUE(db.PrepareStmt("insert into t values(1)", 0) && db.ExecuteUpdata());
  ASSERT_TRUE(db.Commit());
  EXPECT_EQ(SqlitePeer::Tool(file, "select count(*) from t"), "1\n");
  EXPECT_FALSE(db.Commit());  // no transaction is open
}

}  // namespace QM_FILE_ID
}  // namespace
