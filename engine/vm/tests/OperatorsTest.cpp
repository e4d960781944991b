// The value operators: result tag and value of each operator for the pairs of
// kinds the rules single out, the overflow and conversion edges, and a sweep
// of every operator over every pair of kinds that checks no reference moves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "FunctionCode.h"
#include "Operators.h"
#include "QMString.h"
#include "QMValue.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

// Each builder default-constructs a cell and sets its tag and value through the matching setter,
// so a table row can name an operand as I(5) or L(4294967296LL); N() is the plain default cell,
// which the tables treat as the null operand.
QMObject I(int32_t v) { QMObject c; c.SetInt(v); return c; }
QMObject U(uint32_t v) { QMObject c; c.SetUInt(v); return c; }
QMObject F(float v) { QMObject c; c.SetFloat(v); return c; }
QMObject B(bool v) { QMObject c; c.SetBool(v); return c; }
QMObject L(int64_t v) { QMObject c; c.SetLong(v); return c; }
QMObject N() { return QMObject{}; }

// The expected result of one operation: a tag and the value as text ("-6",
// "3.5", "true", the string's own text).
struct Expect {
  // Compared with the result cell's type field.
  int32_t tag;
  // The text Describe gives for the result; empty for null and for any tag Describe has no case
  // for.
  std::string value;
};

// Renders a result the way the tables spell it: whole numbers in decimal, a float through %g so
// 2.5 prints "2.5" and 3.0 prints "3", a string as its own text, and every other tag, null
// included, as the empty string.
std::string Describe(const QMObject& cell) {
  char buffer[64];
  switch (cell.type) {
    case QM_TYPE_INT: return std::to_string(cell.value.intVal);
    case QM_TYPE_UINT: return std::to_string(cell.value.uintVal);
    case QM_TYPE_LONG: return std::to_string(cell.value.longVal);
    // A bool is read from the whole 64-bit longVal word, so any non-zero word counts as true.
    case QM_TYPE_BOOL: return cell.value.longVal != 0 ? "true" : "false";
    case QM_TYPE_FLOAT:
      // %g keeps six significant digits, which is why one unary row expects "2.14748e+09" rather
      // than the full integer.
      std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(cell.value.floatVal));
      return buffer;
    case QM_TYPE_STRING: return cell.value.stringVal->GetText();
    default: return "";
  }
}

// Lookup hook for the operator context: it ignores the callback and hands back whatever
// FunctionCode the context's user pointer holds, so every function cell resolves to the fixture's
// m_function.
const FunctionCode* FindTestFunction(const FuncCallBack*, void* user) {
  return static_cast<const FunctionCode*>(user);
}

class OperatorsTest : public ::testing::Test {
 protected:
  // The context gets a pool to build string results in and the function lookup; the body runs
  // after all members exist, so taking m_function's address here is valid.
  OperatorsTest() {
    m_context.strings = &m_pool;
    m_context.findFunction = FindTestFunction;
    m_context.user = &m_function;
  }

  // The string comes from the fixture's pool and its pointer is kept in m_held; nothing here
  // releases it, so the cell's reference lasts for the whole test.
  QMObject S(const char* text) {
    QMObject c;
    QMString* s = m_pool.NewQMString(text, 0);
    m_held.push_back(s);
    c.SetString(s);
    return c;
  }

  // Runs one operator into a fresh cell, then checks the tag and the rendered value; the label
  // goes into any failure message.
  void ExpectBinary(int32_t code, const QMObject& left, const QMObject& right, const Expect& want,
                    const char* what) {
    QMObject out;
    RunBinaryOperator(code, left, right, out, m_context);
    EXPECT_EQ(out.type, want.tag) << what;
    EXPECT_EQ(Describe(out), want.value) << what;
    // A string result holds a reference the caller must give back; releasing it keeps the pool
    // from growing row by row.
    if (out.type == QM_TYPE_STRING) out.value.stringVal->Release();
  }

  StringGC m_pool;
  OperatorContext m_context;
  // Its "lib.qm" and "main" are what a function cell shows when joined to a string, e.g.
  // "x[function] lib.qm main".
  FunctionCode m_function{"lib.qm", "", nullptr, "main"};
  std::vector<QMString*> m_held;  // the cells made by S keep their reference
};

