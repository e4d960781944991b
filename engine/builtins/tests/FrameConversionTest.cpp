// The value-to-text and value-to-integer conversions every built-in shares,
// and the argument-reading conventions built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BuiltinFrame.h"
#include "FrameFixture.h"
#include "FunctionCode.h"
#include "QMValue.h"
#include "Quillmar.h"

namespace {
namespace QM_FILE_ID {

// One conversion case: a label for the failure message, an owned value and the text it must give.
struct TextCase {
  const char* label;
  std::unique_ptr<HandleOf> value;
  std::string expected;
};

// The object case only points at the given object, so the caller keeps it alive for as long as the
// cases are used.
std::vector<TextCase> TextCases(ClassObject* object) {
  std::vector<TextCase> cases;
  cases.push_back({"null", HandleOf::Null(), "null"});
  cases.push_back({"int", HandleOf::Int(-42), "-42"});
  cases.push_back({"largest uint", HandleOf::UInt(4294967295u), "4294967295"});
  cases.push_back({"float", HandleOf::Float(1.5f), "1.500000"});
  // The largest float is printed in fixed notation with six decimals, which spells out its full
  // integer value.
  cases.push_back({"largest float", HandleOf::Float(std::numeric_limits<float>::max()),
                   "340282346638528859811704183484516925440.000000"});
  cases.push_back({"true", HandleOf::Bool(true), "true"});
  cases.push_back({"false", HandleOf::Bool(false), "false"});
  cases.push_back({"long", HandleOf::Long(-9223372036854775807LL - 1), "-9223372036854775808"});
  cases.push_back({"string", HandleOf::Bytes("text"), "text"});
  // Objects and unknown type codes give the fixed text "errStringType" instead of a formatted
  // value.
  cases.push_back({"object", HandleOf::Object(object), "errStringType"});
  cases.push_back({"unknown type code", HandleOf::Tagged(9), "errStringType"});
  return cases;
}

TEST(AnyTypeToString, FormatsEveryTypeAndLeavesStringsInPlace) {
  StandaloneObject object("Thing");
  for (const TextCase& c : TextCases(object.Object())) {
    char buffer[64];
    // The buffer is filled with 'x' instead of zeros, so a match proves the function writes its
    // own terminator.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    const char* text = c.value->handle.AnyTypeToString(buffer);
    EXPECT_EQ(text, c.expected) << c.label;
  }
  // A string answers its own characters: the buffer is not written.
  auto value = HandleOf::Bytes("own");
  char buffer[64] = "untouched";
  // EXPECT_EQ on two const char* compares pointers, so this checks that the string's own storage
  // is returned, not a copy.
  EXPECT_EQ(value->handle.AnyTypeToString(buffer), value->handle.StringVal());
  EXPECT_STREQ(buffer, "untouched");
}

TEST(AnyTypeToLong, ConvertsEveryType) {
  StandaloneObject object("Thing");
  struct Case {
    const char* label;
    std::unique_ptr<HandleOf> value;
    int64_t expected;
  };
  // Strings are parsed as floating point and truncated toward zero, so "1e3" gives 1000. A string,
  // float or NaN beyond the long range gives INT64_MIN. An unsigned 4294967295 is sign-extended to
  // -1.
  Case cases[] = {
      {"string 12.9 truncates", HandleOf::Bytes("12.9"), 12},
      {"string -3.7 truncates toward zero", HandleOf::Bytes("-3.7"), -3},
      {"string in exponent form", HandleOf::Bytes("1e3"), 1000},
      {"string without digits", HandleOf::Bytes("abc"), 0},
      {"string beyond the long range", HandleOf::Bytes("1e30"), INT64_MIN},
      {"largest uint is sign-extended", HandleOf::UInt(4294967295u), -1},
      {"int", HandleOf::Int(-7), -7},
      {"true", HandleOf::Bool(true), 1},
      {"false", HandleOf::Bool(false), 0},
      {"null", HandleOf::Null(), 0},
      {"float truncates toward zero", HandleOf::Float(-2.75f), -2},
      {"NaN float", HandleOf::Float(std::nanf("")), INT64_MIN},
      {"float beyond the long range", HandleOf::Float(1e30f), INT64_MIN},
      {"long unchanged", HandleOf::Long(int64_t{1} << 40), int64_t{1} << 40},
      {"object", HandleOf::Object(object.Object()), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value->handle.AnyTypeToLong(), c.expected) << c.label;
}

TEST(CoercedInt, ReadsEveryTypeAsA32BitInteger) {
  struct Case {
    const char* label;
    std::unique_ptr<HandleOf> value;
    int32_t expected;
  };
  // Strings are read as decimal up to the first non-digit: "010" gives 10 and "0x10" stops at the
  // x, giving 0. A long keeps only its low 32 bits: (1 << 32) + 5 gives 5.
  Case cases[] = {
      {"string 010 is decimal", HandleOf::Bytes("010"), 10},
      {"string 0x10 stops at the x", HandleOf::Bytes("0x10"), 0},
      {"string 1 with text after it", HandleOf::Bytes("1abc"), 1},
      {"float truncates toward zero", HandleOf::Float(-1.5f), -1},
      {"NaN float", HandleOf::Float(std::nanf("")), INT32_MIN},
      {"float beyond the int range", HandleOf::Float(3e9f), INT32_MIN},
      {"true", HandleOf::Bool(true), 1},
      {"long keeps its low 32 bits", HandleOf::Long((int64_t{1} << 32) + 5), 5},
      {"largest uint", HandleOf::UInt(4294967295u), -1},
      {"null", HandleOf::Null(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CoercedInt(&c.value->handle), c.expected) << c.label;
  // A null handle pointer reads as 0.
  EXPECT_EQ(CoercedInt(nullptr), 0);
}

TEST(NarrowToFloat, GivesInfinitiesBeyondTheFloatRange) {
  // Doubles beyond the float range become infinities of the same sign. Values in range convert
  // exactly, and NaN stays NaN.
  EXPECT_EQ(NarrowToFloat(1e300), HUGE_VALF);
  EXPECT_EQ(NarrowToFloat(-1e300), -HUGE_VALF);
  EXPECT_EQ(NarrowToFloat(2.5), 2.5f);
  EXPECT_TRUE(std::isnan(NarrowToFloat(std::nan(""))));
}

TEST(IsObjectOfClass, MatchesTheExactClassOnly) {
  StandaloneObject base("Array", 7);
  StandaloneObject derived("MyArray", 8);
  // A parent named "Array" still does not make this object match class index 7.
  derived.Class().parentName = "Array";
  // A class index of -1 matches nothing, even when -1 itself is asked for.
  StandaloneObject cleared("Gone", -1);
  auto baseValue = HandleOf::Object(base.Object());
  auto derivedValue = HandleOf::Object(derived.Object());
  auto clearedValue = HandleOf::Object(cleared.Object());
  auto number = HandleOf::Int(7);

  EXPECT_TRUE(IsObjectOfClass(&baseValue->handle, 7));
  EXPECT_FALSE(IsObjectOfClass(&derivedValue->handle, 7)) << "a derived class is not the class";
  EXPECT_FALSE(IsObjectOfClass(&number->handle, 7)) << "an int equal to the index is no object";
  EXPECT_FALSE(IsObjectOfClass(&clearedValue->handle, -1)) << "an unregistered class matches nothing";
  EXPECT_FALSE(IsObjectOfClass(nullptr, 7));
}

// QMObjectHandleToString needs the engine only for the function table.
class HandleTextTest : public ::testing::Test {
 protected:
  // The returned text may point into the local buffer, so it is copied, using the reported length,
  // before the buffer goes out of scope. That also keeps NUL bytes.
  std::string TextOf(HandleOf& value, int32_t& length) {
    char buffer[kHandleTextBuffer];
    const char* text = QMObjectHandleToString(engine.get(), &value.handle, buffer, length);
    return std::string(text, static_cast<size_t>(length));
  }
  // Addresses are formatted with "%p", so the expected text matches on any platform.
  static std::string Address(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
  }

  // Each test gets its own engine; no thread is attached to it.
  std::unique_ptr<Quillmar> engine = NewEngine();
};

TEST_F(HandleTextTest, StringsKeepTheirBytesAndNulBytes) {
  auto value = HandleOf::Bytes(std::string("a\0b", 3));
  // Starting at -1 shows that the call sets the length.
  int32_t length = -1;
  EXPECT_EQ(TextOf(*value, length), std::string("a\0b", 3));
  EXPECT_EQ(length, 3);
}

TEST_F(HandleTextTest, NumbersAsAnyTypeToStringAndUnknownCodesAsNull) {
  int32_t length = -1;
  auto number = HandleOf::UInt(4294967295u);
  EXPECT_EQ(TextOf(*number, length), "4294967295");
  EXPECT_EQ(length, 10);
  auto unknown = HandleOf::Tagged(9);
  // Unknown type codes, positive or negative, give "null" with length 4.
  EXPECT_EQ(TextOf(*unknown, length), "null");
  EXPECT_EQ(length, 4);
  auto negative = HandleOf::Tagged(-1);
  EXPECT_EQ(TextOf(*negative, length), "null");
}

TEST_F(HandleTextTest, ObjectsShowTheirClassAndAddress) {
  StandaloneObject object("Widget");
  auto value = HandleOf::Object(object.Object());
  int32_t length = -1;
  // Object text ends with a newline, and that newline is counted in the length.
  const std::string expected = "[Widget]Object " + Address(object.Object()) + "\n";
  EXPECT_EQ(TextOf(*value, length), expected);
  EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
}

TEST_F(HandleTextTest, LongTextsAreCutTo255Bytes) {
  StandaloneObject object(std::string(400, 'C'));
  auto value = HandleOf::Object(object.Object());
  int32_t length = -1;
  const std::string text = TextOf(*value, length);
  // A 400-byte class name is cut so that "[" plus 254 'C' bytes makes exactly 255.
  EXPECT_EQ(length, 255);
  EXPECT_EQ(text, "[" + std::string(254, 'C'));
}

TEST_F(HandleTextTest, FunctionValuesShowFileAndName) {
  // A global function at index 0 of the engine's table.
  auto* global = new FunctionCode("lib/tools.qm", "/root/lib/tools.qm", nullptr, "helper");
  global->index = static_cast<int32_t>(engine->Program().functions.size());
  engine->Program().functions.push_back(global);  // the engine frees it

  // A null object means a global function, looked up by index in the engine's table. AddRef is
  // balanced by ReleaseFuncCallBack at the end.
  auto* plainValue = new FuncCallBack(nullptr, global->index);
  plainValue->AddRef();
  auto plain = HandleOf::Null();
  plain->handle.value.SetFunction(plainValue);
  int32_t length = -1;
  const std::string plainText = TextOf(*plain, length);
  // The text shows the first file name given, not the path under /root, followed by the function
  // name.
  EXPECT_EQ(plainText, "[function] lib/tools.qm helper\n");
  EXPECT_EQ(length, static_cast<int32_t>(plainText.size()));

  // A method bound to an object: the object's class, the value's address.
  StandaloneObject object("Widget");
  // The class's only function sits at index 0, which the bound value below refers to.
  object.Class().AddClassFunc("draw", std::make_unique<FunctionCode>("ui.qm", "/root/ui.qm", "Widget", "draw"));
  auto* boundValue = new FuncCallBack(object.Object(), 0);
  boundValue->AddRef();
  auto bound = HandleOf::Null();
  bound->handle.value.SetFunction(boundValue);
  // The address is the callback value's own, not the object's, and the name is written
  // Class.method.
  EXPECT_EQ(TextOf(*bound, length),
            "[Widget]Object " + Address(boundValue) + " [function] ui.qm Widget.draw\n");

  // A bound index the class does not have: the names are empty.
  auto* strayValue = new FuncCallBack(object.Object(), 5);
  strayValue->AddRef();
  auto stray = HandleOf::Null();
  stray->handle.value.SetFunction(strayValue);
  EXPECT_EQ(TextOf(*stray, length), "[Widget]Object " + Address(strayValue) + " [function]  \n");

  // These releases balance the AddRef calls above. The HandleOf destructors only empty their
  // values.
  for (FuncCallBack* f : {plainValue, boundValue, strayValue}) ReleaseFuncCallBack(f);
}

}  // namespace QM_FILE_ID
}  // namespace
