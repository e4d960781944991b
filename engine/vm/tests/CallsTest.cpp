// Calls: the result-handle rule of native calls, the receiver's lock word
// around native methods, the depth limit, script -> native -> script calls
// with exceptions crossing both ways, the host entry with handles, and the
// receiver's life during a method call whose callee drops the receiver's
// last other reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandleGC.h"
#include "ProgramFixture.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

class CallsTest : public ProgramFixture {
 protected:
  // A handle array of fresh state-0 handles holding copies of values, as the
  // engine builds one for the host entry.
  std::vector<QMObjectHandle*> Arguments(std::initializer_list<QMObject> values) {
    std::vector<QMObjectHandle*> handles;
    for (const QMObject& value : values) {
      handles.push_back(vm->handlePool.GetFreeHandle());
      ValueCopy(handles.back()->value, value);
    }
    return handles;
  }
};

// ---- the result-handle rule ---------------------------------------------------------

enum class Returned { kNull, kArgument, kFresh, kBlack };

struct Respond {
  Returned returned = Returned::kNull;
  bool raise = false;
  QMObjectHandle* kept = nullptr;  // the black handle the native keeps
};
Respond& Responder() {
  static Respond respond;
  return respond;
}

IQMObject* RespondNative(IQuillmar*, IQMObjectList& args, IQMException*& out) {
  Respond& respond = Responder();
  if (respond.raise) out = new QMUserException("NativeError", "refused");
  switch (respond.returned) {
    case Returned::kArgument: return args.GetQMObject(0);
    case Returned::kFresh: {
      QMObject copy;
      ValueCopy(copy, static_cast<QMObjectHandle*>(args.GetQMObject(0))->value);
      return HandOutValue(CurrentInterpreter(), copy);
    }
    case Returned::kBlack:
      respond.kept = static_cast<QMObjectHandle*>(args.GetBlackQMObject(0));
      return respond.kept;
    default: return nullptr;
  }
}

// Every combination of returned handle, discard flag, destination stack
// and stored exception, for a string and an object value: the value lands
// where it should with one reference, a handle made for the call is
// released (its reference and pin go), an argument or black handle stays
// with its owner.
TEST_F(CallsTest, TheResultHandleRuleForEveryCombination) {
  FunctionCode* respond = DefineNative("respond", &RespondNative);
  TestClassObject object("Item");
  QMObject values[] = {StringCell("value"), ObjectCell(&object)};
  for (const QMObject& value : values) {
    const RefObj* target = RefTargetOf(value);
    for (Returned returned : {Returned::kNull, Returned::kArgument, Returned::kFresh, Returned::kBlack}) {
      for (int flags = 0; flags < 8; ++flags) {
        const bool discard = (flags & 1) != 0;
        const bool toResult = (flags & 2) != 0;
        const bool raise = (flags & 4) != 0;
        SCOPED_TRACE(testing::Message() << "tag " << value.type << " returned " << static_cast<int>(returned)
                                        << " discard " << discard << " toResult " << toResult << " raise " << raise);
        Responder() = {returned, raise, nullptr};
        const int32_t before = target->GetRefCount();
        QMObject argument;
        ValueCopy(argument, value);
        ASSERT_TRUE(vm->operandStack.Push(argument));

        EXPECT_EQ(vm->RunCall(1, 5, discard, respond, nullptr, toResult), !raise);
        if (raise) {
          EXPECT_EQ(TakeException(), "NativeError: refused");
        }

        VMStack<QMObject>& used = toResult ? vm->resultStack : vm->operandStack;
        VMStack<QMObject>& unused = toResult ? vm->operandStack : vm->resultStack;
        EXPECT_EQ(unused.Depth(), 0);
        const bool delivered = !discard && returned != Returned::kNull;
        EXPECT_EQ(used.Depth(), discard ? 0 : 1);
        const bool black = returned == Returned::kBlack;
        EXPECT_EQ(target->GetRefCount(), before + (delivered ? 1 : 0) + (black ? 1 : 0));
        if (!discard) {
          QMObject got;
          ASSERT_TRUE(used.Pop(got));
          EXPECT_EQ(got.type, delivered ? value.type : QM_TYPE_NULL);
          if (delivered) {
            EXPECT_EQ(RefTargetOf(got), target);
          }
          ValueRelease(got);
        }
        if (black) vm->ReleaseHandle(Responder().kept);
        EXPECT_EQ(target->GetRefCount(), before);
        EXPECT_EQ(object.PinCount(), 0);
        ExpectAtRest();
        EXPECT_EQ(vm->argumentStack.Depth(), 0);
      }
    }
  }
  for (QMObject& value : values) ValueRelease(value);
}

