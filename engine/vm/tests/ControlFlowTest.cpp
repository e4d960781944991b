// Control flow: conditional jumps and truth values, loops, switch keys,
// returns, and try/catch/finally with returns and exceptions in every part,
// nested and inside a running foreach, each run checked to leave every stack
// at its entry depth. Also: nothing a failing statement parked or captured
// survives a catch, and break/continue out of a try block close it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DispatchFixture.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::BoolValue;
using qmtest::FloatValue;
using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::LongValue;
using qmtest::NullValue;
using qmtest::UIntValue;

// An iterator that only counts how it ends.
class CountingIterator : public IForEach {
 public:
  CountingIterator(int32_t& ends, int32_t& deletions) : m_ends(ends), m_deletions(deletions) {}
  ~CountingIterator() override { ++m_deletions; }
  bool Next() override { return false; }
  bool Del() override { return false; }
  bool End(bool) override {
    ++m_ends;
    return true;
  }
  IQMObject* GetKey() override { return nullptr; }
  IQMObject* GetValue() override { return nullptr; }

 private:
  int32_t& m_ends;
  int32_t& m_deletions;
};

// Lines that start a new statement each time they are reached: actions are
// announced on line changes only.
constexpr int32_t kForEachLine = 90;
constexpr int32_t kCaptureLine = 60;

class ControlFlowTest : public DispatchFixture {
 protected:
  // trace |= bit
  void Mark(FunctionBuilder& b, int32_t bit) {
    CodeMathAssign& node = b.Add<CodeMathAssign>(CODE_BIT_OR_ASSIGN);
    node.operand.StoreRoot(OPERAND_GLOBAL, m_trace);
    node.right.constant = IntValue(bit);
  }
  // global += local slot (a string join)
  void Append(FunctionBuilder& b, int32_t global, int32_t slot) {
    b.PushLocal(slot);
    CodeMathAssign& node = b.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    node.operand.StoreRoot(OPERAND_GLOBAL, global);
    node.right.kind = OPERAND_STACK;
  }
  int32_t Trace() { return Global(m_trace)->value.value.intVal; }
  std::string Text(int32_t global) { return Global(global)->value.value.stringVal->GetText(); }
  void ResetGlobals() {
    Global(m_trace)->value.SetInt(0);
    for (int32_t global : {m_caught, m_outerCaught}) {
      ValueRelease(Global(global)->value);
      Global(global)->value = StringCell("");
    }
  }

  // Makes a line push a ForEachCatch entry over m_loopObject.
  void ForEachStartsAt(int32_t line) {
    OnLine(line, [this] {
      ForEachCatch loop;
      loop.iterator = new CountingIterator(m_ends, m_deletions);
      loop.object = &m_loopObject;
      m_loopObject.AddRef();
      ASSERT_TRUE(vm->forEachStack.Push(loop));
    });
  }

  const int32_t m_trace = AddGlobal("trace", IntValue(0));
  const int32_t m_caught = AddGlobal("caught", StringCell(""));
  const int32_t m_outerCaught = AddGlobal("outerCaught", StringCell(""));
  TestClassObject m_loopObject{"Container"};
  int32_t m_ends = 0;
  int32_t m_deletions = 0;
};

// ---- jumps, loops, switch ----------------------------------------------------------

