// Value records and watch expressions over TCP against a stopped fixture
// script: every answer is checked byte for byte against the record built
// field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClassObject.h"
#include "Eventually.h"
#include "QMContainers.h"
#include "QMObjectHandle.h"
#include "TcpSession.h"

namespace {
namespace QM_FILE_ID {

constexpr char kValues[] =
    "var g = 7;\n"                                       // 1
    "class Base {\n"                                     // 2
    "    var x = 10;\n"                                  // 3
    "}\n"                                                // 4
    "class Kid extends Base {\n"                         // 5
    "    var y = \"why\";\n"                             // 6
    "    function look() {\n"                            // 7
    "        var x = 99;\n"                              // 8
    "        return x + 1;\n"                            // 9
    "    }\n"                                            // 10
    "}\n"                                                // 11
    "function values() {\n"                              // 12
    "    var inner = new Map();\n"                       // 13
    "    inner.add(1, 2);\n"                             // 14
    "    var m = new Map();\n"                           // 15
    "    m.add(5, \"five\");\n"                          // 16
    "    m.add(\"k\", inner);\n"                         // 17
    "    var l = new List();\n"                          // 18
    "    l.addLast(1); l.addLast(\"b\"); l.addLast(2.5);\n"  // 19
    "    var e = new List();\n"                          // 20
    "    var a = [1, \"two\", true];\n"                  // 21
    "    var j0 = new Json();\n"                         // 22
    "    var j1 = new Json(\"{\\\"a\\\":1}\");\n"        // 23
    "    var b = new ByteArray(16);\n"                   // 24
    "    b.writeByte(1); b.writeByte(2); b.writeByte(3);\n"  // 25
    "    var k = new Kid();\n"                           // 26
    "    var n1 = new Fields();\n"                       // 27
    "    var n2 = new NoFields();\n"                     // 28
    "    var n3 = new NoHook();\n"                       // 29
    "    return 0;\n"                                    // 30
    "}\n"                                                // 31
    "function c3() {\n"                                  // 32
    "    return 3;\n"                                    // 33
    "}\n"                                                // 34
    "function c2() {\n"                                  // 35
    "    return c3();\n"                                 // 36
    "}\n"                                                // 37
    "function c1() {\n"                                  // 38
    "    return c2();\n"                                 // 39
    "}\n"                                                // 40
    "function callLook() {\n"                            // 41
    "    var outerOnly = 5;\n"                           // 42
    "    var k = new Kid();\n"                           // 43
    "    return k.look();\n"                             // 44
    "}\n";                                               // 45

bool FieldsHook(IClassObject*, IDebugProperty* out) {
  out->AddProperty("i", int32_t{-4});
  out->AddProperty("u", uint32_t{4000000000u});
  out->AddProperty("f", 1.5f);
  out->AddProperty("b", true);
  out->AddProperty("t", "text");
  out->AddPropertyJson("j", "[1]");
  return true;
}
bool NoFieldsHook(IClassObject*, IDebugProperty*) { return false; }

// Records built field by field.
using Bytes = std::string;
Bytes Of(const SendMsg& m) { return Bytes(m.GetData(), m.GetSize()); }
Bytes Head(int32_t tag, bool expand) {
  SendMsg m;
  m.AddInt(tag);
  m.AddInt(expand ? 1 : 0);
  return Of(m);
}
Bytes IntRec(int32_t v, bool expand = false) {
  SendMsg m;
  m.AddInt(v);
  return Head(1, expand) + Of(m);
}
Bytes FloatRec(float v) {
  SendMsg m;
  m.AddFloat(v);
  return Head(2, false) + Of(m);
}
Bytes BoolRec(bool v) {
  SendMsg m;
  m.AddInt(v ? 1 : 0);
  return Head(3, false) + Of(m);
}
Bytes StrRec(const char* v, bool expand = false) {
  SendMsg m;
  m.AddString(v);
  return Head(4, expand) + Of(m);
}
Bytes ObjRec(const char* cls, const Bytes& contents, bool expand) {
  SendMsg m;
  m.AddString(cls);
  m.AddBytes(contents.data(), static_cast<int32_t>(contents.size()));
  return Head(5, expand) + Of(m);
}
Bytes Ints(std::initializer_list<int32_t> values) {
  SendMsg m;
  for (int32_t v : values) m.AddInt(v);
  return Of(m);
}
Bytes Str(const char* v) {
  SendMsg m;
  m.AddString(v);
  return Of(m);
}
Bytes Long(int64_t v) {
  SendMsg m;
  m.AddInt64(v);
  return Of(m);
}

int64_t IntKey(int32_t v) { return static_cast<int64_t>(GetIntParmHash(static_cast<uint32_t>(v))); }
int64_t StrKey(const char* v) {
  return static_cast<int64_t>(GetStringParmHash(v, static_cast<int32_t>(std::strlen(v))));
}

Bytes InnerMap(bool expand) {
  Bytes contents = Ints({1});
  if (expand) contents += Long(IntKey(1)) + IntRec(1) + IntRec(2);
  return ObjRec("Map", contents, expand);
}

Bytes OuterMap(bool expand) {
  Bytes contents = Ints({2});
  if (expand) {
    std::map<int64_t, Bytes> entries = {{IntKey(5), IntRec(5) + StrRec("five")},
                                        {StrKey("k"), StrRec("k") + InnerMap(false)}};
    for (const auto& [key, records] : entries) contents += Long(key) + records;
  }
  return ObjRec("Map", contents, expand);
}

Bytes ListL(bool expand) {
  return ObjRec("List", Ints({3}) + (expand ? IntRec(1) + StrRec("b") + FloatRec(2.5f) : Bytes()), expand);
}
Bytes ListE(bool expand) { return ObjRec("List", Ints({0}), expand); }

Bytes ByteArray16() {
  Bytes buffer(16, '\0');
  buffer[0] = 1;
  buffer[1] = 2;
  buffer[2] = 3;
  SendMsg block;
  block.AddBytes(buffer.data(), 16);
  return ObjRec("ByteArray", Ints({16, 3, 0, 0}) + Of(block), true);
}

Bytes KidRec(bool expand, const char* y = "why") {
  if (!expand) return ObjRec("Kid", Bytes(), false);
  return ObjRec("Kid", Ints({2}) + Str("y") + Ints({1}) + Str("x") + Ints({0}) + IntRec(10) + StrRec(y), true);
}

Bytes FieldsRec() {
  Bytes names;
  const char* fieldNames[] = {"i", "u", "f", "b", "t", "j"};
  for (int32_t i = 0; i < 6; ++i) names += Str(fieldNames[i]) + Ints({i});
  float f = 1.5f;
  int32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  const Bytes values = Ints({1, 1, -4}) + Ints({7, 1, static_cast<int32_t>(4000000000u)}) + Ints({2, 1, bits}) +
                       Ints({3, 1, 1}) + Ints({4, 1}) + Str("text") + Ints({100, 1}) + Str("[1]");
  return ObjRec("Fields", Ints({6}) + names + values, true);
}

class DebugWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Quillmar* engine = s.t.engine;
    ASSERT_TRUE(engine->RegisterQMClass("Fields", nullptr, nullptr, nullptr));
    ASSERT_TRUE(engine->RegisterQMClassDebugFunc("Fields", &FieldsHook));
    ASSERT_TRUE(engine->RegisterQMClass("NoFields", nullptr, nullptr, nullptr));
    ASSERT_TRUE(engine->RegisterQMClassDebugFunc("NoFields", &NoFieldsHook));
    ASSERT_TRUE(engine->RegisterQMClass("NoHook", nullptr, nullptr, nullptr));
    s.Start({{"v.qm", kValues}});
  }