// One binary case: a label, the operator code, both operands and the expected tag and text.
struct BinaryRow {
  const char* what;
  int32_t code;
  QMObject left;
  QMObject right;
  Expect want;
};

// Short tag names keep each table row on one line.
constexpr int32_t kI = QM_TYPE_INT, kF = QM_TYPE_FLOAT, kB = QM_TYPE_BOOL, kU = QM_TYPE_UINT,
                  kL = QM_TYPE_LONG, kN = QM_TYPE_NULL;

// Tags and values of the numeric operators, their wrap-around and their null results for division
// by zero.
TEST_F(OperatorsTest, NumericTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Worked rows: "i-l low words" keeps an int result, 1 minus the low word 1 of 4294967297 is 0;
  // "i/u" reads -1 as 4294967295, halved to 2147483647; "i%u" gives 4294967295 % 10 = 5; "7%2.5"
  // truncates the float to 2, giving 1, while "7%0.5" truncates to 0 and gives null; "1<<33"
  // shifts by 1 and "long 1<<64" by 0.
  const BinaryRow rows[] = {
      // + - * tags
      {"i+i", CODE_ADD, I(2), I(3), {kI, "5"}},
      {"i+f", CODE_ADD, I(2), F(0.5f), {kF, "2.5"}},
      {"i+b", CODE_ADD, I(2), B(true), {kI, "3"}},
      {"b+b", CODE_ADD, B(true), B(true), {kI, "2"}},
      {"i+u", CODE_ADD, I(-1), U(2), {kI, "1"}},
      {"i+l", CODE_ADD, I(1), L(4294967297LL), {kL, "4294967298"}},
      {"i-l low words", CODE_SUB, I(1), L(4294967297LL), {kI, "0"}},
      {"i*l", CODE_MUL, I(-2), L(4294967296LL), {kL, "-8589934592"}},
      {"u+i", CODE_ADD, U(3), I(5), {kI, "8"}},
      {"u-i", CODE_SUB, U(3), I(5), {kU, "4294967294"}},
      {"u-b", CODE_SUB, U(3), B(true), {kU, "2"}},
      {"u*b", CODE_MUL, U(3), B(true), {kI, "3"}},
      {"u+u", CODE_ADD, U(4294967295u), U(2), {kU, "1"}},
      {"u-l low words", CODE_SUB, U(5), L(4294967298LL), {kI, "3"}},
      {"u+l", CODE_ADD, U(4294967295u), L(1), {kL, "4294967296"}},
      {"l-i", CODE_SUB, L(1), I(2), {kL, "-1"}},
      {"l+u", CODE_ADD, L(1), U(4294967295u), {kL, "4294967296"}},
      {"l*f", CODE_MUL, L(2), F(1.5f), {kF, "3"}},
      {"f-u", CODE_SUB, F(1.5f), U(1), {kF, "0.5"}},
      {"int wraps", CODE_ADD, I(INT32_MAX), I(1), {kI, "-2147483648"}},
      {"int product wraps", CODE_MUL, I(INT32_MIN), I(-1), {kI, "-2147483648"}},
      {"long wraps", CODE_ADD, L(INT64_MAX), L(1), {kL, std::to_string(INT64_MIN)}},
      // / and %
      {"7/2", CODE_DIV, I(7), I(2), {kI, "3"}},
      {"7/2.0", CODE_DIV, I(7), F(2.0f), {kF, "3.5"}},
      {"-7/2 truncates", CODE_DIV, I(-7), I(2), {kI, "-3"}},
      {"5/0", CODE_DIV, I(5), I(0), {kN, ""}},
      {"5/false", CODE_DIV, I(5), B(false), {kN, ""}},
      {"5/null", CODE_DIV, I(5), N(), {kN, ""}},
      {"5/0.0", CODE_DIV, I(5), F(0.0f), {kN, ""}},
      {"5/-0.0", CODE_DIV, F(5.0f), F(-0.0f), {kN, ""}},
      {"5/long 0", CODE_DIV, I(5), L(0), {kN, ""}},
      {"5/long 2^32", CODE_DIV, I(5), L(4294967296LL), {kI, "0"}},
      {"-7/long 2", CODE_DIV, I(-7), L(2), {kI, "-3"}},
      {"i/u as unsigned", CODE_DIV, I(-1), U(2), {kI, "2147483647"}},
      {"u/i as unsigned", CODE_DIV, U(10), I(-1), {kI, "0"}},
      {"u/u", CODE_DIV, U(4294967295u), U(2), {kU, "2147483647"}},
      {"u/l zero-extended", CODE_DIV, U(4294967295u), L(-1), {kI, "1"}},
      {"l/i", CODE_DIV, L(-9), I(2), {kL, "-4"}},
      {"min int / -1", CODE_DIV, I(INT32_MIN), I(-1), {kI, "-2147483648"}},
      {"min long / -1", CODE_DIV, L(INT64_MIN), L(-1), {kL, std::to_string(INT64_MIN)}},
      {"min long / int -1", CODE_DIV, L(INT64_MIN), I(-1), {kL, std::to_string(INT64_MIN)}},
      {"7%2.5", CODE_MOD, I(7), F(2.5f), {kI, "1"}},
      {"7%0.5", CODE_MOD, I(7), F(0.5f), {kN, ""}},
      {"5%0", CODE_MOD, I(5), I(0), {kN, ""}},
      {"-7%2", CODE_MOD, I(-7), I(2), {kI, "-1"}},
      {"long%long", CODE_MOD, L(10), L(3), {kI, "1"}},
      {"u%i unsigned", CODE_MOD, U(7), I(-1), {kI, "7"}},
      {"i%u unsigned", CODE_MOD, I(-1), U(10), {kI, "5"}},
      {"min int % -1", CODE_MOD, I(INT32_MIN), I(-1), {kI, "0"}},
      {"min long % -1", CODE_MOD, L(INT64_MIN), L(-1), {kI, "0"}},
      {"1e10 % 3", CODE_MOD, F(10000000000.0f), I(3), {kI, "-2"}},
      {"NaN % 3", CODE_MOD, F(nan), I(3), {kI, "-2"}},
      {"5.9 % 2.9", CODE_MOD, F(5.9f), F(2.9f), {kI, "1"}},
      {"2^40 as float % 7 via long", CODE_MOD, F(1099511627776.0f), L(7), {kI, "-2"}},
      // comparisons give int 1/0
      {"1<2", CODE_LT, I(1), I(2), {kI, "1"}},
      {"2<=2", CODE_LE, I(2), I(2), {kI, "1"}},
      {"u>i", CODE_GT, U(4294967295u), I(-1), {kI, "1"}},
      {"long > float", CODE_GT, L(3), F(2.5f), {kI, "1"}},
      {"true >= 1", CODE_GE, B(true), I(1), {kI, "1"}},
      {"null > -1", CODE_GT, N(), I(-1), {kI, "1"}},
      {"NaN < 1", CODE_LT, F(nan), I(1), {kI, "0"}},
      {"NaN >= NaN", CODE_GE, F(nan), F(nan), {kI, "0"}},
      // equality
      {"null==null", CODE_EQ, N(), N(), {kI, "1"}},
      {"null==0", CODE_EQ, N(), I(0), {kI, "0"}},
      {"0==null", CODE_EQ, I(0), N(), {kI, "0"}},
      {"0==false", CODE_EQ, I(0), B(false), {kI, "1"}},
      {"1==1.0", CODE_EQ, I(1), F(1.0f), {kI, "1"}},
      {"2^53+1==2^53", CODE_EQ, L(9007199254740993LL), L(9007199254740992LL), {kI, "1"}},
      {"NaN==NaN", CODE_EQ, F(nan), F(nan), {kI, "0"}},
      {"NaN!=NaN", CODE_NE, F(nan), F(nan), {kI, "1"}},
      {"1!=2", CODE_NE, I(1), I(2), {kI, "1"}},
      // bitwise
      {"6&3", CODE_BIT_AND, I(6), I(3), {kI, "2"}},
      {"u|i gives int", CODE_BIT_OR, U(4), I(1), {kI, "5"}},
      {"1.9&3", CODE_BIT_AND, F(1.9f), I(3), {kI, "1"}},
      {"-1 & long 2^32", CODE_BIT_AND, I(-1), L(4294967296LL), {kI, "0"}},
      {"-1 | long 2^32", CODE_BIT_OR, I(-1), L(4294967296LL), {kL, "-1"}},
      {"u ^ long sign-extends", CODE_BIT_XOR, U(4294967295u), L(0), {kL, "-1"}},
      {"float | long", CODE_BIT_OR, F(2.5f), L(4294967296LL), {kL, "4294967298"}},
      {"long & uint sign-extends", CODE_BIT_AND, L(-1), U(4294967295u), {kL, "-1"}},
      {"long ^ float", CODE_BIT_XOR, L(1), F(3.7f), {kL, "2"}},
      {"true & true", CODE_BIT_AND, B(true), B(true), {kI, "1"}},
      // shifts
      {"1<<33", CODE_SHL, I(1), I(33), {kI, "2"}},
      {"long 1<<33", CODE_SHL, L(1), I(33), {kL, "8589934592"}},
      {"long 1<<64", CODE_SHL, L(1), I(64), {kL, "1"}},
      {"-8>>1 arithmetic", CODE_SHR, I(-8), I(1), {kI, "-4"}},
      {"-1<<31", CODE_SHL, I(-1), I(31), {kI, "-2147483648"}},
      {"u>>1 logical", CODE_SHR, U(0x80000000u), I(1), {kU, "1073741824"}},
      {"long >> arithmetic", CODE_SHR, L(-16), I(2), {kL, "-4"}},
      {"1.9<<1", CODE_SHL, F(1.9f), I(1), {kI, "2"}},
      {"1<<1.9", CODE_SHL, I(1), F(1.9f), {kI, "2"}},
      {"count low byte", CODE_SHL, I(1), I(257), {kI, "2"}},
      {"true<<1", CODE_SHL, B(true), I(1), {kN, ""}},
      {"1<<true", CODE_SHL, I(1), B(true), {kN, ""}},
  };
  // Every row goes through ExpectBinary, so string results are released and failures carry the
  // row's label.
  for (const BinaryRow& row : rows) ExpectBinary(row.code, row.left, row.right, row.want, row.what);
}

