// Fused operator runs against the nodes they stand for: each body runs in
// its run form and as built, over operand values of every kind and with an
// operand stack that has little room left. Both must give the same result
// or the same exception text, and leave the same references; the run form
// may only succeed where the nodes ran out of stack room (it needs fewer
// slots), and then with the value the nodes give with room.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DispatchFixture.h"
#include "FusedSteps.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::BoolValue;
using qmtest::FloatValue;
using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::LongValue;
using qmtest::NullValue;

// The body's lines: the run (the operands a, b, c in slots 0-2), the store
// of a pushed result or the jump's two stores into r (slot 3), and the
// return of r.
constexpr int32_t kRunLine = 7;
constexpr int32_t kStoreLine = 8;
constexpr int32_t kReturnLine = 9;
constexpr int32_t kResult = 3;
// A node code without a step: it keeps the nodes on either side of it out
// of one run.
constexpr int32_t kNoStep = 36;

struct Shape {
  const char* what;
  // Appends the run's nodes on kRunLine; the body goes on on kStoreLine.
  std::function<void(FunctionBuilder&)> run;
  // The run ends in a pushed result (stored on the next line) rather than
  // a store or a jump of its own.
  bool pushes;
};

void Left(FunctionBuilder& b, int32_t code, const QMObject& left) { b.Add<CodeMath3>(code).left = left; }

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"two earlier results: (a * b) ^ (a + b), pushed",
       [](FunctionBuilder& b) {
         b.PushLocal(0).PushLocal(1).Math(CODE_MUL).PushLocal(0).PushLocal(1).Math(CODE_ADD).Math(CODE_BIT_XOR);
       },
       true},
      {"a local on earlier results: r = (c + ((a * b) ^ (a + b))) % 1000003",
       [](FunctionBuilder& b) {
         b.PushLocal(2).PushLocal(0).PushLocal(1).Math(CODE_MUL).PushLocal(0).PushLocal(1).Math(CODE_ADD);
         b.Math(CODE_BIT_XOR).Math(CODE_ADD).MathConst(CODE_MOD, IntValue(1000003)).StoreLocal(kResult);
       },
       false},
      {"an earlier result and constants: r = 10 - ((a < b) + (a == b)) << 2",
       [](FunctionBuilder& b) {
         b.PushLocal(0).PushLocal(1).Math(CODE_LT).PushLocal(0).PushLocal(1).Math(CODE_EQ).Math(CODE_ADD);
         Left(b, CODE_SUB, IntValue(10));
         b.MathConst(CODE_SHL, IntValue(2)).StoreLocal(kResult);
       },
       false},
      {"values on the stack below the run: r = a * (b + c) - 1",
       [](FunctionBuilder& b) {
         b.PushLocal(0).Nop(kNoStep).PushLocal(1).Nop(kNoStep).PushLocal(2).Math(CODE_ADD).Math(CODE_MUL);
         b.MathConst(CODE_SUB, IntValue(1)).StoreLocal(kResult);
       },
       false},
      {"a value on the stack as the last operand: (a + b) * 2 - c, pushed",
       [](FunctionBuilder& b) {
         b.PushLocal(2).Nop(kNoStep).PushLocal(0).PushLocal(1).Math(CODE_ADD).MathConst(CODE_MUL, IntValue(2));
         b.Math(CODE_SUB);
       },
       true},
      {"a division in the middle: r = (a / b + c) * 2",
       [](FunctionBuilder& b) {
         b.PushLocal(0).PushLocal(1).Math(CODE_DIV).PushLocal(2).Math(CODE_ADD).MathConst(CODE_MUL, IntValue(2));
         b.StoreLocal(kResult);
       },
       false},
      {"more operators than one step takes: a + b + c + a + ... (nine), pushed",
       [](FunctionBuilder& b) {
         b.PushLocal(0).PushLocal(1).Math(CODE_ADD);
         for (int32_t k = 0; k < 8; ++k) b.PushLocal((k + 2) % 3).Math(CODE_ADD);
       },
       true},
      {"a jump on earlier results: r = (a - b) * 3 + c ? 1 : 2",
       [](FunctionBuilder& b) {
         b.PushLocal(0).PushLocal(1).Math(CODE_SUB).MathConst(CODE_MUL, IntValue(3)).PushLocal(2).Math(CODE_ADD);
         const int32_t jump = b.Next();
         b.JumpIfFalse(0);
         b.Line(kStoreLine).StoreLocalConst(kResult, IntValue(1));
         const int32_t skip = b.Next();
         b.Goto(0);
         b.Patch(jump, b.Next());
         b.StoreLocalConst(kResult, IntValue(2));
         b.Patch(skip, b.Next());
       },
       false},
  };
  return shapes;
}

