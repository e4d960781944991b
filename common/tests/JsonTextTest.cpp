#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Json.h"

namespace {
namespace QM_FILE_ID {

using namespace QM_CUSTOM_JSON;

// Parses and writes back; "<null>" when the reader answers null.
std::string Reformat(const std::string& text) {
  JsonObject* root = Json::CreateJson(text.c_str());
  if (root == nullptr) return "<null>";
  std::string out = Json::CreateString(root);
  root->Release();
  return out;
}

struct RoundTrip {
  const char* input;
  std::string written;
};

// Reader and writer together: every value kind, nesting, escapes, numbers at
// the edges and the lenient cases that the reader keeps.
std::vector<RoundTrip> RoundTrips() {
  return {
      // kinds and nesting; members come out in descending key order
      {"{\"a\":1,\"b\":[true,null,\"x\"]}", "{\"b\":[true,null,\"x\"],\"a\":1}"},
      {" {\r\n\t\"a\" : { \"c\" : [ [ ] , { } ] } , \"b\" : false } ", "{\"b\":false,\"a\":{\"c\":[[],{}]}}"},
      {"{\"a\":1,\"ab\":2,\"b\":3,\"\xC3\xA9\":4}", "{\"\xC3\xA9\":4,\"b\":3,\"ab\":2,\"a\":1}"},
      {"[]", "[]"},
      {"{}", "{}"},
      // numbers
      {"[1, 2.5, -3e2, 7]", "[1,2.5000,-300.0000,7]"},
      {"[9223372036854775807,-9223372036854775808,-0]", "[9223372036854775807,-9223372036854775808,0]"},
      {"[9223372036854775808]", "[9223372036854775808.0000]"},  // beyond int64: floating
      {"[-9223372036854775809]", "[-9223372036854775808.0000]"},
      {"[0.00001,1E+2,1e30]", "[0.0000,100.0000,1000000000000000019884624838656.0000]"},
      {"[1e999,-1e999]", "[null,null]"},  // no infinity in JSON
      {"[1-2,-,--1]", "[1,0,0]"},
      {"[5", "[5]"},        // a number as the last character
      {"{\"a\":12", "{\"a\":12}"},
      // strings and escapes
      {"[\"\\u0041\\/\\\"x\"]", "[\"A/\\\"x\"]"},
      {"[\"\\b\\f\\n\\r\\t\\\\\"]", "[\"\\b\\f\\n\\r\\t\\\\\"]"},
      {"[\"\\u00e9\\u4E2D\"]", "[\"\xC3\xA9\xE4\xB8\xAD\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\xF0\x9F\x98\x80\"]"},  // a surrogate pair
      {"[\"\\ud83d\"]", "[\"\xEF\xBF\xBD\"]"},             // lone high
      {"[\"\\ude00x\"]", "[\"\xEF\xBF\xBDx\"]"},           // lone low
      {"[\"\\ud83d\\u0041\"]", "[\"\xEF\xBF\xBD" "A\"]"},  // high then no low
      {"[\"\\u0000\\u001f\"]", "[\"\\u0000\\u001f\"]"},
      {"[\"\\u12\"]", "[\"12\"]"},    // too few digits: dropped like an unknown escape
      {"[\"\\qa\"]", "[\"a\"]"},      // unknown escape loses both characters
      {"[\"raw \x01 \xE4\xB8\xAD\"]", "[\"raw \\u0001 \xE4\xB8\xAD\"]"},
      {"[\"open", "[\"open\"]"},
      {"[\"ends\\", "[\"ends\"]"},
      // lenient forms
      {"[nope, fxxxx, tyyy]", "[null,false,true]"},
      {"[nu", "[null]"},
      {"[{\"a\":1}}", "[{\"a\":1}]"},
      {"{\"a\":[1,2", "{\"a\":[1,2]}"},
      {"[1] [2]", "[2]"},
      {"[1]]]}} x", "[1]"},
      {"[1,,2,]", "[1,2]"},
      {"[1 2 \"a\" {}]", "[1,2,\"a\",{}]"},
      // duplicate keys: the first value stays and reading goes on
      {"{\"a\":1,\"a\":2,\"b\":3}", "{\"b\":3,\"a\":1}"},
      {"{\"a\":1,\"a\":{\"x\":[1,{\"y\":2}]},\"b\":3}", "{\"b\":3,\"a\":1}"},
      {"{\"a\":[1],\"a\":[2,[3]],\"c\":{\"a\":4,\"a\":5}}", "{\"c\":{\"a\":4},\"a\":[1]}"},
      // nothing that holds a container
      {"", "<null>"},
      {" \t\r\n", "<null>"},
      {"42", "<null>"},
      {"\"text\"", "<null>"},
      {"x[1]", "<null>"},
  };
}

TEST(JsonTextTest, RoundTripTable) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.input);
    std::string written = Reformat(c.input);
    EXPECT_EQ(written, c.written);
    // What the writer produces reads back to the same text.
    if (written != "<null>") {
      EXPECT_EQ(Reformat(written), written);
    }
  }
}

