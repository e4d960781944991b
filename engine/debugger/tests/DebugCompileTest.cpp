// The watch-expression parser and the subscript classification, as tables.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "DebugCompile.h"

namespace {
namespace QM_FILE_ID {

struct Parsed {
  std::vector<std::string> names;
  std::vector<int32_t> kinds;
  std::string module;  // "" without a prefix
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  out << "{";
  for (size_t i = 0; i < p.names.size(); ++i) out << "'" << p.names[i] << "':" << p.kinds[i] << " ";
  return out << "module '" << p.module << "'}";
}

Parsed Parse(const std::string& expression) {
  DebugCompile compiled(expression.c_str());
  EXPECT_EQ(compiled.names.size(), compiled.kinds.size());
  // The module text is kept only when hasModule is set, so an unprefixed or rejected expression
  // compares equal to an empty module.
  return {compiled.names, compiled.kinds, compiled.hasModule ? compiled.module : ""};
}

TEST(DebugCompileTest, ExpressionsSplitIntoElements) {
  const Parsed none;
  struct Case {
    std::string expression;
    Parsed parsed;
  };
  // Kind 0 marks a dotted name and 1 a bracketed subscript; 2 appears for "m<12>" but 1 for
  // "m<1]", so the closing character settles it. A leading this. is dropped, one :: sets the
  // module while two keep the text whole, and 1022 characters parse where 1023 are refused.
  const std::vector<Case> cases = {
      {"x", {{"x"}, {0}, ""}},
      {"a[1][2]", {{"a", "1", "2"}, {0, 1, 1}, ""}},
      {"a[1].b", {{"a", "1", "b"}, {0, 1, 0}, ""}},
      {"a[1]b", {{"a", "1"}, {0, 1}, ""}},
      {"m<12>", {{"m", "12"}, {0, 2}, ""}},
      {"m<1]", {{"m", "1"}, {0, 1}, ""}},
      {"m[\"k\"].v", {{"m", "\"k\"", "v"}, {0, 1, 0}, ""}},
      {"this.x", {{"x"}, {0}, ""}},
      {"this", {{"this"}, {0}, ""}},
      {"a.this", {{"a", "this"}, {0, 0}, ""}},
      {"a.", {{"a", ""}, {0, 0}, ""}},
      {"super.size", {{"super", "size"}, {0, 0}, ""}},
      {"this[0]", none},
      {"a[this]", none},
      {".a", none},
      {"[1]", none},
      {"a[", none},
      {"a]", none},
      {"a[1.5]", none},
      {"a[[1]]", none},
      {"", none},
      {"mod::x", {{"x"}, {0}, "mod"}},
      {"mod::cfg.port", {{"cfg", "port"}, {0, 0}, "mod"}},
      {"a::b::c", {{"a::b::c"}, {0}, ""}},
      {std::string(1022, 'v'), {{std::string(1022, 'v')}, {0}, ""}},
      {std::string(1023, 'v'), none},
      {std::string(5000, '['), none},
  };
  // Only the first 40 characters go into a failure message, which keeps the 5000-character case
  // readable.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.expression), c.parsed) << c.expression.substr(0, 40);
}

TEST(DebugCompileTest, SubscriptClassesAndNumbers) {
  struct Case {
    std::string text;
    int32_t checkNum;
    int32_t cls;
    int64_t number;      // for integers and floats
    std::string quoted;  // for strings
  };
  // The float's bit pattern is read as int32 and then widened with its sign, so -2.5f gives a
  // negative int64, the form number is expected to carry for class 3.
  const auto floatBits = [](float f) { return static_cast<int64_t>(std::bit_cast<int32_t>(f)); };
  // "010" reads as 8, a leading zero taking octal, and the empty text counts as the integer 0;
  // false, true and null get their own CheckNum codes yet class 0 from PathIsContainer.
  const std::vector<Case> cases = {
      {"0b101", 2, 2, 5, ""},
      {"0o17", 3, 2, 15, ""},
      {"0x1F", 4, 2, 31, ""},
      {"0x1f", 4, 2, 31, ""},
      {"010", 1, 2, 8, ""},
      {"42", 1, 2, 42, ""},
      {"-1", 1, 2, -1, ""},
      {"1.5", 5, 3, floatBits(1.5f), ""},
      {"-2.5", 5, 3, floatBits(-2.5f), ""},
      {"", 1, 2, 0, ""},
      {"-", 0, 0, 0, ""},
      {".5", 0, 0, 0, ""},
      {"1.2.3", 0, 0, 0, ""},
      {"0b102", 0, 0, 0, ""},
      {"0x", 0, 0, 0, ""},
      {"0xG", 0, 0, 0, ""},
      {"12a", 0, 0, 0, ""},
      {"false", 6, 0, 0, ""},
      {"true", 7, 0, 0, ""},
      {"null", 8, 0, 0, ""},
      {"\"k\"", 0, 1, 0, "k"},
      {"\"\"", 0, 1, 0, ""},
      {"\"", 0, 1, 0, ""},
      {"name", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckNum(c.text.c_str()), c.checkNum) << c.text;
    // Both outputs start with sentinels so a case shows that PathIsContainer wrote them; each is
    // compared only for the class that fills it, strings for 1 and numbers for 2 and 3.
    std::string quoted = "unset";
    int64_t number = 12345;
    EXPECT_EQ(PathIsContainer(c.text, quoted, number), c.cls) << c.text;
    if (c.cls == 1) {
      EXPECT_EQ(quoted, c.quoted) << c.text;
    }
    if (c.cls == 2 || c.cls == 3) {
      EXPECT_EQ(number, c.number) << c.text;
    }
  }
}

}  // namespace QM_FILE_ID
}  // namespace