// How strings join with every other kind, and how strings, objects and functions compare.
TEST_F(OperatorsTest, StringTable) {
  TestClassObject object("Point");
  QMObject objectCell;
  objectCell.SetClassObject(&object);
  FuncCallBack global(nullptr, 3);
  QMObject functionCell;
  functionCell.SetFunction(&global);
  char address[32];
  // An object renders as "[Point]Object " plus its address in %p form, so the expected text is
  // built from the same address at run time.
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(&object));
  const std::string objectText = std::string("[Point]Object ") + address;

  // Note the asymmetries the rows fix: a bool on the right prints "true" but on the left "1", null
  // joins a number only on the left's side ("2null", while null + 2 is null), and a function joins
  // only as the right operand.
  const BinaryRow rows[] = {
      {"s+f", CODE_ADD, S("a"), F(1.5f), {QM_TYPE_STRING, "a1.500000"}},
      {"f+s", CODE_ADD, F(1.5f), S("a"), {QM_TYPE_STRING, "1.500000a"}},
      {"b+s", CODE_ADD, B(true), S("x"), {QM_TYPE_STRING, "1x"}},
      {"s+b", CODE_ADD, S("x"), B(true), {QM_TYPE_STRING, "xtrue"}},
      {"s+false", CODE_ADD, S("x"), B(false), {QM_TYPE_STRING, "xfalse"}},
      {"n+s", CODE_ADD, N(), S("x"), {QM_TYPE_STRING, "nullx"}},
      {"s+n", CODE_ADD, S("x"), N(), {QM_TYPE_STRING, "xnull"}},
      {"i+n", CODE_ADD, I(2), N(), {QM_TYPE_STRING, "2null"}},
      {"f+n", CODE_ADD, F(0.5f), N(), {QM_TYPE_STRING, "0.500000null"}},
      {"u+n", CODE_ADD, U(4294967295u), N(), {QM_TYPE_STRING, "4294967295null"}},
      {"l+n", CODE_ADD, L(-4294967296LL), N(), {QM_TYPE_STRING, "-4294967296null"}},
      {"n+i", CODE_ADD, N(), I(2), {kN, ""}},
      {"n+n", CODE_ADD, N(), N(), {kN, ""}},
      {"s+s", CODE_ADD, S("ab"), S("cd"), {QM_TYPE_STRING, "abcd"}},
      {"s+i", CODE_ADD, S("n="), I(-3), {QM_TYPE_STRING, "n=-3"}},
      {"s+u", CODE_ADD, S("u="), U(4000000000u), {QM_TYPE_STRING, "u=4000000000"}},
      {"l+s", CODE_ADD, L(4294967296LL), S("!"), {QM_TYPE_STRING, "4294967296!"}},
      {"s+o", CODE_ADD, S("x"), objectCell, {QM_TYPE_STRING, "x" + objectText}},
      {"o+s", CODE_ADD, objectCell, S("x"), {QM_TYPE_STRING, objectText + "x"}},
      {"o+o", CODE_ADD, objectCell, objectCell, {QM_TYPE_STRING, objectText + objectText}},
      {"o+i", CODE_ADD, objectCell, I(1), {kN, ""}},
      {"i+o", CODE_ADD, I(1), objectCell, {kN, ""}},
      {"s+fn", CODE_ADD, S("x"), functionCell, {QM_TYPE_STRING, "x[function] lib.qm main"}},
      {"fn+s", CODE_ADD, functionCell, S("x"), {kN, ""}},
      {"s-i", CODE_SUB, S("5"), I(1), {kN, ""}},
      {"s*s", CODE_MUL, S("a"), S("b"), {kN, ""}},
      {"s/i", CODE_DIV, S("a"), I(1), {kN, ""}},
      {"b>a", CODE_GT, S("b"), S("a"), {kI, "1"}},
      {"a<b", CODE_LT, S("a"), S("b"), {kI, "1"}},
      {"a<5 compares 0.0", CODE_LT, S("a"), I(5), {kI, "1"}},
      {"same string >=", CODE_GE, S("q"), S("q"), {kI, "1"}},
      {"same string >", CODE_GT, S("q"), S("q"), {kI, "0"}},
      {"'1'==1", CODE_EQ, S("1"), I(1), {kI, "0"}},
      {"o==o", CODE_EQ, objectCell, objectCell, {kI, "1"}},
      {"o==null", CODE_EQ, objectCell, N(), {kI, "0"}},
      {"fn==fn", CODE_EQ, functionCell, functionCell, {kI, "1"}},
      {"s&i", CODE_BIT_AND, S("1"), I(1), {kN, ""}},
      {"s<<1", CODE_SHL, S("1"), I(1), {kN, ""}},
  };
  // Counted before the rows so that an equal count afterwards shows no row, including those that
  // print the object, kept a reference.
  const int32_t objectRefs = object.GetRefCount();
  for (const BinaryRow& row : rows) ExpectBinary(row.code, row.left, row.right, row.want, row.what);
  EXPECT_EQ(object.GetRefCount(), objectRefs);
  // The function cell must come out of every row with no reference left on it.
  EXPECT_EQ(global.GetRefCount(), 0);
}