TEST(JsonTextTest, ReaderBuildsTheExpectedKinds) {
  JsonObject* root = Json::CreateJson("[1, 2.5, -3e2, 7, \"s\", true, null, {\"k\":[]}]");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetType(), JSON_TYPE_ARRAY);
  ASSERT_EQ(root->Size(), 8);
  auto number = [&](unsigned i) { return static_cast<JsonObjectNumber*>(root->GetArrayValue(i)); };
  EXPECT_FALSE(number(0)->IsDouble());
  EXPECT_EQ(number(0)->AsLong(), 1);
  EXPECT_TRUE(number(1)->IsDouble());
  EXPECT_EQ(number(1)->AsDouble(), 2.5);
  EXPECT_TRUE(number(2)->IsDouble());
  EXPECT_EQ(number(2)->AsDouble(), -300.0);
  EXPECT_EQ(number(3)->AsLong(), 7);
  EXPECT_STREQ(root->GetArrayValue(4)->AsString(), "s");
  EXPECT_TRUE(root->GetArrayValue(5)->AsBool());
  EXPECT_EQ(root->GetArrayValue(6)->GetType(), JSON_TYPE_NULL);
  EXPECT_EQ(root->GetArrayValue(7)->GetValue("k")->GetType(), JSON_TYPE_ARRAY);
  root->Release();
}

TEST(JsonTextTest, NumbersConvertTheWholeRun) {
  const std::string forty = "1234567890123456789012345678901234567890";
  std::string text = forty + ",";
  StrPoint p{text.c_str() + 1, text.c_str() + text.size()};
  double value = 0;
  bool floating = false;
  ReadNumber(p, value, floating);
  EXPECT_EQ(p.cur, text.c_str() + forty.size());
  EXPECT_TRUE(floating);  // beyond the 64-bit range
  EXPECT_EQ(value, 1234567890123456789012345678901234567890.0);

  // A long fraction keeps its digits past the 31st.
  std::string longFraction = "0.000000000000000000000000000001234";
  p = StrPoint{longFraction.c_str() + 1, longFraction.c_str() + longFraction.size()};
  floating = false;
  ReadNumber(p, value, floating);
  EXPECT_TRUE(floating);
  EXPECT_DOUBLE_EQ(value, 1.234e-30);

  // The last character of the text.
  const char* five = "5";
  p = StrPoint{five + 1, five + 1};
  floating = false;
  long long integer = 0;
  ReadNumber(p, value, floating);
  std::memcpy(&integer, &value, sizeof integer);
  EXPECT_FALSE(floating);
  EXPECT_EQ(integer, 5);
}