// ---- the receiver's lock word ---------------------------------------------------------

struct LockSeen {
  uint32_t word = 0;
  int32_t thisDepth = 0;
  ClassObject* thisTop = nullptr;
  int32_t calls = 0;
};
LockSeen& Seen() {
  static LockSeen seen;
  return seen;
}

IQMObject* SeeLockNative(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  LockSeen& seen = Seen();
  QuillmarVM3* vm = CurrentInterpreter();
  seen.word = static_cast<ClassObject*>(self)->lockWord.Load();
  seen.thisDepth = vm->thisStack.Depth();
  seen.thisTop = seen.thisDepth > 0 ? vm->thisStack.Top() : nullptr;
  ++seen.calls;
  return nullptr;
}

TEST_F(CallsTest, NativeMethodsRunUnderTheReceiversLockWord) {
  CustomClassCode* array = NativeClass("Array", false);
  array->AddClassFunc("push", NativeMethod("Array", "push", &SeeLockNative, true));
  array->AddClassFunc("size", NativeMethod("Array", "size", &SeeLockNative, false));
  FunctionCode* exclusive = array->GetFuncName("push");
  FunctionCode* shared = array->GetFuncName("size");
  ClassObject* object = NewObject(array);
  QMObject text = StringCell("argument");
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "argument");
  constexpr uint32_t kMine = 1u << 16;
  constexpr uint32_t kOthers = 2u << 16;
  constexpr char kRefused[] = "SyncException: multi thread access at object func! 'Array' Object!";
  struct Row {
    const char* label;
    uint32_t held;  // the word before the call: 0, mine, another's
    FunctionCode* method;
    bool runs;
    uint32_t seen;  // the word the method sees
  } rows[] = {
      {"shared, free", 0, shared, true, 1},
      {"exclusive, free", 0, exclusive, true, kMine},
      {"shared, held by this interpreter", kMine, shared, true, kMine},
      {"exclusive, held by this interpreter", kMine, exclusive, false, 0},
      {"shared, held by another", kOthers, shared, false, 0},
      {"exclusive, held by another", kOthers, exclusive, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.held != 0) {
      ASSERT_TRUE(object->lockWord.TryExclusive(static_cast<int32_t>(row.held >> 16)));
    }
    Seen() = {};
    QMObject argument;
    ValueCopy(argument, text);
    ASSERT_TRUE(vm->operandStack.Push(argument));
    ledger.Snapshot();
    EXPECT_EQ(vm->RunCall(1, 1, true, row.method, object, false), row.runs);
    EXPECT_EQ(Seen().calls, row.runs ? 1 : 0);
    if (row.runs) {
      EXPECT_EQ(Seen().word, row.seen);
      // The receiver is a collection root for the call, from script too.
      EXPECT_EQ(Seen().thisDepth, 1);
      EXPECT_EQ(Seen().thisTop, object);
    } else {
      EXPECT_EQ(TakeException(), kRefused);
    }
    ledger.Expect({{text.value.stringVal, -1}});  // the argument went with the list
    EXPECT_EQ(object->lockWord.Load(), row.held);
    if (row.held != 0) object->lockWord.ReleaseExclusive();
    ExpectAtRest();
  }

  // Through the host entry the receiver is on the this stack meanwhile.
  Seen() = {};
  QMObjectHandle* result = nullptr;
  ASSERT_TRUE(vm->CallFunc(shared, nullptr, 0, &result, object));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(Seen().thisDepth, 1);
  EXPECT_EQ(Seen().thisTop, object);
  EXPECT_EQ(vm->thisStack.Depth(), 0);
  ValueRelease(text);
}