// Two separately made strings with the same text must be equal and compare equal by text, not by
// pointer.
TEST_F(OperatorsTest, EqualTextsOfDistinctStrings) {
  QMString* text = m_pool.NewQMString("same", 0);
  QMString* bytes = m_pool.NewQMStringBytes("same", 4);
  ASSERT_NE(text, bytes);
  QMObject a, b;
  a.SetString(text);
  b.SetString(bytes);
  ExpectBinary(CODE_EQ, a, b, {kI, "1"}, "distinct strings, equal text");
  ExpectBinary(CODE_GE, a, b, {kI, "1"}, "distinct strings compare by text");
  // Each cell gives back the reference the pool handed out for its string.
  ValueRelease(a);
  ValueRelease(b);
}

// A context with no string pool cannot build a joined string, so "a" + 1 leaves null instead; S
// still uses the fixture's pool.
TEST_F(OperatorsTest, StringResultWithoutPoolIsNull) {
  OperatorContext noPool;
  QMObject out;
  ValueAdd(S("a"), I(1), out, noPool);
  EXPECT_EQ(out.type, QM_TYPE_NULL);
}

// The result cell may be the very cell passed as both operands, so both must be read before out is
// written: 7 - 7 gives 0, and "ab" + "ab" gives "abab".
TEST_F(OperatorsTest, ResultMayOverwriteAnOperand) {
  QMObject cell = I(7);
  RunBinaryOperator(CODE_SUB, cell, cell, cell, m_context);
  EXPECT_EQ(cell.type, QM_TYPE_INT);
  EXPECT_EQ(cell.value.intVal, 0);
  QMObject text = S("ab");
  QMObject joined = text;
  RunBinaryOperator(CODE_ADD, joined, joined, joined, m_context);
  ASSERT_EQ(joined.type, QM_TYPE_STRING);
  EXPECT_STREQ(joined.value.stringVal->GetText(), "abab");
  // Only the joined result is released here; the "ab" string is kept by m_held.
  ValueRelease(joined);
}

