// Subscripts on a container whose elements the interpreter reads and writes
// in place (ElementAccess.h): every hold another interpreter (or this one)
// may have on the container's lock word meets the answer the hooks give, in
// lone mode too, where the word is checked and taken with plain loads and
// stores; no hold, reference or stack entry is left behind; keys and
// elements the road does not serve go to the hooks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "DispatchFixture.h"
#include "ElementSteps.h"
#include "FusedSteps.h"
#include "QMObjectList.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::FunctionBuilder;
using qmtest::IntValue;

// The fake container's state: its element cells (one reference each) and
// the hook calls it saw.
struct Cells {
  std::vector<QMObject> cells;
  int32_t reads = 0;
  int32_t writes = 0;
  QuillmarVM3* vm = nullptr;
};

// The fused subscript steps in fn's body.
int32_t FusedElementSteps(const FunctionCode& fn) {
  int32_t count = 0;
  for (const auto& node : fn.codes) count += node->LoadType() == CODE_FUSED_ELEMENT ? 1 : 0;
  return count;
}

Cells* StateOf(IClassObject* self) {
  return static_cast<Cells*>(static_cast<ClassObject*>(self)->ClassObject::GetUserParm());
}

const QMObject* KeyOf(IQMObjectList& args) { return &static_cast<QMObjectList&>(args).Entry(0)->value; }

// The hooks: an int key within range names an element; anything else reads
// null and refuses a write with the text "no such cell".
IQMObject* CellsGet(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  Cells* state = StateOf(self);
  ++state->reads;
  const QMObject* key = KeyOf(args);
  if (key->type != QM_TYPE_INT || static_cast<size_t>(key->value.intVal) >= state->cells.size()) return nullptr;
  QMObjectHandle* result = nullptr;
  state->vm->handlePool.NewObjectHandle(1, &result);
  ValueCopy(result->value, state->cells[static_cast<size_t>(key->value.intVal)]);
  result->HandOut();
  return result;
}

IQMObject* CellsSet(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  Cells* state = StateOf(self);
  ++state->writes;
  const QMObject* key = KeyOf(args);
  if (key->type != QM_TYPE_INT || static_cast<size_t>(key->value.intVal) >= state->cells.size()) {
    exceptionOut = new QMUserException("CellsException", "no such cell");
    return nullptr;
  }
  const QMObject& value = static_cast<QMObjectList&>(args).Entry(1)->value;
  ValueAssign(state->cells[static_cast<size_t>(key->value.intVal)], value);
  return nullptr;
}

QMObject* CellAt(ClassObject* self, int32_t index) {
  Cells* state = StateOf(self);
  return static_cast<uint32_t>(index) < state->cells.size() ? &state->cells[static_cast<uint32_t>(index)] : nullptr;
}

class ElementAccessTest : public DispatchFixture {
 protected:
  ElementAccessTest() {
    cellsClass = NativeClass("Cells", false);
    cellsClass->bracketGetFunc = CellsGet;
    cellsClass->bracketSetFunc = CellsSet;
    cellsClass->inPlace = {CellsGet, CellsSet, CellAt};
    cellsClass->SettleInPlace();
    state.vm = vm.get();
    state.cells = {IntValue(10), IntValue(11), IntValue(12)};
    object = NewObject(cellsClass);
    object->SetUserParm(&state);
  }
  ~ElementAccessTest() override {
    for (QMObject& cell : state.cells) ValueRelease(cell);
    object->SetUserParm(nullptr);
  }

  // c[k] on the container in local 0, the key pushed from local 1 or held
  // by the node.
  static CodeCallBracket3& Read(FunctionBuilder& f, std::optional<QMObject> key = std::nullopt) {
    if (!key.has_value()) f.PushLocal(1);
    CodeCallBracket3& node = f.Add<CodeCallBracket3>(CODE_BRACKET_L);
    node.operand.StoreIndex(0);
    node.key = key;
    return node;
  }
  // c[k] = v (value pushed, key from local 1), or with the value a constant.
  static void Write(FunctionBuilder& f, std::optional<QMObject> constant = std::nullopt) {
    if (!constant.has_value()) f.PushConst(IntValue(8));
    f.PushLocal(1);
    CodeCallBracketSet3& node = f.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_L);
    node.operand.StoreIndex(0);
    node.value.constant = constant;
  }
  // c[k] += 5 (a kept read, the change, the write-back).
  static void AddFive(FunctionBuilder& f) {
    Read(f).keepForWrite = 1;
    CodeMathAssign& add = f.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    add.operand.StoreKind(OPERAND_BRACKET);
    add.right.constant = IntValue(5);
    f.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_CATCH);
  }

  QMObject Container() { return ObjectCell(object); }

  CustomClassCode* cellsClass = nullptr;
  Cells state;
  ClassObject* object = nullptr;
};

