// Calls into script through the engine interface: by name, by function
// value and by method, variadic and array forms, missing targets from a
// host and from inside a native, member reads and writes with levels and
// lock conflicts, object locks, and the thread mode after every path.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EngineCallFixture.h"
#include "QMString.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

// One native global function "probe" whose body each test sets: the
// engine's calls made from inside a script call, where exceptions stay
// pending for the native.
std::function<IQMObject*(IQuillmar*, IQMObjectList&)> g_probeBody;
IQMObject* Probe(IQuillmar* engine, IQMObjectList& args, IQMException*&) { return g_probeBody(engine, args); }

// The text of the calling thread's pending exception, "" when none.
std::string PendingText(IQuillmar* engine) {
  IQMException* pending = static_cast<Quillmar*>(engine)->GetVM()->exception;
  return pending != nullptr ? pending->GetException() : "";
}

class ScriptCallsTest : public EngineCallFixture {
 protected:
  void SetUp() override {
    EngineCallFixture::SetUp();
    DefineNative("probe", Probe);

    FunctionBuilder add("add");
    add.Parms(2).PushLocal(0).PushLocal(1).Math(CODE_ADD).ReturnValue();
    Define(add);
    FunctionBuilder identity("identity");
    identity.Parms(1).PushLocal(0).ReturnValue();
    Define(identity);
    FunctionBuilder nothing("nothing");  // returns no value
    Define(nothing);
    FunctionBuilder fails("fails");
    fails.Call("missingFunction", 0, true).Return();
    Define(fails);
    FunctionBuilder addValue("addValue");  // the function value of "add"
    addValue.PushGlobal("add").ReturnValue();
    Define(addValue);
    // A script function that runs the probe: the probe's engine calls then
    // run inside a script call.
    FunctionBuilder viaScript("viaScript");
    viaScript.Call("probe", 0).ReturnValue();
    Define(viaScript);

    // Base { b = 1; get() { return b; } }
    // Counter : Base { n = 10; getN() { return n; } getter() { return getN; } }
    FunctionBuilder baseInit("_g_init", "Base");
    baseInit.PushConst(IntValue(1)).StoreMember("b");
    FunctionBuilder get("get", "Base");
    get.PushMember("b").ReturnValue();
    DefineClass(ClassBuilder("Base").Members({"b"}).Init(std::move(baseInit)).Method("get", std::move(get)));
    FunctionBuilder init("_g_init", "Counter");
    init.PushConst(IntValue(10)).StoreMember("n");
    FunctionBuilder getN("getN", "Counter");
    getN.PushMember("n").ReturnValue();
    FunctionBuilder getter("getter", "Counter");
    getter.PushMember("getN").ReturnValue();
    FunctionBuilder failing("failing", "Counter");
    failing.Call("missingFunction", 0, true).Return();
    DefineClass(ClassBuilder("Counter", "Base")
                    .Members({"n"})
                    .Init(std::move(init))
                    .Method("getN", std::move(getN))
                    .Method("getter", std::move(getter))
                    .Method("failing", std::move(failing)));
  }

  void TearDown() override { g_probeBody = nullptr; }

  // Runs body as the probe inside a script call (viaScript) and answers
  // what the host call returned.
  IQMObject* InsideNative(std::function<IQMObject*(IQuillmar*, IQMObjectList&)> body) {
    g_probeBody = std::move(body);
    return api->CallQMFunc("viaScript", 0);
  }

  void Release(std::initializer_list<IQMObject*> handles) {
    for (IQMObject* handle : handles) api->ReleaseQMObject(handle);
  }
};

