// The server's configuration before a start: budgets, roots, pages, limits.
#include <gtest/gtest.h>

#include <string>

#include "HttpServer.h"

namespace {
namespace QM_FILE_ID {

// Each row gives maxTasks as threads * tasksPerThread, but never below 200, and threshold as
// maxTasks / 2 + 1. For example, 20 threads give 400 and 201, while 0 threads budget like 1
// thread.
TEST(ServerConfigTest, BudgetTable) {
  const struct {
    unsigned threads;
    int tasksPerThread, maxTasks, threshold;
  } rows[] = {{10, 20, 200, 101}, {4, 50, 200, 101}, {20, 20, 400, 201}, {0, 200, 200, 101}, {1, 200, 200, 101}};
  for (const auto& row : rows) {
    const HttpServer::Budget budget = HttpServer::ComputeBudget(row.threads);
    EXPECT_EQ(budget.tasksPerThread, row.tasksPerThread) << row.threads;
    EXPECT_EQ(budget.maxTasks, row.maxTasks) << row.threads;
    EXPECT_EQ(budget.threshold, row.threshold) << row.threads;
  }
}

// A new server starts with a "./webroot/" root and 15 MIME types. SetRoot appends "webroot/" to
// the folder, adding "/" only when the folder ends in neither "/" nor "\".
TEST(ServerConfigTest, RootsPagesAndLimits) {
  HttpServer server("qmtest", nullptr);
  EXPECT_STREQ(server.GetRoot(), "./webroot/");
  EXPECT_EQ(server.GetMIMECount(), 15);
  const struct {
    const char* dir;
    const char* root;
  } roots[] = {{"site", "site/webroot/"}, {"/data/", "/data/webroot/"}, {"d\\", "d\\webroot/"}, {"", "/webroot/"}};
  for (const auto& row : roots) {
    server.SetRoot(row.dir, nullptr);
    EXPECT_STREQ(server.GetRoot(), row.root) << row.dir;
  }
  // A bare "/" names no default page, so no domain record is made. "/main.html" creates the record
  // for "h" and sets its default page.
  server.SetNormalAction("/", "h");
  EXPECT_EQ(server.GetDomainInfo("h", false), nullptr);
  server.SetNormalAction("/main.html", "h");
  ASSERT_NE(server.GetDomainInfo("h", false), nullptr);
  EXPECT_EQ(server.GetDomainInfo("h", false)->defaultPage, "main.html");
  EXPECT_EQ(server.GetMaxReqDataLen(), 512000u);
  // A limit above kMaxBodyLimit is clamped to it rather than kept or refused.
  server.SetMaxReqDataLen(3000000000u);
  EXPECT_EQ(server.GetMaxReqDataLen(), HttpServer::kMaxBodyLimit);
  // CheckDomain drops the ":port", and an empty name stays empty.
  EXPECT_EQ(CheckDomain("host1:8443"), "host1");
  EXPECT_EQ(CheckDomain(""), "");
}

}  // namespace QM_FILE_ID
}  // namespace