// Decimals with a point take a short path up to 15 digits; on both sides of
// that bound (and in the forms it leaves to the full conversion) every value
// is the double the C library reads, bit for bit: signs, negative zero,
// leading and trailing zeros, the most digits the path takes and one more.
TEST(JsonTextTest, DecimalsReadAsTheCLibraryReadsThem) {
  std::vector<std::string> texts = {"0.25", "-0.0", "0.0", "-0.5", "000.5", "1.000000000000000", "123456789012.345",
                                    "999999999999999.9", "9999999999999.99", "0.000000000000001", "0.1", "0.2",
                                    "0.3", "1.7976931348623157", "4.9406564584124654", "2.2250738585072014",
                                    "1.", "-.5", "1.2.3", "1.5e3", "-1.25E-2", "3.14159265358979", "3.141592653589793"};
  std::mt19937_64 random(7);
  for (int32_t i = 0; i < 20000; ++i) {
    const int32_t digits = 1 + static_cast<int32_t>(random() % 17);  // up to 17: past the short path
    std::string run;
    for (int32_t d = 0; d < digits; ++d) run += static_cast<char>('0' + random() % 10);
    const size_t point = 1 + random() % static_cast<size_t>(digits);  // at least one digit before it
    if (point < run.size()) run.insert(point, ".");
    texts.push_back((random() % 2 != 0 ? "-" : "") + run);
  }
  for (const std::string& text : texts) {
    const std::string padded = text + ",";  // the run ends before the comma
    StrPoint p{padded.c_str() + 1, padded.c_str() + padded.size()};
    double value = 0;
    bool floating = false;
    ReadNumber(p, value, floating);
    ASSERT_EQ(p.cur, padded.c_str() + text.size()) << text;
    const bool hasPoint = text.find_first_of(".eE") != std::string::npos;
    if (!hasPoint) continue;  // integers: NumbersConvertTheWholeRun and the round trips
    EXPECT_TRUE(floating) << text;
    char* stop = nullptr;
    const double expected = std::strtod(text.c_str(), &stop);
    EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(expected))
        << text << " read " << value << " expected " << expected;
  }
}

TEST(JsonTextTest, TokensAndLiteralsNeverPassTheEnd) {
  const char* text = "nu";
  StrPoint p{text, text + 2};
  EXPECT_EQ(ReadToken(p), TOKEN_NULL);
  EXPECT_EQ(p.cur, text + 2);
  EXPECT_EQ(ReadToken(p), TOKEN_END);
  const char* f = "fals";
  p = StrPoint{f, f + 4};
  EXPECT_EQ(ReadToken(p), TOKEN_FALSE);
  EXPECT_EQ(p.cur, f + 4);
  const char* other = "@";
  p = StrPoint{other, other + 1};
  EXPECT_EQ(ReadToken(p), TOKEN_END);
  const char* spaces = " \t\r\n\f";
  p = StrPoint{spaces, spaces + 5};
  SkipSpace(p);
  EXPECT_EQ(p.cur, spaces + 4);  // a form feed is no blank
}

// A string's plain run is found a block at a time: every length around the
// block size, the stop byte at every place (first, last, across a block's
// end) or missing, and the buffer ending right after the text, so that a
// read past the end shows in the sanitizer build. ReadString decodes the
// same strings alike.
TEST(JsonTextTest, StringRunsStopAtTheFirstQuoteOrBackslashAnywhere) {
  for (size_t length = 0; length <= 50; ++length) {
    for (size_t at = 0; at <= length; ++at) {  // at == length: no stop byte
      for (const char stop : {'"', '\\'}) {
        std::vector<char> text(length, '\xC3');  // bytes of any value, none of them a stop
        for (size_t i = 0; i < length; i += 3) text[i] = 'a';
        if (at < length) text[at] = stop;
        if (at + 1 < length) text[at + 1] = stop == '"' ? '\\' : '"';  // a later stop of the other kind
        const char* begin = text.data();
        const char* end = begin + length;
        ASSERT_EQ(FindStringStop(begin, end), begin + at) << "length " << length << " at " << at;

        std::string plain(begin, begin + std::min(at, length));
        StrPoint p{begin, end};
        std::string out;
        ReadString(p, out);
        if (at == length) {
          EXPECT_EQ(out, plain);  // unterminated: the whole rest, cursor at the end
          EXPECT_EQ(p.cur, end);
        } else if (stop == '"') {
          EXPECT_EQ(out, plain);
          EXPECT_EQ(p.cur, begin + at + 1);
        } else {
          // The backslash escapes the quote after it (or ends the text).
          EXPECT_EQ(out.substr(0, at), plain);
          if (at + 1 < length) {
            EXPECT_EQ(out.substr(at, 1), "\"");
          }
        }
      }
    }
  }
}