TEST_F(ScriptCallsTest, CallsByNameRunScriptAndNativeFunctions) {
  IQMObject* two = api->CreateQMObject(int32_t{2});
  IQMObject* three = api->CreateQMObject(int32_t{3});
  IQMObject* args[] = {two, three};

  IQMObject* sum = api->CallQMFunc("add", 2, two, three);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->IntVal(), 5);
  EXPECT_EQ(static_cast<QMObjectHandle*>(sum)->state, HANDLE_HANDED_OUT);
  IQMObject* arraySum = api->CallQMFunc("add", args, 2);
  ASSERT_NE(arraySum, nullptr);
  EXPECT_EQ(arraySum->IntVal(), 5);
  // The caller's argument handles keep their values.
  EXPECT_EQ(two->IntVal(), 2);

  // A null entry arrives as null; a function without a result gives null.
  IQMObject* nullArgs[] = {nullptr};
  IQMObject* same = api->CallQMFunc("identity", nullArgs, 1);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Type(), QM_TYPE_NULL);
  EXPECT_EQ(api->CallQMFunc("nothing", 0), nullptr);

  // A native function sees the copies and its result is handed out.
  int32_t seen = 0;
  g_probeBody = [&](IQuillmar* engine, IQMObjectList& list) {
    seen = list.Size() == 2 ? list.GetQMObject(0)->IntVal() * 10 + list.GetQMObject(1)->IntVal() : -1;
    return engine->CreateQMObject("native");
  };
  IQMObject* fromNative = api->CallQMFunc("probe", args, 2);
  EXPECT_EQ(seen, 23);
  ASSERT_NE(fromNative, nullptr);
  EXPECT_STREQ(fromNative->StringVal(), "native");
  Release({two, three, sum, arraySum, same, fromNative});
}

TEST_F(ScriptCallsTest, AFailingCallGivesNullAndClearsItsException) {
  EXPECT_EQ(api->CallQMFunc("fails", 0), nullptr);
  EXPECT_EQ(vm()->exception, nullptr);
  IQMObject* counter = NewObject("Counter");
  EXPECT_EQ(api->CallQMClassFunc(counter, "failing", 0), nullptr);
  EXPECT_EQ(vm()->exception, nullptr);
  // The engine works on afterwards.
  IQMObject* n = api->CallQMClassFunc(counter, "getN", 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->IntVal(), 10);
  Release({counter, n});
}

TEST_F(ScriptCallsTest, MissingTargetsFromAHostLeaveNothingPending) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* text = api->CreateQMObject("no object");
  EXPECT_EQ(api->CallQMFunc("nosuch", 0), nullptr);
  EXPECT_EQ(api->CallQMFunc("nosuch", nullptr, 0), nullptr);
  EXPECT_EQ(api->CallQMFunc(static_cast<const char*>(nullptr), nullptr, 0), nullptr);
  EXPECT_EQ(api->CallQMClassFunc(counter, "nosuch", 0), nullptr);
  EXPECT_EQ(api->CallQMClassFunc(counter, "nosuch", nullptr, 0), nullptr);
  EXPECT_EQ(api->CallQMClassFunc(text, "getN", 0), nullptr);
  EXPECT_EQ(api->CallQMClassFunc(nullptr, "getN", nullptr, 0), nullptr);
  EXPECT_EQ(api->GetQMClassProperty(counter, "nosuch", 0), nullptr);
  EXPECT_FALSE(api->SetQMClassProperty(counter, "nosuch", text, 0));
  EXPECT_EQ(vm()->exception, nullptr);
  Release({counter, text});
}

// Inside a native the array forms and member operations leave their
// exception pending, so the native can fail its script call with it; the
// variadic forms write a line and leave nothing.
TEST_F(ScriptCallsTest, MissingTargetsInsideANativeStayPendingInTheArrayForms) {
  struct Case {
    const char* what;
    std::function<void(IQuillmar*, IQMObject* counter)> call;
    std::string pending;
  };
  const std::vector<Case> cases = {
      {"function, variadic", [](IQuillmar* e, IQMObject*) { e->CallQMFunc("nosuch", 0); }, ""},
      {"function, array", [](IQuillmar* e, IQMObject*) { e->CallQMFunc("nosuch", nullptr, 0); },
       "NotFindException:can't find 'nosuch'"},
      {"method, variadic", [](IQuillmar* e, IQMObject* c) { e->CallQMClassFunc(c, "nosuch", 0); }, ""},
      {"method, array", [](IQuillmar* e, IQMObject* c) { e->CallQMClassFunc(c, "nosuch", nullptr, 0); },
       "NotFindException:can't find function 'nosuch' in class 'Counter'"},
      {"member read", [](IQuillmar* e, IQMObject* c) { e->GetQMClassProperty(c, "nosuch", 0); },
       "NotFindException:can't find 'nosuch' in class 'Counter'"},
      {"member read, level past the root", [](IQuillmar* e, IQMObject* c) { e->GetQMClassProperty(c, "b", 2); },
       "NotFindException:can't find 'super.super.b' in class 'Counter'"},
  };
  IQMObject* counter = NewObject("Counter");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pending = "unset";
    IQMObject* result = InsideNative([&](IQuillmar* engine, IQMObjectList&) -> IQMObject* {
      c.call(engine, counter);
      pending = PendingText(engine);
      return nullptr;
    });
    EXPECT_EQ(pending, c.pending);
    if (c.pending.empty()) {
      // Nothing failed the script call: it returned the native's null.
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->Type(), QM_TYPE_NULL);
      api->ReleaseQMObject(result);
    } else {
      // The pending exception failed the script call that ran the native.
      EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(vm()->exception, nullptr);
  }
  Release({counter});
}