// One unary case: the input and the expected results of ~ and of !.
struct UnaryRow {
  const char* what;
  QMObject in;
  Expect bitNot;
  Expect logicalNot;
};

// Worked rows: ~ on a float truncates and keeps the float tag, so 2.7 becomes ~2 = -3 and both
// zeros become -1; ~ on a bool always gives true; ~ on null or on a string gives null; ! gives a
// bool, true for zero, -0.0, false and null but false for the empty string.
TEST_F(OperatorsTest, UnaryTable) {
  const UnaryRow rows[] = {
      {"5", I(5), {kI, "-6"}, {kB, "false"}},
      {"0", I(0), {kI, "-1"}, {kB, "true"}},
      {"uint 0", U(0), {kU, "4294967295"}, {kB, "true"}},
      {"long 2^32", L(4294967296LL), {kL, "-4294967297"}, {kB, "false"}},
      {"long 0", L(0), {kL, "-1"}, {kB, "true"}},
      {"2.7", F(2.7f), {kF, "-3"}, {kB, "false"}},
      {"0.0", F(0.0f), {kF, "-1"}, {kB, "true"}},
      {"-0.0", F(-0.0f), {kF, "-1"}, {kB, "true"}},
      {"NaN", F(std::numeric_limits<float>::quiet_NaN()), {kF, "2.14748e+09"}, {kB, "false"}},
      {"true", B(true), {kB, "true"}, {kB, "false"}},
      {"false", B(false), {kB, "true"}, {kB, "true"}},
      {"null", N(), {kN, ""}, {kB, "true"}},
      {"empty string", S(""), {kN, ""}, {kB, "false"}},
  };
  for (const UnaryRow& row : rows) {
    QMObject out;
    ValueBitNot(row.in, out);
    EXPECT_EQ(out.type, row.bitNot.tag) << "~" << row.what;
    EXPECT_EQ(Describe(out), row.bitNot.value) << "~" << row.what;
    // The same out cell is reused; the ~ result holds no string for any row, so overwriting it
    // drops nothing.
    ValueNot(row.in, out);
    EXPECT_EQ(out.type, row.logicalNot.tag) << "!" << row.what;
    EXPECT_EQ(Describe(out), row.logicalNot.value) << "!" << row.what;
  }
}

