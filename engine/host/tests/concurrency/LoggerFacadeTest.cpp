// Logger configuration through the engine interface: open until the first
// ThreadBegin, refused afterwards; custom outputs receive finished lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostFixture.h"

namespace {
namespace QM_FILE_ID {

using qmhost::HostTest;
using qmhost::LogCapture;

// This fixture adds nothing to HostTest; the log capture used below comes from HostTest.
class LoggerFacadeTest : public HostTest {};

// The first ThreadBegin returns 1 and closes configuration: every create, add and level call after
// it is refused.
TEST_F(LoggerFacadeTest, ConfigurationIsRefusedOnceAThreadAttached) {
  LogCapture custom;
  ASSERT_EQ(engine->ThreadBegin(), 1);
  EXPECT_EQ(engine->CreateLoggerOutputConsole(), nullptr);
  EXPECT_EQ(engine->CreateLoggerOutputCustom(&LogCapture::Output, &custom), nullptr);
  EXPECT_EQ(engine->CreateLoggerOutputFile("/tmp/", "late", nullptr), nullptr);
  EXPECT_FALSE(engine->AddLoggerOutput("late.logger", nullptr, "%m"));
  EXPECT_FALSE(engine->SetLoggerLevel("quillmar.kernel", QMLOGGER_FATAL));
  // The kernel logger keeps its threshold: an error still gets through.
  engine->SetLastErr("%s", "still written");
  // SetLastErr still reaches the kernel output after the refusals.
  EXPECT_TRUE(log.Has("still written"));
  // Fetching loggers is never refused.
  EXPECT_NE(engine->GetLogger("late.module", true), nullptr);
  EXPECT_NE(engine->GetLogger(nullptr, false), nullptr);
}

// These checks run before any thread attaches, so configuration is still open.
TEST_F(LoggerFacadeTest, AttachmentRefusalsOfTheManager) {
  void* console = engine->CreateLoggerOutputConsole();
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(engine->AddLoggerOutput("facade.a", console, nullptr));
  EXPECT_FALSE(engine->AddLoggerOutput("facade.a", console, nullptr)) << "the same output twice";
  EXPECT_FALSE(engine->AddLoggerOutput("facade.a", nullptr, nullptr));
  ASSERT_NE(engine->GetLogger("facade.b", false), nullptr);
  // Adding an output to a logger that has already been handed out is refused, yet its level can
  // still change.
  EXPECT_FALSE(engine->AddLoggerOutput("facade.b", console, nullptr)) << "a logger already handed out";
  EXPECT_TRUE(engine->SetLoggerLevel("facade.b", QMLOGGER_WARN)) << "levels may change on a used logger";

  // A file output needs both a directory and a name; a custom output needs a function.
  EXPECT_EQ(engine->CreateLoggerOutputFile(nullptr, "name", nullptr), nullptr);
  EXPECT_EQ(engine->CreateLoggerOutputFile("/tmp/", nullptr, nullptr), nullptr);
  EXPECT_NE(engine->CreateLoggerOutputFile("/tmp/", "facade", "%Y"), nullptr);
  EXPECT_EQ(engine->CreateLoggerOutputCustom(nullptr, nullptr), nullptr);
}

struct Received {
  QMLOGGER_LEVEL level;
  std::string text;
  void* user;
};
// Shared by Receive across tests, so each test must clear it first.
std::vector<Received> g_received;
void Receive(QMLOGGER_LEVEL level, const char* text, void* user) { g_received.push_back({level, text, user}); }

TEST_F(LoggerFacadeTest, CustomOutputGetsLevelFinishedLineAndUserData) {
  g_received.clear();
  int user = 0;
  void* output = engine->CreateLoggerOutputCustom(&Receive, &user);
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(engine->AddLoggerOutput("facade.custom", output, "<%p> %m"));
  ASSERT_TRUE(engine->SetLoggerLevel("facade.custom", QMLOGGER_WARN));
  ILogger* logger = engine->GetLogger("facade.custom", false);
  ASSERT_NE(logger, nullptr);
  // The text goes through "%s", so its percent signs reach the output unchanged.
  logger->Warn("%s", "100% %s outside");
  // Info is below the WARN threshold and must not reach Receive.
  logger->Info("below the threshold");
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].level, QMLOGGER_WARN);
  EXPECT_EQ(g_received[0].user, &user);
  EXPECT_NE(g_received[0].text.find("100% %s outside"), std::string::npos) << g_received[0].text;
  // rfind("<", 0) returns 0 only when the line starts with "<", which comes from the "<%p> %m"
  // pattern.
  EXPECT_EQ(g_received[0].text.rfind("<", 0), 0u) << "the pattern was applied";
}

// The helper thread never attaches, yet its error line still reaches the kernel output.
TEST_F(LoggerFacadeTest, KernelLinesOfAnUnattachedThreadReachTheKernelOutput) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  std::thread([&] { engine->SetLastErr("thread err!! %s", "main.qm"); }).join();
  EXPECT_TRUE(log.Has("thread err!! main.qm"));
}

}  // namespace QM_FILE_ID
}  // namespace