  // Stops function at line; the break frame is taken.
  void StopAt(const char* function, int32_t line) { ASSERT_TRUE(s.RunToBreak("v.qm", line, function)); }

  void Finish() {
    ASSERT_TRUE(s.client->ReleaseAll());
    EXPECT_TRUE(s.WaitDone());
  }

  // The answer to an evaluate request: the value record, or "error".
  Bytes Answer(const std::string& expression, int32_t frame = 0, int32_t mode = 1) {
    std::optional<ClientFrame> answer = s.client->Evaluate(expression, frame, mode);
    if (!answer) return "no answer";
    if (answer->kind == DEBUG_MSG_ERROR) return answer->payload.empty() ? "error" : "error with text";
    if (answer->kind != DEBUG_MSG_VALUE) return "kind " + std::to_string(answer->kind);
    return answer->payload;
  }

  struct Case {
    std::string expression;
    Bytes expected;
    int32_t frame = 0;
    int32_t mode = 1;
  };
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(Answer(c.expression, c.frame, c.mode), c.expected)
          << c.expression << " (frame " << c.frame << ", mode " << c.mode << ")";
    }
  }

  TcpSession s;
};


TEST_F(DebugWatchTest, ValueRecordsOfEveryKind) {
  StopAt("values", 30);
  const Bytes emptyJson = ObjRec("Json", Str("{}"), true);
  Check({
            {"g", IntRec(7, true)},
            {"m", OuterMap(true)},
            {"inner", InnerMap(true)},
            {"l", ListL(true)},
            {"e", ListE(true)},
            {"a", ObjRec("Array", Ints({3}) + IntRec(1) + StrRec("two") + BoolRec(true), true)},
            {"j0", emptyJson},
            {"j1", ObjRec("Json", Str("{\"a\":1}"), true)},
            {"b", ByteArray16()},
            {"k", KidRec(true)},
            {"n1", FieldsRec()},
            {"n2", ObjRec("NoFields", Ints({0}), true)},
            {"n3", ObjRec("NoHook", Ints({0}), true)},
        });
  Finish();
}