// ValueStep changes the cell in place: int, uint and long wrap in both directions, so INT64_MIN -
// 1 gives INT64_MAX; a float moves by 1.0; bool, null and string cells are left exactly as they
// were.
TEST_F(OperatorsTest, StepWrapsAndLeavesOtherKinds) {
  struct Row {
    QMObject in;
    int32_t delta;
    Expect want;
  } rows[] = {
      {I(INT32_MAX), 1, {kI, "-2147483648"}}, {I(INT32_MIN), -1, {kI, "2147483647"}},
      {U(4294967295u), 1, {kU, "0"}},         {U(0), -1, {kU, "4294967295"}},
      {L(-1), 1, {kL, "0"}},                  {L(INT64_MIN), -1, {kL, std::to_string(INT64_MAX)}},
      {F(1.5f), 1, {kF, "2.5"}},              {B(true), 1, {kB, "true"}},
      {N(), 1, {kN, ""}},                     {S("s"), 1, {QM_TYPE_STRING, "s"}},
  };
  for (Row& row : rows) {
    ValueStep(row.in, row.delta);
    EXPECT_EQ(row.in.type, row.want.tag);
    EXPECT_EQ(Describe(row.in), row.want.value);
  }
}

// The result kind of every operator for every pair of kinds, as the operator
// tables define them. Rows are the left operand, columns the right one, both
// in the order null, int, float, bool, string, object, function, uint, long;
// each letter is the result's kind (n null, i int, f float, s string, u uint,
// l long). Numbers are non-zero, so "/" and "%" show their kinds, not the
// null of a zero divisor.
TEST_F(OperatorsTest, ResultKindOfEveryPairOfKinds) {
  TestClassObject object("Thing");
  FuncCallBack function(nullptr, 0);
  QMObject objectCell, functionCell;
  objectCell.SetClassObject(&object);
  functionCell.SetFunction(&function);
  // The cells follow the table's column order, so index left or right picks both the operand and
  // its letter.
  const QMObject cells[] = {N(), I(7), F(2.5f), B(true), S("s"), objectCell, functionCell, U(3), L(5)};
  // Kind names used only in failure messages.
  const char* const kLeft[] = {"null", "int", "float", "bool", "string", "object", "function", "uint", "long"};

  // Rows: null, int, float, bool, string, object, function, uint, long.
  const std::vector<std::pair<int32_t, std::vector<const char*>>> tables = {
      {CODE_ADD, {"nnnnsnnnn", "sifisnnil", "sfffsnnff", "sifisnnil", "sssssssss", "nnnnssnnn", "nnnnnnnnn",
                  "sifisnnul", "slflsnnll"}},
      {CODE_SUB, {"nnnnnnnnn", "nifinnnii", "nfffnnnff", "nifinnnii", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "nufunnnui", "nlflnnnll"}},
      {CODE_MUL, {"nnnnnnnnn", "nifinnnil", "nfffnnnff", "nifinnnil", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "nifinnnul", "nlflnnnll"}},
      {CODE_DIV, {"nnnnnnnnn", "nifinnnii", "nfffnnnff", "nifinnnii", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "nifinnnui", "nlflnnnll"}},
      {CODE_MOD, {"nnnnnnnnn", "niiinnnii", "niiinnnii", "niiinnnii", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "niiinnnii", "niiinnnii"}},
      {CODE_BIT_AND, {"nnnnnnnnn", "niiinnnii", "niiinnnii", "niiinnnii", "nnnnnnnnn", "nnnnnnnnn",
                      "nnnnnnnnn", "niiinnnii", "nlllnnnll"}},
      {CODE_BIT_OR, {"nnnnnnnnn", "niiinnnil", "niiinnnil", "niiinnnil", "nnnnnnnnn", "nnnnnnnnn",
                     "nnnnnnnnn", "niiinnnil", "nlllnnnll"}},
      {CODE_BIT_XOR, {"nnnnnnnnn", "niiinnnil", "niiinnnil", "niiinnnil", "nnnnnnnnn", "nnnnnnnnn",
                      "nnnnnnnnn", "niiinnnil", "nlllnnnll"}},
      {CODE_SHL, {"nnnnnnnnn", "niinnnnii", "niinnnnii", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "nuunnnnuu", "nllnnnnll"}},
      {CODE_SHR, {"nnnnnnnnn", "niinnnnii", "niinnnnii", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn", "nnnnnnnnn",
                  "nuunnnnuu", "nllnnnnll"}},
  };
  // Maps a table letter to its tag; 'n' and any unknown letter both mean null.
  auto kindOf = [](char letter) {
    switch (letter) {
      case 'i': return QM_TYPE_INT;
      case 'f': return QM_TYPE_FLOAT;
      case 's': return QM_TYPE_STRING;
      case 'u': return QM_TYPE_UINT;
      case 'l': return QM_TYPE_LONG;
      default: return QM_TYPE_NULL;
    }
  };
  // Each table must have nine rows of nine letters before its cells are run; every result is
  // released, which covers the string ones.
  for (const auto& [code, rows] : tables) {
    ASSERT_EQ(rows.size(), 9u);
    for (size_t left = 0; left < 9; ++left) {
      ASSERT_EQ(std::strlen(rows[left]), 9u) << "code " << code << " row " << left;
      for (size_t right = 0; right < 9; ++right) {
        QMObject out;
        RunBinaryOperator(code, cells[left], cells[right], out, m_context);
        EXPECT_EQ(out.type, kindOf(rows[left][right]))
            << "code " << code << ": " << kLeft[left] << " with " << kLeft[right];
        ValueRelease(out);
      }
    }
  }
  // Comparisons and equality give an int for every pair.
  for (int32_t code : {CODE_GT, CODE_GE, CODE_LT, CODE_LE, CODE_EQ, CODE_NE}) {
    for (const QMObject& left : cells) {
      for (const QMObject& right : cells) {
        QMObject out;
        RunBinaryOperator(code, left, right, out, m_context);
        EXPECT_EQ(out.type, QM_TYPE_INT) << "code " << code;
      }
    }
  }
}