TEST_F(ControlFlowTest, ConditionalJumpsTestTheTruthValue) {
  // yes(x): if (x) return 1; return 0   and   no(x): jump-if-true form
  FunctionBuilder yes("yes");
  yes.Parms(1).Returns().PushLocal(0).JumpIfFalse(4).PushConst(IntValue(1)).ReturnValue();
  yes.PushConst(IntValue(0)).ReturnValue();
  FunctionCode* ifFalse = Register(yes);
  FunctionBuilder no("no");
  no.Parms(1).Returns().PushLocal(0).JumpIfTrue(4).PushConst(IntValue(0)).ReturnValue();
  no.PushConst(IntValue(1)).ReturnValue();
  FunctionCode* ifTrue = Register(no);

  TestClassObject object("Any");
  struct Row {
    const char* what;
    QMObject value;
    int32_t truth;
  } rows[] = {
      {"null", NullValue(), 0},
      {"int 0", IntValue(0), 0},
      {"int -1", IntValue(-1), 1},
      {"uint 0", UIntValue(0), 0},
      {"long 2^32", LongValue(4294967296LL), 1},
      {"long 0", LongValue(0), 0},
      {"float -0.0", FloatValue(-0.0f), 0},
      {"float NaN", FloatValue(std::numeric_limits<float>::quiet_NaN()), 1},
      {"float 0.5", FloatValue(0.5f), 1},
      {"false", BoolValue(false), 0},
      {"true", BoolValue(true), 1},
      {"empty string", StringCell(""), 1},
      {"object", ObjectCell(&object), 1},
  };
  RefLedger ledger;
  ledger.Track(&object, "object");
  for (Row& row : rows) {
    for (FunctionCode* fn : {ifFalse, ifTrue}) {
      ValueAddRef(row.value);  // the argument's own reference
      ASSERT_TRUE(Run(fn, {row.value}));
      EXPECT_EQ(PopInt(), row.truth) << row.what << " in " << fn->name;
    }
    ValueRelease(row.value);
  }
  ledger.Expect({{&object, -1}});  // the conditions' references were dropped
  ExpectAtRest();
}

TEST_F(ControlFlowTest, LoopsRunTheirCount) {
  // for (i = 0; i < 1000; ++i) { if (i % 3 == 0) continue; sum += i; } return sum
  FunctionBuilder f("loop");
  f.Locals(2).Returns().StoreLocalConst(0, IntValue(0)).StoreLocalConst(1, IntValue(0));
  const int32_t head = f.Next();  // 2
  f.PushLocal(0).MathConst(CODE_LT, IntValue(1000)).JumpIfFalse(head + 14);
  f.PushLocal(0).MathConst(CODE_MOD, IntValue(3)).MathConst(CODE_EQ, IntValue(0)).JumpIfFalse(head + 8);
  f.Goto(head + 12);  // continue
  f.PushLocal(1).PushLocal(0).Math(CODE_ADD).StoreLocal(1);
  f.StepLocal(0, 1).Goto(head);
  f.PushLocal(1).ReturnValue();
  ASSERT_EQ(f.Next(), head + 16);
  ASSERT_TRUE(Run(Register(f)));
  int32_t want = 0;
  for (int32_t i = 0; i < 1000; ++i) want += i % 3 == 0 ? 0 : i;
  EXPECT_EQ(PopInt(), want);
  ExpectAtRest();
}

// switch (x) { case labels[0]: return 1; case labels[1]: return 2; default: return 0; }
FunctionBuilder SwitchOver(const std::vector<std::pair<int32_t, int32_t>>& labels, bool withDefault) {
  FunctionBuilder f("sw");
  f.Parms(1).Returns().PushLocal(0);
  CodeSwitch3& node = f.Add<CodeSwitch3>();
  f.PushConst(IntValue(1)).ReturnValue().PushConst(IntValue(2)).ReturnValue();
  f.PushConst(IntValue(0)).ReturnValue();
  EXPECT_EQ(node.AddCase(labels[0].first, labels[0].second, 1), CodeSwitch3::CASE_ADDED);
  EXPECT_EQ(node.AddCase(labels[1].first, labels[1].second, 3), CodeSwitch3::CASE_ADDED);
  node.defaultTarget = withDefault ? 5 : 7;  // without a default: past the switch
  return f;
}

