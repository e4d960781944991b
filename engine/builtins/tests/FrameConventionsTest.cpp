// The error, lock and mode conventions of the built-ins, on a real engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BuiltinFrame.h"
#include "FrameFixture.h"
#include "QMException.h"

namespace {
namespace QM_FILE_ID {

// Each test runs on an engine with the test thread attached by SetUp. Take must be called after
// every raise: a stored exception is kept, so a later raise into a non-empty out would leave the
// earlier text in place.
class FrameConventionsTest : public AttachedEngineTest {
 protected:
  // Takes the stored exception's text and frees it; "" when none.
  static std::string Take(IQMException*& out) {
    // The unique_ptr frees the exception when the helper returns. Resetting out to nullptr lets
    // the next raise store its own exception.
    std::unique_ptr<IQMException> owned(out);
    out = nullptr;
    return owned != nullptr ? owned->GetException() : "";
  }
};

TEST_F(FrameConventionsTest, ErrorsAreUserExceptionsWithCutMessages) {
  IQMException* out = nullptr;
  // The message is formatted printf-style and prefixed with the class name and ": ", so "%d" with
  // -1 gives "ArrayException: array index out of bounds : -1".
  EXPECT_EQ(RaiseError(engine, out, "ArrayException", "array index out of bounds : %d", -1), nullptr);
  EXPECT_EQ(Take(out), "ArrayException: array index out of bounds : -1");

  const std::string longText(2000, 'p');
  RaiseError(engine, out, "FileException", "%s", longText.c_str());
  // Of the 2000 'p' bytes, only the first kMessageLimit stay after the 15-byte prefix.
  EXPECT_EQ(Take(out), "FileException: " + longText.substr(0, kMessageLimit));
  RaisePathError(engine, out, "FileException", "%s", longText.c_str());
  const std::string pathMessage = Take(out);
  EXPECT_EQ(pathMessage.substr(0, 15), "FileException: ");
  // The path variant may pass the short limit, but what it keeps is still only the given bytes.
  // find_first_not_of shows that no other text is added after the prefix.
  EXPECT_GT(pathMessage.size(), 15 + kMessageLimit) << "path messages keep more than the short limit";
  EXPECT_EQ(pathMessage.find_first_not_of('p', 15), std::string::npos);
}

TEST_F(FrameConventionsTest, AnExceptionAlreadyStoredIsKept) {
  IQMException* out = engine->CreateException("First", "one");
  RaiseError(engine, out, "Second", "two");
  // Neither the second RaiseError nor the sync error replaces the exception already in out.
  RaiseSyncError(out, "foreach", QMSyncException::kNamed);
  EXPECT_EQ(Take(out), "First: one");
}

TEST_F(FrameConventionsTest, SyncErrorsNameTheirKind) {
  IQMException* out = nullptr;
  RaiseSyncError(out, "foreach", QMSyncException::kNamed);
  EXPECT_EQ(Take(out), "SyncException: multi thread access at the same time! 'foreach'!");
  RaiseSyncError(out, "ByteArray", QMSyncException::kObjectMethod);
  EXPECT_EQ(Take(out), "SyncException: multi thread access at object func! 'ByteArray' Object!");
}

TEST_F(FrameConventionsTest, ObjectWriteLockHoldsForItsScopeOrReportsTheConflict) {
  StandaloneObject object("ByteArray");
  IQMException* out = nullptr;
  {
    // The lock is taken in the constructor and held until the end of the enclosing scope. Taking
    // it again from the same thread is refused and reports through out.
    ObjectWriteLock lock(engine, object.Object(), out);
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(out, nullptr);
    // The holder itself cannot take it again: a second lock reports.
    ObjectWriteLock again(engine, object.Object(), out);
    EXPECT_FALSE(again.Held());
    EXPECT_EQ(Take(out), "SyncException: multi thread access at object func! 'ByteArray' Object!");
  }
  // Released at the end of the scope (the refused one released nothing).
  EXPECT_TRUE(engine->WriteLockQMClsObject(object.Object()));
  engine->WriteUnlockQMClsObject(object.Object());

  // A reader blocks the write lock too.
  ASSERT_EQ(engine->ReadLockQMClsObject(object.Object()), 1);
  {
    ObjectWriteLock lock(engine, object.Object(), out);
    EXPECT_FALSE(lock.Held());
    EXPECT_NE(Take(out), "");
  }
  // The count 1 matches the one read lock taken above, so the object is left unlocked.
  engine->ReadUnlockQMClsObject(object.Object(), 1);
}

TEST_F(FrameConventionsTest, BlockingModeScopePutsThePreviousModeBack) {
  const int32_t outer = vm->Mode();
  {
    BlockingModeScope blocking(engine);
    EXPECT_EQ(vm->Mode(), THREAD_MODE_BLOCKING);
    // ThreadKernelModeBegin returns the mode it replaced, and ThreadModeEnd takes that value back.
    // The nested scope below must restore kernel mode, the mode current when it was built, not the
    // outer blocking mode.
    const int32_t previous = engine->ThreadKernelModeBegin();
    {
      BlockingModeScope nested(engine);
      EXPECT_EQ(vm->Mode(), THREAD_MODE_BLOCKING);
    }
    EXPECT_EQ(vm->Mode(), THREAD_MODE_KERNEL);
    engine->ThreadModeEnd(previous);
    EXPECT_EQ(vm->Mode(), THREAD_MODE_BLOCKING);
  }
  // The outer scope restores whatever mode the thread had before the test.
  EXPECT_EQ(vm->Mode(), outer);
}

}  // namespace QM_FILE_ID
}  // namespace
