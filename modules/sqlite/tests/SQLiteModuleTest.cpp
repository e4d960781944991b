// The script class "SQLite" in a real engine: the methods without native
// state, binding of every value kind (read back by the sqlite3 tool), the
// parameter shortfall, typed getters, column names, transactions, what a
// failed call leaves behind, when bound ByteArrays count as read, and the
// link that fails when the class name is taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ModuleHost.h"
#include "SqlitePeer.h"

namespace {
namespace QM_FILE_ID {

// Each function takes the database file and answers a text to compare.
constexpr const char* kScript = R"qm(import QMSQLite.code;

function shown(v) { return "" + QMType(v) + ":" + v; }

function noState() {
    var db = new SQLite(5);
    var out = "";
    out = out + shown(db.connect()) + " " + shown(db.closeConnect()) + " " + shown(db.query("select 1"));
    out = out + " " + shown(db.upDate("select 1")) + " " + shown(db.update("select 1")) + " " + shown(db.next());
    out = out + " " + shown(db.getString(0)) + " " + shown(db.getFloat(0)) + " " + shown(db.getDouble(0));
    out = out + " " + shown(db.getInt(0)) + " " + shown(db.getLong(0)) + " " + shown(db.getBytes(0));
    out = out + " " + shown(db.getValue(0)) + " " + shown(db.freeQuery()) + " " + shown(db.getErr());
    out = out + " " + shown(db.getResultColumnName()) + " " + shown(db.getAffectedRows());
    out = out + " " + shown(db.getLastInsertID()) + " " + shown(db.beginTransaction()) + " " + shown(db.commit());
    return out + " " + shown(db.rollback());
}

function kinds(file) {
    var db = new SQLite(file, 1000);
    db.connect();
    db.update("create table t(n integer, c)");
    var f = noState;
    db.update("insert into t values(1, ?)", 7);
    db.update("insert into t values(2, ?)", true);
    db.update("insert into t values(3, ?)", UINT(3000000000));
    db.update("insert into t values(4, ?)", LONG("-1099511627776"));
    db.update("insert into t values(5, ?)", 0.5);
    db.update("insert into t values(6, ?)", "text");
    db.update("insert into t values(7, ?)", null);
    db.update("insert into t values(8, ?)", f);
    db.update("insert into t values(9, ?)", {"k": 1});
    db.update("insert into t values(10, ?)", [null]);
    db.update("insert into t values(11, ?)", ["from an array", "ignored"]);
    db.update("insert into t values(12, ?)", 12, "extra values are ignored");
    db.update("create table u(k unique)");
    var two = db.update("insert into u values(?)", null) && db.update("insert into u values(?)", null);
    var unique = db.update("insert into t values(13, ?)", 1) && db.update("create unique index x on t(n)") && !db.update("insert into t values(13, 0)");
    var err = db.getErr();
    db.closeConnect();
    return "" + two + " " + unique + " " + err;
}

function shortfall(file, useArray) {
    var db = new SQLite(file);
    db.connect();
    try {
        if (useArray) {
            db.query("select ?, ?", [1]);
        } else {
            db.query("select ?, ?", 1);
        }
    } catch (e) {
        return e;
    }
    return "no exception";
}

function getters(file) {
    var db = new SQLite(file);
    db.connect();
    db.update("create table g(a, b, f)");
    db.update("insert into g values(?, ?, ?)", 7, -7, 0.1);
    db.update("insert into g values(?, ?, ?)", LONG("2147483648"), LONG("1099511627776"), "x");
    db.query("select a, b, f, a as a, 'n' as missing from g order by rowid");
    var out = "";
    while (db.next()) {
        out = out + shown(db.getValue(0)) + " " + shown(db.getValue("b")) + " " + shown(db.getInt("b"));
        out = out + " " + shown(db.getLong(1)) + " " + shown(db.getString("nothing")) + " " + shown(db.getFloat(2));
        out = out + " " + shown(db.getDouble("f")) + " " + shown(db.getInt()) + ";";
    }
    var names = db.getResultColumnName();
    out = out + " " + names.size() + " " + names[0] + names[1] + names[2] + names[3] + names[4];
    db.freeQuery();
    out = out + " " + shown(db.getResultColumnName());
    return out;
}

function transactions(file, finish) {
    var db = new SQLite(file);
    db.connect();
    db.update("create table if not exists tr(k)");
    db.beginTransaction();
    db.update("insert into tr values(1)");
    if (finish == "commit") {
        return db.commit();
    }
    return db.rollback();
}

function blobs(file) {
    var db = new SQLite(file);
    db.connect();
    db.update("create table b(n, c)");
    var on = new ByteArray(16);
    on.writeBytes("abcd");
    db.update("insert into b values(1, ?)", on);
    var out = "" + on.getReadPos() + on.getWritePos();
    var off = new ByteArray(16);
    off.writeBytes("efgh");
    off.setAutoReadPos(0);
    db.update("insert into b values(2, ?)", off);
    out = out + " " + off.getReadPos() + off.getWritePos();
    var empty = new ByteArray(8);
    db.update("insert into b values(3, ?)", empty);
    var twice = new ByteArray(8);
    twice.writeBytes("x");
    twice.setAutoReadPos(0);
    try {
        db.update("insert into b values(4, ?), (5, ?)", twice, twice);
    } catch (e) {
        out = out + " " + e;
    }
    out = out + " " + db.update("insert into b values(6, ?)", twice);
    db.closeConnect();
    return out;
}

function cursors(b) { return "" + b.getReadPos() + "/" + b.getWritePos(); }

// Each call that fails or raises leaves its ByteArrays as they were; only a
// call that succeeded counts their bytes as read.
function failedCalls(file) {
    var a = new SQLite(file, 0);
    var b = new SQLite(file, 0);
    a.connect();
    b.connect();
    a.update("create table blobs(n integer, c blob, check(length(c) < 5))");
    var payload = new ByteArray(16);
    payload.writeBytes("abcd");
    // b holds a write transaction: a finds the database locked.
    b.beginTransaction();
    b.update("insert into blobs values(0, x'00')");
    var out = "" + a.update("insert into blobs values(1, ?)", payload) + " " + a.getErr() + " " + cursors(payload);
    b.rollback();
    out = out + "; " + a.update("insert into blobs values(1, ?)", payload) + " " + cursors(payload);
    // A constraint refuses the row, given directly or in an Array.
    var long = new ByteArray(16);
    long.writeBytes("abcdefgh");
    out = out + "; " + a.update("insert into blobs values(2, ?)", long) + " " + cursors(long);
    out = out + " " + a.update("insert into blobs values(2, ?)", [long]) + " " + cursors(long);
    // A lock refused at a later parameter: nothing ran, nothing was read.
    var first = new ByteArray(16);
    first.writeBytes("xy");
    var twice = new ByteArray(16);
    twice.writeBytes("zz");
    try {
        a.update("insert into blobs values(3, ?), (4, ?), (5, ?)", first, twice, twice);
    } catch (e) {
        out = out + "; raised " + cursors(first) + " " + cursors(twice);
    }
    try {
        a.query("select ?, ?, ?", [first, twice, twice]);
    } catch (e) {
        out = out + " raised " + cursors(first) + " " + cursors(twice);
    }
    // A query's ByteArrays are read once its first step ran.
    out = out + "; " + a.query("select length(?)", first) + " " + cursors(first);
    a.next();
    out = out + " " + a.getInt(0) + " " + cursors(first);
    a.closeConnect();
    b.closeConnect();
    return out;
}

// A call that raises or answers false leaves no statement that next() could
// run: not one half bound, nor the query before it.
function noStatementLeft(file) {
    var a = new SQLite(file, 0);
    a.connect();
    a.update("create table t(x, y)");
    var out = "";
    try {
        a.update("insert into t values(?, ?)", "only-one");
    } catch (e) {
        out = out + "raised";
    }
    out = out + " " + a.next();
    var twice = new ByteArray(8);
    twice.writeBytes("zz");
    try {
        a.update("insert into t values(?, ?)", twice, twice);
    } catch (e) {
        out = out + " raised";
    }
    out = out + " " + a.next();
    try {
        a.query("insert into t values(?, ?) returning x", ["only-one"]);
    } catch (e) {
        out = out + " raised";
    }
    out = out + " " + a.next();
    a.query("insert into t values('q', 'q') returning x");
    out = out + " " + a.update(5) + " " + a.next();
    a.query("insert into t values('r', 'r') returning x");
    out = out + " " + a.query("select * from nowhere") + " " + a.next();
    a.closeConnect();
    return out;
}

// A query's ByteArray counts as read only once the query's first step ran
// with it: a first step that finds the database locked leaves it as it was,
// so the retry binds it whole; as does a query dropped before its first
// step. One the script moved in between is left as the script left it.
function queryReadsOnFirstStep(file) {
    var a = new SQLite(file, 0);
    var b = new SQLite(file, 0);
    a.connect();
    b.connect();
    a.update("create table kv(k blob, v)");
    var key = new ByteArray(16);
    key.writeBytes("key1");
    a.update("insert into kv values(?, 'found')", key);
    key.writeBytes("key1");
    b.update("begin exclusive");
    var out = "" + a.query("select v from kv where k = ?", key) + " " + a.next() + " " + a.getErr() + " " + cursors(key);
    b.rollback();
    out = out + "; " + a.query("select v from kv where k = ?", key) + " " + cursors(key);
    out = out + " " + a.next() + " " + a.getString(0) + " " + cursors(key);
    a.freeQuery();

    var payload = new ByteArray(16);
    payload.writeBytes("data");
    b.update("begin exclusive");
    out = out + "; " + a.query("insert into kv values(?, 'new') returning length(k)", [payload]) + " " + a.next();
    out = out + " " + cursors(payload);
    b.rollback();
    out = out + "; " + a.query("insert into kv values(?, 'new') returning length(k)", [payload]) + " " + a.next();
    out = out + " " + a.getInt(0) + " " + cursors(payload);

    var other = new ByteArray(16);
    other.writeBytes("abc");
    a.query("select length(?)", other);
    a.freeQuery();
    out = out + "; " + a.next() + " " + cursors(other);
    a.query("select length(?)", other);
    other.writeBytes("d");
    out = out + " " + a.next() + " " + a.getInt(0) + " " + cursors(other);
    a.query("select length(?)", other);
    out = out + " " + a.next() + " " + a.getInt(0) + " " + cursors(other);
    a.closeConnect();
    b.closeConnect();
    return out;
}

function bigBlob(file, byValue) {
    var db = new SQLite(file);
    db.connect();
    db.query("select c from big");
    db.next();
    var a = null;
    if (byValue) {
        a = db.getValue("c");
    } else {
        a = db.getBytes(0);
    }
    return a.readString(a.getWritePos());
}

function main() { return 0; }
)qm";

// A SQLite built from a number instead of a path: the six connection and statement calls,
// including upDate, answer false. The getters answer null, 0.0 floats or int 0, with getLong and
// getBytes also int 0. freeQuery answers false, and the last seven calls answer null.
TEST(SQLiteModule, MethodsWithoutNativeState) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  EXPECT_EQ(host.Call("noState", {}),
            "bool:false bool:false bool:false bool:false bool:false bool:false null:null float:0.000000 "
            "float:0.000000 int:0 int:0 int:0 null:null bool:false null:null null:null null:null null:null "
            "null:null null:null null:null");
}

