// foreach over native containers: a fake container registers a for-each hook
// with a guard like the built-in ones (shared for plain loops, exclusive for
// deleting ones) and counts how its iterators end. Every exit of a loop
// (normal end, break, return, a failing body, a refusing container) must
// call End once, delete the iterator, give the guard and the lock word back
// and leave every interpreter stack at its entry depth, whether the loop
// takes its container from the operand stack, from a captured variable or
// from a kept bracket read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "DispatchFixture.h"
#include "QMObjectList.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::NullValue;

struct FakeContainer {
  std::vector<int32_t> items;
  int32_t guard = 0;  // readers while positive, -1 while a deleting loop runs
  int32_t ends = 0;
  int32_t endsWithWrongFlag = 0;
  int32_t alive = 0;  // iterators not yet deleted
  int32_t removed = 0;
  uint32_t lockWordInDel = 0;
  QuillmarVM3* vm = nullptr;
  ClassObject* object = nullptr;
};

FakeContainer* g_container = nullptr;

// Walks the items by position; the key is a fresh handle for every step (the
// interpreter releases it), the value a handle the iterator keeps.
class FakeIterator final : public IForEach {
 public:
  FakeIterator(FakeContainer& c, bool deleting, bool reverse)
      : m_c(c), m_deleting(deleting), m_reverse(reverse),
        m_pos(reverse ? static_cast<int32_t>(c.items.size()) - 1 : 0) {
    ++m_c.alive;
    m_value.PaintBlack();
  }
  ~FakeIterator() override {
    ValueRelease(m_value.value);
    --m_c.alive;
  }
  bool Next() override {
    m_pos += m_reverse ? -1 : 1;
    return m_pos >= 0 && m_pos < static_cast<int32_t>(m_c.items.size());
  }
  bool Del() override {
    m_c.lockWordInDel = m_c.object->lockWord.Load();
    m_c.items.erase(m_c.items.begin() + m_pos);
    ++m_c.removed;
    if (!m_reverse) --m_pos;  // the following Next lands on the element after it
    return true;
  }
  bool End(bool deleting) override {
    ++m_c.ends;
    if (deleting != m_deleting) ++m_c.endsWithWrongFlag;
    m_c.guard = m_deleting ? 0 : m_c.guard - 1;
    return true;
  }
  IQMObject* GetKey() override {
    QMObjectHandle* key = nullptr;
    m_c.vm->handlePool.NewObjectHandle(1, &key);
    key->value.SetInt(m_pos);
    key->HandOut();
    return key;
  }
  IQMObject* GetValue() override {
    m_value.value.SetInt(m_c.items[static_cast<size_t>(m_pos)]);
    return &m_value;
  }

 private:
  FakeContainer& m_c;
  bool m_deleting;
  bool m_reverse;
  int32_t m_pos;
  QMObjectHandle m_value;
};

IForEach* FakeForEach(IQuillmar*, IClassObject*, bool deleting, bool reverse, IQMException*& exceptionOut) {
  FakeContainer& c = *g_container;
  if (deleting ? c.guard != 0 : c.guard < 0) {
    exceptionOut = new QMSyncException("foreach");
    return nullptr;
  }
  if (c.items.empty()) return nullptr;
  c.guard = deleting ? -1 : c.guard + 1;
  return new FakeIterator(c, deleting, reverse);
}

// A shelf holds the container at the int key 0 and the int 5 at any other
// key; its read hook hands out a new handle (the interpreter releases it).
IQMObject* ShelfRead(IQuillmar*, IQMObjectList& args, IClassObject*, IQMException*&) {
  const QMObject& key = static_cast<QMObjectList&>(args).Entry(0)->value;
  QMObjectHandle* result = nullptr;
  g_container->vm->handlePool.NewObjectHandle(1, &result);
  if (key.type == QM_TYPE_INT && key.value.intVal == 0) {
    g_container->object->AddRef();
    result->value.SetClassObject(g_container->object);
  } else {
    result->value.SetInt(5);
  }
  result->HandOut();
  return result;
}

struct NativeClassRecord {
  NativeClassRecord() : containerClass("Container"), shelfClass("Shelf") {
    containerClass.forEachFunc = FakeForEach;
    shelfClass.bracketGetFunc = ShelfRead;
  }
  CustomClassCode containerClass;
  CustomClassCode shelfClass;
};