TEST(JsonTextTest, WriterEscapesAndNumberForms) {
  std::string out;
  const char raw[] = "tab\t slash/ quote\" back\\ \x01\x1f\x7f \xC3\xA9 nul\0!";
  WriteString(out, std::string(raw, sizeof raw - 1));
  EXPECT_EQ(out, "\"tab\\t slash/ quote\\\" back\\\\ \\u0001\\u001f\x7f \xC3\xA9 nul\\u0000!\"");

  struct Case {
    double value;
    bool floating;
    const char* text;
  } cases[] = {
      {2.5, true, "2.5000"},
      {0.00001, true, "0.0000"},
      {-0.5, true, "-0.5000"},
      {std::numeric_limits<double>::quiet_NaN(), true, "null"},
      {std::numeric_limits<double>::infinity(), true, "null"},
  };
  for (const Case& c : cases) {
    out.clear();
    WriteNumber(out, c.value, c.floating);
    EXPECT_EQ(out, c.text);
  }
  // The largest double in full, as printf writes it.
  char expected[400];
  std::snprintf(expected, sizeof expected, "%.4f", std::numeric_limits<double>::max());
  out.clear();
  WriteNumber(out, std::numeric_limits<double>::max(), true);
  EXPECT_EQ(out, expected);
  long long integer = INT64_MIN;
  double bits;
  std::memcpy(&bits, &integer, sizeof bits);
  out.clear();
  WriteNumber(out, bits, false);
  EXPECT_EQ(out, "-9223372036854775808");

  JsonObject* tree = Json::CreteEmptyJson();
  tree->AddDouble("nan", std::nan(""));
  tree->AddString("s", "a\tb");
  EXPECT_EQ(Json::CreateString(tree), "{\"s\":\"a\\tb\",\"nan\":null}");
  EXPECT_EQ(Json::CreateString(tree->GetValue("s")), "\"a\\tb\"");
  tree->Release();
}

TEST(JsonTextTest, DeepDocumentsCostNoCallStack) {
  constexpr size_t kDepth = 300000;
  std::string text(kDepth, '[');
  JsonObject* root = Json::CreateJson(text.c_str());  // never closed
  ASSERT_NE(root, nullptr);
  std::string written = Json::CreateString(root);
  EXPECT_EQ(written, text + std::string(kDepth, ']'));
  root->Release();
}

// Text fragments that the generator below strings together.
const char* const kPieces[] = {"{", "}", "[", "]", ":", ",", "\"k\"", "\"a\"", "\"\\u", "\"\\ud83d", "\\",
                               "1", "-", "2.5e", "1e999", "99999999999999999999", "null", "t", "f", "n",
                               " ", "\"", "x", "{\"a\":", "[{", "}]", "\"a\":[", "\x01", "\xC3"};

TEST(JsonTextTest, MalformedInputsNeverCrashOrLeak) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<size_t> piece(0, sizeof kPieces / sizeof kPieces[0] - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    int n = length(random);
    for (int k = 0; k < n; ++k) text += kPieces[piece(random)];
    JsonObject* root = Json::CreateJson(text.c_str());
    if (root == nullptr) continue;
    ASSERT_TRUE(root->IsContainer());
    std::string written = Json::CreateString(root);
    root->Release();
    // Whatever was read is written as text that reads back to itself.
    ASSERT_EQ(Reformat(written), written) << text;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