TEST(SQLiteModule, EveryValueKindBindsAsItsSqlType) {
  SqlitePeer peer;
  const std::string file = peer.Path("kinds.db");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // kinds inserts one row per value kind into t and returns "two unique err": whether both NULL
  // inserts into u succeeded, whether the duplicate under the new unique index was refused, and
  // the last error text.
  const std::string result = host.Call("kinds", {file});
  // The first ten characters are "true true ", meaning both NULL rows went into the unique column
  // and the duplicate row 13 was refused.
  EXPECT_EQ(result.substr(0, 10), "true true ") << result;
  EXPECT_NE(result.find("UNIQUE constraint failed"), std::string::npos) << result;
  // Integers, bools, UINT and LONG store as integer; 0.5 as real; strings as text. null, a
  // function, an object and [null] store NULL. An Array binds its first element, and values beyond
  // the parameter count are ignored.
  EXPECT_EQ(SqlitePeer::Tool(file, "select n, typeof(c), quote(c) from t order by n"),
            "1|integer|7\n"
            "2|integer|1\n"
            "3|integer|3000000000\n"
            "4|integer|-1099511627776\n"
            "5|real|0.5\n"
            "6|text|'text'\n"
            "7|null|NULL\n"
            "8|null|NULL\n"
            "9|null|NULL\n"
            "10|null|NULL\n"
            "11|text|'from an array'\n"
            "12|integer|12\n"
            "13|integer|1\n");
  // SQL treats NULLs as distinct, so a unique column accepts both NULL rows.
  EXPECT_EQ(SqlitePeer::Tool(file, "select count(*) from u where k is null"), "2\n");
}