TEST_F(DebugWatchTest, PathsThroughSubscriptsAndProperties) {
  StopAt("values", 30);
  const std::string fiveKey = std::to_string(IntKey(5));
  Check({
            {"m[5]", StrRec("five", true)},
            {"m[\"k\"]", InnerMap(true)},
            {"m[\"k\"][1]", IntRec(2, true)},
            {"m<" + fiveKey + ">", StrRec("five", true)},
            {"m[7]", "error"},
            {"m[true]", OuterMap(true)},
            {"m[x]", OuterMap(true)},
            {"l[1]", StrRec("b", true)},
            {"l[7]", ListL(true)},
            {"l[-1]", ListL(true)},
            {"e[0]", ListE(true)},
            {"a[1]", StrRec("two", true)},
            {"a[0x1]", StrRec("two", true)},
            {"a[3]", "error"},
            {"a[\"1\"]", "error"},
            {"a[-1]", "error"},
            {"g[0]", "error"},
            {"k.y", StrRec("why", true)},
            {"k.x", IntRec(10, true)},
            {"k.super.x", IntRec(10, true)},
            {"k.super.y", "error"},
            {"k.nope", "error"},
            {"nope", "error"},
            {"this", "error"},
            {"this.g", IntRec(7, true)},
            {"this[0]", "error"},
            {"a[this]", "error"},
            {"nomodule::g", IntRec(7, true)},
            {"a::b::c", "error"},
            {"", "error"},
            {"super", "error"},
            {"super.m", "error"},
            {"m", OuterMap(true), 0, 0},
            {"m[5]", OuterMap(true), 0, 0},
            {"g", "error", 0, 0},
        });
  Finish();
}

TEST_F(DebugWatchTest, FramesSuperAndLocals) {
  StopAt("callLook", 9);
  Check({
            {"x", IntRec(99, true)},
            {"super.x", IntRec(99, true)},
            {"y", StrRec("why", true)},
            {"x", IntRec(99, true), 0, 0},
            {"y", StrRec("why", true), 0, 0},
            {"super.y", "error", 0, 0},
            {"super.super.x", IntRec(99, true), 0, 0},
            {"super.super.y", "error", 0, 0},
            {"super", "error", 0, 0},
            {"outerOnly", IntRec(5, true), 1},
            {"k", KidRec(true), 1},
            {"outerOnly", "error", 2},
            {"outerOnly", "error", -1},
            {"x", IntRec(99, true), 5},
            {"outerOnly", IntRec(5, true), 1, 0},
        });
  Finish();
}