// An exception made while one is pending already is dropped: the first one
// stays.
TEST_F(ScriptCallsTest, TheFirstPendingExceptionStays) {
  std::string pending;
  InsideNative([&](IQuillmar* engine, IQMObjectList&) -> IQMObject* {
    engine->CallQMFunc("first", nullptr, 0);
    engine->CallQMFunc("second", nullptr, 0);
    pending = PendingText(engine);
    return nullptr;
  });
  EXPECT_EQ(pending, "NotFindException:can't find 'first'");
}

TEST_F(ScriptCallsTest, FunctionValuesCallGlobalFunctionsAndBoundMethods) {
  IQMObject* addFn = api->CallQMFunc("addValue", 0);
  ASSERT_NE(addFn, nullptr);
  ASSERT_EQ(addFn->Type(), QM_TYPE_FUNCTION);
  IQMObject* four = api->CreateQMObject(int32_t{4});
  IQMObject* sum = api->CallQMFunc(addFn, 2, four, four);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->IntVal(), 8);
  IQMObject* args[] = {four, four};
  IQMObject* arraySum = api->CallQMFunc(addFn, args, 2);
  ASSERT_NE(arraySum, nullptr);
  EXPECT_EQ(arraySum->IntVal(), 8);

  // A method value bound to its object: the object is the receiver, and a
  // handed-out method value pins it.
  IQMObject* counter = NewObject("Counter");
  ClassObject* object = ObjectOf(counter);
  IQMObject* bound = api->CallQMClassFunc(counter, "getter", 0);
  ASSERT_NE(bound, nullptr);
  ASSERT_EQ(bound->Type(), QM_TYPE_FUNCTION);
  EXPECT_EQ(object->PinCount(), 2);
  IQMObject* n = api->CallQMFunc(bound, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->IntVal(), 10);

  // Not a function value: nothing runs.
  EXPECT_EQ(api->CallQMFunc(four, 0), nullptr);
  EXPECT_EQ(api->CallQMFunc(static_cast<IQMObject*>(nullptr), nullptr, 0), nullptr);
  Release({addFn, four, sum, arraySum, bound, n, counter});
  EXPECT_EQ(object->PinCount(), 0);
}

TEST_F(ScriptCallsTest, MethodsAreFoundThroughTheParentChain) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* b = api->CallQMClassFunc(counter, "get", 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->IntVal(), 1);
  IQMObject* n = api->CallQMClassFunc(counter, "getN", nullptr, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->IntVal(), 10);
  Release({counter, b, n});
}

