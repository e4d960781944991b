// Value handles and argument lists: the three states and their reference and
// pin effects, the slot conversions, and how argument lists hand out, keep
// and give back their handles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "QMObjectHandle.h"
#include "QMObjectList.h"
#include "RefLedger.h"
#include "TestClassObject.h"
#include "VMFixture.h"

namespace {
namespace QM_FILE_ID {

class HandleTest : public VMFixture {
 protected:
  // A temporary handle from the pool holding cell's reference.
  QMObjectHandle* HandleOf(QMObject cell) {
    QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
    handle->value = cell;
    return handle;
  }
  // What an owner's release does: drop the value, give the handle back.
  void Release(QMObjectHandle* handle) {
    handle->DropValue();
    vm->handlePool.FreeObjectHandle(handle);
  }

  TestClassObject m_object{"Point"};
};


TEST_F(HandleTest, APoolHandsOutResetHandles) {
  QMObjectHandle* handle = HandleOf(StringCell("used"));
  handle->HandOut();
  ASSERT_TRUE(handle->lockWord.TryExclusive(3));
  handle->lockWord.ReleaseExclusive();
  ASSERT_TRUE(handle->lockWord.TryExclusive(3));  // left held on purpose
  handle->DropValue();
  vm->handlePool.FreeObjectHandle(handle);

  QMObjectHandle* again = vm->handlePool.GetFreeHandle();
  EXPECT_EQ(again, handle);  // recycled
  EXPECT_EQ(again->state, HANDLE_TEMPORARY);
  EXPECT_EQ(again->Type(), QM_TYPE_NULL);
  EXPECT_EQ(again->value.value.longVal, 0);
  EXPECT_EQ(again->lockWord.Load(), 0u);
  vm->handlePool.FreeObjectHandle(again);
}

// A pooled handle's link shares the room of its value: handles that lay
// behind others on the free list (their links set) come back as null
// values all the same.
TEST_F(HandleTest, HandlesBehindOthersOnTheFreeListComeBackNull) {
  QMObject number;
  number.SetLong(-1);
  std::vector<QMObjectHandle*> handles;
  for (const QMObject& cell : {StringCell("pooled"), number, ObjectCell(&m_object)}) handles.push_back(HandleOf(cell));
  for (QMObjectHandle* handle : handles) Release(handle);
  for (size_t i = 0; i < handles.size(); ++i) {
    QMObjectHandle* again = vm->handlePool.GetFreeHandle();
    EXPECT_EQ(again->state, HANDLE_TEMPORARY);
    EXPECT_EQ(again->Type(), QM_TYPE_NULL);
    EXPECT_EQ(again->value.value.longVal, 0);
    EXPECT_EQ(again->lockWord.Load(), 0u);
    handles[i] = again;
  }
  for (QMObjectHandle* handle : handles) vm->handlePool.FreeObjectHandle(handle);
}

// PaintBlack from every state, for every kind of referent: one reference and
// no pin afterwards whatever the starting state, so the owner's single
// release balances the handle.
TEST_F(HandleTest, PaintBlackFromEveryState) {
  struct Case {
    const char* name;
    std::function<QMObject()> cell;
    bool handedOut;     // HandOut before painting
    int32_t refDelta;   // change of the referent's count by PaintBlack
    int32_t pinDelta;   // change of m_object's pin count by PaintBlack
  };
  const std::vector<Case> cases = {
      {"temporary string", [&] { return StringCell("kept"); }, false, +1, 0},
      {"temporary object", [&] { return ObjectCell(&m_object); }, false, +1, 0},
      {"temporary bound function", [&] { return FunctionCell(&m_object); }, false, +1, 0},
      {"temporary int", [] { return qmtest::IntValue(5); }, false, 0, 0},
      {"handed-out string", [&] { return StringCell("kept"); }, true, 0, 0},
      {"handed-out object", [&] { return ObjectCell(&m_object); }, true, 0, -1},
      {"handed-out bound function", [&] { return FunctionCell(&m_object); }, true, 0, -1},
      {"handed-out unbound function", [] { return FunctionCell(nullptr); }, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMObjectHandle* handle = HandleOf(c.cell());
    if (c.handedOut) handle->HandOut();
    const RefObj* target = RefTargetOf(handle->value);
    RefLedger ledger;
    if (target != nullptr) ledger.Track(target, "referent");
    if (target != &m_object) ledger.Track(&m_object, "object");
    const int32_t pins = m_object.PinCount();

    handle->PaintBlack();
    EXPECT_EQ(handle->state, HANDLE_BLACK);
    if (target != nullptr) {
      ledger.Expect({{target, c.refDelta}});
    } else {
      ledger.Expect();
    }
    EXPECT_EQ(m_object.PinCount(), pins + c.pinDelta);

    ledger.Snapshot();
    handle->PaintBlack();  // black already: nothing changes
    ledger.Expect();
    EXPECT_EQ(m_object.PinCount(), pins + c.pinDelta);

    // A temporary handle's holder still owns its reference; drop it as the
    // argument list would, then release the black handle once.
    if (!c.handedOut) ValueDropRef(handle->value);
    Release(handle);  // may free a function value: the ledger is not read again
  }
  EXPECT_EQ(m_object.GetRefCount(), 1);
  EXPECT_EQ(m_object.PinCount(), 0);
}

// Native code that paints a handle it was handed and later releases it once
// leaves every count as before the handle was made.
TEST_F(HandleTest, AHandedOutHandlePaintedBlackNeedsOneRelease) {
  QMString* text = vm->stringPool.NewQMString("callback", 0);
  RefLedger ledger;
  ledger.Track(text, "string");
  ledger.Track(&m_object, "object");

  QMObjectHandle* stringHandle = vm->handlePool.GetFreeHandle();
  ValueCopy(stringHandle->value, [&] { QMObject c; c.SetString(text); return c; }());
  stringHandle->HandOut();
  QMObjectHandle* objectHandle = HandleOf(ObjectCell(&m_object));
  objectHandle->HandOut();
  EXPECT_EQ(m_object.PinCount(), 1);

  stringHandle->PaintBlack();
  objectHandle->PaintBlack();
  EXPECT_EQ(m_object.PinCount(), 0);
  Release(stringHandle);
  Release(objectHandle);
  ledger.Expect();
  EXPECT_EQ(m_object.PinCount(), 0);
  text->Release();
}

TEST_F(HandleTest, HandOutPinsAndDropValueUnpins) {
  QMObjectHandle* objectHandle = HandleOf(ObjectCell(&m_object));
  QMObjectHandle* functionHandle = HandleOf(FunctionCell(&m_object));
  objectHandle->HandOut();
  functionHandle->HandOut();
  EXPECT_EQ(objectHandle->state, HANDLE_HANDED_OUT);
  EXPECT_EQ(m_object.PinCount(), 2);
  objectHandle->HandOut();  // handed out already: no second pin
  EXPECT_EQ(m_object.PinCount(), 2);
  EXPECT_EQ(m_object.GetRefCount(), 3);  // own, object cell, function's bound object

  Release(objectHandle);
  Release(functionHandle);  // frees the function value, which drops its object
  EXPECT_EQ(m_object.PinCount(), 0);
  EXPECT_EQ(m_object.GetRefCount(), 1);

  // A temporary handle pins nothing and only drops its reference.
  QMObjectHandle* temporary = HandleOf(ObjectCell(&m_object));
  Release(temporary);
  EXPECT_EQ(m_object.PinCount(), 0);
  EXPECT_EQ(m_object.GetRefCount(), 1);
}

TEST_F(HandleTest, PinCountsOutOfRangeAreReportedOnTheConsoleLog) {
  std::vector<std::string> lines;
  ConsoleLogSetCapture([&](int priority, const std::string& tag, const std::string& text) {
    if (priority == CONSOLE_LOG_DEBUG && tag == "quillmar") lines.push_back(text);
  });
  m_object.RemovePin();  // a bookkeeping error elsewhere: pin count -1
  QMObjectHandle* handle = HandleOf(ObjectCell(&m_object));
  handle->HandOut();  // pin count 0: not positive
  handle->PaintBlack();  // pin count -1 again
  ConsoleLogSetCapture({});
  EXPECT_EQ(lines, (std::vector<std::string>{"no gc add err!!!", "no gc dec err!!!"}));
  EXPECT_EQ(handle->state, HANDLE_BLACK);  // nothing is repaired
  Release(handle);
  m_object.AddPin();
}

TEST_F(HandleTest, SlotsConvertByType) {
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  int32_t length = -7;

  handle->value.SetFloat(2.5f);
  EXPECT_EQ(handle->IntVal(), 0);
  EXPECT_FLOAT_EQ(handle->FloatVal(), 2.5f);
  EXPECT_EQ(handle->LongVal(), 0);
  EXPECT_STREQ(handle->StringVal(), "");
  EXPECT_STREQ(handle->BytesVal(length), "");
  EXPECT_EQ(length, -7);  // untouched for a non-string
  EXPECT_EQ(handle->ClassObjValue(), nullptr);

  handle->value.SetLong(0x123456789LL);
  EXPECT_EQ(handle->IntVal(), 0x23456789);
  EXPECT_EQ(handle->LongVal(), 0x123456789LL);
  EXPECT_FLOAT_EQ(handle->FloatVal(), 0.0f);

  handle->value.SetUInt(4294967295u);
  EXPECT_EQ(handle->LongVal(), -1);
  EXPECT_EQ(handle->IntVal(), -1);
  handle->value.SetInt(-2);
  EXPECT_EQ(handle->LongVal(), -2);

  handle->value.SetInt(256);
  EXPECT_FALSE(handle->BoolVal());  // the first value byte only
  handle->value.SetBool(true);
  EXPECT_TRUE(handle->BoolVal());
  EXPECT_EQ(handle->IntVal(), 0);
  EXPECT_EQ(handle->Type(), QM_TYPE_BOOL);

  const char bytes[] = {'a', '\0', 'b'};
  handle->value.SetString(vm->stringPool.NewQMString(bytes, 3));
  EXPECT_STREQ(handle->StringVal(), "a");
  const char* read = handle->BytesVal(length);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::memcmp(read, bytes, 3), 0);
  EXPECT_EQ(handle->ClassObjValue(), nullptr);
  ValueRelease(handle->value);

  handle->value = ObjectCell(&m_object);
  EXPECT_EQ(handle->ClassObjValue(), static_cast<IClassObject*>(&m_object));
  EXPECT_STREQ(handle->StringVal(), "");
  Release(handle);
}

// ---- argument lists ---------------------------------------------------------

class ArgumentListTest : public HandleTest {
 protected:
  // An argument array over fresh temporary handles holding the given cells.
  std::vector<QMObjectHandle*> Arguments(std::vector<QMObject> cells) {
    std::vector<QMObjectHandle*> handles;
    for (const QMObject& cell : cells) handles.push_back(HandleOf(cell));
    return handles;
  }
};

TEST_F(ArgumentListTest, IndexesPastTheEndGiveNull) {
  std::vector<QMObjectHandle*> args = Arguments({qmtest::IntValue(1), qmtest::IntValue(2)});
  QMObjectList list(args.data(), 2, vm->handlePool);
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.GetQMObject(1), args[1]);
  EXPECT_EQ(list.GetQMObject(2), nullptr);
  EXPECT_EQ(list.GetQMObject(UINT32_MAX), nullptr);
  EXPECT_EQ(list.GetBlackQMObject(2), nullptr);
  EXPECT_EQ(list.GetBlackQMObject(UINT32_MAX), nullptr);