TEST_F(DebugWatchTest, StackOfAThreeDeepChainAndAfterContinue) {
  StopAt("c1", 33);
  std::optional<ClientFrame> stack = s.client->Stack();
  ASSERT_TRUE(stack);
  ASSERT_EQ(stack->kind, DEBUG_MSG_STACK);
  const std::string path = s.t.Path("v.qm");
  SendMsg expected;
  expected.AddInt(3);
  for (auto [function, line] : {std::pair{"c3", 33}, std::pair{"c2", 36}, std::pair{"c1", 39}}) {
    expected.AddString("v.qm");
    expected.AddString(function);
    expected.AddInt(line);
    expected.AddString(path.c_str());
  }
  EXPECT_EQ(stack->payload, Of(expected));
  ASSERT_TRUE(s.client->ReleaseAll());
  EXPECT_TRUE(s.WaitDone());
  std::optional<ClientFrame> after = s.client->Stack();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, DEBUG_MSG_ERROR);
  EXPECT_TRUE(after->payload.empty());
  EXPECT_EQ(Answer("g"), "error") << "nothing is stopped";
}

// A Map that a native method holds exclusively (being changed right now) is
// shown with its class and empty contents, never read; once let go, whole.
TEST_F(DebugWatchTest, AMapHeldByANativeMethodShowsEmptyContents) {
  StopAt("values", 30);
  std::optional<ClientFrame> answer;
  // The object behind the stopped frame's local m.
  ClassObject* map = nullptr;
  for (const DebugFrameRecord& frame : s.t.debug->Frames(s.t.debug->StoppedInterpreter())) {
    auto local = frame.function->localNames.find("m");
    if (local != frame.function->localNames.end()) map = frame.locals[local->second].value.objectVal;
  }
  ASSERT_NE(map, nullptr);
  const int32_t nativeOwner = 3;  // an interpreter index, as a method in progress holds it
  ASSERT_TRUE(map->lockWord.TryExclusive(nativeOwner));
  EXPECT_EQ(Answer("m"), ObjRec("Map", Bytes(), true));
  EXPECT_EQ(Answer("m[5]"), "error") << "a walk does not step into it either";
  EXPECT_EQ(Answer("k"), KidRec(true)) << "other values are unaffected";
  map->lockWord.ReleaseExclusive();
  EXPECT_EQ(Answer("m"), OuterMap(true));
  EXPECT_EQ(map->lockWord.Load(), 0u) << "every shared hold was given back";
  Finish();
}

// A writer thread stores into a member, with the loop given (line 11),
// until main tells it to stop; main starts it and waits until it runs, then
// goes on with the lines given (from line 18).
//
// The two threads share only what the engine lets them share at once:
// reads of the same global never collide, but a store beside a read of it
// fails at once with the sync exception. So the writer announces itself
// through an Event, and the flag that ends it is read and stored under
// try, each side trying again until its access goes through.
std::string WriterScript(const std::string& loop, const std::string& mainLines) {
  return "class Box {\n"                   // 1
         "    var n = 0;\n"                // 2
         "}\n"                             // 3
         "var shared = new Box();\n"       // 4
         "var stop = false;\n"             // 5
         "var started = new Event();\n"    // 6
         "function writer(done) {\n"       // 7
         "    var i = 0;\n"                // 8
         "    var end = false;\n"          // 9
         "    started.endWait();\n"        // 10
         "    " + loop + "\n"              // 11
         "    done.endWait(i);\n"          // 12
         "}\n"                             // 13
         "function main() {\n"             // 14
         "    var done = new Event();\n"   // 15
         "    CreateThread(writer, done);\n"  // 16
         "    started.wait();\n"           // 17
         + mainLines + "}\n";
}

// main's way out: it stops the writer, under try.
constexpr char kTellStop[] = "    var told = false;\n"
                             "    while (!told) { try { stop = true; told = true; } catch (e) { } }\n";

