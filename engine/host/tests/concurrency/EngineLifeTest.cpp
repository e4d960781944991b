// The engine object's life: creation and destruction with their refusals,
// configuration, the last error, and two engines in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>
#include <thread>

#include "ConsoleLog.h"
#include "HostFixture.h"
#include "QMParm.h"
#include "QuillmarVM3.h"
#include "UsedUpLocalKeys.h"

namespace {
namespace QM_FILE_ID {

using qmhost::HostTest;
using qmhost::LogCapture;

// Three cases run through one engine each: never attached, attached and still attached, and
// attached then ended; only the still-attached case refuses destruction.
TEST(EngineLifeTest, DestructionAcceptedOnlyWithoutAttachedThreads) {
  enum Attach { kNever, kAttached, kEnded };
  for (Attach attach : {kNever, kAttached, kEnded}) {
    LogCapture log;
    Quillmar* engine = qmhost::NewCapturedEngine(log);
    if (attach != kNever) {
      // The first attachment of a thread answers index 1; a second ThreadBegin on the same thread
      // answers 0, as the refused branch below expects.
      ASSERT_EQ(engine->ThreadBegin(), 1);
    }
    if (attach == kEnded) engine->ThreadEnd(0);
    if (attach != kAttached) {
      EXPECT_TRUE(DestroyQuillmar(engine)) << attach;
      continue;
    }
    EXPECT_FALSE(DestroyQuillmar(engine));
    // A refusal is written to the engine's log with the count of attached threads, here 1.
    EXPECT_TRUE(log.Has("Quillmar thread is runing. 1"));
    // Refused means untouched: the engine still attaches, registers and
    // switches modes.
    EXPECT_EQ(engine->ThreadBegin(), 0);
    EXPECT_TRUE(engine->RegisterFunction("lifeStill", [](IQuillmar*, IQMObjectList&, IQMException*&) {
      return static_cast<IQMObject*>(nullptr);
    }, nullptr));
    // On an attached thread outside the kernel, ThreadKernelModeBegin answers THREAD_MODE_OUTSIDE,
    // the mode that ThreadModeEnd takes back.
    EXPECT_EQ(engine->ThreadKernelModeBegin(), THREAD_MODE_OUTSIDE);
    engine->ThreadModeEnd(THREAD_MODE_OUTSIDE);
    // One ThreadEnd is enough for destruction to be accepted, although ThreadBegin was called
    // twice on this thread.
    engine->ThreadEnd(0);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }
  // A null engine is refused, not accepted.
  EXPECT_FALSE(DestroyQuillmar(nullptr));
}

TEST(EngineLifeTest, TwoEnginesLiveSideBySide) {
  LogCapture logA, logB;
  Quillmar* a = qmhost::NewCapturedEngine(logA);
  Quillmar* b = qmhost::NewCapturedEngine(logB);
  // One thread attached to both: each engine has its own key and indexes.
  ASSERT_EQ(a->ThreadBegin(), 1);
  ASSERT_EQ(b->ThreadBegin(), 1);
  // The same thread gets a distinct interpreter from each engine.
  EXPECT_NE(a->GetVM(), b->GetVM());
  a->ThreadEnd(0);
  // Ending on a detaches only from a; the attachment to b and its interpreter stay.
  EXPECT_EQ(a->GetVM(), nullptr);
  ASSERT_NE(b->GetVM(), nullptr);
  ASSERT_TRUE(DestroyQuillmar(a));

  // Still attached to b after a was destroyed, so this is the repeat-attach answer 0.
  EXPECT_EQ(b->ThreadBegin(), 0);
  EXPECT_EQ(b->ThreadBlockingModeBegin(), THREAD_MODE_OUTSIDE);
  b->ThreadModeEnd(THREAD_MODE_OUTSIDE);
  // A second thread attaching to b gets index 2 while the first thread still holds index 1.
  EXPECT_EQ(std::async(std::launch::async, [&] {
              const int32_t index = b->ThreadBegin();
              b->ThreadEnd(0);
              return index;
            }).get(),
            2);
  b->ThreadEnd(0);
  EXPECT_TRUE(DestroyQuillmar(b));
}

TEST(EngineLifeTest, ADebugPortMakesTheEngineIndestructible) {
  LogCapture log;
  Quillmar* engine = qmhost::NewCapturedEngine(log);
  // Only this first call takes effect; the port stays 0 after the call with 9000.
  engine->SetDebugPort(0);
  engine->SetDebugPort(9000);
  EXPECT_TRUE(engine->DebugPortSet());
  EXPECT_EQ(engine->DebugPort(), 0) << "only the first call acts";
  // Refused while a debug port is set, on every call and even after a thread has attached and
  // ended.
  EXPECT_FALSE(DestroyQuillmar(engine));
  EXPECT_FALSE(DestroyQuillmar(engine));
  ASSERT_EQ(engine->ThreadBegin(), 1);
  EXPECT_TRUE(log.Has("DebugPort:0"));
  engine->ThreadEnd(0);
  EXPECT_FALSE(DestroyQuillmar(engine));
  // Only code holding the object itself can still free it.
  delete engine;
}

// A destruction racing with a thread that attaches in a loop: the thread is
// either attached (and destruction refused) or refused itself; once
// destruction is accepted no interpreter is ever registered again.
TEST(EngineLifeTest, AttachmentNeverSlipsPastAnAcceptedDestruction) {
  // Five attempts, since one run of a race may miss the interleaving that matters.
  for (int attempt = 0; attempt < 5; ++attempt) {
    LogCapture log;
    Quillmar* engine = qmhost::NewCapturedEngine(log);
    ASSERT_EQ(engine->ThreadBegin(), 1);
    engine->ThreadEnd(0);
    std::atomic<bool> started{false};
    std::atomic<int> attachedAfter{0};
    std::atomic<bool> accepted{false};
    // Attaches and ends in a loop until ThreadBegin answers a negative index, the refusal once
    // destruction is accepted.
    std::thread attacher([&] {
      started = true;
      for (;;) {
        const int32_t index = engine->ThreadBegin();
        if (index < 0) return;
        // Counts attachments that succeed after the accepted flag is set; there must be none.
        if (accepted.load()) ++attachedAfter;
        engine->ThreadEnd(0);
        std::this_thread::yield();
      }
    });
    while (!started.load()) std::this_thread::yield();
    while (!engine->QuillmarDestroy()) std::this_thread::yield();
    accepted = true;
    attacher.join();
    EXPECT_EQ(attachedAfter.load(), 0);
    // Once destruction is accepted, no thread is left registered with the collector.
    EXPECT_EQ(engine->ObjectManager().ThreadCount(), 0);
    EXPECT_EQ(engine->ThreadBegin(), -1);
    EXPECT_TRUE(log.Has("ThreadBegin err! Quillmar is destorying."));
    engine->ThreadEnd(0);
    EXPECT_TRUE(log.Has("ThreadEnd err! Quillmar is destorying."));
    // QuillmarDestroy accepted the destruction; the object itself is freed here with delete.
    delete engine;
  }
}

// Without a thread-local key of its own (the process has none left) the
// engine refuses to start instead of sharing some other user's key.
TEST(EngineLifeTest, NoThreadLocalKeyRefusesToStart) {
  LogCapture log;
  Quillmar* engine = nullptr;
  {
    // The engine is made while the process has no free thread-local keys; the keys come back when
    // usedUp leaves this scope, yet the engine does not take one later.
    UsedUpLocalKeys usedUp;
    engine = qmhost::NewCapturedEngine(log);
  }
  std::vector<std::pair<int, std::string>> console;
  ConsoleLogSetCapture([&](int priority, const std::string&, const std::string& text) {
    console.emplace_back(priority, text);
  });
  const int32_t first = engine->ThreadBegin();
  // A second attempt refuses the same way, so no key is fetched on a later ThreadBegin.
  const int32_t second = engine->ThreadBegin();
  ConsoleLogSetCapture(nullptr);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
  const std::string message = "ThreadBegin err! Quillmar has no thread-local key.";
  EXPECT_EQ(engine->GetLastErr(), message);
  ASSERT_FALSE(console.empty());
  // The first console line carries error priority and exactly the last-error text.
  EXPECT_EQ(console[0], std::make_pair(static_cast<int>(CONSOLE_LOG_ERROR), message));
  EXPECT_EQ(engine->GetVM(), nullptr);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 0);
  EXPECT_TRUE(DestroyQuillmar(engine));
}

class ConfigurationTest : public HostTest {};

TEST_F(ConfigurationTest, FixedTextsAndStoredValues) {
  EXPECT_STREQ(engine->GetVersion(), "2.5.4");
  EXPECT_STREQ(engine->GetRoot(), "");
  EXPECT_EQ(engine->GetAassetManager(), nullptr);
  int source = 0;
  // The asset manager is stored and returned as the same pointer.
  engine->SetAassetManager(&source);
  EXPECT_EQ(engine->GetAassetManager(), &source);
  const std::string home = engine->GetHomePath();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home.back(), '/');

