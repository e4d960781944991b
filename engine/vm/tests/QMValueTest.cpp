// Value cells: the truth value of every tag, the whole-word stores, and the
// reference effects of copy, move, release and assignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "QMString.h"
#include "QMValue.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

// A pool, an object and function values to put in cells. Function values are
// made with count 0 and reach count 1 in the cell that adopts them.
class ValueFixture : public ::testing::Test {
 protected:
  QMObject StringCell(const char* text) {
    QMObject cell;
    cell.SetString(m_pool.NewQMString(text, 0));
    return cell;
  }
  QMObject ObjectCell() {
    QMObject cell;
    m_object.AddRef();
    cell.SetClassObject(&m_object);
    return cell;
  }
  QMObject FunctionCell(ClassObject* bound) {
    FuncCallBack* function = new FuncCallBack(bound, 7);
    function->AddRef();
    QMObject cell;
    cell.SetFunction(function);
    return cell;
  }

  StringGC m_pool;
  TestClassObject m_object{"Point"};
};


QMObject Make(const std::function<void(QMObject&)>& set) {
  QMObject cell;
  set(cell);
  return cell;
}

TEST_F(ValueFixture, TruthValueOfEveryTag) {
  QMObject longOverwrittenByBool;
  longOverwrittenByBool.SetLong(4294967296LL);
  longOverwrittenByBool.SetBool(false);
  QMObject longOverwrittenByInt;
  longOverwrittenByInt.SetLong(4294967296LL);
  longOverwrittenByInt.SetInt(0);

  struct Case {
    const char* name;
    QMObject cell;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"null", QMObject{}, false},
      {"int 0", Make([](QMObject& c) { c.SetInt(0); }), false},
      {"int 1", Make([](QMObject& c) { c.SetInt(1); }), true},
      {"int -1", Make([](QMObject& c) { c.SetInt(-1); }), true},
      {"uint 0", Make([](QMObject& c) { c.SetUInt(0); }), false},
      {"uint 2^31", Make([](QMObject& c) { c.SetUInt(0x80000000u); }), true},
      {"bool false", Make([](QMObject& c) { c.SetBool(false); }), false},
      {"bool true", Make([](QMObject& c) { c.SetBool(true); }), true},
      {"bool false over a long", longOverwrittenByBool, false},
      {"int 0 over a long", longOverwrittenByInt, false},
      {"long 0", Make([](QMObject& c) { c.SetLong(0); }), false},
      {"long 4294967296 (low half 0)", Make([](QMObject& c) { c.SetLong(4294967296LL); }), true},
      {"long min", Make([](QMObject& c) { c.SetLong(std::numeric_limits<int64_t>::min()); }), true},
      {"float 0.0", Make([](QMObject& c) { c.SetFloat(0.0f); }), false},
      {"float -0.0", Make([](QMObject& c) { c.SetFloat(-0.0f); }), false},
      {"float NaN", Make([](QMObject& c) { c.SetFloat(std::nanf("")); }), true},
      {"float smallest denormal", Make([](QMObject& c) { c.SetFloat(std::numeric_limits<float>::denorm_min()); }),
       true},
      {"float -1.5", Make([](QMObject& c) { c.SetFloat(-1.5f); }), true},
      {"empty string", StringCell(""), true},
      {"string 0", StringCell("0"), true},
      {"object", ObjectCell(), true},
      {"function value", FunctionCell(nullptr), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueIsTrue(c.cell), c.expected) << c.name;
  for (Case c : cases) ValueRelease(c.cell);
}

TEST_F(ValueFixture, EveryStoreWritesTheWholeWord) {
  QMString* string = m_pool.NewQMString("abc", 0);
  struct Case {
    const char* name;
    std::function<void(QMObject&)> set;
    int32_t type;
    int64_t word;
  };
  const std::vector<Case> cases = {
      {"null", [](QMObject& c) { c.SetNull(); }, QM_TYPE_NULL, 0},
      {"int -1", [](QMObject& c) { c.SetInt(-1); }, QM_TYPE_INT, 0xFFFFFFFFLL},
      {"uint 7", [](QMObject& c) { c.SetUInt(7); }, QM_TYPE_UINT, 7},
      {"float 0.0", [](QMObject& c) { c.SetFloat(0.0f); }, QM_TYPE_FLOAT, 0},
      {"bool true", [](QMObject& c) { c.SetBool(true); }, QM_TYPE_BOOL, 1},
      {"bool false", [](QMObject& c) { c.SetBool(false); }, QM_TYPE_BOOL, 0},
      {"string", [&](QMObject& c) { c.SetString(string); }, QM_TYPE_STRING,
       static_cast<int64_t>(reinterpret_cast<uintptr_t>(string))},
  };
  for (const Case& c : cases) {
    QMObject cell;
    cell.SetLong(-1);  // every bit set before the store
    c.set(cell);
    EXPECT_EQ(cell.type, c.type) << c.name;
    EXPECT_EQ(cell.value.longVal, c.word) << c.name;
  }
  string->Release();
}

