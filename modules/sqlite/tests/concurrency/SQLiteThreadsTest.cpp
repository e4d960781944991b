// Four threads use one "SQLite" object at once: inserts with bound values and
// reads by column name interleave. Each call runs whole: a read finds the
// statement of some thread's query (or none, after another thread's update),
// never one half changed; every row arrives (read back by the sqlite3 tool).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ModuleHost.h"
#include "SqlitePeer.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kScript = R"qm(import QMSQLite.code;
var shared = null;
function open(file) {
    shared = new SQLite(file, 10000);
    shared.connect();
    shared.update("PRAGMA synchronous = OFF");
    shared.update("create table t(worker integer, round integer, label text)");
    return 0;
}
function work(worker, rounds) {
    var wrong = 0;
    var i = 0;
    while (i < rounds) {
        if (!shared.update("insert into t values(?, ?, ?)", worker, i, "w" + worker)) {
            wrong++;
        }
        shared.query("select worker, label from t where worker = ? limit 1", worker);
        shared.next();
        var seen = shared.getInt("worker");
        if (seen < 0 || seen > 4) {
            wrong++;
        }
        i++;
    }
    return wrong;
}
function close() { shared.closeConnect(); shared = null; return 0; }
function main() { return 0; }
)qm";

TEST(SQLiteModuleThreads, FourThreadsShareOneObject) {
  SqlitePeer peer;
  const std::string file = peer.Path("threads.db");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  ASSERT_EQ(host.Call("open", {file}), "<type 1>");
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&host, &results, t] {
      IQuillmar* engine = host.engine;
      if (engine->ThreadBegin() <= 0) return;
      IQMObject* args[] = {engine->CreateQMObject(int32_t{t + 1}), engine->CreateQMObject(int32_t{kRounds})};
      IQMObject* wrong = engine->CallQMFunc("work", args, 2);
      results[t] = wrong != nullptr ? std::to_string(wrong->IntVal()) : "no result";
      if (wrong != nullptr) engine->ReleaseQMObject(wrong);
      for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
      engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "0") << "worker " << t;
  host.Call("close", {});
  EXPECT_EQ(SqlitePeer::Tool(file, "select worker, count(distinct round) from t group by worker"),
            "1|1000\n2|1000\n3|1000\n4|1000\n");
}

}  // namespace QM_FILE_ID
}  // namespace