// o.m() from script on a local receiver, in lone mode and not: the method
// sees the word it sees through RunCall (a reader counted, its own
// exclusive hold), and the word and the receiver's count are as they were
// afterwards.
TEST_F(CallsTest, NativeMethodsCalledFromScriptHoldTheWordAloneAsTogether) {
  CustomClassCode* array = NativeClass("Array", false);
  array->AddClassFunc("push", NativeMethod("Array", "push", &SeeLockNative, true));
  array->AddClassFunc("size", NativeMethod("Array", "size", &SeeLockNative, false));
  ClassObject* object = NewObject(array);
  RefLedger ledger;
  ledger.Track(object, "receiver");
  struct Row {
    const char* method;
    uint32_t seen;
  } rows[] = {{"size", 1}, {"push", 1u << 16}};
  for (const Row& row : rows) {
    FunctionBuilder main(row.method);
    main.Parms(1).Line(1);
    CodeCall3& call = Call(main, CODE_CALL_L_P, "o", {row.method}, 0);
    AtSlot(call.operand, 0);
    call.discard = 1;
    FunctionCode* fn = Define(main);
    for (const bool alone : {false, true}) {
      SCOPED_TRACE(std::string(row.method) + (alone ? ", lone" : ", shared"));
      LoneScope scope(*vm, alone);
      OnLine(1, [&] { EXPECT_EQ(vm->Lone(), alone); });
      Seen() = {};
      const QMObject argument = ObjectCell(object);
      ledger.Snapshot();
      ASSERT_TRUE(Run(fn, {argument})) << TakeException();
      EXPECT_EQ(Seen().calls, 1);
      EXPECT_EQ(Seen().word, row.seen);
      EXPECT_EQ(Seen().thisTop, object);
      EXPECT_EQ(object->lockWord.Load(), 0u);
      ledger.Expect({{object, -1}});  // only the argument's reference went
      ExpectAtRest();
    }
  }
}

// ---- in-place forms of native methods --------------------------------------------------

// What the in-place forms saw, and the value put keeps.
struct PlaceSeen {
  int32_t calls = 0;
  uint32_t word = 0;
  int32_t argc = 0;
  QMObject kept;
};
PlaceSeen& Placed() {
  static PlaceSeen seen;
  return seen;
}

// put (v, ...): keeps its first argument's value, taking the cell's
// reference; count (...): answers 7 plus its argument count.
void PutInPlace(ClassObject* self, QMObject* args, int32_t argc, QMObject&, HandleGC&) {
  PlaceSeen& seen = Placed();
  ++seen.calls;
  seen.word = self->lockWord.Load();
  seen.argc = argc;
  if (argc < 1) return;
  ValueRelease(seen.kept);
  seen.kept = args[0];
  args[0].SetNull();
}
void CountInPlace(ClassObject* self, QMObject*, int32_t argc, QMObject& result, HandleGC&) {
  PlaceSeen& seen = Placed();
  ++seen.calls;
  seen.word = self->lockWord.Load();
  seen.argc = argc;
  result.SetInt(7 + argc);
}

