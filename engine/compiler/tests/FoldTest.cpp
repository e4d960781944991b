// Constant folding: literal values of every kind, every operator on the
// literal kinds, and the cases where a fold must equal the run-time result
// (longs, overflowing division, out-of-range floats).
#include <gtest/gtest.h>

#include <string>

#include "CompilerFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds nothing to CompilerFixture; each test works through the fixture's Fold, Parse and compiler
// members.
class FoldTest : public CompilerFixture {};

// One case: an expression's source and the text Fold should give, which is a kind letter with its
// value (such as i:10), null, a parse-error message, or '-' where the rows expect no constant.
struct Row {
  const char* source;
  const char* value;
};

TEST_F(FoldTest, Literals) {
  // Integer literals that fit in 32 bits, signed or unsigned, stay ints and wrap, so 4294967295
  // reads as -1, while 4294967296 needs 33 bits and becomes a long. A leading zero stays decimal
  // (010 is 10). A character gives its byte as a signed value ('\xe9' is 233, so -23), an unknown
  // escape gives 0, and 1e5 does not fold.
  const Row rows[] = {
      {"010", "i:10"},
      {"09", "i:9"},
      {"0x10", "i:16"},
      {"0xFFFFFFFF", "i:-1"},
      {"0x100000000", "l:4294967296"},
      {"0b101", "i:5"},
      {"0o17", "i:15"},
      {"2147483647", "i:2147483647"},
      {"2147483648", "i:-2147483648"},
      {"-2147483648", "i:-2147483648"},
      {"4294967295", "i:-1"},
      {"4294967296", "l:4294967296"},
      {"-4294967296", "l:-4294967296"},
      {"18446744073709551615", "l:-1"},
      {"0xFFFFFFFFFFFFFFFF", "l:-1"},
      {"1.5", "f:1.5"},
      {"-1.5", "f:-1.5"},
      {"5.", "f:5"},
      {"1e5", "-"},
      {"340282346638528859811704183484516925440.5", "f:3.40282347e+38"},
      {"999999999999999999999999999999999999999999.0", "f:inf"},
      {"true", "b:true"},
      {"false", "b:false"},
      {"null", "null"},
      {"'a'", "i:97"},
      {"'\\n'", "i:10"},
      {"'\\t'", "i:9"},
      {"'\\\\'", "i:92"},
      {"'\\q'", "i:0"},
      {"'\\''", "i:0"},
      {"'\xe9'", "i:-23"},
      {"\"text\"", "s:\"text\""},
      {"\"a\\tb\"", "s:\"a\tb\""},
  };
  // The source goes into the failure message so a failure names its row, since every row shares
  // this one assertion.
  for (const Row& row : rows) EXPECT_EQ(Fold(row.source), row.value) << row.source;
}

// Folded operators give exactly what the run-time operators give.
TEST_F(FoldTest, Operators) {
  // A float operand of %, & or << is truncated first, so 7 % 2.5 is 7 % 2 = 1 and 1.9 << 1 is 2.
  // The shift count keeps its low five bits, so 1 << 33 is 1 << 1 = 2. Division or modulo by zero
  // folds to null, comparisons give ints 0 or 1, and ! gives bools. Operand order matters: 2 +
  // null is "2null" but null + 2 is null.
  const Row rows[] = {
      {"7 % 3", "i:1"},
      {"2 * 3 + 7 % 3", "i:7"},
      {"7 / 2", "i:3"},
      {"7 / 2.0", "f:3.5"},
      {"7 % 2.5", "i:1"},
      {"1.5 * 2", "f:3"},
      {"1 - 0.25", "f:0.75"},
      {"1 / 0", "null"},
      {"1 % 0", "null"},
      {"1.5 / 0", "null"},
      {"true + 1", "i:2"},
      {"1 == 1.0", "i:1"},
      {"1 == \"1\"", "i:0"},
      {"null == null", "i:1"},
      {"null != 0", "i:1"},
      {"\"a\" < \"b\"", "i:1"},
      {"\"b\" >= \"b\"", "i:1"},
      {"null > -1", "i:1"},
      {"2 <= 1", "i:0"},
      {"6 & 3", "i:2"},
      {"6 | 3", "i:7"},
      {"6 ^ 3", "i:5"},
      {"2.7 & 3", "i:2"},
      {"1 << 33", "i:2"},
      {"-8 >> 1", "i:-4"},
      {"1.9 << 1", "i:2"},
      {"\"a\" + 1.5", "s:\"a1.500000\""},
      {"1.5 + \"a\"", "s:\"1.500000a\""},
      {"\"x\" + null", "s:\"xnull\""},
      {"null + \"x\"", "s:\"nullx\""},
      {"\"x\" + true", "s:\"xtrue\""},
      {"true + \"x\"", "s:\"1x\""},
      {"2 + null", "s:\"2null\""},
      {"null + 2", "null"},
      {"\"a\" + \"b\" + 1 + 2", "s:\"ab12\""},
      {"\"a\" - 1", "null"},
      {"!5", "b:false"},
      {"!0", "b:true"},
      {"!null", "b:true"},
      {"!\"\"", "b:false"},
      {"!0.0", "b:true"},
      {"~0", "i:-1"},
      {"~5", "i:-6"},
      {"~2.7", "f:-3"},
      {"~true", "parse error: [t.qm:1] \"true\" : syntax error! is missing ';'?"},
      {"~null", "null"},
      {"!!1", "b:true"},
      {"!~0", "b:false"},
      {"!(1 + 1)", "b:false"},
      {"-1 - 1", "i:-2"},
      {"(1 + 2) * 3", "i:9"},
      {"1 + x", "-"},
  };
  for (const Row& row : rows) EXPECT_EQ(Fold(row.source), row.value) << row.source;
}