TEST_F(ControlFlowTest, SwitchFindsIntStringAndFloatKeys) {
  const float one = 1.0f;
  FunctionBuilder ints = SwitchOver({{QM_TYPE_INT, 7}, {QM_TYPE_INT, -2}}, true);
  FunctionBuilder strings = SwitchOver({{QM_TYPE_STRING, CodeSwitch3::TextKey("abc")},
                                        {QM_TYPE_STRING, CodeSwitch3::TextKey("05")}},
                                       true);
  FunctionBuilder floats = SwitchOver({{QM_TYPE_FLOAT, CodeSwitch3::WordKey(FloatValue(one))},
                                       {QM_TYPE_FLOAT, CodeSwitch3::WordKey(FloatValue(2.5f))}},
                                      false);
  FunctionCode* intSwitch = Register(ints);
  FunctionCode* stringSwitch = Register(strings);
  FunctionCode* floatSwitch = Register(floats);

  QMObject abc = StringCell("abc");
  QMObject other = StringCell("abd");
  FuncCallBack* function = new FuncCallBack(nullptr, 5);  // keys as the text "05"
  function->AddRef();
  QMObject functionValue;
  functionValue.SetFunction(function);
  struct Row {
    const char* what;
    FunctionCode* fn;
    QMObject value;
    int32_t want;  // 1, 2 for the cases, 0 default, -1 no result (past the switch)
  } rows[] = {
      {"int case", intSwitch, IntValue(7), 1},
      {"negative int case", intSwitch, IntValue(-2), 2},
      {"int default", intSwitch, IntValue(8), 0},
      {"uint of the same word", intSwitch, UIntValue(4294967294u), 2},
      {"long by its low word", intSwitch, LongValue(0x100000007LL), 1},
      {"null keys 0", intSwitch, NullValue(), 0},
      {"string by its CRC-32", stringSwitch, abc, 1},
      {"other string", stringSwitch, other, 0},
      {"function value by its text", stringSwitch, functionValue, 2},
      {"float by its bits", floatSwitch, FloatValue(2.5f), 2},
      {"int with the bits of 1.0", floatSwitch, IntValue(1065353216), 1},
      {"float without a case or default", floatSwitch, FloatValue(3.0f), -1},
  };
  for (Row& row : rows) {
    ValueAddRef(row.value);
    ASSERT_TRUE(Run(row.fn, {row.value}));
    if (row.want < 0) {
      EXPECT_EQ(PopResult().type, QM_TYPE_NULL) << row.what;  // fell off the end
    } else {
      EXPECT_EQ(PopInt(), row.want) << row.what;
    }
  }
  // The switched values' references were dropped.
  EXPECT_EQ(abc.value.stringVal->GetRefCount(), 1);
  EXPECT_EQ(other.value.stringVal->GetRefCount(), 1);
  EXPECT_EQ(function->GetRefCount(), 1);
  ValueRelease(abc);
  ValueRelease(other);
  ValueRelease(functionValue);
  ExpectAtRest();
}

// Two label texts with equal CRC-32 ("ecylwtxz", "epdnndzu") are two cases,
// and a string takes a case only when its text equals the label's.
TEST_F(ControlFlowTest, StringSwitchComparesTextsAfterAKeyHit) {
  ASSERT_EQ(CodeSwitch3::TextKey("ecylwtxz"), CodeSwitch3::TextKey("epdnndzu"));
  FunctionBuilder f("sw");
  f.Parms(1).Returns().PushLocal(0);
  CodeSwitch3& node = f.Add<CodeSwitch3>();
  f.PushConst(IntValue(1)).ReturnValue().PushConst(IntValue(2)).ReturnValue();
  f.PushConst(IntValue(0)).ReturnValue();
  ASSERT_EQ(node.AddTextCase("ecylwtxz", 1), CodeSwitch3::CASE_ADDED);
  ASSERT_EQ(node.AddTextCase("epdnndzu", 3), CodeSwitch3::CASE_ADDED);
  node.defaultTarget = 5;
  FunctionCode* fn = Register(f);

  struct Row {
    const char* text;
    int32_t want;
  } rows[] = {{"ecylwtxz", 1}, {"epdnndzu", 2}, {"other", 0}};
  for (const Row& row : rows) {
    QMObject value = StringCell(row.text);
    ASSERT_TRUE(Run(fn, {value}));
    EXPECT_EQ(PopInt(), row.want) << row.text;
  }
  // A value of another tag whose word equals the labels' key is no label.
  ASSERT_TRUE(Run(fn, {IntValue(CodeSwitch3::TextKey("ecylwtxz"))}));
  EXPECT_EQ(PopInt(), 0);
  ExpectAtRest();
}