TEST(SQLiteModule, TooFewValuesRaiseTheModuleException) {
  SqlitePeer peer;
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // Both useArray values must raise with the same message; the one-element Array counts as one
  // value just like a single direct value.
  for (const char* useArray : {"", "array"}) {
    const std::string caught = host.Call("shortfall", {peer.Path("s.db"), useArray});
    // rfind with position 0 only matches at the start, so this tests that the caught text begins
    // with the message.
    EXPECT_EQ(caught.rfind("QMSQLiteException: sql requires 2 param.but now only 1\n", 0), 0u) << caught;
  }
}

TEST(SQLiteModule, TypedGettersAndColumnNames) {
  SqlitePeer peer;
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // Row 1 holds 7, -7 and 0.1; row 2 holds 2^31, 2^40 and "x". Unknown names and a getInt with no
  // argument give the defaults.
  const std::string out = host.Call("getters", {peer.Path("g.db")});
  // getValue of an integer answers an int when it fits 32 bits, else a long;
  // getInt keeps SQLite's 32-bit reading.
  EXPECT_EQ(out,
            "int:7 int:-7 int:-7 long:-7 string: float:0.100000 float:0.100000 int:0;"
            "long:2147483648 long:1099511627776 int:0 long:1099511627776 string: float:0.000000 float:0.000000 "
            "int:0; 5 abfamissing null:null")
      << out;
}