TEST_F(ScriptCallsTest, EveryOperationPutsTheModeBackOnEveryPath) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* one = api->CreateQMObject(int32_t{1});
  const std::vector<std::pair<const char*, std::function<IQMObject*()>>> operations = {
      {"call", [&] { return api->CallQMFunc("add", 2, one, one); }},
      {"failing call", [&] { return api->CallQMFunc("fails", 0); }},
      {"missing call", [&] { return api->CallQMFunc("nosuch", 0); }},
      {"missing array call", [&] { return api->CallQMFunc("nosuch", nullptr, 0); }},
      {"method", [&] { return api->CallQMClassFunc(counter, "getN", 0); }},
      {"missing method", [&] { return api->CallQMClassFunc(counter, "nosuch", nullptr, 0); }},
      {"member read", [&] { return api->GetQMClassProperty(counter, "n", 0); }},
      {"member write", [&] { return api->SetQMClassProperty(counter, "n", one, 0) ? api->CreateQMObject() : nullptr; }},
      {"missing member", [&] { return api->GetQMClassProperty(counter, "nosuch", 0); }},
      {"object", [&] { return api->CreateQMClassObject("Counter", 0); }},
      {"failing object", [&] { return api->CreateQMClassObject("Nothing", 0); }},
  };
  for (int32_t mode : {THREAD_MODE_OUTSIDE, THREAD_MODE_BLOCKING, THREAD_MODE_KERNEL}) {
    for (const auto& [what, operation] : operations) {
      SCOPED_TRACE(std::string(what) + " from mode " + std::to_string(mode));
      const int32_t previous = vm()->ChangeMode(mode);
      IQMObject* result = operation();
      EXPECT_EQ(vm()->Mode(), mode);
      api->ReleaseQMObject(result);
      vm()->ChangeMode(previous);
    }
  }
  Release({counter, one});
}

// ---- members ----

TEST_F(ScriptCallsTest, MembersAreReadAndWrittenFromAChosenLevel) {
  IQMObject* counter = NewObject("Counter");
  struct Read {
    const char* name;
    int32_t level;
    int32_t expected;  // -1: not found
  };
  const Read reads[] = {
      {"n", 0, 10}, {"b", 0, 1}, {"b", 1, 1}, {"n", -5, 10}, {"n", 1, -1}, {"b", 2, -1}, {"nosuch", 0, -1},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(std::string(r.name) + " level " + std::to_string(r.level));
    IQMObject* value = api->GetQMClassProperty(counter, r.name, r.level);
    if (r.expected < 0) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->IntVal(), r.expected);
    }
    api->ReleaseQMObject(value);
  }

  // A write replaces the value and gives the old one's reference back.
  IQMObject* text = api->CreateQMObject("member text");
  QMString* string = static_cast<QMObjectHandle*>(text)->value.value.stringVal;
  const int32_t before = string->GetRefCount();
  ASSERT_TRUE(api->SetQMClassProperty(counter, "b", text, 1));
  EXPECT_EQ(string->GetRefCount(), before + 1);
  IQMObject* number = api->CreateQMObject(int32_t{77});
  ASSERT_TRUE(api->SetQMClassProperty(counter, "b", number, 0));
  EXPECT_EQ(string->GetRefCount(), before);
  EXPECT_EQ(Member(counter, "b")->IntVal(), 77);
  EXPECT_EQ(Member(counter, "b")->lockWord.Load(), 0u);

  // Refused: a null value, a handle that holds no object.
  EXPECT_FALSE(api->SetQMClassProperty(counter, "b", nullptr, 0));
  EXPECT_FALSE(api->SetQMClassProperty(text, "b", number, 0));
  EXPECT_FALSE(api->SetQMClassProperty(nullptr, "b", number, 0));
  EXPECT_EQ(api->GetQMClassProperty(number, "b", 0), nullptr);
  EXPECT_EQ(Member(counter, "b")->IntVal(), 77);
  Release({counter, text, number});
}

