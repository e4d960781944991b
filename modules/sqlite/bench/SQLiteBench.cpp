/*
 * Times inserting and reading back kRows rows in two ways: direct sqlite3 C calls and the script
 * class SQLite run through ModuleHost. Each iteration deletes the database file while timing is
 * paused, so every timed run starts from an empty database. Each insert loop runs inside one
 * transaction, then every row is read back into a sum so the reads cannot be dropped. Both
 * benchmarks report kRows items per iteration.
 */
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "ModuleHost.h"

namespace {

constexpr int kRows = 100000;
constexpr const char* kFile = "/tmp/qm-sqlite-bench.db";

// std::remove's failure on a missing file is ignored, which is fine on the first run.
void Fresh() { std::remove(kFile); }

void CInsert(benchmark::State& state) {
  for (auto _ : state) {
    // Opening and creating the table are left out of the measured time here, unlike the script
    // version, which times its own connect and create.
    state.PauseTiming();
    Fresh();
    sqlite3* db = nullptr;
    sqlite3_open(kFile, &db);
    sqlite3_exec(db, "create table t(n integer, s text)", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_stmt* stmt = nullptr;
      // Each row prepares, binds, steps and finalizes its own statement, so prepare cost is
      // counted kRows times.
      sqlite3_prepare_v2(db, "insert into t values(?, ?)", -1, &stmt, nullptr);
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, "row text", -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
    }
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    int64_t sum = 0;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select n, s from t", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Adds n plus the 8-character length of "row text"; for 100000 rows that is 4999950000 +
      // 800000.
      sum += sqlite3_column_int(stmt, 0) + static_cast<int64_t>(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))).size());
    }
    sqlite3_finalize(stmt);
    // DoNotOptimize keeps the read loop.
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void ScriptInsert(benchmark::State& state) {
  ModuleHost host;
  if (!host.LoadAndLink(R"qm(import QMSQLite.code;
function run(file, rows) {
    var db = new SQLite(file);
    db.connect();
    db.update("create table t(n integer, s text)");
    db.beginTransaction();
    var i = 0;
    while (i < rows) { db.update("insert into t values(?, ?)", i, "row text"); i++; }
    db.commit();
    var sum = 0;
    db.query("select n, s from t");
    while (db.next()) { sum = sum + db.getInt(0); var s = db.getString(1); }
    db.closeConnect();
    return sum;
}
function main() { return 0; }
)qm")) {
    state.SkipWithError("the module did not link");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Only the file removal is untimed; connect, create, inserts, reads and close in run are all
    // measured.
    Fresh();
    state.ResumeTiming();
    // The path and row count become script objects for run(file, rows) and are released after each
    // call.
    IQMObject* args[] = {host.engine->CreateQMObject(kFile), host.engine->CreateQMObject(int32_t{kRows})};
    host.Take(host.engine->CallQMFunc("run", args, 2));
    for (IQMObject* arg : args) host.engine->ReleaseQMObject(arg);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(CInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptInsert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