// Copy adds one reference, move none, release drops one, for every kind of
// cell; scalar cells change no count at all.
TEST_F(ValueFixture, CopyMoveAndReleaseOfEveryKind) {
  struct Case {
    const char* name;
    QMObject cell;
  };
  std::vector<Case> cases = {
      {"string", StringCell("text")},
      {"object", ObjectCell()},
      {"global function", FunctionCell(nullptr)},
      {"bound function", FunctionCell(&m_object)},
      {"int", Make([](QMObject& c) { c.SetInt(5); })},
      {"long", Make([](QMObject& c) { c.SetLong(-5); })},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefObj* target = RefTargetOf(c.cell);
    const int32_t one = target != nullptr ? 1 : 0;
    RefLedger ledger;
    ledger.Track(&m_object, "object");
    if (target != nullptr && target != &m_object) ledger.Track(target, "cell target");

    QMObject copy;
    ValueCopy(copy, c.cell);
    EXPECT_EQ(copy.type, c.cell.type);
    EXPECT_EQ(copy.value.longVal, c.cell.value.longVal);
    if (target != nullptr) ledger.Expect({{target, +one}});

    ledger.Snapshot();
    QMObject moved;
    ValueMove(moved, copy);
    EXPECT_EQ(copy.type, QM_TYPE_NULL);
    EXPECT_EQ(copy.value.longVal, 0);
    EXPECT_EQ(moved.type, c.cell.type);
    ledger.Expect();

    ValueRelease(moved);
    EXPECT_EQ(moved.type, QM_TYPE_NULL);
    EXPECT_EQ(moved.value.longVal, 0);
    if (target != nullptr) ledger.Expect({{target, -one}});

    // The cell keeps the original reference; drop it last (a function value
    // is freed by it, so the ledger stops reading it first).
    if (c.cell.type == QM_TYPE_FUNCTION) ledger.Forget(target);
    ValueRelease(c.cell);
  }
}

TEST_F(ValueFixture, AssignReleasesTheOldValueAndCopiesTheNew) {
  QMObject target = StringCell("old");
  QMObject source = StringCell("new");
  QMString* oldString = target.value.stringVal;
  QMString* newString = source.value.stringVal;
  RefLedger ledger;
  ledger.Track(oldString, "old");
  ledger.Track(newString, "new");

  ValueAssign(target, source);
  EXPECT_EQ(target.value.stringVal, newString);
  ledger.Expect({{oldString, -1}, {newString, +1}});

  ledger.Snapshot();
  ValueAssign(target, target);
  ledger.Expect();

  ledger.Snapshot();
  ValueAssign(target, source);  // the same string again
  ledger.Expect();

  ValueRelease(target);
  ValueRelease(source);
}

// A function value that alone keeps its bound object referenced: assigning
// it over itself must not free it on the way.
TEST_F(ValueFixture, SelfAssignOfTheOnlyReferenceToAFunctionValueKeepsIt) {
  QMObject cell = FunctionCell(&m_object);
  FuncCallBack* function = cell.value.funcVal;
  RefLedger ledger;
  ledger.Track(function, "function");
  ledger.Track(&m_object, "object");
  ValueAssign(cell, cell);
  ledger.Expect();
  EXPECT_EQ(cell.value.funcVal->functionIndex, 7);
  ledger.Forget(function);
  ValueRelease(cell);
}

TEST_F(ValueFixture, BoundFunctionValueReleasesItsObjectWithItsLastReference) {
  RefLedger ledger;
  ledger.Track(&m_object, "object");

  FuncCallBack* function = new FuncCallBack(&m_object, 3);
  EXPECT_EQ(function->GetRefCount(), 0);
  EXPECT_EQ(function->boundObject, &m_object);
  ledger.Expect({{&m_object, +1}});  // the record holds the object

  QMObject first;
  function->AddRef();
  first.SetFunction(function);
  QMObject second;
  ValueCopy(second, first);
  ledger.Track(function, "function");
  ledger.Snapshot();

  ValueRelease(first);
  ledger.Expect({{function, -1}});  // still referenced: the object keeps its reference

  ledger.Forget(function);
  ledger.Snapshot();
  ValueRelease(second);  // the last reference: frees the record (a leak fails the sanitizer build)
  ledger.Expect({{&m_object, -1}});
}

TEST_F(ValueFixture, GlobalFunctionValueIsFreedWithItsLastReference) {
  RefLedger ledger;
  ledger.Track(&m_object, "object");
  QMObject cell = FunctionCell(nullptr);
  EXPECT_EQ(cell.value.funcVal->boundObject, nullptr);
  ValueRelease(cell);  // freed; no object to release
  ledger.Expect();
}

}  // namespace QM_FILE_ID
}  // namespace
