// JSON text and script values against what must hold whatever the text:
// parses of odd, repeated or broken documents leave no object behind once
// the interpreter's passes ran, and the text goes both ways with a real peer
// (Python's json module) without a value changing on the way.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ContainerFixture.h"
#include "EngineTeardown.h"
#include "JsonScriptValues.h"
#include "ScratchDir.h"
#include "SeedReplay.h"

int JsonTextFuzz(const uint8_t* data, size_t size);

namespace {
namespace QM_FILE_ID {

namespace fs = std::filesystem;

// The system's interpreter when there is one (a version manager's shim on
// the path costs seconds per start).
std::string PythonCommand() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HavePython() { return std::system(("command -v " + PythonCommand() + " >/dev/null 2>&1").c_str()) == 0; }

class JsonTextTest : public ContainerFixture {
 protected:
  int32_t ListedAfterPasses() {
    ThreadModeScope kernel(vm);
    return ObjectsListedAfterPasses(vm);
  }

  // Parses text and writes the result again ("null" for no result); the
  // parse's handle is released.
  std::string Reparse(const std::string& text) {
    ThreadModeScope kernel(vm);
    IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(engine, text.c_str());
    if (parsed == nullptr) return "null";
    std::string out;
    IQMException* raised = QM_CUSTOM_JSON::QMObjectToJsonStr(engine, parsed, out);
    engine->ReleaseQMObject(parsed);
    EXPECT_EQ(raised, nullptr) << text;
    return out;
  }
};

// Texts whose parse ends early (a second root, a duplicate member whose
// container value is dropped, a document cut off, stray bytes) build and drop
// containers on paths of their own: none may keep an object alive.
TEST_F(JsonTextTest, RepeatedParsesLeaveNoObjectBehind) {
  const char* const kTexts[] = {
      "{\"a\":1}{\"b\":2}",
      "[1,[2]][3,{\"c\":[4]}]",
      "{\"a\":1,\"a\":[1,{\"x\":2}],\"b\":3}",
      "{\"a\":{\"k\":\"}\"},\"a\":{\"y\":[[],{}]},\"c\":[true,null]}",
      "{\"a\":[1,2,{\"b\":",
      "[[[[[[[[",
      "{\"a\" 1, \"b\": [1 2 3]}",
      "]}{\"a\":[}",
      "5",
  };
  const int32_t before = ListedAfterPasses();
  for (const char* text : kTexts) {
    const std::string once = Reparse(text);
    for (int32_t round = 1; round < 10000; ++round) ASSERT_EQ(Reparse(text), once) << text;
    EXPECT_EQ(ListedAfterPasses(), before) << text;
  }
}

// A member name met again keeps the first value whatever the kinds of the
// two values; the value read later is dropped, a container with all it holds.
// Names and strings longer than a short text reuse the reader's buffers from
// member to member and level to level without mixing them up.
TEST_F(JsonTextTest, RepeatedMemberNamesKeepTheFirstValueOfEveryKind) {
  const std::string longName = "a member name of more than sixteen bytes";
  const struct {
    std::string text;
    std::string written;
  } kCases[] = {
      {R"({"a":1,"a":2})", R"({"a":1})"},
      {R"({"a":"first","a":"a second value longer than a short text"})", R"({"a":"first"})"},
      {R"({"a":"first","a":{"x":[1,2]}})", R"({"a":"first"})"},
      {R"({"a":[1],"a":5})", R"({"a":[1]})"},
      {R"({"a":{"n":1,"n":true},"a":null})", R"({"a":{"n":1}})"},
      {R"({")" + longName + R"(":{"n":1,"n":2},")" + longName + R"(":3})", R"({")" + longName + R"(":{"n":1}})"},
      {R"([{")" + longName + R"(":{"b":"x"}},{"c":"a string value of more than sixteen bytes"}])",
       R"([{")" + longName + R"(":{"b":"x"}},{"c":"a string value of more than sixteen bytes"}])"},
  };
  const int32_t before = ListedAfterPasses();
  for (const auto& c : kCases) EXPECT_EQ(Reparse(c.text), c.written) << c.text;
  EXPECT_EQ(ListedAfterPasses(), before);
}

// Names of one key number ("Aa" and "BB" hash alike) stay apart and keep
// the order they were read in, which the writer shows reversed: in a small
// object, and in objects of more members than are gathered before they go
// into the Map (the pair before, across and after that point). A duplicate
// of a name read before that point is still refused after it.
TEST_F(JsonTextTest, MembersSharingAKeyNumberKeepTheOrderTheyWereRead) {
  const auto filler = [](const char* prefix, int32_t count) {
    std::string text;
    for (int32_t i = 0; i < count; ++i) text += "\"" + std::string(prefix) + std::to_string(i) + "\":0,";
    return text;
  };
  const struct {
    int32_t before;   // members ahead of the first of the pair
    int32_t between;  // members between the two
  } kCases[] = {{0, 0}, {62, 0}, {63, 0}, {70, 0}, {30, 60}};
  for (const auto& c : kCases) {
    const std::string text = "{" + filler("f", c.before) + "\"xAay\":1," + filler("g", c.between) +
                             "\"xBBy\":2,\"xAay\":3,\"xBBy\":4}";
    const std::string written = Reparse(text);
    const size_t a = written.find("\"xAay\":1");
    const size_t b = written.find("\"xBBy\":2");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(b, a) << written;  // read first, written last
    EXPECT_EQ(written.find(":3"), std::string::npos) << written;
    EXPECT_EQ(written.find(":4"), std::string::npos) << written;
  }
}

// Recent member names are recognised by a few of their bytes and then by
// their whole text: names alike in length, first, middle and last byte
// (and the empty name beside a one-byte one) take turns in many objects,
// and each keeps its own key, so the Map finds every member by its name and
// a repeated name still keeps its first value.
TEST_F(JsonTextTest, MemberNamesAlikeInTheirFirstMiddleAndLastBytesStayApart) {
  const char* const kNames[] = {"axbyc", "azbwc", "aqbpc", "", "a"};
  constexpr int32_t kNameCount = 5;
  std::string text = "[";
  for (int32_t object = 0; object < 40; ++object) {
    if (object != 0) text += ',';
    text += '{';
    for (int32_t i = 0; i < kNameCount; ++i) {
      // A new order in every object: each name follows each other one.
      const int32_t n = (i * (object % 4 + 1) + object) % kNameCount;
      text += "\"" + std::string(kNames[n]) + "\":" + std::to_string(object * 10 + n) + ',';
    }
    text += "\"" + std::string(kNames[object % kNameCount]) + "\":-1}";  // a duplicate: dropped
  }
  text += "]";
  ThreadModeScope kernel(vm);
  IQMObject* parsed = Own(QM_CUSTOM_JSON::JsonStrToQMObject(engine, text.c_str()));
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(CallText(parsed, "size"), "40");
  for (int32_t object = 0; object < 40; ++object) {
    IQMObject* map = Call(parsed, "get", {Int(object)}).value;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(CallText(map, "size"), std::to_string(kNameCount)) << object;
    for (int32_t n = 0; n < kNameCount; ++n) {
      EXPECT_EQ(CallText(map, "get", {Str(kNames[n])}), std::to_string(object * 10 + n) + "L")
          << "object " << object << " name \"" << kNames[n] << "\"";
    }
  }
}

// Short string values that repeat share their strings: texts alike in
// length (around the longest shared length and the 8-byte halves they are
// told apart by), alike in every byte but the first or the last, holding a
// NUL byte or escapes, take turns in more texts than the parser keeps, as
// elements and as members; every value keeps its own bytes, and the strings
// go once the values do.
TEST_F(JsonTextTest, RepeatedShortStringValuesKeepTheirOwnBytes) {
  ThreadModeScope kernel(vm);
  const auto stringsAfterPasses = [&] {
    (void)ObjectsListedAfterPasses(vm);
    for (int pass = 0; pass < 3; ++pass) vm->stringPool.RunStringGC();
    return vm->stringPool.Count();
  };
  std::vector<std::string> texts;
  for (const size_t length : {1, 2, 7, 8, 9, 15, 16, 17}) {
    for (const char first : {'x', 'y'}) {
      for (const char last : {'a', 'b', '\0', '\n', '"', '\\'}) {
        std::string text(length, 'q');
        text.front() = first;
        text.back() = last;
        texts.push_back(text);
      }
    }
  }
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '\0') {
        out += "\\u0000";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  // Three rounds over the texts, each in another order; every third value a member.
  const size_t count = texts.size();
  std::vector<size_t> order;
  for (const size_t step : {1, 5, 7}) {
    for (size_t i = 0; i < count; ++i) order.push_back(i * step % count);
  }
  std::string document = "[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) document += ',';
    const std::string value = quoted(texts[order[i]]);
    document += i % 3 == 2 ? "{\"v\":" + value + "}" : value;
  }
  document += "]";

