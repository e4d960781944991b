// "File" and "IniFile" on a FIFO: opening it waits for the other end,
// reading it waits for data and writing it waits for room, and no such wait
// may hold up the collector's full passes, which every other thread would
// then wait for.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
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
function loadIni(path) {
    var ini = new IniFile(path);
    return "" + ini.loadIniFile() + " " + ini.getKeyValue("s", "k", "none");
}
// More than a pipe holds, so the save waits for its reader.
function saveIni(path) {
    var ini = new IniFile(path);
    var value = "v";
    while (strlen(value) < 1000) value = value + value;
    for (var i = 0; i < 200; i++) ini.addKeyValue("s", "k" + i, value);
    return "" + ini.saveIniFile();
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

  // One call on a FIFO on its own thread while full passes run beside churn:
  // the answer it gives once the test's end has let it go.
  std::string CallBesidePasses(const char* function, const std::string& path, bool& passesRan,
                               const std::function<void()>& whileWaiting, const std::function<void()>& letGo) {
    std::string answer;
    {
      AttachedThread caller(engine, [&]() {
        IQMObject* arg = engine->CreateQMObject(path.c_str());
        IQMObject* result = engine->CallQMFunc(function, &arg, 1);
        engine->ReleaseQMObject(arg);
        answer = TextOf(result);
        engine->ReleaseQMObject(result);
      });
      whileWaiting();
      passesRan = FullPassesBesideChurn(
          engine, [&]() { (void)Call("churn"); }, [] {}, [&](bool) { letGo(); });
    }
    return answer;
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

// loadIniFile waits in the open for a writer (a FIFO has no length to read
// by, so the load then fails); saveIniFile, with a reader that reads
// nothing yet, writes in place and waits for room once the pipe is full.
TEST_F(FileBlockingTest, IniFilesOnAFifoDoNotHoldUpFullCollections) {
  {
    const std::string path = root + "load.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    bool passesRan = false;
    const std::string loaded = CallBesidePasses(
        "loadIni", path, passesRan, [] {},
        [&]() {
          int writer = -1;
          ASSERT_TRUE(Eventually([&]() {
            writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
          }));
          ::close(writer);
        });
    EXPECT_TRUE(passesRan) << "loadIniFile";
    EXPECT_EQ(loaded, "false none");
  }
  {
    const std::string path = root + "save.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    bool passesRan = false;
    const std::string saved = CallBesidePasses(
        "saveIni", path, passesRan,
        [&]() {
          // Bytes in the pipe: the save is writing, and it holds more than fits.
          ASSERT_TRUE(Eventually([&]() {
            int queued = 0;
            return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
          }));
        },
        [&]() {
          // Drained to the end, which comes once the save has closed the file.
          const int flags = ::fcntl(reader, F_GETFL);
          (void)::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
          char buffer[65536];
          while (::read(reader, buffer, sizeof buffer) > 0) {
          }
        });
    ::close(reader);
    EXPECT_TRUE(passesRan) << "saveIniFile";
    EXPECT_EQ(saved, "true");
  }
}

}  // namespace QM_FILE_ID
}  // namespace