// ---- try, catch, finally and return ------------------------------------------------

// Where the example statement fails and returns.
enum Part : uint8_t { kNone, kTry, kCatch, kFinally };

struct TryRow {
  const char* what;
  bool withFinally;
  std::vector<Part> failIn;  // parts whose failing statement runs when reached
  Part returnIn;
  // Outcome of the flat form.
  int32_t trace;       // parts run: 1 try, 2 catch, 4 finally, 8 after the statement
  int32_t result;      // the value returned; 0 when the function fails
  int32_t failLine;    // line of the exception the function fails with; 0 when it returns
  bool caughtText;     // the catch variable held the try part's exception
};

// The lines of the three failing statements.
constexpr int32_t kTryFailLine = 11;
constexpr int32_t kCatchFailLine = 21;
constexpr int32_t kFinallyFailLine = 31;

std::string LockedAt(int32_t line) {
  return std::string(DispatchFixture::kLockedText) + "\nat f [test.qm:" + std::to_string(line) + "]";
}

const TryRow kTryRows[] = {
    // with a finally part
    {"no failure", true, {}, kNone, 1 | 4 | 8, 40, 0, false},
    {"return in try", true, {}, kTry, 1 | 4, 10, 0, false},
    {"return in finally", true, {}, kFinally, 1 | 4, 30, 0, false},
    {"try fails", true, {kTry}, kNone, 1 | 2 | 4 | 8, 40, 0, true},
    {"try fails, return in catch", true, {kTry}, kCatch, 1 | 2 | 4, 20, 0, true},
    {"try fails, return in finally", true, {kTry}, kFinally, 1 | 2 | 4, 30, 0, true},
    {"catch fails", true, {kTry, kCatch}, kNone, 1 | 2 | 4, 0, kCatchFailLine, true},
    {"catch fails, return in finally", true, {kTry, kCatch}, kFinally, 1 | 2 | 4, 0, kCatchFailLine, true},
    {"finally fails", true, {kFinally}, kNone, 1 | 4, 0, kFinallyFailLine, false},
    {"return in try, finally fails", true, {kFinally}, kTry, 1 | 4, 0, kFinallyFailLine, false},
    {"try and finally fail", true, {kTry, kFinally}, kNone, 1 | 2 | 4, 0, kFinallyFailLine, true},
    {"try fails, return in catch, finally fails", true, {kTry, kFinally}, kCatch, 1 | 2 | 4, 0,
     kFinallyFailLine, true},
    {"all three fail", true, {kTry, kCatch, kFinally}, kNone, 1 | 2 | 4, 0, kFinallyFailLine, true},
    // without a finally part
    {"no failure, no finally", false, {}, kNone, 1 | 8, 40, 0, false},
    {"return in try, no finally", false, {}, kTry, 1, 10, 0, false},
    {"try fails, no finally", false, {kTry}, kNone, 1 | 2 | 8, 40, 0, true},
    {"try fails, return in catch, no finally", false, {kTry}, kCatch, 1 | 2, 20, 0, true},
    {"catch fails, no finally", false, {kTry, kCatch}, kNone, 1 | 2, 0, kCatchFailLine, true},
};