TEST(SQLiteModule, TransactionsAreSeenByTheTool) {
  SqlitePeer peer;
  const std::string file = peer.Path("tr.db");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // The answer's printed form is compared as the script returns it. The script never closes its
  // connection.
  EXPECT_EQ(host.Call("transactions", {file, "rollback"}), "<type 3>");
  EXPECT_EQ(SqlitePeer::Tool(file, "select count(*) from tr"), "0\n");
  // The second call reuses tr.db; "create table if not exists" lets the table from the first call
  // stand.
  EXPECT_EQ(host.Call("transactions", {file, "commit"}), "<type 3>");
  EXPECT_EQ(SqlitePeer::Tool(file, "select count(*) from tr"), "1\n");
}

TEST(SQLiteModule, ByteArraysBindTheirUnreadBytes) {
  SqlitePeer peer;
  const std::string file = peer.Path("blobs.db");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // "on" keeps auto-read and "off" turns it off, "empty" has nothing written, and "twice" is bound
  // to two parameters in one call.
  const std::string out = host.Call("blobs", {file});
  // Auto-read on: both cursors return to 0; off: they stay.
  EXPECT_EQ(out.substr(0, 6), "00 04 ") << out;
  // Binding the same ByteArray twice in one call raises this exception, and rows 4 and 5 are never
  // stored.
  EXPECT_NE(out.find("SyncException: multi thread access at object func! 'ByteArray' Object!"), std::string::npos)
      << out;
  // The later insert with the same ByteArray answers true, and the table shows row 6 while row 3,
  // from the empty ByteArray, is NULL.
  EXPECT_EQ(out.substr(out.size() - 5), " true") << out;  // no ByteArray stayed locked
  EXPECT_EQ(SqlitePeer::Tool(file, "select n, typeof(c), quote(c) from b order by n"),
            "1|blob|X'61626364'\n2|blob|X'65666768'\n3|null|NULL\n6|blob|X'78'\n");
}

