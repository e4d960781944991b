// "File" on a FIFO: opening it waits for a writer and reading it waits for
// data, and neither wait may hold up the collector's full passes, which
// every other thread would then wait for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "AttachedThread.h"
#include "Eventually.h"
#include "QMObjectManager.h"
#include "ScriptThreads.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kFifo = R"(
var f;
function readFifo(path) {
    f = new File(path, "r");
    return f.read(10);
}
function churn() {
    var a = new Array();
    for (var i = 0; i < 200; i++) a.add(new ByteArray(64));
    return a.size();
}
)";

class FileBlockingTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kFifo), "");
  }
};

// The reader first waits in the open (no writer yet), then in the read (no
// data yet). Once the test's writer end is open the reader is past its open
// wait or in it; a churning thread then runs through several full passes
// before any byte is written. Were either wait in kernel mode, the passes
// would stall behind it; the test then frees the reader and fails.
TEST_F(FileBlockingTest, AReaderWaitingOnAFifoDoesNotHoldUpFullCollections) {
  const std::string path = root + "wait.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string read;
  bool passesRan = false;
  int writer = -1;
  {
    AttachedThread reader(engine, [&]() {
      IQMObject* arg = engine->CreateQMObject(path.c_str());
      IQMObject* result = engine->CallQMFunc("readFifo", &arg, 1);
      engine->ReleaseQMObject(arg);
      read = TextOf(result);
      engine->ReleaseQMObject(result);
    });
    // A non-blocking writer open succeeds only once the reader has the FIFO open or is opening it.
    ASSERT_TRUE(Eventually([&]() {
      writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }));

    passesRan = FullPassesBesideChurn(
        engine, [&]() { (void)Call("churn"); }, [] {},
        [&](bool) {
          (void)!::write(writer, "wake", 4);  // frees the reader either way
          ::close(writer);
        });
  }
  EXPECT_TRUE(passesRan);
  EXPECT_EQ(read, "wake");
}

}  // namespace QM_FILE_ID
}  // namespace