// The variants every row runs in.
struct TryVariant {
  bool nested;   // the statement sits in the try part of an outer try with a catch part
  bool forEach;  // ... and inside a running foreach
};

// [foreach { ] [try { ] the example statement; trace |= 8; return 40
// [} catch (e2) { trace |= 16; outerCaught += e2 } return 50 ] [ } ]
// with locals 0 = e, 1 = e2.
TEST_F(ControlFlowTest, TryCatchFinallyAndReturnTable) {
  ForEachStartsAt(kForEachLine);
  for (const TryVariant variant : {TryVariant{false, false}, TryVariant{true, false}, TryVariant{false, true},
                                   TryVariant{true, true}}) {
    for (const TryRow& row : kTryRows) {
      auto fails = [&](Part part) {
        for (Part p : row.failIn) {
          if (p == part) return true;
        }
        return false;
      };
      FunctionBuilder f("f");
      f.Locals(2).Returns();
      if (variant.forEach) f.Line(kForEachLine).Nop(36);  // the loop starts here
      auto statement = [&](FunctionBuilder& b) {
        FunctionBuilder::Part finallyPart;
        if (row.withFinally) {
          finallyPart = [&](FunctionBuilder& p) {
            p.Line(30);
            Mark(p, 4);
            if (fails(kFinally)) FailHere(p.Line(kFinallyFailLine));
            if (row.returnIn == kFinally) p.Line(32).PushConst(IntValue(30)).ReturnValue();
          };
        }
        b.Line(10).Try(
            0,
            [&](FunctionBuilder& p) {
              p.Line(10);
              Mark(p, 1);
              if (fails(kTry)) FailHere(p.Line(kTryFailLine));
              if (row.returnIn == kTry) p.Line(12).PushConst(IntValue(10)).ReturnValue();
            },
            [&](FunctionBuilder& p) {
              p.Line(20);
              Mark(p, 2);
              Append(p, m_caught, 0);
              if (fails(kCatch)) FailHere(p.Line(kCatchFailLine));
              if (row.returnIn == kCatch) p.Line(22).PushConst(IntValue(20)).ReturnValue();
            },
            finallyPart);
        b.Line(40);
        if (variant.forEach) b.Add<CodeForEachEnd3>();
        Mark(b, 8);
        b.PushConst(IntValue(40)).ReturnValue();
      };
      if (variant.nested) {
        f.Try(1, statement, [&](FunctionBuilder& p) {
          p.Line(50);
          Mark(p, 16);
          Append(p, m_outerCaught, 1);
        });
        if (variant.forEach) f.Add<CodeForEachEnd3>();
        f.PushConst(IntValue(50)).ReturnValue();
      } else {
        statement(f);
      }
      FunctionCode* fn = Register(f);

      ResetGlobals();
      m_ends = m_deletions = 0;
      RefLedger ledger;
      ledger.Track(&m_loopObject, "iterated object");
      const std::string where = std::string(row.what) + (variant.nested ? ", nested" : "") +
                                (variant.forEach ? ", in foreach" : "");
      const bool returned = Run(fn);
      const bool outerCatches = variant.nested && row.failLine != 0;
      if (row.failLine != 0 && !variant.nested) {
        EXPECT_FALSE(returned) << where;
        EXPECT_EQ(TakeException(), LockedAt(row.failLine)) << where;
      } else {
        ASSERT_TRUE(returned) << where << ": " << TakeException();
        EXPECT_EQ(PopInt(), outerCatches ? 50 : row.result) << where;
      }
      EXPECT_EQ(Trace(), row.trace | (outerCatches ? 16 : 0)) << where;
      EXPECT_EQ(Text(m_caught), row.caughtText ? LockedAt(kTryFailLine) : "") << where;
      EXPECT_EQ(Text(m_outerCaught), outerCatches ? LockedAt(row.failLine) : "") << where;
      if (variant.forEach) {
        EXPECT_EQ(m_ends, 1) << where;  // ended exactly once, however the function left it
        EXPECT_EQ(m_deletions, 1) << where;
      }
      ledger.Expect();
      ExpectAtRest();
    }
  }
}