class FusedRunTest : public DispatchFixture {
 protected:
  FunctionCode* Build(const Shape& shape, bool fused) {
    FunctionBuilder b("f");  // one name: the exception texts are compared
    b.Parms(3).Locals(4).Line(kRunLine);
    shape.run(b);
    b.Line(kStoreLine);
    if (shape.pushes) b.StoreLocal(kResult);
    b.Line(kReturnLine).PushLocal(kResult).ReturnValue();
    FunctionCode* fn = Register(b);
    if (fused) FuseSteps(*fn);
    return fn;
  }

  // What one run gave: the result or the exception, and the depth the
  // operand stack was left at.
  struct Outcome {
    bool ran = false;
    std::string text;  // the result described, or the exception's text
    int32_t depth = 0;
  };

  // Runs fn on (a, b, c) with `room` free operand-stack cells when its run
  // starts (negative: no filling).
  Outcome RunWithRoom(FunctionCode* fn, const std::vector<QMObject>& args, int32_t room) {
    int32_t filled = 0;
    OnLine(kRunLine, [&] {
      if (room < 0) return;
      while (vm->operandStack.Capacity() - vm->operandStack.Depth() > room) {
        EXPECT_TRUE(vm->operandStack.Push(IntValue(0)));
        ++filled;
      }
    });
    OnLine(kReturnLine, [&] { vm->operandStack.DropTop(filled); });
    for (const QMObject& arg : args) ValueAddRef(arg);  // the frame's locals take them over
    Outcome outcome;
    outcome.ran = Run(fn, {args[0], args[1], args[2]});
    if (outcome.ran) {
      QMObject result = PopResult();
      outcome.text = Describe(result);
      ValueRelease(result);
    } else {
      outcome.text = TakeException();
    }
    outcome.depth = vm->operandStack.Depth();
    return outcome;
  }

  // Runs shape as nodes and in its run form (which must hold a step that
  // `fused` accepts) on every triple of values, with and without stack
  // room, and compares results, exceptions, depths and references. Answers
  // the cases where only the run form had the room it needed.
  int32_t CompareWithNodes(const Shape& shape, const std::vector<QMObject>& values, RefLedger& ledger,
                           const std::function<bool(int32_t)>& fusedCode) {
    const std::string stackFull = [this] {
      (void)vm->RaiseStackFull();
      return TakeException();
    }();
    int32_t spared = 0;
    FunctionCode* nodes = Build(shape, false);
    FunctionCode* fused = Build(shape, true);
    const bool hasRun = std::any_of(fused->codes.begin(), fused->codes.end(),
                                    [&](const auto& node) { return fusedCode(node->LoadType()); });
    EXPECT_TRUE(hasRun) << shape.what << ": nothing was fused";
    if (!hasRun) return 0;
    for (const QMObject& a : values) {
      for (const QMObject& b : values) {
        for (const QMObject& c : values) {
          const std::vector<QMObject> args = {a, b, c};
          const std::string where = std::string(shape.what) + " on " + Describe(a) + ", " + Describe(b) + ", " +
                                    Describe(c);
          ledger.Snapshot();
          const Outcome roomy = RunWithRoom(nodes, args, -1);
          EXPECT_TRUE(roomy.ran) << where << ": " << roomy.text;
          if (!roomy.ran) return spared;
          EXPECT_EQ(RunWithRoom(fused, args, -1).text, roomy.text) << where;
          for (int32_t room = 0; room <= 6; ++room) {
            const Outcome expected = RunWithRoom(nodes, args, room);
            const Outcome got = RunWithRoom(fused, args, room);
            const std::string at = where + " with room for " + std::to_string(room);
            EXPECT_EQ(got.depth, expected.depth) << at;
            if (got.ran == expected.ran) {
              EXPECT_EQ(got.text, expected.text) << at;
            } else {
              // Only fewer slots are allowed to make a difference.
              EXPECT_TRUE(got.ran) << at << ": " << got.text;
              EXPECT_EQ(expected.text, stackFull + "\nat f [test.qm:" + std::to_string(kRunLine) + "]") << at;
              EXPECT_EQ(got.text, roomy.text) << at;
              ++spared;
            }
          }
          ledger.Expect();
        }
      }
    }
    return spared;
  }

  static std::string Describe(const QMObject& cell) {
    switch (cell.type) {
      case QM_TYPE_INT: return "int " + std::to_string(cell.value.intVal);
      case QM_TYPE_LONG: return "long " + std::to_string(cell.value.longVal);
      case QM_TYPE_FLOAT: return "float " + std::to_string(cell.value.floatVal);
      case QM_TYPE_BOOL: return cell.value.longVal != 0 ? "true" : "false";
      case QM_TYPE_STRING: return std::string("string ") + cell.value.stringVal->GetText();
      case QM_TYPE_NULL: return "null";
      default: return "tag " + std::to_string(cell.type);
    }
  }
};