// o.put(v, v) and o.count(v) from script: where the method would run, its
// in-place form runs instead, under the hold the method would get (in lone
// mode too), takes the cell it keeps and leaves the rest to be released,
// and its result is delivered; where the method would be refused (another
// interpreter's hold, this interpreter's own exclusive hold for an
// exclusive method, the depth limit), the call fails as the method's call
// fails, and neither form runs. The word is as it was afterwards.
TEST_F(CallsTest, InPlaceFormsRunWhereTheMethodWouldAndFailWhereItWould) {
  CustomClassCode* cells = NativeClass("Cells", false);
  cells->AddClassFunc("put", NativeMethod("Cells", "put", &SeeLockNative, true));
  cells->AddClassFunc("count", NativeMethod("Cells", "count", &SeeLockNative, false));
  cells->GetFuncName("put")->inPlaceCall = PutInPlace;
  cells->GetFuncName("count")->inPlaceCall = CountInPlace;
  ClassObject* object = NewObject(cells);
  QMObject text = StringCell("argument");

  FunctionBuilder put("put");
  put.Parms(2).Line(1).PushLocal(1).PushLocal(1);
  AtSlot(Call(put, CODE_CALL_L_P, "o", {"put"}, 2, true).operand, 0);
  FunctionBuilder count("count");
  count.Parms(2).Line(1).Returns().PushLocal(1);
  AtSlot(Call(count, CODE_CALL_L_P, "o", {"count"}, 1).operand, 0);
  count.ReturnValue();
  FunctionCode* putFn = Define(put);
  FunctionCode* countFn = Define(count);

  constexpr uint32_t kMine = 1u << 16;
  struct Row {
    const char* label;
    FunctionCode* fn;
    Hold hold;
    bool atLimit;
    const char* fails;  // the start of the failure's text; null: the form runs
    uint32_t seen;      // the word the form sees
  } rows[] = {
      {"count, free", countFn, kNone, false, nullptr, 1},
      {"count beside a reader", countFn, kOtherReader, false, nullptr, 2},
      {"count under its own write", countFn, kOwnWriter, false, nullptr, kMine},
      {"count under a writer", countFn, kOtherWriter, false, "SyncException", 0},
      {"count at the depth limit", countFn, kNone, true, "StackFullException", 0},
      {"put, free", putFn, kNone, false, nullptr, kMine},
      {"put beside a reader", putFn, kOtherReader, false, "SyncException", 0},
      {"put under its own write", putFn, kOwnWriter, false, "SyncException", 0},
      {"put under a writer", putFn, kOtherWriter, false, "SyncException", 0},
      {"put at the depth limit", putFn, kNone, true, "StackFullException", 0},
  };
  for (const Row& row : rows) {
    for (const bool alone : {false, true}) {
      if (alone && (row.atLimit || row.hold != kNone)) continue;  // lone mode: nobody else holds anything
      SCOPED_TRACE(std::string(row.label) + (alone ? ", lone" : ", shared"));
      LoneScope scope(*vm, alone);
      TakeHold(object->lockWord, row.hold);
      const uint32_t held = object->lockWord.Load();
      Placed().calls = 0;
      Seen() = {};
      if (row.atLimit) vm->callDepth = QuillmarVM3::kMaxCallDepth - 1;
      QMObject argument;
      ValueCopy(argument, text);
      const bool ran = Run(row.fn, {ObjectCell(object), argument});
      if (row.atLimit) vm->callDepth = 0;
      EXPECT_EQ(Seen().calls, 0);
      if (row.fails != nullptr) {
        EXPECT_FALSE(ran);
        EXPECT_EQ(TakeException().rfind(row.fails, 0), 0u);
        EXPECT_EQ(Placed().calls, 0);
      } else {
        ASSERT_TRUE(ran) << TakeException();
        EXPECT_EQ(Placed().calls, 1);
        EXPECT_EQ(Placed().word, row.seen);
        if (row.fn == countFn) {
          EXPECT_EQ(Placed().argc, 1);
          EXPECT_EQ(PopInt(), 8);
        } else {
          EXPECT_EQ(Placed().argc, 2);
          EXPECT_EQ(Placed().kept.value.stringVal, text.value.stringVal);
        }
      }
      // Only the kept value holds a reference beside the test's own.
      EXPECT_EQ(text.value.stringVal->GetRefCount(), Placed().kept.type == QM_TYPE_STRING ? 2 : 1);
      ValueRelease(Placed().kept);
      Placed().kept.SetNull();
      EXPECT_EQ(object->lockWord.Load(), held);
      GiveBackHold(object->lockWord, row.hold);
      ExpectAtRest();
    }
  }
  ValueRelease(text);
}