// Every operator over every pair of kinds: nothing traps or reads out of
// range (the sanitizer build checks), no operand gains or loses a reference,
// and the operators that only take numbers give null for any other operand.
TEST_F(OperatorsTest, EveryOperatorOverEveryPairOfKinds) {
  TestClassObject object("Thing");
  // The object's count is read after the bound callback is made, so any reference that
  // construction takes is in the baseline.
  FuncCallBack bound(&object, 1);
  const int32_t objectRefs = object.GetRefCount();
  QMObject objectCell, functionCell;
  objectCell.SetClassObject(&object);
  functionCell.SetFunction(&bound);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Edge values of each kind: zeros, -1, the int and long extremes, NaN, 1e30 as a float, the
  // empty string, an object and a bound function.
  const std::vector<QMObject> cells = {
      N(), I(0), I(-1), I(INT32_MIN), I(INT32_MAX), F(0.0f), F(-2.5f), F(nan), F(1e30f),
      B(false), B(true), S(""), S("text"), objectCell, functionCell, U(0), U(4294967295u),
      L(0), L(-1), L(INT64_MIN), L(INT64_MAX)};
  // Walks every code from CODE_MUL through CODE_BIT_XOR; any comparison code in that range must
  // give int 0 or 1, and every other code except CODE_ADD, which joins strings, must give null
  // unless IsNumericTag accepts both operands.
  for (int32_t code = CODE_MUL; code <= CODE_BIT_XOR; ++code) {
    for (const QMObject& left : cells) {
      for (const QMObject& right : cells) {
        QMObject out;
        RunBinaryOperator(code, left, right, out, m_context);
        const bool numbers = IsNumericTag(left.type) && IsNumericTag(right.type);
        if (code == CODE_GT || code == CODE_GE || code == CODE_LT || code == CODE_LE ||
            code == CODE_EQ || code == CODE_NE) {
          EXPECT_EQ(out.type, QM_TYPE_INT);
          EXPECT_TRUE(out.value.intVal == 0 || out.value.intVal == 1);
        } else if (code != CODE_ADD && !numbers) {
          EXPECT_EQ(out.type, QM_TYPE_NULL) << "code " << code;
        }
        // Releasing each result keeps string results from holding references between cases.
        ValueRelease(out);
      }
    }
  }
  // Equal counts afterwards show that no operator over any pair kept or dropped a reference on the
  // object or the callback.
  EXPECT_EQ(object.GetRefCount(), objectRefs);
  EXPECT_EQ(bound.GetRefCount(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