// The writer stores into the member on one line (no line change, so no
// pass through the debugger's lock) until the stop; the watch reads the
// member, alone and in its object's record, after that store. The loop
// calls nothing, so the writer never takes the debugger's lock there.
TEST(DebugWatchRaceTest, MembersAnotherInterpreterStoresAreReadAfterItsStores) {
  TcpSession s;
  s.Start({{"w.qm", WriterScript("while (!end) { shared.n = i; i++; try { end = stop; } catch (e) { } }",
                                 std::string("    var here = 1;\n") +  // 18
                                     kTellStop +                      // 19-20
                                     "    done.wait();\n"              // 21
                                     "    return here;\n")}});         // 22
  ASSERT_TRUE(s.RunToBreak("w.qm", 18, "main"));
  // The watch reads once the writer stands still: no store of it holds the
  // member, so the first answer is the member's value.
  std::optional<ClientFrame> member = s.client->Evaluate("shared.n", 0, 1);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->kind, DEBUG_MSG_VALUE) << "shared.n";
  std::optional<ClientFrame> object = s.client->Evaluate("shared", 0, 1);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->kind, DEBUG_MSG_VALUE) << "shared";
  ASSERT_TRUE(s.client->ReleaseAll());
  EXPECT_TRUE(s.WaitDone(static_cast<int>(std::chrono::milliseconds(kHangGuard).count())));
  EXPECT_EQ(s.result, 1);
}

// Watching a member never makes another interpreter's store into it fail.
// The writer stores into the member without try, both from script and from
// a native that waits in blocking mode first (as a native reading input
// does) and then stores through the host interface; main stops at a break
// point in every round of its loop, and each stop is watched with a run of
// evaluations. Every one answers the member's value, and all of one stop
// answer the same value: nothing stores while the program is stopped. A
// store refused by a watch would end the writer with the sync exception,
// and main would then find done never signalled.
IQMObject* NapThenStore(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const int32_t previous = engine->ThreadBlockingModeBegin();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine->ThreadModeEnd(previous);
  IQMObject* value = engine->CreateQMObject(args.GetQMObject(1)->IntVal());
  engine->SetQMClassProperty(args.GetQMObject(0), "n", value, 0);  // a refusal leaves the sync exception
  engine->ReleaseQMObject(value);
  return nullptr;
}

constexpr int kStops = 30;
constexpr int kWatchesPerStop = 20;

TEST(DebugWatchRaceTest, WatchingAMemberNeverRefusesAWriterStore) {
  TcpSession s;
  ASSERT_TRUE(s.t.engine->RegisterFunction("Nap", NapThenStore, nullptr));
  const std::string wait = std::to_string(std::chrono::milliseconds(kHangGuard).count());
  s.Start({{"n.qm",
            WriterScript("while (!end) { shared.n = i; i++; Nap(shared, i); i++; try { end = stop; } catch (e) { } }",
                         "    for (var k = 0; k < " + std::to_string(kStops) + "; k++) {\n"  // 18
                         "        var here = k;\n"                                              // 19
                         "    }\n" +                                                            // 20
                             std::string(kTellStop) +                                         // 21-22
                             "    done.wait(" + wait + ");\n"                                  // 23
                             "    if (done.isTimeOut()) { return 0; }\n"                        // 24
                             "    return 1;\n")}});                                             // 25
  ASSERT_TRUE(s.RunToBreak("n.qm", 19, "main"));
  for (int stop = 0; stop < kStops; ++stop) {
    if (stop > 0) {
      ASSERT_EQ(s.NextBreak(*s.client).second, 19) << "stop " << stop;
    }
    std::string first;
    for (int watch = 0; watch < kWatchesPerStop; ++watch) {
      std::optional<ClientFrame> member = s.client->Evaluate("shared.n", 0, 1);
      ASSERT_TRUE(member.has_value());
      ASSERT_EQ(member->kind, DEBUG_MSG_VALUE) << "stop " << stop << ", watch " << watch;
      if (watch == 0) {
        first = member->payload;
      } else {
        EXPECT_EQ(member->payload, first) << "the writer stored during stop " << stop << ", watch " << watch;
      }
    }
    std::optional<ClientFrame> object = s.client->Evaluate("shared", 0, 1);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->kind, DEBUG_MSG_VALUE) << "shared, stop " << stop;
    ASSERT_TRUE(stop + 1 < kStops ? s.client->Send(DEBUG_MSG_GO) : s.client->ReleaseAll());
  }
  EXPECT_TRUE(s.WaitDone(static_cast<int>(std::chrono::milliseconds(kHangGuard).count()) + DebugClient::kWaitMs));
  EXPECT_EQ(s.result, 1) << "the writer ended with an exception";
}

}  // namespace QM_FILE_ID
}  // namespace