TEST_F(ControlFlowTest, ASecondReturnInAFinallyPartIsDroppedWithItsValue) {
  // try { return 10 } finally { return this }
  TestClassObject object("Dropped");
  RefLedger ledger;
  ledger.Track(&object, "object");
  FunctionBuilder f("f");
  f.Locals(1).Returns().Try(
      0, [](FunctionBuilder& b) { b.PushConst(IntValue(10)).ReturnValue(); }, {},
      [](FunctionBuilder& b) { b.PushThis().ReturnValue(); });
  ASSERT_TRUE(Run(Register(f), {}, &object));
  EXPECT_EQ(PopInt(), 10);
  ledger.Expect();
  ExpectAtRest();
}

TEST_F(ControlFlowTest, AnExceptionCaughtInsideAFinallyPartKeepsTheReturnGoing) {
  // try { return 10 } finally { try { fail } catch (e) { trace |= 1 } trace |= 2 }
  // trace |= 4; return 20
  FunctionBuilder f("f");
  f.Locals(2).Returns().Try(
      0, [](FunctionBuilder& b) { b.PushConst(IntValue(10)).ReturnValue(); }, {},
      [&](FunctionBuilder& b) {
        b.Try(1, [&](FunctionBuilder& p) { FailHere(p); }, [&](FunctionBuilder& p) { Mark(p, 1); });
        Mark(b, 2);
      });
  Mark(f, 4);
  f.PushConst(IntValue(20)).ReturnValue();
  ASSERT_TRUE(Run(Register(f)));
  EXPECT_EQ(PopInt(), 10);
  EXPECT_EQ(Trace(), 3);
  ExpectAtRest();
}

TEST_F(ControlFlowTest, AnExceptionKeptFromACatchPartWaitsForItsOwnBlock) {
  // try { fail 11 } catch (e) { fail 21 }
  // finally { try { fail 31 } catch (e2) { trace |= 1 } trace |= 2 }
  FunctionBuilder f("f");
  f.Locals(2).Returns().Try(
      0, [&](FunctionBuilder& b) { FailHere(b.Line(kTryFailLine)); },
      [&](FunctionBuilder& b) { FailHere(b.Line(kCatchFailLine)); },
      [&](FunctionBuilder& b) {
        b.Line(30).Try(1, [&](FunctionBuilder& p) { FailHere(p.Line(kFinallyFailLine)); },
                       [&](FunctionBuilder& p) { Mark(p.Line(33), 1); });
        Mark(b.Line(34), 2);
      });
  f.PushConst(IntValue(40)).ReturnValue();
  ASSERT_FALSE(Run(Register(f)));
  // The whole finally part ran; then the catch part's exception went on.
  EXPECT_EQ(Trace(), 3);
  EXPECT_EQ(TakeException(), LockedAt(kCatchFailLine));
  ExpectAtRest();
}

TEST_F(ControlFlowTest, CallersCatchOnlyAfterTheCalleeFailed) {
  // callee: try { fail } catch (e) { caught += e }  then fails once more, uncaught
  FunctionBuilder callee("callee", nullptr, "callee.qm");
  callee.Locals(1).Line(5).Try(0, [&](FunctionBuilder& b) { FailHere(b.Line(6)); },
                               [&](FunctionBuilder& b) { Append(b.Line(7), m_caught, 0); });
  FailHere(callee.Line(8));
  const int32_t calleeIndex = NextFunctionIndex();
  Register(callee);
  FunctionBuilder f("f");
  f.Locals(1).Returns().Try(0, [&](FunctionBuilder& b) { b.Line(2).CallIndex(calleeIndex, 0, true); },
                            [&](FunctionBuilder& b) { Append(b.Line(3), m_outerCaught, 0); });
  f.PushConst(IntValue(1)).ReturnValue();
  ASSERT_TRUE(Run(Register(f)));
  EXPECT_EQ(PopInt(), 1);
  EXPECT_EQ(Text(m_caught), std::string(kLockedText) + "\nat callee [callee.qm:6]");
  EXPECT_EQ(Text(m_outerCaught), std::string(kLockedText) + "\nat callee [callee.qm:8]\nat f [test.qm:2]");
  ExpectAtRest();
}