// measure (v): a global native whose in-place form answers 100 plus its
// argument count, unless told to decline; the native answers 200.
struct MeasureSeen {
  bool decline = false;
  int32_t inPlaceCalls = 0;
  int32_t nativeCalls = 0;
};
MeasureSeen& Measured() {
  static MeasureSeen seen;
  return seen;
}
struct Declined {};
void MeasureInPlace(ClassObject* self, QMObject*, int32_t argc, QMObject& result, HandleGC&) {
  EXPECT_EQ(self, nullptr);
  ++Measured().inPlaceCalls;
  if (Measured().decline) throw Declined{};
  result.SetInt(100 + argc);
}
IQMObject* MeasureNative(IQuillmar*, IQMObjectList&, IQMException*&) {
  ++Measured().nativeCalls;
  QMObject answer;
  answer.SetInt(200);
  return HandOutValue(CurrentInterpreter(), answer);
}

// measure (text) from script through the resolved call step: the in-place
// form runs instead of the native and its result is used or dropped as the
// call says; a form that declines leaves
// the call to the native, which runs once; at the depth limit neither runs
// and the call fails. The argument's reference goes every time.
TEST_F(CallsTest, AGlobalFunctionsInPlaceFormRunsFromTheCallStep) {
  FunctionCode* measure = DefineNative("measure", &MeasureNative);
  measure->inPlaceCall = MeasureInPlace;
  QMObject text = StringCell("argument");
  struct Row {
    const char* label;
    bool decline;
    bool discard;
    bool atLimit;
    int32_t inPlaceCalls;
    int32_t nativeCalls;
    int32_t answer;  // what the call answers
  } rows[] = {
      {"used", false, false, false, 1, 0, 101},
      {"dropped", false, true, false, 1, 0, 0},
      {"declined", true, false, false, 1, 1, 200},
      {"declined, dropped", true, true, false, 1, 1, 0},
      {"at the depth limit", false, false, true, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // f (v): measure(v), then the answer where the call left it (-1 when
    // it was dropped).
    FunctionBuilder f(row.label);
    f.Parms(1).Returns().Line(1).PushLocal(0).CallIndex(measure->index, 1, row.discard);
    if (row.discard) f.PushConst(IntValue(-1));
    f.ReturnValue();
    FunctionCode* fn = Define(f);
    Measured() = {row.decline, 0, 0};
    if (row.atLimit) vm->callDepth = QuillmarVM3::kMaxCallDepth - 1;
    QMObject argument;
    ValueCopy(argument, text);
    const bool ran = Run(fn, {argument});
    if (row.atLimit) vm->callDepth = 0;
    EXPECT_EQ(Measured().inPlaceCalls, row.inPlaceCalls);
    EXPECT_EQ(Measured().nativeCalls, row.nativeCalls);
    if (row.atLimit) {
      EXPECT_FALSE(ran);
      EXPECT_EQ(TakeException().rfind("StackFullException", 0), 0u);
    } else {
      ASSERT_TRUE(ran) << TakeException();
      EXPECT_EQ(PopInt(), row.discard ? -1 : row.answer);
    }
    EXPECT_EQ(text.value.stringVal->GetRefCount(), 1);
    ExpectAtRest();
  }
  ValueRelease(text);
}

// ---- the depth limit ---------------------------------------------------------------------

TEST_F(CallsTest, ANativeCallAtTheDepthLimitFailsAndLeavesTheDepth) {
  FunctionCode* respond = DefineNative("respond", &RespondNative);
  FunctionBuilder script("script");
  script.Parms(1).Returns().PushLocal(0).ReturnValue();
  FunctionCode* scriptFn = Define(script);
  QMObject text = StringCell("argument");
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "argument");
  Responder() = {};
  vm->callDepth = QuillmarVM3::kMaxCallDepth;

  // From script: the arguments stay for the caller's unwinding.
  QMObject argument;
  ValueCopy(argument, text);
  ASSERT_TRUE(vm->operandStack.Push(argument));
  EXPECT_FALSE(vm->RunCall(1, 1, false, respond, nullptr, false));
  EXPECT_EQ(TakeException(), "StackFullException: Stack is full!");
  EXPECT_EQ(vm->callDepth, QuillmarVM3::kMaxCallDepth);
  EXPECT_EQ(vm->operandStack.Depth(), 1);
  vm->operandStack.CutTo(0, [](QMObject& cell) { ValueRelease(cell); });

  // Through the host entry, native or script callee: the arguments are
  // consumed and the operand stack is where it was.
  for (FunctionCode* fn : {respond, scriptFn}) {
    ledger.Snapshot();
    std::vector<QMObjectHandle*> args = Arguments({text});
    QMObjectHandle* result = nullptr;
    EXPECT_FALSE(vm->CallFunc(fn, args.data(), 1, &result, nullptr)) << fn->name;
    EXPECT_EQ(TakeException(), "StackFullException: Stack is full!");
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(vm->operandStack.Depth(), 0) << fn->name;
    ledger.Expect();
    EXPECT_EQ(vm->callDepth, QuillmarVM3::kMaxCallDepth);
  }
  vm->callDepth = 0;
  ValueRelease(text);
  ExpectAtRest();
}