TEST_F(ScriptCallsTest, MemberAccessDetectsOtherHoldersWithoutWaiting) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* value = api->CreateQMObject(int32_t{5});
  LockWord& word = Member(counter, "n")->lockWord;
  const int32_t own = vm()->index;
  const int32_t other = own + 1;

  // Held exclusively by this interpreter: a read passes and leaves the word;
  // a write is refused (the exclusive side wants a free word).
  ASSERT_TRUE(word.TryExclusive(own));
  IQMObject* read = api->GetQMClassProperty(counter, "n", 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->IntVal(), 10);
  EXPECT_EQ(word.Owner(), own);
  EXPECT_FALSE(api->SetQMClassProperty(counter, "n", value, 0));
  word.ReleaseExclusive();

  // Another interpreter reading: the write is a sync conflict, left pending
  // inside a native; the read passes.
  ASSERT_EQ(word.TryShared(other), SharedHold::kCounted);
  std::string pending;
  InsideNative([&](IQuillmar* engine, IQMObjectList&) -> IQMObject* {
    EXPECT_FALSE(engine->SetQMClassProperty(counter, "n", value, 0));
    pending = PendingText(engine);
    return nullptr;
  });
  EXPECT_EQ(pending, "SyncException: multi thread access at the same time! 'n'!");
  IQMObject* shared = api->GetQMClassProperty(counter, "n", 0);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(word.Readers(), 1);
  word.ReleaseShared(SharedHold::kCounted);

  // Another interpreter writing: the read is refused.
  ASSERT_TRUE(word.TryExclusive(other));
  EXPECT_EQ(api->GetQMClassProperty(counter, "n", 0), nullptr);
  word.ReleaseExclusive();
  EXPECT_EQ(vm()->exception, nullptr);
  EXPECT_EQ(Member(counter, "n")->IntVal(), 10);
  Release({counter, value, read, shared});
}

// ---- object locks ----

TEST_F(ScriptCallsTest, ObjectLocksCountReadersAndKnowTheirOwner) {
  IQMObject* counter = NewObject("Counter");
  ClassObject* object = ObjectOf(counter);
  const uint32_t ownerWord = static_cast<uint32_t>(vm()->index) << 16;

  EXPECT_EQ(api->ReadLockQMClsObject(object), 1);
  EXPECT_EQ(api->ReadLockQMClsObject(object), 1);
  EXPECT_EQ(object->lockWord.Readers(), 2);
  EXPECT_FALSE(api->WriteLockQMClsObject(object));
  api->ReadUnlockQMClsObject(object, 1);
  api->ReadUnlockQMClsObject(object, 1);
  EXPECT_EQ(object->lockWord.Load(), 0u);
  // An unlock without a lock changes nothing (the count cannot wrap).
  api->ReadUnlockQMClsObject(object, 1);
  EXPECT_EQ(object->lockWord.Load(), 0u);

  ASSERT_TRUE(api->WriteLockQMClsObject(object));
  EXPECT_EQ(object->lockWord.Load(), ownerWord);
  EXPECT_FALSE(api->WriteLockQMClsObject(object));  // the caller's own hold too
  EXPECT_EQ(api->ReadLockQMClsObject(object), 2);
  api->ReadUnlockQMClsObject(object, 2);
  api->ReadUnlockQMClsObject(object, 0);
  EXPECT_EQ(object->lockWord.Load(), ownerWord);
  api->WriteUnlockQMClsObject(object);
  EXPECT_EQ(object->lockWord.Load(), 0u);

  // Another interpreter's hold: refused, and a mistaken unlock leaves it.
  const int32_t other = vm()->index + 1;
  ASSERT_TRUE(object->lockWord.TryExclusive(other));
  EXPECT_EQ(api->ReadLockQMClsObject(object), 0);
  EXPECT_FALSE(api->WriteLockQMClsObject(object));
  api->WriteUnlockQMClsObject(object);
  EXPECT_EQ(object->lockWord.Owner(), other);
  object->lockWord.ReleaseExclusive();

  // Null objects and unattached threads are refused.
  EXPECT_EQ(api->ReadLockQMClsObject(nullptr), 0);
  EXPECT_FALSE(api->WriteLockQMClsObject(nullptr));
  api->ReadUnlockQMClsObject(nullptr, 1);
  api->WriteUnlockQMClsObject(nullptr);
  std::thread outside([&] {
    EXPECT_EQ(api->ReadLockQMClsObject(object), 0);
    EXPECT_FALSE(api->WriteLockQMClsObject(object));
  });
  outside.join();
  EXPECT_EQ(object->lockWord.Load(), 0u);
  Release({counter});
}