// Each row runs as the compiler emits it and as linking fuses it (the key
// push, the subscript and a store into a local as one step).
TEST_F(ElementAccessTest, EveryHoldOnTheContainerMeetsTheHooksAnswer) {
  const auto readInto = [](int32_t slot) {
    return [slot](FunctionBuilder& f) {
      Read(f);
      f.StoreLocal(slot).PushLocal(slot);
    };
  };
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;  // leaves the value read, or nothing
    Hold hold;
    bool reads;
    int32_t want;   // the value read, or cell 1 afterwards; 0: the step fails with the sync text
    int32_t fuses;  // fused steps linking makes of the row
  } rows[] = {
      {"read", [](FunctionBuilder& f) { Read(f); }, kNone, true, 11, 1},
      {"read beside a reader", [](FunctionBuilder& f) { Read(f); }, kOtherReader, true, 11, 1},
      {"read under a writer", [](FunctionBuilder& f) { Read(f); }, kOtherWriter, true, 0, 1},
      {"read under its own write", [](FunctionBuilder& f) { Read(f); }, kOwnWriter, true, 11, 1},
      {"read into a local", readInto(2), kNone, true, 11, 1},
      {"read into a local under a writer", readInto(2), kOtherWriter, true, 0, 1},
      {"read into the container's local", readInto(0), kNone, true, 11, 1},
      {"read into the key's local", readInto(1), kOtherReader, true, 11, 1},
      {"read by a constant key", [](FunctionBuilder& f) { Read(f, IntValue(1)); }, kNone, true, 11, 0},
      {"read by a constant key under a writer", [](FunctionBuilder& f) { Read(f, IntValue(1)); }, kOtherWriter,
       true, 0, 0},
      {"read by a constant key under its own write", [](FunctionBuilder& f) { Read(f, IntValue(1)); }, kOwnWriter,
       true, 11, 0},
      {"write", [](FunctionBuilder& f) { Write(f); }, kNone, false, 8, 1},
      {"write a constant", [](FunctionBuilder& f) { Write(f, IntValue(9)); }, kNone, false, 9, 1},
      {"write under a reader", [](FunctionBuilder& f) { Write(f); }, kOtherReader, false, 0, 1},
      {"write a constant under a writer", [](FunctionBuilder& f) { Write(f, IntValue(9)); }, kOtherWriter, false, 0,
       1},
      {"write under its own write", [](FunctionBuilder& f) { Write(f); }, kOwnWriter, false, 0, 1},
      {"compound assignment", [](FunctionBuilder& f) { AddFive(f); }, kNone, false, 16, 0},
      {"compound assignment beside a reader", [](FunctionBuilder& f) { AddFive(f); }, kOtherReader, false, 0, 0},
      {"compound assignment under a writer", [](FunctionBuilder& f) { AddFive(f); }, kOtherWriter, false, 0, 0},
      {"compound assignment under its own write", [](FunctionBuilder& f) { AddFive(f); }, kOwnWriter, false, 0, 0},
  };
  const std::string syncText = "SyncException: multi thread access at object []! 'Cells' Object!";
  RefLedger ledger;
  ledger.Track(object, "container");
  for (const Row& row : rows) {
    LockWord& word = object->lockWord;
    TakeHold(word, row.hold);
    const uint32_t held = word.Load();
    FunctionCode* built[2] = {nullptr, nullptr};
    for (FunctionCode*& fn : built) {
      FunctionBuilder f(row.label);
      f.Parms(2).Locals(3).Line(3);
      if (row.reads) f.Returns();
      row.emit(f);
      if (row.reads) f.ReturnValue();
      fn = Register(f);
    }
    FuseSteps(*built[1]);
    EXPECT_EQ(FusedElementSteps(*built[1]), row.fuses) << row.label;
    for (FunctionCode* fn : built) {
      for (const bool alone : {false, true}) {
        SCOPED_TRACE(std::string(alone ? "lone" : "shared") + (fn == built[1] ? ", fused" : ""));
        LoneScope scope(*vm, alone);
        OnLine(3, [&] { EXPECT_EQ(vm->Lone(), alone) << row.label; });
        ValueAssign(state.cells[1], IntValue(11));
        ledger.Snapshot();
        if (row.want == 0) {
          EXPECT_FALSE(Run(fn, {Container(), IntValue(1)})) << row.label;
          EXPECT_EQ(TakeException(), syncText + "\nat " + row.label + " [test.qm:3]") << row.label;
          EXPECT_EQ(state.cells[1].value.intVal, 11) << row.label;
        } else {
          ASSERT_TRUE(Run(fn, {Container(), IntValue(1)})) << row.label << ": " << TakeException();
          EXPECT_EQ(row.reads ? PopInt() : state.cells[1].value.intVal, row.want) << row.label;
        }
        ledger.Expect();
        EXPECT_EQ(word.Load(), held) << row.label;
        ExpectAtRest();
      }
    }
    GiveBackHold(word, row.hold);
  }
}