TEST_F(FusedRunTest, RunsGiveWhatTheirNodesGive) {
  QMObject text = StringCell("s");
  const std::vector<QMObject> values = {IntValue(7),          IntValue(0),   IntValue(-1),
                                        IntValue(INT32_MIN),  FloatValue(2.5f), LongValue(5000000000LL),
                                        BoolValue(true),      text,          NullValue()};
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "the string operand");
  int32_t spared = 0;
  for (const Shape& shape : Shapes()) {
    spared += CompareWithNodes(shape, values, ledger, [](int32_t code) {
      return code >= CODE_FUSED_MATH_FIRST && code <= CODE_FUSED_EXPRESSION;
    });
  }
  ValueRelease(text);
  EXPECT_GT(spared, 0) << "no case needed the room the nodes need";
  ExpectAtRest();
}

// Chains of + with string constants become one step that joins the texts
// once the running value is a string; over operands of every kind (numbers
// first, strings, empty strings, null) and with little stack room, each
// gives what its nodes give.
TEST_F(FusedRunTest, ChainsOfPlusJoinAsTheirNodesDo) {
  QMObject s = StringCell("s");
  QMObject empty = StringCell("");
  // Node constants are program constants: on no pool list, never freed by a
  // pass, and pushed without a reference (so their counts may go below 0).
  std::unique_ptr<QMString> constantTexts[3];
  QMObject constants[3];
  const char* const texts[] = {"k", "=", "<"};
  for (int32_t i = 0; i < 3; ++i) {
    constantTexts[i] = std::make_unique<QMString>();
    ASSERT_TRUE(constantTexts[i]->SetString(texts[i]));
    constants[i].SetString(constantTexts[i].get());
  }
  const QMObject& k = constants[0];
  const QMObject& eq = constants[1];
  const QMObject& lt = constants[2];
  const std::vector<QMObject> values = {IntValue(7),      IntValue(-1), FloatValue(2.5f), LongValue(5000000000LL),
                                        BoolValue(true), BoolValue(false), s,             empty,
                                        NullValue()};
  const std::vector<Shape> shapes = {
      {"a + \"k\" + b + \"=\" + c, pushed",
       [&](FunctionBuilder& b) {
         b.PushLocal(0).MathConst(CODE_ADD, k).PushLocal(1).Math(CODE_ADD).PushConst(eq).Math(CODE_ADD);
         b.PushLocal(2).Math(CODE_ADD);
       },
       true},
      {"r = \"<\" + a + b + c + \"=\"",
       [&](FunctionBuilder& b) {
         b.PushLocal(0);
         Left(b, CODE_ADD, lt);
         b.PushLocal(1).Math(CODE_ADD).PushLocal(2).Math(CODE_ADD).MathConst(CODE_ADD, eq).StoreLocal(kResult);
       },
       false},
      {"numbers before the first string: a + 1 + b + \"k\" + 2 + c, pushed",
       [&](FunctionBuilder& b) {
         b.PushLocal(0).MathConst(CODE_ADD, IntValue(1)).PushLocal(1).Math(CODE_ADD).MathConst(CODE_ADD, k);
         b.PushConst(IntValue(2)).Math(CODE_ADD).PushLocal(2).Math(CODE_ADD);
       },
       true},
      {"both first operands from the stack, a value below: c + (a + b + \"=\" + a), pushed",
       [&](FunctionBuilder& b) {
         b.PushLocal(2).Nop(kNoStep).PushLocal(0).PushLocal(1).Math(CODE_ADD).MathConst(CODE_ADD, eq);
         b.PushLocal(0).Math(CODE_ADD).Nop(kNoStep).Math(CODE_ADD);
       },
       true},
      {"longer than one step takes: a + \"k\" + b + c + a + ... (twenty), pushed",
       [&](FunctionBuilder& b) {
         b.PushLocal(0).MathConst(CODE_ADD, k);
         for (int32_t n = 0; n < 19; ++n) b.PushLocal((n + 1) % 3).Math(CODE_ADD);
       },
       true},
  };
  RefLedger ledger;
  for (const QMObject& text : {s, empty}) ledger.Track(text.value.stringVal, "a string operand");
  for (const Shape& shape : shapes) {
    CompareWithNodes(shape, values, ledger, [](int32_t code) { return code == CODE_FUSED_CONCAT; });
  }
  ValueRelease(s);
  ValueRelease(empty);
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
