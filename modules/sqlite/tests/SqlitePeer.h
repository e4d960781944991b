// SqlitePeer: a temporary folder for database files, and the sqlite3
// command-line tool and Python's sqlite3 module as independent readers and
// lock holders of those files.
#ifndef QM_MODULES_SQLITE_TESTS_SQLITEPEER_H
#define QM_MODULES_SQLITE_TESTS_SQLITEPEER_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Eventually.h"
#include "ScratchDir.h"

class SqlitePeer {
 public:
  ~SqlitePeer() {
    ReleaseLock();
    // Every file a test leaves must pass SQLite's own check.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Dir())) {
      if (entry.path().extension() == ".db") {
        EXPECT_EQ(Tool(entry.path().string(), "PRAGMA integrity_check"), "ok\n") << entry.path();
      }
    }
  }

  std::string Path(const std::string& name) const { return m_dir.Path(name.c_str()); }

  // What the sqlite3 tool prints for sql on the database file.
  static std::string Tool(const std::string& file, const std::string& sql) {
    const std::string command = "sqlite3 '" + file + "' \"" + sql + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no sqlite3>";
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
  }

  // Starts a Python process that opens file, runs statements (a transaction
  // it keeps open) and holds them until ReleaseLock; waits until it holds.
  // The peer's own limit outlives any wait of the test, so it only ends an
  // orphaned peer.
  static inline const std::string kPeerGuard = std::to_string(kHangGuard.count() * 3);

  void HoldLock(const std::string& file, const std::string& statements) {
    const std::string ready = Path("ready"), stop = Path("stop");
    const std::string script =
        "import sqlite3, os, time\n"
        "c = sqlite3.connect('" + file + "', isolation_level=None)\n"
        "for s in " + statements + ": c.execute(s).fetchall()\n"
        "open('" + ready + "', 'w').close()\n"
        "t = time.time()\n"
        "while not os.path.exists('" + stop + "') and time.time() - t < " + kPeerGuard + ": time.sleep(0.01)\n";
    const std::string scriptFile = Path("hold.py");
    FILE* out = std::fopen(scriptFile.c_str(), "w");
    std::fputs(script.c_str(), out);
    std::fclose(out);
    m_holder = ::popen(("python3 " + scriptFile).c_str(), "r");
    // The peer's start-up is the event; on a loaded machine Python alone
    // may take tens of seconds to start.
    Eventually([&] { return std::filesystem::exists(ready); });
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the Python peer did not take its lock";
  }

  void ReleaseLock() {
    if (m_holder == nullptr) return;
    std::FILE* flag = std::fopen(Path("stop").c_str(), "w");
    if (flag != nullptr) std::fclose(flag);
    ::pclose(m_holder);
    m_holder = nullptr;
    std::error_code ignored;
    std::filesystem::remove(Path("ready"), ignored);
    std::filesystem::remove(Path("stop"), ignored);
  }

 private:
  ScratchDir m_dir{"qm-sqlite"};  // removed after the check above
  FILE* m_holder = nullptr;
};

#endif  // QM_MODULES_SQLITE_TESTS_SQLITEPEER_H