// ---- what a failing statement leaves behind --------------------------------------

// A statement that parks a call's result on the result stack and then fails,
// in a try block in a loop run more often than the result stack has room:
// each catch cuts the parked value away and releases it.
TEST_F(ControlFlowTest, ACatchCutsAwayParkedCallResults) {
  TestClassObject object("Parked");
  RefLedger ledger;
  ledger.Track(&object, "object");
  FunctionBuilder g("g");
  g.Parms(1).Returns().PushLocal(0).ReturnValue();
  const int32_t gIndex = NextFunctionIndex();
  Register(g);
  // for (i = 0; i < 2000; ++i) try { g() parked; fail } catch (e) {}
  FunctionBuilder f("f");
  f.Locals(2).StoreLocalConst(0, IntValue(0));
  const int32_t head = f.Next();
  f.PushLocal(0).MathConst(CODE_LT, IntValue(2000));
  CodeJump3& exit = f.Add<CodeJump3>(CODE_JUMP_FALSE);
  f.Try(1, [&](FunctionBuilder& b) {
    b.PushThis().CallIndex(gIndex, 1, false, /*toResultStack=*/true);
    FailHere(b);
  }, {});
  f.StepLocal(0, 1).Goto(head);
  exit.target = f.Next() - 1;
  // g(this) returns the object: every parked value holds a reference.
  ASSERT_TRUE(Run(Register(f), {}, &object));
  ledger.Expect();
  ExpectAtRest();
}

// Captures and bracket reads of a statement that fails inside a try block are
// cut away by the catch, dropping the references they held; in a loop that
// outnumbers their stacks.
TEST_F(ControlFlowTest, ACatchCutsAwayCapturesAndBracketReads) {
  TestClassObject owner("Owner");
  QMObjectHandle member;
  QMString* key = vm->stringPool.NewQMString("key", 0);
  QMString* value = vm->stringPool.NewQMString("value", 0);
  RefLedger ledger;
  ledger.Track(&owner, "owner");
  ledger.Track(key, "key");
  ledger.Track(value, "value");
  OnLine(kCaptureLine, [&] {
    owner.AddRef();
    ASSERT_TRUE(vm->catchInfoStack.Push(CatchInfo{&member, &owner}));
    BracketCatch pending;
    owner.AddRef();
    pending.object = &owner;
    pending.key = StringCell("key");
    pending.value = StringCell("value");
    ASSERT_TRUE(vm->bracketStack.Push(pending));
  });
  FunctionBuilder f("f");
  f.Locals(2).StoreLocalConst(0, IntValue(0));
  const int32_t head = f.Next();
  f.Line(1).PushLocal(0).MathConst(CODE_LT, IntValue(1500));
  CodeJump3& exit = f.Add<CodeJump3>(CODE_JUMP_FALSE);
  f.Try(1, [&](FunctionBuilder& b) { FailHere(b.Line(kCaptureLine)); }, {});
  f.Line(2).StepLocal(0, 1).Goto(head);
  exit.target = f.Next() - 1;
  ASSERT_TRUE(Run(Register(f)));
  ledger.Expect();
  key->Release();
  value->Release();
  ExpectAtRest();
}

// ---- leaving a try block by a jump --------------------------------------------------