TEST_F(ScriptCallsTest, AnUnattachedThreadCannotCallOrReachMembers) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* one = api->CreateQMObject(int32_t{1});
  std::thread outside([&] {
    EXPECT_EQ(api->CallQMFunc("add", 2, one, one), nullptr);
    EXPECT_EQ(api->CallQMFunc("add", nullptr, 0), nullptr);
    EXPECT_EQ(api->CallQMClassFunc(counter, "getN", 0), nullptr);
    EXPECT_EQ(api->CallQMClassFunc(counter, "getN", nullptr, 0), nullptr);
    EXPECT_EQ(api->GetQMClassProperty(counter, "n", 0), nullptr);
    EXPECT_FALSE(api->SetQMClassProperty(counter, "n", one, 0));
  });
  outside.join();
  EXPECT_EQ(Member(counter, "n")->IntVal(), 10);
  Release({counter, one});
}

// ---- exceptions and handles given to natives ----

TEST_F(ScriptCallsTest, CreateExceptionJoinsTypeAndMessage) {
  struct Case {
    const char* type;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"IOException", "file missing", "IOException: file missing"},
      {"T", nullptr, "T: "},
      {nullptr, "m", ": m"},
      {"Fmt", "%s%n%d", "Fmt: %s%n%d"},
  };
  for (const Case& c : cases) {
    IQMException* made = api->CreateException(c.type, c.message);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetException(), c.text);
    delete made;
  }
}

// A native that raises through its out-parameter fails the script call that
// ran it, and the host call that ran that script writes and clears it.
IQMObject* RaiseUserError(IQuillmar* engine, IQMObjectList&, IQMException*& out) {
  out = engine->CreateException("UserError", "raised by a native");
  return nullptr;
}

TEST_F(ScriptCallsTest, AnExceptionRaisedByANativeFailsTheCall) {
  DefineNative("raise", RaiseUserError);
  FunctionBuilder callsRaise("callsRaise");
  callsRaise.Call("raise", 0).ReturnValue();
  Define(callsRaise);
  EXPECT_EQ(api->CallQMFunc("callsRaise", 0), nullptr);
  EXPECT_EQ(api->CallQMFunc("raise", 0), nullptr);
  EXPECT_EQ(vm()->exception, nullptr);
}

// A thread cannot end its own interpreter while it runs inside the engine:
// from a native under its script, or from a host bracket in kernel mode.
// Each is refused with a line, and the thread stays attached.
TEST_F(ScriptCallsTest, AThreadInsideTheEngineCannotEndItsOwnInterpreter) {
  QuillmarVM3* own = vm();
  const std::string refusal = "ThreadEnd err! interpreter " + std::to_string(own->index) + " is running in the engine.";
  for (const int32_t index : {0, own->index}) {
    SCOPED_TRACE(index);
    IQMObject* result = InsideNative([index](IQuillmar* e, IQMObjectList&) {
      e->ThreadEnd(index);
      return e->CreateQMObject(int32_t{7});
    });
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IntVal(), 7);
    api->ReleaseQMObject(result);
    EXPECT_EQ(engine->GetVM(), own);

    const int32_t mode = api->ThreadKernelModeBegin();
    api->ThreadEnd(index);
    EXPECT_EQ(engine->GetVM(), own);
    api->ThreadModeEnd(mode);
  }
  std::vector<std::string> lines = TakeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 4);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
}

TEST_F(ScriptCallsTest, AnArgumentKeptByANativeHoldsExactlyOneReferenceOfItsOwn) {
  IQMObject* text = api->CreateQMObject("kept by a native");
  QMString* string = static_cast<QMObjectHandle*>(text)->value.value.stringVal;
  const int32_t before = string->GetRefCount();
  IQMObject* kept = nullptr;
  g_probeBody = [&](IQuillmar*, IQMObjectList& list) -> IQMObject* {
    kept = list.GetQMObject(0);
    kept->PaintBlack();
    kept->PaintBlack();
    return nullptr;
  };
  EXPECT_EQ(api->CallQMFunc("probe", 1, text), nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(string->GetRefCount(), before + 1);
  api->ReleaseQMObject(kept);
  EXPECT_EQ(string->GetRefCount(), before);
  api->ReleaseQMObject(text);
}

}  // namespace QM_FILE_ID
}  // namespace