class ContainerObject final : private NativeClassRecord, public ClassObject {
 public:
  explicit ContainerObject(bool shelf = false) {
    InitClassObject(shelf ? &shelfClass : &containerClass, nullptr);
    SetRefCount(1);
  }
};

enum Exit { kNormal, kBreak, kReturn, kFail, kDelete };
// Where a loop takes its container from: the parameter pushed on the operand
// stack, the global "box" captured on the CatchInfo stack, or the shelf in
// the parameter read with its entry kept on the BracketCatch stack.
enum class Source { kStack, kCapture, kKept };
constexpr int32_t kTargetLine = 40;
constexpr int32_t kBeginLine = 41;

class ForEachTest : public DispatchFixture {
 protected:
  ForEachTest() {
    g_container = &m_container;
    m_container.vm = vm.get();
    m_container.object = &m_object;
  }
  ~ForEachTest() override { g_container = nullptr; }

  QMObject ContainerValue() {
    QMObject cell;
    m_object.AddRef();
    cell.SetClassObject(&m_object);
    return cell;
  }

  // sum = 0; foreach (k, v in source) { sum += v * 10 + k; if (v == at) <exit>; } return sum
  // Slots: 0 the parameter, 1 key, 2 value, 3 sum, 4 a scratch cell. The
  // begin node is node 2, on line kBeginLine.
  FunctionCode* Loop(Exit exit, int32_t at, bool reverse, Source source = Source::kStack) {
    FunctionBuilder f("loop");
    f.Parms(1).Locals(5).Returns().StoreLocalConst(3, IntValue(0));
    switch (source) {
      case Source::kStack: f.PushLocal(0); break;
      case Source::kCapture: {
        PropertyBase& place = f.Add<CodeCatch3>().operand;
        place.StoreKind(OPERAND_GLOBAL);
        place.rootName = "box";
        break;
      }
      case Source::kKept: {
        CodeCallBracket3& read = f.Add<CodeCallBracket3>(CODE_BRACKET_L);
        read.operand.StoreIndex(0);
        read.key = IntValue(0);
        read.keepForWrite = 1;
        break;
      }
    }
    // The statement that captured the variable consumes the capture once
    // the loop is left (scratch *= captured).
    const auto dropCapture = [&] {
      if (source != Source::kCapture) return;
      CodeMathAssign& drop = f.Add<CodeMathAssign>(CODE_MUL_ASSIGN);
      drop.operand.StoreRoot(OPERAND_LOCAL, 4);
      drop.right.kind = OPERAND_CATCH;
      drop.right.consume = 1;
    };
    CodeForEach3& begin = f.Line(kBeginLine).Add<CodeForEach3>();
    f.Line(1);
    begin.source.kind = source == Source::kStack ? OPERAND_STACK
                        : source == Source::kCapture ? OPERAND_CATCH : OPERAND_BRACKET;
    begin.source.consume = source == Source::kKept ? 1 : 0;
    begin.keySlot = 1;
    begin.valueSlot = 2;
    begin.deleting = exit == kDelete ? 1 : 0;
    begin.reverse = reverse ? 1 : 0;
    const int32_t head = f.Next();
    CodeForEachNext3& next = f.Add<CodeForEachNext3>();
    next.keySlot = 1;
    next.valueSlot = 2;
    begin.bodyPosition = head;  // the first element is loaded by the begin
    f.PushLocal(3).PushLocal(2).MathConst(CODE_MUL, IntValue(10)).Math(CODE_ADD).PushLocal(1).Math(CODE_ADD);
    f.StoreLocal(3);
    f.PushLocal(2).MathConst(CODE_EQ, IntValue(at));
    const int32_t test = f.Next();
    f.JumpIfFalse(0);
    int32_t breakJump = -1;
    switch (exit) {
      case kNormal: break;
      case kBreak:
        f.Add<CodeForEachEnd3>();
        breakJump = f.Next();
        f.Goto(0);
        break;
      case kReturn:
        f.Add<CodeForEachEnd3>();
        dropCapture();
        f.PushLocal(3).ReturnValue();
        break;
      case kFail: FailHere(f); break;
      case kDelete: f.Line(kTargetLine).Add<CodeForEachDel3>(); f.Line(1); break;
    }
    f.Patch(test, f.Next());
    f.Goto(head);
    const int32_t after = f.Next();
    if (breakJump >= 0) f.Patch(breakJump, after);
    begin.exitPosition = after - 1;
    next.exitPosition = after - 1;
    dropCapture();
    f.PushLocal(3).ReturnValue();
    return Register(f);
  }