  // Both logs start switched off.
  EXPECT_FALSE(engine->GCLog());
  EXPECT_FALSE(engine->QuillmarLog());
  engine->SetGCLog(true);
  engine->SetQuillmarLog(true);
  EXPECT_TRUE(engine->GCLog());
  EXPECT_TRUE(engine->QuillmarLog());
}

TEST(SetRootTest, BackslashesBecomeSlashesAndOneTrailingSlash) {
  const std::string longPath(9000, 'r');
  struct Case {
    const char* path;
    std::string root;
  };
  // The 9000-character path is kept whole and gets its trailing slash; a null or empty path leaves
  // the root empty.
  const Case cases[] = {
      {"a\\b", "a/b/"},
      {"x/", "x/"},
      {"C:\\data\\scripts", "C:/data/scripts/"},
      {"dir\\", "dir/"},
      {"/", "/"},
      {nullptr, ""},
      {"", ""},
      {longPath.c_str(), longPath + "/"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Quillmar* engine = qmhost::NewCapturedEngine(log);
    engine->SetRoot(c.path);
    EXPECT_EQ(engine->GetRoot(), c.root) << (c.path != nullptr ? c.path : "(null)");
    // The root is set once: a later call changes nothing (an ignored null or
    // empty path left it unset, so this one takes).
    engine->SetRoot("other");
    EXPECT_EQ(engine->GetRoot(), c.root.empty() ? std::string("other/") : c.root);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }
}

TEST(GCSettingsTest, SettersForwardAndIgnoreValuesOutOfRange) {
  using Setter = void (Quillmar::*)(uint32_t);
  struct Case {
    Setter set;
    uint32_t value;
    // A pointer to the atomic field of QMParm that the setter writes, read back after the call.
    std::atomic<int32_t> QMParm::*field;
    int32_t want;  // the field afterwards
  };
  // A value out of range leaves the default: YGT 2 outside 1..6, SGT 10 outside 10..90, FGT 45
  // outside 120..86400, MOL 5 outside 1..10; 0x80000078 is refused, so all 32 bits are
  // range-checked, not just the low bits that read 120.
  const Case cases[] = {
      {&Quillmar::SetYoungGcTime, 0, &QMParm::YGT, 2},
      {&Quillmar::SetYoungGcTime, 1, &QMParm::YGT, 1},
      {&Quillmar::SetYoungGcTime, 6, &QMParm::YGT, 6},
      {&Quillmar::SetYoungGcTime, 7, &QMParm::YGT, 2},
      {&Quillmar::SetSmallGCTime, 9, &QMParm::SGT, 10},
      {&Quillmar::SetSmallGCTime, 90, &QMParm::SGT, 90},
      {&Quillmar::SetSmallGCTime, 91, &QMParm::SGT, 10},
      {&Quillmar::SetFullGCTime, 119, &QMParm::FGT, 45},
      {&Quillmar::SetFullGCTime, 120, &QMParm::FGT, 120},
      {&Quillmar::SetFullGCTime, 86400, &QMParm::FGT, 86400},
      {&Quillmar::SetFullGCTime, 86401, &QMParm::FGT, 45},
      {&Quillmar::SetFullGCTime, UINT32_MAX, &QMParm::FGT, 45},
      {&Quillmar::SetFullGCTime, 0x80000078u, &QMParm::FGT, 45},  // 120 in the low bits
      {&Quillmar::SetMemeryOptimizeLevel, 0, &QMParm::MOL, 5},
      {&Quillmar::SetMemeryOptimizeLevel, 1, &QMParm::MOL, 1},
      {&Quillmar::SetMemeryOptimizeLevel, 10, &QMParm::MOL, 10},
      {&Quillmar::SetMemeryOptimizeLevel, 11, &QMParm::MOL, 5},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Quillmar* engine = qmhost::NewCapturedEngine(log);
    (engine->*c.set)(c.value);
    EXPECT_EQ((engine->Parm().*c.field).load(), c.want) << c.value;
    EXPECT_TRUE(DestroyQuillmar(engine));
  }
}

TEST_F(ConfigurationTest, LastErrorIsCutAndCarriesOutsideTextVerbatim) {
  // No thread has attached yet, so the text is stored as the last error but not written to the
  // log.
  engine->SetLastErr("%s", "before attach");  // no kernel logger yet: dropped
  EXPECT_STREQ(engine->GetLastErr(), "before attach");
  ASSERT_EQ(engine->ThreadBegin(), 1);
  EXPECT_FALSE(log.Has("before attach"));

  // Passed as a "%s" argument, text holding format signs is stored and logged as it is.
  engine->SetLastErr("%s", "file %d%s.qm");
  EXPECT_STREQ(engine->GetLastErr(), "file %d%s.qm");
  EXPECT_TRUE(log.Has("file %d%s.qm"));

  const std::string longText(5000, 'e');
  engine->SetLastErr("%s", longText.c_str());
  // The last error keeps only the first 2047 characters of longer text.
  EXPECT_EQ(std::string(engine->GetLastErr()), longText.substr(0, 2047));
  // The compiler's view writes through the same buffer.
  engine->GetCompileHost().SetLastErr("[a.qm:3] \"%s\" : syntax error!");
  EXPECT_TRUE(log.Has("[a.qm:3] \"%s\" : syntax error!"));
}

}  // namespace QM_FILE_ID
}  // namespace