  QMObjectList empty(nullptr, 0, vm->handlePool);
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_EQ(empty.GetQMObject(0), nullptr);
}

TEST_F(ArgumentListTest, TakingAnArgumentBlackPassesTheListsReference) {
  QMString* text = vm->stringPool.NewQMString("argument", 0);
  RefLedger ledger;
  ledger.Track(text, "string");
  QMObjectHandle* kept = nullptr;
  {
    QMObject cell;
    ValueCopy(cell, [&] { QMObject c; c.SetString(text); return c; }());
    std::vector<QMObjectHandle*> args = Arguments({cell});
    QMObjectHandle* argument = args[0];
    QMObjectList list(args.data(), 1, vm->handlePool);
    ledger.Expect({{text, +1}});  // the argument's reference

    kept = static_cast<QMObjectHandle*>(list.GetBlackQMObject(0));
    ASSERT_EQ(kept, argument);
    EXPECT_EQ(args[0], nullptr);  // the entry is null from now on
    EXPECT_EQ(kept->state, HANDLE_BLACK);
    EXPECT_EQ(list.GetBlackQMObject(0), nullptr);  // taken already
    EXPECT_EQ(list.GetQMObject(0), nullptr);
    ledger.Expect({{text, +1}});  // no reference added
  }
  ledger.Expect({{text, +1}});  // the list's end skipped the taken entry
  const int32_t freeBefore = vm->handlePool.Free().FreeCount();
  Release(kept);
  ledger.Expect();  // as before the call
  EXPECT_EQ(vm->handlePool.Free().FreeCount(), freeBefore + 1);
  text->Release();
}

TEST_F(ArgumentListTest, TheListsEndReturnsTemporariesAndLeavesBlackHandles) {
  ClassObject* object = &m_object;
  RefLedger ledger;
  ledger.Track(object, "object");
  std::vector<QMObjectHandle*> args =
      Arguments({ObjectCell(object), ObjectCell(object), ObjectCell(object), qmtest::IntValue(3)});
  const int32_t freeBefore = vm->handlePool.Free().FreeCount();
  QMObjectHandle* painted = args[1];
  QMObjectHandle* paintedThenTaken = args[2];
  {
    QMObjectList list(args.data(), 4, vm->handlePool);
    list.GetQMObject(1)->PaintBlack();  // a container keeps the argument
    list.GetQMObject(2)->PaintBlack();
    ledger.Expect({{object, 3 + 2}});  // three arguments and two PaintBlack references
    // Taking a handle that is black already: the list gives its argument
    // reference up at once, as it will not see the entry again, and keeps
    // one for the taken object as a collection root until it ends.
    EXPECT_EQ(list.GetBlackQMObject(2), paintedThenTaken);
    ledger.Expect({{object, 3 + 1 + 1}});
    EXPECT_EQ(list.TakenCount(), 1);
    EXPECT_EQ(list.Taken(0), object);
  }
  // Arguments 0 and 3 went back to the pool; the two black handles keep one
  // reference each.
  EXPECT_EQ(vm->handlePool.Free().FreeCount(), freeBefore + 2);
  ledger.Expect({{object, +2}});
  EXPECT_EQ(painted->state, HANDLE_BLACK);
  EXPECT_EQ(painted->ClassObjValue(), static_cast<IClassObject*>(object));
  Release(painted);
  Release(paintedThenTaken);
  ledger.Expect();
}

// The pacer hears of the argument handles native code keeps beyond its
// call (they are what a dropped container holds until the passes reclaim
// it), never of the ones that go back to the pool when the list ends: a loop
// of native calls alone does not run the passes.
TEST_F(ArgumentListTest, ThePacerCountsOnlyTheArgumentsNativeCodeKeeps) {
  constexpr int64_t kHandle = static_cast<int64_t>(sizeof(QMObjectHandle)) + AllocationPacer::kHandleOverhead;
  struct Case {
    const char* name;
    std::function<void(QMObjectList&)> call;  // what the native code does with the four arguments
    int64_t kept;
  };
  const Case cases[] = {
      {"reads only", [](QMObjectList& list) { (void)list.GetQMObject(0); }, 0},
      {"paints one", [](QMObjectList& list) { list.GetQMObject(1)->PaintBlack(); }, 1},
      {"takes one", [](QMObjectList& list) { (void)list.GetBlackQMObject(2); }, 1},
      {"paints one, takes it and another",
       [](QMObjectList& list) {
         list.GetQMObject(0)->PaintBlack();
         (void)list.GetBlackQMObject(0);
         (void)list.GetBlackQMObject(3);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = vm->pacer.Credit();
    QMObjectHandle* args[4] = {};
    vm->handlePool.NewArgumentHandles(4, args);
    EXPECT_EQ(vm->pacer.Credit(), before);  // taking them costs nothing yet
    std::vector<QMObjectHandle*> kept;
    {
      QMObjectList list(args, 4, vm->handlePool);
      std::vector<QMObjectHandle*> all(args, args + 4);
      c.call(list);
      for (QMObjectHandle* handle : all) {
        if (handle->state == HANDLE_BLACK) kept.push_back(handle);
      }
    }
    EXPECT_EQ(before - vm->pacer.Credit(), c.kept * kHandle);
    EXPECT_EQ(static_cast<int64_t>(kept.size()), c.kept);
    for (QMObjectHandle* handle : kept) Release(handle);
  }
}

TEST(GCListTest, CollectsHandlesInOrderNullIncluded) {
  QMObjectHandle first, second;
  GCList list;
  list.AddQMObject(&first);
  list.AddQMObject(nullptr);
  list.AddQMObject(&second);
  EXPECT_EQ(list.Objects(), (std::vector<IQMObject*>{&first, nullptr, &second}));
  list.Clear();
  EXPECT_TRUE(list.Objects().empty());
}

}  // namespace QM_FILE_ID
}  // namespace