// ---- script -> native -> script -------------------------------------------------------------

FunctionCode*& BridgeTarget() {
  static FunctionCode* target = nullptr;
  return target;
}

// Calls the bridge target with its own argument through the host entry and
// returns the target's result; a failure stays pending as its exception.
IQMObject* BridgeNative(IQuillmar*, IQMObjectList& args, IQMException*&) {
  QuillmarVM3* vm = CurrentInterpreter();
  QMObjectHandle* argument = vm->handlePool.GetFreeHandle();
  ValueCopy(argument->value, static_cast<QMObjectHandle*>(args.GetQMObject(0))->value);
  QMObjectHandle* result = nullptr;
  if (!vm->CallFunc(BridgeTarget(), &argument, 1, &result, nullptr)) return nullptr;
  return result;
}

TEST_F(CallsTest, ScriptCallsNativeCallsScriptWithResultsAndExceptionsCrossing) {
  DefineNative("bridge", &BridgeNative);
  FunctionBuilder twice("twice");
  twice.Parms(1).Returns().PushLocal(0).MathConst(CODE_MUL, IntValue(2)).ReturnValue();
  FunctionCode* twiceFn = Define(twice);
  FunctionBuilder fails("fails", nullptr, "inner.qm");
  fails.Parms(1).Line(30);
  FailHere(fails);
  FunctionCode* failsFn = Define(fails);
  // outer: try { return bridge(21); } catch (e) { return e; }
  FunctionBuilder outer("outer", nullptr, "outer.qm");
  outer.Locals(1).Returns().Line(10);
  outer.Try(0, [](FunctionBuilder& b) { b.PushConst(IntValue(21)).Call("bridge", 1).ReturnValue(); },
            [](FunctionBuilder& b) { b.PushLocal(0).ReturnValue(); });
  FunctionCode* outerFn = Define(outer);

  BridgeTarget() = twiceFn;
  ASSERT_TRUE(Run(outerFn)) << TakeException();
  EXPECT_EQ(PopInt(), 42);
  ExpectAtRest();

  // The inner frame's line, then the outer's; the native adds none.
  BridgeTarget() = failsFn;
  ASSERT_TRUE(Run(outerFn));
  EXPECT_EQ(PopText(), std::string(kLockedText) + "\nat fails [inner.qm:30]\nat outer [outer.qm:10]");
  ExpectAtRest();

  // A native's own exception unwinds the script like any failure.
  DefineNative("respond", &RespondNative);
  Responder() = {Returned::kNull, true, nullptr};
  FunctionBuilder caller("caller");
  caller.Locals(1).Returns().Line(3);
  caller.Try(0, [](FunctionBuilder& b) { b.PushConst(IntValue(1)).Call("respond", 1, true); },
             [](FunctionBuilder& b) { b.PushLocal(0).ReturnValue(); });
  ASSERT_TRUE(Run(Define(caller)));
  EXPECT_EQ(PopText(), "NativeError: refused\nat caller [test.qm:3]");
  ExpectAtRest();
}

