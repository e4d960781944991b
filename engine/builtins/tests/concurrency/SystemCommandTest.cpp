// A shell command run by a script leaves its thread in blocking mode: a full
// collection requested meanwhile completes before the command ends.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "../../../host/tests/EngineFixture.h"
#include "Eventually.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

class SystemCommandTest : public EngineFixture {
 protected:
  ScratchDir scratch{"qm-system-command"};
};

TEST_F(SystemCommandTest, ACommandDoesNotHoldUpAFullCollection) {
  ASSERT_TRUE(scratch.Made());
  const std::string started = scratch.Path("started");
  const std::string done = scratch.Path("done");
  QMObjectManager& collector = engine->ObjectManager();
  std::atomic<bool> passedWhileRunning{false};
  std::atomic<bool> sawPass{false};
  std::thread requester([&]() {
    // The requester waits for the command to touch "started", so the collection is requested while
    // the command runs; if the file never appears, sawPass stays false.
    if (!Eventually([&] { return std::filesystem::exists(started); })) return;
    const int32_t before = collector.CompletedPasses();
    collector.RequestGC();
    sawPass = Eventually([&] { return collector.CompletedPasses() > before; });
    // A pass counts as concurrent only if "done" is still missing; the command creates it only
    // after sleeping three seconds.
    passedWhileRunning = sawPass && !std::filesystem::exists(done);
  });
  const std::string out = RunMainBody("print os::system(\"touch " + started + "; sleep 3; touch " + done +
                                      "; exit 3\");");
  requester.join();
  // The script prints null even though the command exits with status 3.
  EXPECT_EQ(out, "null\n");
  EXPECT_TRUE(std::filesystem::exists(done));
  EXPECT_TRUE(sawPass);
  EXPECT_TRUE(passedWhileRunning);
}

}  // namespace QM_FILE_ID
}  // namespace