  // Guard, lock word, references and stacks as before the loop; the
  // container's count is its own plus references of the test's (a global).
  void ExpectReleased(int32_t references = 1) {
    EXPECT_EQ(m_container.alive, 0);
    EXPECT_EQ(m_container.guard, 0);
    EXPECT_EQ(m_container.endsWithWrongFlag, 0);
    EXPECT_EQ(m_object.lockWord.Load(), 0u);
    EXPECT_EQ(m_object.GetRefCount(), references);
    ExpectAtRest();
  }

  FakeContainer m_container;
  ContainerObject m_object;
  int32_t m_linesReached = 0;
};

int32_t Sum(const std::vector<int32_t>& values, const std::vector<int32_t>& keys) {
  int32_t sum = 0;
  for (size_t i = 0; i < values.size(); ++i) sum += values[i] * 10 + keys[i];
  return sum;
}

TEST_F(ForEachTest, EveryExitEndsTheIteratorOnce) {
  struct Row {
    Exit exit;
    bool reverse;
    int32_t at;                  // the value whose step takes the exit
    std::vector<int32_t> seenValues, seenKeys;  // steps run, in order
    std::vector<int32_t> left;   // the items afterwards
  };
  const std::vector<Row> rows = {
      {kNormal, false, -1, {1, 2, 3}, {0, 1, 2}, {1, 2, 3}},
      {kNormal, true, -1, {3, 2, 1}, {2, 1, 0}, {1, 2, 3}},
      {kBreak, false, 2, {1, 2}, {0, 1}, {1, 2, 3}},
      {kBreak, true, 3, {3}, {2}, {1, 2, 3}},
      {kReturn, false, 2, {1, 2}, {0, 1}, {1, 2, 3}},
      {kReturn, true, 1, {3, 2, 1}, {2, 1, 0}, {1, 2, 3}},
      {kFail, false, 2, {1, 2}, {0, 1}, {1, 2, 3}},
      {kFail, true, 3, {3}, {2}, {1, 2, 3}},
      // The deleted element's successor is still visited, with its new index.
      {kDelete, false, 2, {1, 2, 3}, {0, 1, 1}, {1, 3}},
      {kDelete, true, 2, {3, 2, 1}, {2, 1, 0}, {1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "exit " << row.exit << " reverse " << row.reverse);
    m_container.items = {1, 2, 3};
    m_container.ends = 0;
    FunctionCode* fn = Loop(row.exit, row.at, row.reverse);
    if (row.exit == kDelete) {
      OnLine(kTargetLine, [this] {
        EXPECT_EQ(m_container.guard, -1);
        ++m_linesReached;
      });
    }
    const bool ran = Run(fn, {ContainerValue()});
    if (row.exit == kFail) {
      EXPECT_FALSE(ran);
      EXPECT_NE(TakeException().find(kLockedText), std::string::npos);
    } else {
      ASSERT_TRUE(ran);
      EXPECT_EQ(PopInt(), Sum(row.seenValues, row.seenKeys));
    }
    EXPECT_EQ(m_container.ends, 1);
    EXPECT_EQ(m_container.items, row.left);
    if (row.exit == kDelete) {
      // Held exclusively by this interpreter during the deletion only.
      EXPECT_EQ(m_linesReached, 1);
      m_linesReached = 0;
      EXPECT_EQ(m_container.lockWordInDel, static_cast<uint32_t>(vm->index) << 16);
    }
    ExpectReleased();
  }
}

TEST_F(ForEachTest, AnEmptyContainerSkipsTheBody) {
  m_container.items = {};
  ASSERT_TRUE(Run(Loop(kNormal, -1, false), {ContainerValue()}));
  EXPECT_EQ(PopInt(), 0);
  EXPECT_EQ(m_container.ends, 0);
  ExpectReleased();
}

TEST_F(ForEachTest, ValuesThatCannotBeIteratedAreRefused) {
  TestClassObject script{"Foo"};
  QMObject scriptCell;
  script.AddRef();
  scriptCell.SetClassObject(&script);
  const struct {
    QMObject value;
    const char* text;
  } rows[] = {
      {NullValue(), "ForEachException: 'null' can't foreach!"},
      {IntValue(7), "ForEachException: '7' can't foreach!"},
      {scriptCell, "ForEachException: 'Foo Object' can't foreach!"},
  };
  FunctionCode* fn = Loop(kNormal, -1, false);
  for (const auto& row : rows) {
    EXPECT_FALSE(Run(fn, {row.value}));
    EXPECT_NE(TakeException().find(row.text), std::string::npos) << row.text;
    ExpectAtRest();
  }
  EXPECT_EQ(script.GetRefCount(), 1);
}

TEST_F(ForEachTest, NestedLoopsShareTheGuardAndDeletionsConflict) {
  // An inner loop over the same container, started while the outer one runs.
  m_container.items = {1, 2};
  FunctionBuilder inner("inner");
  inner.Parms(1).Locals(3).Returns().PushLocal(0);
  CodeForEach3& begin = inner.Add<CodeForEach3>();
  begin.source.kind = OPERAND_STACK;
  begin.keySlot = 1;
  begin.valueSlot = 2;
  // Positions name the node before the one to run: the body returns at once,
  // the exit returns 0.
  begin.bodyPosition = inner.Next() - 1;
  begin.exitPosition = inner.Next() + 2;
  inner.Add<CodeForEachEnd3>();
  inner.PushConst(IntValue(1)).ReturnValue();
  inner.PushConst(IntValue(0)).ReturnValue();
  CodeForEach3* innerBegin = &begin;
  FunctionCode* innerFn = Register(inner);

  int32_t guardSeen = 0;
  const auto runInner = [&](bool deleting) {
    innerBegin->deleting = deleting ? 1 : 0;
    vm->debugger = nullptr;  // the inner function has no target line
    const int32_t outerEntries = vm->forEachStack.Depth();
    const bool ran = Run(innerFn, {ContainerValue()});
    guardSeen = m_container.guard;
    EXPECT_EQ(vm->forEachStack.Depth(), outerEntries);
    return ran;
  };

  // A plain inner loop shares the guard with the plain outer one; a deleting
  // one is refused by the container while the outer one runs.
  FunctionBuilder outer("outer");
  outer.Parms(1).Locals(3).Returns().PushLocal(0);
  CodeForEach3& o = outer.Add<CodeForEach3>();
  o.source.kind = OPERAND_STACK;
  o.keySlot = 1;
  o.valueSlot = 2;
  o.bodyPosition = outer.Next() - 1;
  o.exitPosition = outer.Next() + 2;
  outer.Line(kTargetLine).Add<CodeForEachEnd3>();
  outer.Line(2).PushConst(IntValue(1)).ReturnValue();
  outer.PushConst(IntValue(0)).ReturnValue();
  FunctionCode* outerFn = Register(outer);

  // The inner loops start from inside the outer one, through the debugger
  // hook on the line of the outer's end node.
  bool plainRan = false;
  bool deletingRan = true;
  std::string deletingText;
  OnLine(kTargetLine, [&] {
    EXPECT_EQ(m_container.guard, 1);
    plainRan = runInner(false);
    EXPECT_EQ(guardSeen, 1);  // the inner loop's share given back
    (void)PopInt();
    deletingRan = runInner(true);
    deletingText = TakeException();
    EXPECT_EQ(guardSeen, 1);
    vm->debugger = &m_lines;
  });
  ASSERT_TRUE(Run(outerFn, {ContainerValue()}));
  EXPECT_EQ(PopInt(), 1);
  EXPECT_TRUE(plainRan);
  EXPECT_FALSE(deletingRan);
  EXPECT_NE(deletingText.find("foreach"), std::string::npos);
  EXPECT_EQ(m_container.ends, 2);  // the outer and the plain inner loop
  ExpectReleased();
}

TEST_F(ForEachTest, DeletionNeedsADeletingInnermostLoop) {
  // foreach_del inside a plain loop is refused; nothing is removed.
  m_container.items = {1, 2, 3};
  FunctionCode* fn = Loop(kDelete, 2, false);
  static_cast<CodeForEach3*>(fn->codes[2].get())->deleting = 0;
  EXPECT_FALSE(Run(fn, {ContainerValue()}));
  EXPECT_NE(TakeException().find("ForEachException: foreach err!"), std::string::npos);
  EXPECT_EQ(m_container.items, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(m_container.ends, 1);
  ExpectReleased();

  // Next and foreach_del with no running loop.
  for (const int32_t code : {CODE_FOREACH_NEXT, CODE_FOREACH_DEL}) {
    FunctionBuilder f("stray");
    if (code == CODE_FOREACH_NEXT) {
      f.Add<CodeForEachNext3>();
    } else {
      f.Add<CodeForEachDel3>();
    }
    EXPECT_FALSE(Run(Register(f)));
    EXPECT_NE(TakeException().find("ForEachException: foreach err!"), std::string::npos);
    ExpectAtRest();
  }
}

TEST_F(ForEachTest, AContainerHeldByAnotherInterpreterIsRefused) {
  m_container.items = {1};
  ASSERT_TRUE(m_object.lockWord.TryExclusive(2));
  EXPECT_FALSE(Run(Loop(kNormal, -1, false), {ContainerValue()}));
  EXPECT_NE(TakeException().find("Container"), std::string::npos);
  m_object.lockWord.ReleaseExclusive();
  EXPECT_EQ(m_container.ends, 0);
  ExpectReleased();
}

TEST_F(ForEachTest, CapturedAndKeptSourcesEndOnEveryExit) {
  const int32_t box = AddGlobal("box", ContainerValue());
  ContainerObject shelf{true};
  struct Row {
    Source source;
    Exit exit;
    std::vector<int32_t> seenValues, seenKeys;
  };
  const Row rows[] = {
      {Source::kCapture, kNormal, {1, 2, 3}, {0, 1, 2}}, {Source::kCapture, kBreak, {1, 2}, {0, 1}},
      {Source::kCapture, kReturn, {1, 2}, {0, 1}},       {Source::kCapture, kFail, {}, {}},
      {Source::kKept, kNormal, {1, 2, 3}, {0, 1, 2}},    {Source::kKept, kBreak, {1, 2}, {0, 1}},
      {Source::kKept, kReturn, {1, 2}, {0, 1}},          {Source::kKept, kFail, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "source " << static_cast<int>(row.source) << " exit " << row.exit);
    m_container.items = {1, 2, 3};
    m_container.ends = 0;
    QMObject param;
    if (row.source == Source::kKept) {
      shelf.AddRef();
      param.SetClassObject(&shelf);
    }
    const bool ran = Run(Loop(row.exit, 2, false, row.source), {param});
    if (row.exit == kFail) {
      EXPECT_FALSE(ran);
      EXPECT_NE(TakeException().find(kLockedText), std::string::npos);
    } else {
      ASSERT_TRUE(ran) << TakeException();
      EXPECT_EQ(PopInt(), Sum(row.seenValues, row.seenKeys));
    }
    EXPECT_EQ(m_container.ends, 1);
    // The kept entry was popped at the begin: the shelf, the key and the
    // read value (the container) are back at their counts.
    EXPECT_EQ(shelf.GetRefCount(), 1);
    EXPECT_EQ(Global(box)->lockWord.Load(), 0u);
    ExpectReleased(2);
  }
  Global(box)->DropValue();
}

TEST_F(ForEachTest, CapturedAndKeptSourcesCanBeRefused) {
  const int32_t box = AddGlobal("box", ContainerValue());
  m_container.items = {1, 2};

  // The captured variable is taken by another interpreter before the loop
  // begins: the begin cannot read it.
  OnLine(kBeginLine, [&] { EXPECT_TRUE(Global(box)->lockWord.TryExclusive(kOtherInterpreter)); });
  EXPECT_FALSE(Run(Loop(kNormal, -1, false, Source::kCapture), {NullValue()}));
  EXPECT_NE(TakeException().find("SyncException: multi thread access at the same time! 'foreach obj'!"),
            std::string::npos);
  Global(box)->lockWord.ReleaseExclusive();
  vm->debugger = nullptr;
  EXPECT_EQ(m_container.ends, 0);
  ExpectReleased(2);

  // A kept value that is no container: the entry is popped all the same.
  ContainerObject shelf{true};
  FunctionCode* fn = Loop(kNormal, -1, false, Source::kKept);
  static_cast<CodeCallBracket3*>(fn->codes[1].get())->key = IntValue(1);
  shelf.AddRef();
  QMObject shelfCell;
  shelfCell.SetClassObject(&shelf);
  EXPECT_FALSE(Run(fn, {shelfCell}));
  EXPECT_NE(TakeException().find("ForEachException: '5' can't foreach!"), std::string::npos);
  EXPECT_EQ(shelf.GetRefCount(), 1);
  EXPECT_EQ(m_container.ends, 0);
  ExpectReleased(2);
  Global(box)->DropValue();
}

}  // namespace QM_FILE_ID
}  // namespace