TEST_F(ControlFlowTest, ContinueOutOfATryBlockClosesIt) {
  // for (i = 0; i < 2000; ++i) { try { continue } catch (e) {} }, with the
  // continue as a goto and as a conditional jump; then a failure in an
  // outer try reaches its catch, not a stale block.
  for (int32_t jumpCode : {CODE_GOTO, CODE_JUMP_TRUE}) {
    FunctionBuilder f("f");
    f.Locals(3).Returns();
    f.Try(2, [&](FunctionBuilder& outer) {
      outer.StoreLocalConst(0, IntValue(0));
      const int32_t head = outer.Next();
      outer.PushLocal(0).MathConst(CODE_LT, IntValue(2000));
      CodeJump3& exit = outer.Add<CodeJump3>(CODE_JUMP_FALSE);
      outer.StepLocal(0, 1);
      outer.Try(1, [&](FunctionBuilder& b) {
        if (jumpCode == CODE_GOTO) {
          b.Goto(head);
        } else {
          b.PushConst(BoolValue(true)).JumpIfTrue(head);
        }
      }, [&](FunctionBuilder& b) { Mark(b, 1); });
      outer.Goto(head);
      exit.target = outer.Next() - 1;
      FailHere(outer);
    }, [&](FunctionBuilder& b) { Mark(b, 2); });
    f.PushLocal(0).ReturnValue();
    ResetGlobals();
    ASSERT_TRUE(Run(Register(f))) << TakeException();
    EXPECT_EQ(PopInt(), 2000);
    EXPECT_EQ(Trace(), 2) << "code " << jumpCode;
    ExpectAtRest();
  }
}

TEST_F(ControlFlowTest, BreakOutOfATryBlockLetsALaterReturnReturn) {
  // while (true) { try { break } catch (e) {} } return 1; fail
  FunctionBuilder f("f");
  f.Locals(1).Returns();
  const int32_t head = f.Next();
  CodeGoto3* breakOut = nullptr;
  f.Try(0, [&](FunctionBuilder& b) { breakOut = &b.Add<CodeGoto3>(); }, {});
  f.Goto(head);
  breakOut->target = f.Next() - 1;
  f.PushConst(IntValue(1)).ReturnValue();
  FailHere(f);
  ASSERT_TRUE(Run(Register(f))) << TakeException();
  EXPECT_EQ(PopInt(), 1);
  ExpectAtRest();
}

TEST_F(ControlFlowTest, BreakOutOfAFinallyPartAbandonsTheReturn) {
  // while (true) { try { return this } finally { break } } return 20
  TestClassObject object("Abandoned");
  RefLedger ledger;
  ledger.Track(&object, "object");
  FunctionBuilder f("f");
  f.Locals(1).Returns();
  const int32_t head = f.Next();
  CodeGoto3* breakOut = nullptr;
  f.Try(0, [](FunctionBuilder& b) { b.PushThis().ReturnValue(); }, {},
        [&](FunctionBuilder& b) { breakOut = &b.Add<CodeGoto3>(); });
  f.Goto(head);
  breakOut->target = f.Next() - 1;
  f.PushConst(IntValue(20)).ReturnValue();
  ASSERT_TRUE(Run(Register(f), {}, &object));
  EXPECT_EQ(PopInt(), 20);
  ledger.Expect();  // the abandoned result was released
  ExpectAtRest();
}

TEST_F(ControlFlowTest, AReturnInsideAForEachEndsItsIterator) {
  ForEachStartsAt(kForEachLine);
  RefLedger ledger;
  ledger.Track(&m_loopObject, "iterated object");
  FunctionBuilder f("f");
  f.Returns().Line(kForEachLine).Nop(36).Line(2).PushConst(IntValue(3)).ReturnValue();
  ASSERT_TRUE(Run(Register(f)));
  EXPECT_EQ(PopInt(), 3);
  EXPECT_EQ(m_ends, 1);
  EXPECT_EQ(m_deletions, 1);
  ledger.Expect();
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