// Longs fold with the run-time rules (a long on either side is not dropped).
TEST_F(FoldTest, LongOperands) {
  // Some results are expected as ints even with a long operand. 1 - 4294967297 is -4294967296,
  // whose low 32 bits give i:0, and a long shift count keeps its low bits, so 4294967297 shifts by
  // 1.
  const Row rows[] = {
      {"1 + 4294967296", "l:4294967297"},
      {"4294967296 + 1", "l:4294967297"},
      {"4294967296 * 2", "l:8589934592"},
      {"1 - 4294967297", "i:0"},
      {"~4294967296", "l:-4294967297"},
      {"4294967296 >> 1", "l:2147483648"},
      {"1 << 4294967297", "i:2"},
      {"-1 & 4294967296", "i:0"},
      {"-1 | 4294967296", "l:-1"},
      {"4294967296 / 2", "l:2147483648"},
      {"4294967296 % 5", "i:1"},
      {"4294967296 == 4294967296.0", "i:1"},
      {"-9223372036854775807 - 1", "l:-9223372036854775808"},
  };
  for (const Row& row : rows) EXPECT_EQ(Fold(row.source), row.value) << row.source;
}

// Folds whose naive form traps or is undefined give the run-time results.
TEST_F(FoldTest, OverflowingAndOutOfRangeFolds) {
  // INT_MIN / -1 gives INT_MIN, with remainder 0. An out-of-range float becomes -2147483648 as an
  // int, so 10000000000.0 % 3 is -2, and ~ of it is 2147483647, shown as a float. For 1 << -1, the
  // count's low five bits are 31.
  const Row rows[] = {
      {"-2147483648 / -1", "i:-2147483648"},
      {"-2147483648 % -1", "i:0"},
      {"-9223372036854775808 / -1", "l:-9223372036854775808"},
      {"-9223372036854775808 % -1", "i:0"},
      {"10000000000.0 % 3", "i:-2"},
      {"3 % 10000000000.0", "i:3"},
      {"~10000000000.0", "f:2.14748365e+09"},
      {"2147483647 + 1", "i:-2147483648"},
      {"-2147483648 * -1", "i:-2147483648"},
      {"-1 << 31", "i:-2147483648"},
      {"1 << -1", "i:-2147483648"},
  };
  for (const Row& row : rows) EXPECT_EQ(Fold(row.source), row.value) << row.source;
}

// Constants added with AddConst fold as their values: S joins with C to give t5, but unary minus
// on a string is rejected with a parse error.
TEST_F(FoldTest, NamedConstants) {
  QMObject five = IntCell(5);
  QMObject text;
  text.SetString(compiler.GetConstString("t"));
  QMObject big;
  big.SetLong(4294967296LL);
  compiler.AddConst("C", five);
  compiler.AddConst("S", text);
  compiler.AddConst("L", big);
  EXPECT_EQ(Fold("C + 1"), "i:6");
  EXPECT_EQ(Fold("-C"), "i:-5");
  EXPECT_EQ(Fold("-L"), "l:-4294967296");
  EXPECT_EQ(Fold("~C"), "i:-6");
  EXPECT_EQ(Fold("!C"), "b:false");
  EXPECT_EQ(Fold("S + C"), "s:\"t5\"");
  EXPECT_EQ(Fold("-S"), "parse error: [t.qm:1] \"-\" : syntax error! is missing ';'?");
}

// The folded join should be the very string GetConstString("ab") returns, pointer for pointer, and
// hold no references.
TEST_F(FoldTest, FoldedStringsArePooled) {
  ExpresInfo tree;
  ASSERT_TRUE(Parse("\"a\" + \"b\"", tree));
  std::optional<QMObject> joined = compiler.ReadQMObject(tree);
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joined->type, QM_TYPE_STRING);
  EXPECT_EQ(joined->value.stringVal, compiler.GetConstString("ab"));
  EXPECT_EQ(joined->value.stringVal->GetRefCount(), 0);
}

TEST_F(FoldTest, CompileTimeTruth) {
  QMObject value;
  value.SetLong(4294967296LL);
  EXPECT_TRUE(QMCompile3::IsTrue(value));
  value.SetFloat(-0.0f);
  EXPECT_FALSE(QMCompile3::IsTrue(value));
}

}  // namespace QM_FILE_ID
}  // namespace