TEST_F(CallsTest, ResultsOfCallsUsedAsValuesOrDiscarded) {
  FunctionBuilder none("none");
  none.Locals(1).StoreLocalConst(0, IntValue(1));
  FunctionCode* noneFn = Define(none);
  FunctionBuilder one("one");
  one.Returns().PushConst(IntValue(1)).ReturnValue();
  FunctionCode* oneFn = Define(one);
  struct Row {
    FunctionCode* fn;
    bool discard;
    bool toResult;
    int32_t operandDepth;
    int32_t resultDepth;
    int32_t tag;
  } rows[] = {
      {noneFn, false, false, 1, 0, QM_TYPE_NULL}, {noneFn, true, false, 0, 0, QM_TYPE_NULL},
      {noneFn, false, true, 0, 1, QM_TYPE_NULL},  {oneFn, false, false, 1, 0, QM_TYPE_INT},
      {oneFn, true, false, 0, 0, QM_TYPE_NULL},   {oneFn, false, true, 0, 1, QM_TYPE_INT},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(vm->RunCall(0, 1, row.discard, row.fn, nullptr, row.toResult));
    EXPECT_EQ(vm->operandStack.Depth(), row.operandDepth);
    EXPECT_EQ(vm->resultStack.Depth(), row.resultDepth);
    QMObject got;
    if (row.operandDepth == 1) {
      ASSERT_TRUE(vm->operandStack.Pop(got));
    }
    if (row.resultDepth == 1) {
      ASSERT_TRUE(vm->resultStack.Pop(got));
    }
    EXPECT_EQ(got.type, row.tag);
    ExpectAtRest();
  }
}

TEST_F(CallsTest, TheHostEntryHandsOutItsResult) {
  FunctionCode* respond = DefineNative("respond", &RespondNative);
  FunctionBuilder echo("echo");
  echo.Parms(1).Returns().PushLocal(0).ReturnValue();
  FunctionCode* echoFn = Define(echo);
  TestClassObject object("Item");
  QMObject cell = ObjectCell(&object);
  RefLedger ledger;
  ledger.Track(&object, "object");
  for (Returned returned : {Returned::kArgument, Returned::kFresh, Returned::kBlack}) {
    Responder() = {returned, false, nullptr};
    std::vector<QMObjectHandle*> args = Arguments({cell});
    ledger.Snapshot();
    QMObjectHandle* result = nullptr;
    ASSERT_TRUE(vm->CallFunc(respond, args.data(), 1, &result, nullptr));
    ASSERT_NE(result, nullptr);
    // Always a handed-out handle of its own, pinning the object; a handle
    // made for the call is that very handle.
    EXPECT_EQ(result->state, HANDLE_HANDED_OUT);
    EXPECT_NE(result, args[0]);
    if (returned == Returned::kBlack) {
      EXPECT_NE(result, Responder().kept);
    }
    EXPECT_EQ(result->value.value.objectVal, &object);
    EXPECT_EQ(object.PinCount(), 1);
    vm->ReleaseHandle(result);
    if (returned == Returned::kBlack) vm->ReleaseHandle(Responder().kept);
    EXPECT_EQ(object.PinCount(), 0);
    ledger.Expect({{&object, -1}});  // the argument copy was consumed
  }
  Responder() = {Returned::kFresh, false, nullptr};
  std::vector<QMObjectHandle*> args = Arguments({cell});
  QMObjectHandle* result = nullptr;
  ASSERT_TRUE(vm->CallFunc(echoFn, args.data(), 1, &result, nullptr));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->state, HANDLE_HANDED_OUT);
  EXPECT_EQ(result->value.value.objectVal, &object);
  vm->ReleaseHandle(result);
  ValueRelease(cell);
  ExpectAtRest();
}