  const int32_t before = stringsAfterPasses();
  IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(engine, document.c_str());
  ASSERT_NE(parsed, nullptr);
  const auto& elements = StateOf<QMArrayStruct>(parsed).elements;
  ASSERT_EQ(elements.size(), order.size());
  int32_t wrong = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    IQMObject* value = elements[i];
    if (i % 3 == 2) {
      QMMapStruct& member = StateOf<QMMapStruct>(value);
      const auto found = member.FindString("v", 1);
      ASSERT_NE(found, member.entries.end()) << i;
      value = found->second.value;
    }
    int32_t length = -1;
    const char* bytes = value->Type() == QM_TYPE_STRING ? value->BytesVal(length) : nullptr;
    if (bytes == nullptr || std::string(bytes, static_cast<size_t>(length)) != texts[order[i]]) {
      ADD_FAILURE() << "value " << i << " is not " << quoted(texts[order[i]]);
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  engine->ReleaseQMObject(parsed);
  EXPECT_EQ(stringsAfterPasses(), before);
}

// A host thread that stands outside kernel mode may parse: the parse takes
// kernel mode for its own duration and gives the thread's mode back.
TEST_F(JsonTextTest, ParsesFromAThreadOutsideKernelMode) {
  const int32_t mode = vm->Mode();
  ASSERT_NE(mode, THREAD_MODE_KERNEL);
  IQMObject* parsed = Own(QM_CUSTOM_JSON::JsonStrToQMObject(engine, "[1,{\"a\":\"b\"},[true]]"));
  EXPECT_EQ(vm->Mode(), mode);
  ASSERT_NE(parsed, nullptr);
  ThreadModeScope kernel(vm);
  std::string out;
  EXPECT_EQ(QM_CUSTOM_JSON::QMObjectToJsonStr(engine, parsed, out), nullptr);
  EXPECT_EQ(out, "[1,{\"a\":\"b\"},[true]]");
}

// Several member names pending at once (text the parser accepts: a name
// after a name), short names with escapes among them: each value after a
// colon takes the newest pending name, and names waiting below keep their
// text while the stack of pending names grows past its first room.
TEST_F(JsonTextTest, PendingMemberNamesKeepTheirTextWhileMorePileUp) {
  std::string names;
  std::string values;
  std::map<std::string, int32_t> expected;
  constexpr int32_t kPending = 40;
  for (int32_t i = 0; i < kPending; ++i) {
    const std::string name = "\\\"" + std::to_string(i);  // the text \"i: decoded to "i
    names += "\"" + name + "\" ";
    values += ":" + std::to_string(i) + " ";
    expected["\"" + std::to_string(i)] = kPending - 1 - i;  // the newest name takes the first value
  }
  ThreadModeScope kernel(vm);
  IQMObject* parsed = Own(QM_CUSTOM_JSON::JsonStrToQMObject(engine, ("{" + names + values + "}").c_str()));
  ASSERT_NE(parsed, nullptr);
  QMMapStruct& map = StateOf<QMMapStruct>(parsed);
  ASSERT_EQ(map.entries.size(), expected.size());
  for (const auto& [name, value] : expected) {
    const auto found = map.FindString(name.data(), static_cast<int32_t>(name.size()));
    ASSERT_NE(found, map.entries.end()) << name;
    EXPECT_EQ(found->second.value->Type(), QM_TYPE_LONG) << name;
    EXPECT_EQ(found->second.value->LongVal(), value) << name;
  }
}

// Documents past every size the parser keeps state for: a long flat array,
// an object of more members than the parser caches names for, gathers
// before they go into the Map, or one run of Map entries holds (repeating
// some names at its end), many objects repeating names whose cached
// strings are shared, and nesting thousands of levels deep. Every value is
// read back from the containers themselves.
TEST_F(JsonTextTest, LargeAndDeepDocumentsKeepEveryValue) {
  ThreadModeScope kernel(vm);
  auto parse = [&](const std::string& text) { return Own(QM_CUSTOM_JSON::JsonStrToQMObject(engine, text.c_str())); };

  constexpr int32_t kElements = 100000;
  std::string flat = "[";
  for (int32_t i = 0; i < kElements; ++i) flat += (i > 0 ? "," : "") + std::to_string(i * 3 - 7);
  IQMObject* array = parse(flat + "]");
  ASSERT_NE(array, nullptr);
  const auto& elements = StateOf<QMArrayStruct>(array).elements;
  ASSERT_EQ(elements.size(), static_cast<size_t>(kElements));
  int32_t wrong = 0;
  for (int32_t i = 0; i < kElements; ++i) {
    if (elements[i]->Type() != QM_TYPE_LONG || elements[i]->LongVal() != i * 3 - 7) ++wrong;
  }
  EXPECT_EQ(wrong, 0);

  constexpr int32_t kMembers = 5000;
  std::string wide = "{";
  for (int32_t i = 0; i < kMembers; ++i) wide += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
  // Names met again, long after they went into the Map: the first values stay.
  IQMObject* object = parse(wide + ",\"m0\":\"dup\",\"m4999\":7,\"m70\":[\"dup\"]}");
  ASSERT_NE(object, nullptr);
  QMMapStruct& members = StateOf<QMMapStruct>(object);
  ASSERT_EQ(members.entries.size(), static_cast<size_t>(kMembers));
  for (int32_t i = 0; i < kMembers; ++i) {
    const std::string name = "m" + std::to_string(i);
    const auto found = members.FindString(name.data(), static_cast<int32_t>(name.size()));
    if (found == members.entries.end() || found->second.value->Type() != QM_TYPE_STRING ||
        std::string(found->second.value->StringVal()) != "v" + std::to_string(i) ||
        std::string(found->second.key->StringVal()) != name) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);

  // Names shared from object to object, with names of colliding key numbers
  // ("Aa" and "BB" hash alike) taking the same cache slot in turn.
  constexpr int32_t kRecords = 3000;
  std::string records = "[";
  for (int32_t i = 0; i < kRecords; ++i) {
    records += (i > 0 ? "," : "") + std::string(i % 2 == 0 ? "{\"kAa\":" : "{\"kBB\":") + std::to_string(i) +
               ",\"id\":" + std::to_string(i) + ",\"n" + std::to_string(i % 300) + "\":[" + std::to_string(i) + "]}";
  }
  IQMObject* list = parse(records + "]");
  ASSERT_NE(list, nullptr);
  const auto& items = StateOf<QMArrayStruct>(list).elements;
  ASSERT_EQ(items.size(), static_cast<size_t>(kRecords));
  for (int32_t i = 0; i < kRecords; ++i) {
    QMMapStruct& record = StateOf<QMMapStruct>(items[i]);
    const std::string names[] = {i % 2 == 0 ? "kAa" : "kBB", "id", "n" + std::to_string(i % 300)};
    if (record.entries.size() != 3) ++wrong;
    for (const std::string& name : names) {
      const auto found = record.FindString(name.data(), static_cast<int32_t>(name.size()));
      if (found == record.entries.end() || std::string(found->second.key->StringVal()) != name) {
        ++wrong;
        continue;
      }
      IQMObject* value = found->second.value;
      if (name[0] == 'n') value = StateOf<QMArrayStruct>(value).elements.at(0);
      if (value->LongVal() != i) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);

  constexpr int32_t kDepth = 20000;
  std::string deep;
  for (int32_t i = 0; i < kDepth; ++i) deep += i % 2 == 0 ? "[" : "{\"d\":";
  deep += "\"bottom\"";
  for (int32_t i = kDepth - 1; i >= 0; --i) deep += i % 2 == 0 ? "]" : "}";
  IQMObject* level = parse(deep);
  ASSERT_NE(level, nullptr);
  for (int32_t i = 0; i + 1 < kDepth; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(StateOf<QMArrayStruct>(level).elements.size(), 1u) << i;
      level = StateOf<QMArrayStruct>(level).elements[0];
    } else {
      QMMapStruct& map = StateOf<QMMapStruct>(level);
      ASSERT_EQ(map.entries.size(), 1u) << i;
      level = map.entries.begin()->second.value;
    }
  }
  QMMapStruct& last = StateOf<QMMapStruct>(level);
  ASSERT_EQ(last.entries.size(), 1u);
  EXPECT_STREQ(last.entries.begin()->second.value->StringVal(), "bottom");
}

// The parse stands at a safe point after every stretch of text as well as
// after so many values, and puts the members an open object has gathered
// into its Map first: runs of blanks longer than that stretch, put between
// the tokens of small objects (their members still gathered), of objects
// of many members of one key number ("Aa" and "BB" hash alike) and of a
// dropped duplicate's value, change nothing the parse gives.
TEST_F(JsonTextTest, SafePointsAmidObjectsChangeNothing) {
  std::string plain = "[";
  for (int32_t i = 0; i < 12; ++i) {
    plain += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"x" + std::to_string(i) +
             "\":[1,{\"y\":\"z\"}],\"id\":\"dropped\",\"n\":{\"a\":1,\"b\":[2,3],\"a\":[{\"q\":4}],\"c\":true}";
    for (int32_t k = 0; k < 20; ++k) {
      std::string name = "p";
      for (int32_t b = 0; b < 6; ++b) name += ((i + k * 7) >> b & 1) != 0 ? "BB" : "Aa";
      plain += ",\"" + name + "\":" + std::to_string(k);
    }
    plain += "}";
  }
  plain += "]";
  const std::string expected = Reparse(plain);
  ASSERT_NE(expected, "null");
  ASSERT_NE(expected.find("\"x11\":[1,{\"y\":\"z\"}]"), std::string::npos);
  // Blanks of 66,000 bytes after every n-th token boundary (a comma, colon or bracket).
  for (const size_t every : {1, 3, 7}) {
    SCOPED_TRACE(every);
    std::string padded;
    size_t boundaries = 0;
    bool inString = false;
    for (const char c : plain) {
      padded += c;
      if (c == '"') inString = !inString;
      if (!inString && (c == ',' || c == ':' || c == '[' || c == '{') && ++boundaries % every == 0) {
        padded += std::string(66000, boundaries % 2 == 0 ? ' ' : '\n');
      }
    }
    EXPECT_EQ(Reparse(padded), expected);
  }
}

// Numbers around the edges of the two kinds: integers within the signed
// 64-bit range are longs whatever their count of digits (leading zeros
// included; a run of number characters converts up to its first character
// that cannot continue the integer), anything beyond that range or with a
// fraction or exponent is a float (narrowed from the double read, infinities
// beyond the float range), and a sign without digits is the long 0.
TEST_F(JsonTextTest, NumbersAtTheEdgesOfLongAndFloat) {
  const struct {
    const char* text;
    int32_t type;
    int64_t integer;  // for a long
    float real;       // for a float
  } kCases[] = {
      {"9223372036854775807", QM_TYPE_LONG, INT64_MAX, 0},
      {"-9223372036854775808", QM_TYPE_LONG, INT64_MIN, 0},
      {"9223372036854775808", QM_TYPE_FLOAT, 0, 9223372036854775808.0f},
      {"-9223372036854775809", QM_TYPE_FLOAT, 0, -9223372036854775808.0f},
      {"16777217", QM_TYPE_LONG, 16777217, 0},
      {"999999999999999999", QM_TYPE_LONG, 999999999999999999, 0},
      {"-123456789012345678", QM_TYPE_LONG, -123456789012345678, 0},
      {"-999999999999999999", QM_TYPE_LONG, -999999999999999999, 0},
      {"000000000000000042", QM_TYPE_LONG, 42, 0},
      {"-00000000000000000042", QM_TYPE_LONG, -42, 0},
      {"1234567890123456789", QM_TYPE_LONG, 1234567890123456789, 0},
      {"-0009223372036854775807", QM_TYPE_LONG, -INT64_MAX, 0},
      {"007", QM_TYPE_LONG, 7, 0},
      {"5-3", QM_TYPE_LONG, 5, 0},
      {"--5", QM_TYPE_LONG, 0, 0},
      {"-0", QM_TYPE_LONG, 0, 0},
      {"-", QM_TYPE_LONG, 0, 0},
      {"-0.0", QM_TYPE_FLOAT, 0, -0.0f},
      {"1e2", QM_TYPE_FLOAT, 0, 100.0f},
      {"2.5E-1", QM_TYPE_FLOAT, 0, 0.25f},
      {"3.4028234e38", QM_TYPE_FLOAT, 0, FLT_MAX},
      {"3.5e38", QM_TYPE_FLOAT, 0, HUGE_VALF},
      {"-1e400", QM_TYPE_FLOAT, 0, -HUGE_VALF},
      {"1e-50", QM_TYPE_FLOAT, 0, 0.0f},
  };
  std::string text = "[";
  for (const auto& c : kCases) text += std::string(c.text) + " ";
  ThreadModeScope kernel(vm);
  IQMObject* parsed = Own(QM_CUSTOM_JSON::JsonStrToQMObject(engine, (text + "]").c_str()));
  ASSERT_NE(parsed, nullptr);
  const auto& elements = StateOf<QMArrayStruct>(parsed).elements;
  ASSERT_EQ(elements.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    ASSERT_EQ(elements[i]->Type(), c.type) << c.text;
    if (c.type == QM_TYPE_LONG) {
      EXPECT_EQ(elements[i]->LongVal(), c.integer) << c.text;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(elements[i]->FloatVal()), std::bit_cast<uint32_t>(c.real)) << c.text;
    }
  }
}

// Documents of every value kind, escapes, UTF-8 and deep nesting: what the
// engine writes Python reads to the expected values, and what Python's json
// module writes (its \u escapes, surrogate pairs included) the engine reads
// and writes again to the same values. Floats are compared at the four
// decimals and 32-bit precision the engine keeps.
TEST_F(JsonTextTest, RoundTripsWithPython) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ScratchDir scratch{"qm-json"};
  ASSERT_TRUE(scratch.Made());
  const std::string dir = scratch.Dir().string() + "/";
  const std::string python = PythonCommand();
  auto runPython = [&](const std::string& program) {
    scratch.Write("check.py", "import json, math, sys\nsys.setrecursionlimit(20000)\n" + program);
    return std::system(("cd '" + dir + "' && " + python + " check.py").c_str()) == 0;
  };
  auto readFile = [&](const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  // Python's documents, one per line.
  ASSERT_TRUE(runPython(
      "deep = []\n"
      "for _ in range(999): deep = [deep]\n"
      "docs = [\n"
      "  {'s': 'plain', 'q': 'quote \" back \\\\ slash / tab \\t nl \\n cr \\r', 'c': '\\x01\\x1f'},\n"
      "  {'u': 'caf\\u00e9 \\u4e2d\\u6587 \\U0001F600', 'e': ''},\n"
      "  {'l': 9007199254740993, 'n': -9223372036854775807, 'z': 0, 'f': 1.5, 'g': -0.25, 't': True,"
      " 'x': False, 'o': None},\n"
      "  [1, 'two', [3.75, {'k': [True, None]}], {}, []],\n"
      "  deep,\n"
      "  {'outer': {'mid': {'inner': [1, {'a': 'b'}]}}},\n"
      "]\n"
      "open('docs.json', 'w').write(json.dumps(docs))\n"
      "open('lines.txt', 'w').write('\\n'.join(json.dumps(d) for d in docs))\n"));

  // Each line read and written again by the engine.
  std::istringstream lines(readFile("lines.txt"));
  std::string rewritten;
  int32_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) rewritten += Reparse(line) + "\n";
  ASSERT_EQ(count, 6);
  scratch.Write("engine.txt", rewritten);

  EXPECT_TRUE(runPython(
      "docs = json.load(open('docs.json'))\n"
      "got = [json.loads(l) for l in open('engine.txt', encoding='utf-8').read().splitlines()]\n"
      "def same(a, b):\n"
      "    if isinstance(a, float) or isinstance(b, float):\n"
      "        return isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-4)\n"
      "    if isinstance(a, dict):\n"
      "        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)\n"
      "    if isinstance(a, list):\n"
      "        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))\n"
      "    return type(a) == type(b) and a == b\n"
      "assert len(got) == len(docs), len(got)\n"
      "for i, (a, b) in enumerate(zip(docs, got)):\n"
      "    if not same(a, b): sys.exit('document %d differs: %r' % (i, b if i != 4 else '...'))\n"));
}

// The JSON text fuzz target's seeds through its own entry and oracles.
TEST(JsonTextFuzzReplayTest, ReplaysTheSeeds) {
  PlatformLiunx::GetPlatform();
  ReplaySeeds(QM_JSON_SEEDS_DIR, &JsonTextFuzz);
}

}  // namespace QM_FILE_ID
}  // namespace
