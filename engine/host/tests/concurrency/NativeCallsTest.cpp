// Native calls while the collection thread runs full passes back to back.
// A native class written against the public interface keeps its arguments
// (taken out of the list, or painted black in it), calls back into script
// that calls a native again, and throws after keeping its argument; beside
// it, arrays made and dropped by the thousand: the full passes take the
// interpreter's old ones over and clear them on the collection thread,
// whose shared list then holds their element handles, and the interpreter
// takes handles from there again. Every kept value must survive with its
// contents, and a handle used by two owners at once would show as a wrong
// value (and as a data race under the thread sanitizer).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {
namespace QM_FILE_ID {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t kLength = 600;
#else
constexpr int32_t kLength = 3000;
#endif

// The native state of a Keeper: the handles it keeps, in the order kept.
struct KeptValues {
  std::vector<IQMObject*> handles;
};

KeptValues* Kept(IClassObject* self) { return static_cast<KeptValues*>(self->GetUserParm()); }

IQMObject* KeeperInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (self->GetUserParm() == nullptr) self->SetUserParm(new KeptValues());
  return nullptr;
}

void KeeperRelease(IQuillmar* engine, IClassObject* self, int32_t phase) {
  KeptValues* kept = Kept(self);
  if (phase != 1 || kept == nullptr) return;
  for (IQMObject* handle : kept->handles) engine->ReleaseQMObject(handle);
  delete kept;
  self->SetUserParm(nullptr);
}

void KeeperGC(IGCList& out, IClassObject* self) {
  if (KeptValues* kept = Kept(self)) {
    for (IQMObject* handle : kept->handles) out.AddQMObject(handle);
  }
}

// take(v): keeps the argument taken out of the list.
IQMObject* KeeperTake(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  Kept(self)->handles.push_back(args.GetBlackQMObject(0));
  return nullptr;
}

// Paints the argument black and keeps it (it stays in the list).
IQMObject* PaintAndKeep(IQMObjectList& args, IClassObject* self) {
  IQMObject* argument = args.GetQMObject(0);
  argument->PaintBlack();
  Kept(self)->handles.push_back(argument);
  return argument;
}

// paint(v): keeps the argument painted black.
IQMObject* KeeperPaint(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  PaintAndKeep(args, self);
  return nullptr;
}

// through(v): keeps v, then answers relay(v), a script function that calls
// a native of another Keeper in turn.
IQMObject* KeeperThrough(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* argument = PaintAndKeep(args, self);
  return engine->CallQMFunc("relay", 1, argument);
}

// boom(v): keeps v, then throws.
IQMObject* KeeperBoom(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  PaintAndKeep(args, self);
  throw std::runtime_error("kept, then thrown");
}

// at(i): the kept handle itself, which stays kept.
IQMObject* KeeperAt(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const uint32_t index = static_cast<uint32_t>(args.GetQMObject(0)->IntVal());
  const std::vector<IQMObject*>& handles = Kept(self)->handles;
  return index < handles.size() ? handles[index] : nullptr;
}

IQMObject* KeeperSize(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  return engine->CreateQMObject(static_cast<int32_t>(Kept(self)->handles.size()));
}

class NativeCallsTest : public EngineFixture {
 protected:
  void RegisterKeeper() {
    ASSERT_TRUE(engine->RegisterQMClass("Keeper", KeeperInit, KeeperRelease, nullptr));
    ASSERT_TRUE(engine->RegisterQMClassGCFunc("Keeper", KeeperGC));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "take", KeeperTake, true));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "paint", KeeperPaint, true));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "through", KeeperThrough, true));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "boom", KeeperBoom, true));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "at", KeeperAt, false));
    ASSERT_TRUE(engine->RegisterQMClassFunc("Keeper", "size", KeeperSize, false));
  }
};

// Round i keeps the Pair (i, "v" + i) or its string four ways in turn (taken,
// painted, painted by a native that relays it to script, which has another
// Keeper take it, painted by a native that then throws) and drops an Array
// holding both. Afterwards every kept value is checked against its round.
TEST_F(NativeCallsTest, KeptArgumentsSurviveFullPassesThroughEveryRoadOfTheCall) {
  RegisterKeeper();
  const std::string n = std::to_string(kLength);
  ASSERT_EQ(LoadAndLink({{"native.qm",
                          "class Pair {\n"
                          "    var a; var b;\n"
                          "    function Pair(x, y) { a = x; b = y; }\n"
                          "}\n"
                          "var inner = null;\n"
                          "function relay(p) { inner.take(p); return p.a % 7; }\n"
                          "function main() {\n"
                          "    inner = new Keeper(); var k = new Keeper(); var sum = 0; var thrown = 0;\n"
                          "    for (var i = 0; i < " + n + "; i++) {\n"
                          "        var s = \"v\" + i; var p = new Pair(i, s);\n"
                          "        if (i % 4 == 0) { k.take(p); }\n"
                          "        if (i % 4 == 1) { k.paint(s); }\n"
                          "        if (i % 4 == 2) { sum = sum + k.through(p); }\n"
                          "        if (i % 4 == 3) { try { k.boom(s); } catch (e) { thrown++; } }\n"
                          "        var dropped = new Array(); dropped.add(p); dropped.add(s); dropped.add(i);\n"
                          "    }\n"
                          "    var good = 0;\n"
                          "    for (var j = 0; j < k.size(); j++) {\n"
                          "        var v = k.at(j);\n"
                          "        if (j % 2 == 0 && v.a == j && v.b == \"v\" + j) { good++; }\n"
                          "        if (j % 2 == 1 && v == \"v\" + j) { good++; }\n"
                          "    }\n"
                          "    for (var m = 0; m < inner.size(); m++) {\n"
                          "        if (inner.at(m).a == 4 * m + 2) { good++; }\n"
                          "    }\n"
                          "    print good + \" \" + sum + \" \" + thrown;\n"
                          "}\n"}}),
            "");
  int32_t sum = 0;
  for (int32_t i = 2; i < kLength; i += 4) sum += i % 7;
  const std::string expected =
      std::to_string(kLength + kLength / 4) + " " + std::to_string(sum) + " " + std::to_string(kLength / 4) + "\n";

  QMObjectManager& collector = engine->ObjectManager();
  const int32_t passesBefore = collector.CompletedPasses();
  collector.SetTorture(true);
  collector.RequestGC();
  // A loaded machine can finish a run before the collection thread ends its
  // first pass: the case runs again until passes have completed.
  for (int32_t runs = 0; runs < 100; runs++) {
    const std::string printed = Run("main");
    EXPECT_EQ(printed, expected);
    if (printed != expected || collector.CompletedPasses() > passesBefore + 1) break;
  }
  collector.SetTorture(false);
  EXPECT_GT(collector.CompletedPasses(), passesBefore);
}

}  // namespace QM_FILE_ID
}  // namespace