// A failing native through the host entry hands nothing out, even when it
// also returned a handle.
TEST_F(CallsTest, AFailedHostCallHandsNothingOut) {
  FunctionCode* respond = DefineNative("respond", &RespondNative);
  QMObject text = StringCell("value");
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "value");
  Responder() = {Returned::kFresh, true, nullptr};
  std::vector<QMObjectHandle*> args = Arguments({text});
  QMObjectHandle* result = nullptr;
  EXPECT_FALSE(vm->CallFunc(respond, args.data(), 1, &result, nullptr));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(TakeException(), "NativeError: refused");
  ledger.Expect();  // the argument copy and the result's copy both went
  ValueRelease(text);
  ExpectAtRest();
}

// ---- the receiver outlives its call -------------------------------------------------------

// close() drops the global that holds the only other reference to this,
// then three young passes run before this is used again.
class ReceiverLifeTest : public CallsTest {
 protected:
  ReceiverLifeTest() {
    DefineClass(ClassBuilder("Junk"));
    FunctionBuilder close("close", "Closer");
    close.Returns().Line(20).StoreGlobalConst("g", qmtest::NullValue());
    close.Line(21).New("Junk", 0, true).Line(22).New("Junk", 0, true).Line(23).New("Junk", 0, true);
    close.Line(24).PushConst(IntValue(5)).StoreMember("x").PushMember("x").ReturnValue();
    closer = DefineClass(ClassBuilder("Closer").Members({"x"}).Method("close", std::move(close)));
    for (int32_t line : {21, 22, 23}) OnLine(line, [this] { gc.youngEpoch.fetch_add(1); });
  }
  ClassCode* closer = nullptr;
};

TEST_F(ReceiverLifeTest, AMethodThatDropsItsReceiversLastReferenceStillRunsOnIt) {
  ClassObject* object = NewObject(closer);
  QMObject only;
  only.SetClassObject(object);  // the creation reference moves into the global
  AddGlobal("g", only);
  ASSERT_EQ(object->GetRefCount(), 1);
  // main: return g.close()
  FunctionBuilder main("main");
  main.Returns().Line(1);
  Call(main, CODE_CALL_GN_P, "g", {"close"}, 0);
  main.ReturnValue();
  ASSERT_TRUE(Run(Define(main))) << TakeException();
  EXPECT_EQ(PopInt(), 5);
  EXPECT_EQ(object->GetRefCount(), 0);  // the call's own reference went after the call
  ExpectAtRest();
}

TEST_F(ReceiverLifeTest, AParkedReceiverLivesUntilItsCallReturns) {
  // make() returns a new Closer; main: return make().close()
  FunctionBuilder make("make");
  make.Returns().New("Closer", 0).ReturnValue();
  Define(make);
  AddGlobal("g", qmtest::NullValue());
  FunctionBuilder main("main");
  main.Returns().Line(1);
  Call(main, CODE_CALL_GN, "make", {}, 0).toResultStack = 1;
  Call(main, CODE_CALL_S2_P, "", {"close"}, 0);
  main.ReturnValue();
  ASSERT_TRUE(Run(Define(main))) << TakeException();
  EXPECT_EQ(PopInt(), 5);
  ExpectAtRest();
}

TEST_F(CallsTest, AOneNameMethodCallLeavesTheReceiversCountAsItWas) {
  FunctionBuilder f("f", "Item");
  f.Returns().PushConst(IntValue(3)).ReturnValue();
  ClassCode* item = DefineClass(ClassBuilder("Item").Method("f", std::move(f)));
  ClassObject* object = NewObject(item);
  FunctionBuilder main("main");
  main.Parms(1).Returns();
  AtSlot(Call(main, CODE_CALL_L_P, "o", {"f"}, 0).operand, 0);
  main.ReturnValue();
  FunctionCode* mainFn = Define(main);
  QMObject argument = ObjectCell(object);
  RefLedger ledger;
  ledger.Track(object, "object");
  ASSERT_TRUE(vm->operandStack.Push(argument));
  ASSERT_TRUE(vm->CallFunc(mainFn, 1, nullptr));
  EXPECT_EQ(PopInt(), 3);
  ledger.Expect({{object, -1}});  // only the argument's reference went
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