// Calls that fail, each script function on a file of its own: what it
// answers, and the rows the sqlite3 tool then finds.
//  - failedCalls: b holds a write transaction, so a's insert answers false
//    ("database is locked"); the ByteArray keeps its bytes and the retry once
//    b let go stores them. A constraint failure and a refused lock at a later
//    parameter read nothing either.
//  - noStatementLeft: after a call that raised or answered false, next()
//    runs nothing: the table stays empty.
//  - queryReadsOnFirstStep: b holds the database exclusively; a's query is
//    ready, its first step finds the database locked, and the key and the
//    payload keep their bytes; the retries once b let go find the row and
//    store the payload.
TEST(SQLiteModule, FailedCallsLeaveArgumentsAndTablesAsTheyWere) {
  // function names the script function to call, answer is its expected return text, and sql is run
  // by the sqlite3 tool, whose output must equal rows.
  struct Case {
    const char* function;
    const char* answer;
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"failedCalls",
       "false database is locked 0/4; true 0/0; false 0/8 false 0/8; raised 0/2 0/2 raised 0/2 0/2; true 0/2 2 0/0",
       "select n, typeof(c), hex(c) from blobs order by n", "1|blob|61626364\n"},
      {"noStatementLeft", "raised false raised false raised false false false false false", "select count(*) from t",
       "0\n"},
      {"queryReadsOnFirstStep",
       "true false database is locked 0/4; true 0/4 true found 0/0; true false 0/4; true true 4 0/0; "
       "false 0/3 true 3 0/4 true 4 0/0",
       "select hex(k), v from kv order by rowid", "6B657931|found\n64617461|new\n"},
  };
  SqlitePeer peer;
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case gets its own file, so rows left by one case never show in another.
    const std::string file = peer.Path(std::string(c.function) + ".db");
    EXPECT_EQ(host.Call(c.function, {file}), c.answer);
    EXPECT_EQ(SqlitePeer::Tool(file, c.sql), c.rows);
  }
}

TEST(SQLiteModule, LargeBlobsComeBackWhole) {
  SqlitePeer peer;
  const std::string file = peer.Path("big.db");
  // Python stores one blob of 256 bytes repeated 39 times plus 16 zero bytes, 10000 bytes in all,
  // including zero bytes inside it.
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3; c = sqlite3.connect('" + file +
                         "'); c.execute('create table big(c)'); c.execute('insert into big values(?)', "
                         "(bytes(range(256)) * 39 + bytes(16),)); c.commit()\"")
                            .c_str()),
            0);
  // Builds the same 10000 bytes for comparison; a std::string holds the embedded zeros.
  std::string expected;
  for (int i = 0; i < 39; ++i) {
    for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
  }
  expected.append(16, '\0');
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  EXPECT_EQ(host.Call("bigBlob", {file, ""}), expected);
  // Passing a real bool true through CallQMFunc takes the getValue branch, while the earlier call
  // reads through getBytes; both must return every byte.
  IQMObject* args[] = {host.engine->CreateQMObject(file.c_str()), host.engine->CreateQMObject(true)};
  EXPECT_EQ(host.Take(host.engine->CallQMFunc("bigBlob", args, 2)), expected);
  for (IQMObject* arg : args) host.engine->ReleaseQMObject(arg);
}

TEST(SQLiteModule, ALinkFailsWhenTheClassNameIsTaken) {
  ModuleHost host;
  // Registering a class named SQLite with null callbacks first takes the name, so linking the
  // script that imports the module must fail.
  ASSERT_TRUE(host.engine->RegisterQMClass("SQLite", nullptr, nullptr, nullptr));
  EXPECT_FALSE(host.LoadAndLink(kScript));
}

}  // namespace QM_FILE_ID
}  // namespace