// What the in-place road does not serve reaches the hooks, with their
// answers: keys of other kinds, an index past the end, a negative one, an
// element the hook is asked for because the road refused; and an element
// that holds a reference keeps exactly one.
TEST_F(ElementAccessTest, KeysAndElementsTheRoadDoesNotServeReachTheHooks) {
  QMObject text = StringCell("t");
  struct Row {
    const char* label;
    QMObject key;
    int32_t hookReads;  // hook calls of one read and one write
    int32_t hookWrites;
    bool readsNull;  // else the element's value
  } rows[] = {
      {"int key", IntValue(2), 0, 0, false},
      {"key past the end", IntValue(3), 1, 1, true},
      {"negative key", IntValue(-1), 1, 1, true},
      {"float key", qmtest::FloatValue(1.0f), 1, 1, true},
      {"string key", text, 1, 1, true},
  };
  // As emitted, and fused.
  FunctionCode* reads[2] = {nullptr, nullptr};
  FunctionCode* writes[2] = {nullptr, nullptr};
  for (int32_t fused = 0; fused < 2; ++fused) {
    FunctionBuilder readBuilder("read");
    readBuilder.Parms(2).Line(3).Returns();
    Read(readBuilder);
    readBuilder.ReturnValue();
    reads[fused] = Register(readBuilder);
    FunctionBuilder writeBuilder("write");
    writeBuilder.Parms(2).Line(3);
    Write(writeBuilder);
    writes[fused] = Register(writeBuilder);
  }
  FuseSteps(*reads[1]);
  FuseSteps(*writes[1]);
  ASSERT_EQ(FusedElementSteps(*reads[1]) + FusedElementSteps(*writes[1]), 2);
  for (const Row& row : rows) {
    for (int32_t run = 0; run < 4; ++run) {
      const bool alone = run % 2 == 1;
      FunctionCode* read = reads[run / 2];
      FunctionCode* write = writes[run / 2];
      SCOPED_TRACE(std::string(alone ? "lone" : "shared") + (run >= 2 ? ", fused" : ""));
      LoneScope scope(*vm, alone);
      state.reads = state.writes = 0;
      QMObject key = row.key;
      ValueAddRef(key);
      ASSERT_TRUE(Run(read, {Container(), key})) << row.label << ": " << TakeException();
      const QMObject value = PopResult();
      if (row.readsNull) {
        EXPECT_EQ(value.type, QM_TYPE_NULL) << row.label;
      } else {
        EXPECT_EQ(value.value.intVal, 12) << row.label;
      }
      ValueAddRef(key);
      const bool written = Run(write, {Container(), key});
      EXPECT_EQ(written, !row.readsNull) << row.label;
      if (!written) {
        EXPECT_EQ(TakeException(), "CellsException: no such cell\nat write [test.qm:3]") << row.label;
      }
      EXPECT_EQ(state.reads, row.hookReads) << row.label;
      EXPECT_EQ(state.writes, row.hookWrites) << row.label;
      EXPECT_EQ(object->lockWord.Load(), 0u) << row.label;
      ExpectAtRest();
      ValueAssign(state.cells[2], IntValue(12));
    }
  }
  EXPECT_EQ(text.value.stringVal->GetRefCount(), 1);

  // An element holding a string: a read adds one reference, a write drops
  // the one the element held.
  ValueAssign(state.cells[0], text);
  EXPECT_EQ(text.value.stringVal->GetRefCount(), 2);
  for (int32_t run = 0; run < 4; ++run) {
    LoneScope scope(*vm, run % 2 == 1);
    FunctionCode* read = reads[run / 2];
    FunctionCode* write = writes[run / 2];
    ASSERT_TRUE(Run(read, {Container(), IntValue(0)}));
    QMObject value = PopResult();
    EXPECT_EQ(text.value.stringVal->GetRefCount(), 3);
    ValueRelease(value);
    ASSERT_TRUE(Run(write, {Container(), IntValue(0)}));
    EXPECT_EQ(text.value.stringVal->GetRefCount(), 1);
    EXPECT_EQ(state.cells[0].value.intVal, 8);
    ValueAssign(state.cells[0], text);
    ExpectAtRest();
  }
  ValueRelease(state.cells[0]);
  ValueRelease(text);
}

}  // namespace QM_FILE_ID
}  // namespace
