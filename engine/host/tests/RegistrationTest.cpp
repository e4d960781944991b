// Native registration: the records entered in the program tables, the
// refusals, hooks, callbacks and the per-engine globe caches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "FunctionCode.h"
#include "HostFixture.h"
#include "ModuleCode.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

namespace {
namespace QM_FILE_ID {

using qmhost::HostTest;
using qmhost::LogCapture;

// These natives and hooks do nothing. The tests use only their addresses, comparing them with the
// pointers stored in the records.
IQMObject* NativeA(IQuillmar*, IQMObjectList&, IQMException*&) { return nullptr; }
IQMObject* NativeB(IQuillmar*, IQMObjectList&, IQMException*&) { return nullptr; }
IQMObject* MethodA(IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) { return nullptr; }
IQMObject* MethodB(IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) { return nullptr; }
void ReleaseA(IQuillmar*, IClassObject*, int32_t) {}
void GcHookA(IGCList&, IClassObject*) {}
void GcHookB(IGCList&, IClassObject*) {}
bool DebugHookA(IClassObject*, IDebugProperty*) { return true; }
IForEach* ForEachA(IQuillmar*, IClassObject*, bool, bool, IQMException*&) { return nullptr; }
void GcCallbackA(IQuillmar*, IGCList&) {}
void GcCallbackB(IQuillmar*, IGCList&) {}

// State-change calls seen, in order, as "<tag><state>".
std::vector<std::string>& StateCalls() {
  // The local static exists before first use and lives across tests, so a test clears it before
  // recording (see the state-change test).
  static std::vector<std::string> calls;
  return calls;
}
// Only calls for this engine are recorded, so state changes of any other engine are ignored.
IQuillmar* g_stateEngine = nullptr;
void StateFirst(IQuillmar* engine, QUILLMAR_STATE state) {
  if (engine == g_stateEngine) StateCalls().push_back("first" + std::to_string(state));
}
void StateSecond(IQuillmar* engine, QUILLMAR_STATE state) {
  if (engine == g_stateEngine) StateCalls().push_back("second" + std::to_string(state));
}

// The fixture comes from HostTest, which supplies engine and the captured log used by the refusal
// checks.
class RegistrationTest : public HostTest {
 protected:
  ProgramTables& Program() { return engine->Program(); }
  // A script class entered in the tables by hand, as linking would.
  ClassCode* EnterScriptClass(const char* name) {
    // The class takes the next free index, the current size of the table, so classes[classIndex]
    // is the class itself. The released pointer is handed to the table. Being a plain ClassCode
    // and not a native class, it is the case that method and hook registration must refuse.
    auto cls = std::make_unique<ClassCode>(name);
    cls->classIndex = static_cast<int32_t>(Program().classes.size());
    ClassCode* entered = cls.release();
    Program().classes.push_back(entered);
    Program().classIndexes.emplace(name, entered->classIndex);
    return entered;
  }
  CustomClassCode* NativeClass(const char* name) {
    // Looks the class up by name, takes its index from FindClass, fetches the class with ClassAt
    // and views it as a native class through FromClass.
    return CustomClassCode::FromClass(Program().ClassAt(Program().FindClass(name)));
  }
};

TEST_F(RegistrationTest, GlobalFunctionsAreNativeRecordsAndDuplicatesKeepTheFirst) {
  // The size before registering shows that the new record is appended at the end, with index equal
  // to the old size.
  const size_t before = Program().functions.size();
  ASSERT_TRUE(engine->RegisterFunction("regSum", &NativeA, nullptr));
  // The duplicate is refused and the first record stays: nativeFunc is still NativeA below.
  EXPECT_FALSE(engine->RegisterFunction("regSum", &NativeB, nullptr));

  FunctionCode* fn = Program().FindFunction("regSum");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->nativeFunc, &NativeA);
  EXPECT_EQ(fn->nativeClassFunc, nullptr);
  EXPECT_EQ(fn->name, "regSum");
  EXPECT_EQ(fn->file, "RegisterFunction");
  EXPECT_EQ(fn->kind, FUNCTION_NATIVE);
  // A plain native function gets the shared-lock parameter count; only class methods registered
  // with the lock flag get the exclusive one.
  EXPECT_EQ(fn->parmCount, PARM_COUNT_NATIVE_SHARED);
  EXPECT_EQ(fn->returnsValue, 1);
  EXPECT_EQ(fn->ownerModule, nullptr);
  EXPECT_EQ(fn->index, static_cast<int32_t>(before));
  ASSERT_EQ(Program().functions.size(), before + 1);
  EXPECT_EQ(Program().FunctionAt(fn->index), fn);
  // A duplicate global is refused silently, while a duplicate module function is logged as an
  // error further down.
  EXPECT_TRUE(log.Lines().empty()) << "a global duplicate is refused without a line";
}

TEST_F(RegistrationTest, ModuleFunctionsLiveInTheirModuleAndUnderTheFullName) {
  ASSERT_EQ(engine->ThreadBegin(), 1);  // modules register on the linking thread
  ASSERT_TRUE(engine->RegisterFunction("open", &NativeA, "regMod"));
  ASSERT_TRUE(engine->RegisterFunction("close", &NativeB, "regMod"));
  ASSERT_TRUE(engine->RegisterFunction("open", &NativeB, "regOther"));
  EXPECT_FALSE(engine->RegisterFunction("open", &NativeB, "regMod"));
  EXPECT_TRUE(log.Has("[ERROR] module function [regMod::open] is repeated definition"));

  ModuleCode* module = Program().FindModule("regMod");
  ModuleCode* other = Program().FindModule("regOther");
  ASSERT_NE(module, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->index, module->index + 1) << "modules are numbered in order of creation";
  // For a module that already exists, FindAndCreateModule returns it and does not create a second
  // one.
  EXPECT_EQ(engine->FindAndCreateModule("regMod"), module);

  FunctionCode* open = Program().FindFunction("regMod::open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->nativeFunc, &NativeA);
  EXPECT_EQ(open->name, "regMod::open");
  EXPECT_EQ(open->ownerModule, module);
  EXPECT_EQ(module->functions.at("open"), open);
  EXPECT_EQ(Program().FunctionAt(open->index), open);
  EXPECT_EQ(Program().FindFunction("regOther::open")->nativeFunc, &NativeB);
  // A module function is entered only under "module::name": neither short name "open" exists
  // globally.
  EXPECT_EQ(Program().FindFunction("open"), nullptr) << "no global of the short name";
}

TEST_F(RegistrationTest, ClassesGlobalAndInModules) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  ASSERT_TRUE(engine->RegisterQMClass("RegBox", &MethodA, &ReleaseA, nullptr));
  // A second global class of the same name is refused without a log line. The module duplicate at
  // 609 is logged.
  EXPECT_FALSE(engine->RegisterQMClass("RegBox", &MethodB, nullptr, nullptr));
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_TRUE(engine->RegisterQMClass("Conn", &MethodB, nullptr, "regNet"));
  ASSERT_TRUE(engine->RegisterQMClass("Bare", nullptr, nullptr, nullptr));
  EXPECT_FALSE(engine->RegisterQMClass("Conn", nullptr, nullptr, "regNet"));
  EXPECT_TRUE(log.Has("[ERROR] module class [regNet::Conn] is repeated definition"));

  CustomClassCode* box = NativeClass("RegBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->releaseFunc, &ReleaseA);
  EXPECT_EQ(Program().ClassAt(box->classIndex), box);
  ASSERT_NE(box->constructor, nullptr);
  // The constructor becomes a native method record named "Class.Class", built from the function
  // passed at registration.
  EXPECT_EQ(box->constructor->nativeClassFunc, &MethodA);
  EXPECT_EQ(box->constructor->name, "RegBox.RegBox");
  EXPECT_EQ(box->constructor->file, "RegisterQMClass");
  EXPECT_EQ(box->constructor->parmCount, PARM_COUNT_NATIVE_SHARED);
  EXPECT_EQ(box->constructor->kind, FUNCTION_NATIVE);
  // Hooks stay null until a setter fills them.
  EXPECT_EQ(box->bracketGetFunc, nullptr);
  EXPECT_EQ(box->gcFunc, nullptr);

  CustomClassCode* conn = NativeClass("regNet::Conn");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->name, "regNet::Conn");
  // The class record takes the qualified name, while its constructor keeps the short one.
  EXPECT_EQ(conn->constructor->name, "Conn.Conn") << "the initialiser keeps the short name";
  EXPECT_EQ(Program().FindModule("regNet")->classes.at("Conn"), conn);
  // A module class is reachable only by its qualified name: FindClass answers -1 for the short
  // one.
  EXPECT_EQ(Program().FindClass("Conn"), -1);

  // A class registered without a constructor function has no constructor record.
  EXPECT_EQ(NativeClass("Bare")->constructor, nullptr);
}

TEST_F(RegistrationTest, MethodsOnlyOnNativeClassesAndOncePerName) {
  ASSERT_TRUE(engine->RegisterQMClass("RegList", nullptr, nullptr, nullptr));
  EnterScriptClass("RegScript");
  struct Case {
    const char* className;
    const char* name;
    bool writeLock;
    bool accepted;
  };
  // Order matters: the first "push" is accepted, so the later one is a duplicate. Script, unknown
  // and null class names are all refused.
  const Case cases[] = {
      {"RegList", "push", true, true},
      {"RegList", "size", false, true},
      {"RegList", "push", false, false},    // a second method of the name
      {"RegScript", "push", false, false},  // a script class
      {"RegNowhere", "push", false, false}, // unknown
      {nullptr, "push", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine->RegisterQMClassFunc(c.className, c.name, &MethodA, c.writeLock), c.accepted)
        << (c.className != nullptr ? c.className : "(null)") << "." << c.name;
  }
  CustomClassCode* list = NativeClass("RegList");
  FunctionCode* push = list->GetFuncName("push");
  FunctionCode* size = list->GetFuncName("size");
  ASSERT_NE(push, nullptr);
  ASSERT_NE(size, nullptr);
  // writeLock true gives the exclusive-lock parameter count, false the shared one.
  EXPECT_EQ(push->parmCount, PARM_COUNT_NATIVE_EXCLUSIVE);
  EXPECT_EQ(size->parmCount, PARM_COUNT_NATIVE_SHARED);
  EXPECT_EQ(push->name, "RegList.push");
  EXPECT_EQ(push->file, "RegisterQMClass");
  EXPECT_EQ(push->ownerClass, list);
  EXPECT_EQ(push->nativeClassFunc, &MethodA);
  // Method slots follow registration order: push 0, size 1. No refused registration took a slot.
  EXPECT_EQ(list->FindFunc("push"), 0);
  EXPECT_EQ(list->FindFunc("size"), 1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RegistrationTest, HookSettersReplaceEarlierHooksOnNativeClassesOnly) {
  ASSERT_TRUE(engine->RegisterQMClass("RegMap", nullptr, nullptr, nullptr));
  EnterScriptClass("RegPlain");
  CustomClassCode* map = NativeClass("RegMap");

  // Each setter refuses both a script class and a name that does not exist.
  for (const char* refused : {"RegPlain", "RegMissing"}) {
    EXPECT_FALSE(engine->RegisterQMClassBracketFunc(refused, &MethodA)) << refused;
    EXPECT_FALSE(engine->RegisterQMClassGCFunc(refused, &GcHookA)) << refused;
    EXPECT_FALSE(engine->RegisterQMClassDebugFunc(refused, &DebugHookA)) << refused;
    EXPECT_FALSE(engine->RegisterQMClassForEachFunc(refused, &ForEachA)) << refused;
    EXPECT_FALSE(engine->RegisterQMClassBracketFunc(refused, &MethodA, &MethodB)) << refused;
  }

  EXPECT_TRUE(engine->RegisterQMClassGCFunc("RegMap", &GcHookA));
  // A second GC hook replaces the first; no hook is chained.
  EXPECT_TRUE(engine->RegisterQMClassGCFunc("RegMap", &GcHookB));
  EXPECT_EQ(map->gcFunc, &GcHookB);
  EXPECT_TRUE(engine->RegisterQMClassDebugFunc("RegMap", &DebugHookA));
  EXPECT_EQ(map->debugFunc, &DebugHookA);
  EXPECT_TRUE(engine->RegisterQMClassForEachFunc("RegMap", &ForEachA));
  EXPECT_EQ(map->forEachFunc, &ForEachA);

  EXPECT_TRUE(engine->RegisterQMClassBracketFunc("RegMap", &MethodA, &MethodB));
  EXPECT_EQ(map->bracketGetFunc, &MethodA);
  EXPECT_EQ(map->bracketSetFunc, &MethodB);
  // The one-function form sets the read hook only.
  EXPECT_TRUE(engine->RegisterQMClassBracketFunc("RegMap", &MethodB));
  EXPECT_EQ(map->bracketGetFunc, &MethodB);
  EXPECT_EQ(map->bracketSetFunc, &MethodB);
  // The two-function form needs both.
  EXPECT_FALSE(engine->RegisterQMClassBracketFunc("RegMap", nullptr, &MethodA));
  EXPECT_FALSE(engine->RegisterQMClassBracketFunc("RegMap", &MethodA, nullptr));
  EXPECT_EQ(map->bracketGetFunc, &MethodB);
}

TEST_F(RegistrationTest, CallbacksAreRefusedTwiceAndToldOfDestructionInOrder) {
  EXPECT_TRUE(engine->RegisterGCFunc(&GcCallbackA));
  EXPECT_TRUE(engine->RegisterGCFunc(&GcCallbackB));
  // A repeated pointer is refused even after other callbacks were added; null is refused as well.
  EXPECT_FALSE(engine->RegisterGCFunc(&GcCallbackA));
  EXPECT_FALSE(engine->RegisterGCFunc(nullptr));

  // StateSecond is registered before StateFirst, which is the order the destruction check expects.
  EXPECT_TRUE(engine->RegisterStateChangeFunc(&StateSecond));
  EXPECT_TRUE(engine->RegisterStateChangeFunc(&StateFirst));
  EXPECT_FALSE(engine->RegisterStateChangeFunc(&StateSecond));
  EXPECT_FALSE(engine->RegisterStateChangeFunc(nullptr));

  // The shared log is cleared and filtered to this engine just before destruction, so only the
  // calls made by DestroyQuillmar are recorded.
  StateCalls().clear();
  g_stateEngine = engine;
  ASSERT_TRUE(DestroyQuillmar(engine));
  // The pointer is cleared right after destruction, so no later code reaches the freed engine.
  engine = nullptr;
  g_stateEngine = nullptr;
  // Each callback is called once with state value 1, in registration order: second, then first.
  const std::vector<std::string> want = {"second1", "first1"};
  EXPECT_EQ(StateCalls(), want);
}

TEST_F(RegistrationTest, NullNamesAndCallbacksAreRefused) {
  EXPECT_FALSE(engine->RegisterFunction(nullptr, &NativeA, nullptr));
  EXPECT_FALSE(engine->RegisterFunction("regNull", nullptr, nullptr));
  // A null function pointer is refused in the module form too, and no module or record is entered.
  EXPECT_FALSE(engine->RegisterFunction("regNull", nullptr, "regMod"));
  EXPECT_EQ(Program().FindFunction("regNull"), nullptr);
  EXPECT_FALSE(engine->RegisterQMClass(nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(engine->RegisterQMClass("RegNulls", nullptr, nullptr, nullptr));
  EXPECT_FALSE(engine->RegisterQMClassFunc("RegNulls", nullptr, &MethodA, false));
  EXPECT_FALSE(engine->RegisterQMClassFunc("RegNulls", "m", nullptr, false));
  // The refused method leaves no slot: FindFunc answers -1.
  EXPECT_EQ(NativeClass("RegNulls")->FindFunc("m"), -1);
}

TEST_F(RegistrationTest, EveryRegistrationIsRefusedOnceRunning) {
  // The class is registered before the engine runs, so that its method and hook setters can be
  // tried afterwards.
  ASSERT_TRUE(engine->RegisterQMClass("RegLate", nullptr, nullptr, nullptr));
  ASSERT_EQ(engine->ThreadBegin(), 1);  // the kernel logger exists from here
  // The table sizes are kept to show that the refused calls add nothing.
  const size_t functions = Program().functions.size();
  const size_t classes = Program().classes.size();
  // After the running flag is raised, each registration call must answer false, or -1 for the
  // globe cache.
  engine->SetRunning();

  EXPECT_FALSE(engine->RegisterFunction("regLate", &NativeA, nullptr));
  EXPECT_FALSE(engine->RegisterFunction("regLate", &NativeA, "regLateMod"));
  EXPECT_FALSE(engine->RegisterQMClass("RegLater", nullptr, nullptr, nullptr));
  EXPECT_FALSE(engine->RegisterQMClassFunc("RegLate", "m", &MethodA, false));
  EXPECT_FALSE(engine->RegisterQMClassBracketFunc("RegLate", &MethodA));
  EXPECT_FALSE(engine->RegisterQMClassBracketFunc("RegLate", &MethodA, &MethodB));
  EXPECT_FALSE(engine->RegisterQMClassGCFunc("RegLate", &GcHookA));
  EXPECT_FALSE(engine->RegisterQMClassDebugFunc("RegLate", &DebugHookA));
  EXPECT_FALSE(engine->RegisterQMClassForEachFunc("RegLate", &ForEachA));
  EXPECT_FALSE(engine->RegisterGCFunc(&GcCallbackA));
  EXPECT_FALSE(engine->RegisterStateChangeFunc(&StateFirst));
  EXPECT_EQ(engine->RegisterGlobeCache("regLate", nullptr), -1);

  EXPECT_EQ(Program().functions.size(), functions);
  EXPECT_EQ(Program().classes.size(), classes);
  // The refused module function did not create its module either.
  EXPECT_EQ(Program().FindModule("regLateMod"), nullptr);
  CustomClassCode* late = NativeClass("RegLate");
  EXPECT_EQ(late->bracketGetFunc, nullptr);
  EXPECT_EQ(late->gcFunc, nullptr);
  // Each refusal is logged with the call's name and the name passed to it.
  EXPECT_TRUE(log.Has("RegisterFunction err!! vm is runing: regLate"));
  EXPECT_TRUE(log.Has("RegisterQMClassGCFunc err!! vm is runing: RegLate"));
}

// ---- globe caches ----

TEST(GlobeCacheTest, OneKeyOneIndexInEveryEngineWithDataPerEngine) {
  // Each engine gets its own log capture, so the two engines' output stays apart.
  LogCapture logA, logB, logC;
  Quillmar* a = qmhost::NewCapturedEngine(logA);
  Quillmar* b = qmhost::NewCapturedEngine(logB);
  int dataA = 1, dataB = 2, dataC = 3;

  // Keys belong to the process: the same name gives the same index in every engine, while the data
  // stored under it belongs to each engine.
  const int32_t first = a->RegisterGlobeCache("regCacheFirst", &dataA);
  ASSERT_GE(first, 0);
  EXPECT_EQ(b->RegisterGlobeCache("regCacheFirst", &dataB), first);
  const int32_t second = b->RegisterGlobeCache("regCacheSecond", &dataB);
  // A new key gets an index above every earlier one.
  EXPECT_GT(second, first);
  EXPECT_EQ(a->GetGlobeCache(first), &dataA);
  EXPECT_EQ(b->GetGlobeCache(first), &dataB);
  EXPECT_EQ(a->GetGlobeCache(second), nullptr) << "a stored nothing under b's key";
  // Registering the key again replaces this engine's data only.
  EXPECT_EQ(a->RegisterGlobeCache("regCacheFirst", &dataC), first);
  EXPECT_EQ(a->GetGlobeCache(first), &dataC);
  EXPECT_EQ(b->GetGlobeCache(first), &dataB);

  // An index below zero and one far above any key both give null instead of data.
  for (int32_t bad : {-1, second + 1000}) {
    EXPECT_EQ(a->GetGlobeCache(bad), nullptr) << bad;
  }

  // Destroying one engine leaves the process's keys alone: a new key gets a
  // new index and the survivor still finds its own data.
  ASSERT_TRUE(DestroyQuillmar(a));
  Quillmar* c = qmhost::NewCapturedEngine(logC);
  const int32_t third = c->RegisterGlobeCache("regCacheThird", &dataC);
  EXPECT_GT(third, second);
  // A new engine that registers an existing key gets that key's index from before.
  EXPECT_EQ(c->RegisterGlobeCache("regCacheFirst", &dataC), first);
  EXPECT_EQ(b->GetGlobeCache(first), &dataB);
  // b stored nothing under the newer key, so it gets null.
  EXPECT_EQ(b->GetGlobeCache(third), nullptr);
  EXPECT_TRUE(DestroyQuillmar(b));
  EXPECT_TRUE(DestroyQuillmar(c));
}

TEST(GlobeCacheTest, NullNameIsTheExtensionNameAlone) {
  LogCapture log;
  Quillmar* engine = qmhost::NewCapturedEngine(log);
  int data = 0;
  // A null name and "" map to the same key and index.
  const int32_t bare = engine->RegisterGlobeCache(nullptr, &data);
  EXPECT_EQ(engine->RegisterGlobeCache("", &data), bare) << "outside module loading the prefix is empty";
  EXPECT_EQ(engine->GetGlobeCache(bare), &data);
  EXPECT_TRUE(DestroyQuillmar(engine));
}

// ---- registered records run ----

int32_t g_callCount = 0;
// These record each call, and the engine the native was called with, for the checks after
// CallFunc.
IQuillmar* g_calledEngine = nullptr;

IQMObject* SumNative(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  ++g_callCount;
  g_calledEngine = engine;
  // The result is written into the first argument's handle, which is then returned: 40 + 2 stores
  // 42 in args[0]. This is why releasing result also releases that handle.
  auto* result = static_cast<QMObjectHandle*>(args.GetQMObject(0));
  result->value.SetInt(args.GetQMObject(0)->IntVal() + args.GetQMObject(1)->IntVal());
  return result;
}

IQMObject* TouchMethod(IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) {
  ++g_callCount;
  return nullptr;
}

TEST_F(RegistrationTest, RegisteredRecordsRunOnTheInterpreter) {
  ASSERT_TRUE(engine->RegisterFunction("regAdd", &SumNative, nullptr));
  ASSERT_TRUE(engine->RegisterQMClass("RegCell", nullptr, nullptr, nullptr));
  ASSERT_TRUE(engine->RegisterQMClassFunc("RegCell", "touch", &TouchMethod, true));
  ASSERT_EQ(engine->ThreadBegin(), 1);
  QuillmarVM3* vm = engine->GetVM();
  ASSERT_NE(vm, nullptr);
  g_callCount = 0;

  QMObjectHandle* args[2];
  // Takes two handles from the interpreter's pool to hold the two arguments.
  vm->handlePool.NewObjectHandle(2, args);
  args[0]->value.SetInt(40);
  args[1]->value.SetInt(2);
  QMObjectHandle* result = nullptr;
  // A global function is called with no receiver object; its result comes back through result.
  ASSERT_TRUE(vm->CallFunc(Program().FindFunction("regAdd"), args, 2, &result, nullptr));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->IntVal(), 42);
  EXPECT_EQ(g_calledEngine, static_cast<IQuillmar*>(engine));
  vm->ReleaseHandle(result);

  // A method registered with the lock flag runs under the exclusive lock
  // word: held by another interpreter, the call fails with a sync exception.
  CustomClassCode* cls = NativeClass("RegCell");
  // A pool object of the native class, with a reference count of 1, is placed on the young list.
  // The Release at the end drops it.
  ClassObject* object = vm->objectPool.NewClassObject();
  object->InitClassObject(cls, vm);
  object->SetRefCount(1);
  vm->objectPool.AddYoungClsObjList(object);
  FunctionCode* touch = cls->GetFuncName("touch");
  // The lock word is taken as if by interpreter 2, while this interpreter is 1 (ThreadBegin
  // answered 1).
  ASSERT_TRUE(object->lockWord.TryExclusive(2));
  EXPECT_FALSE(vm->CallFunc(touch, nullptr, 0, &result, object));
  ASSERT_NE(vm->exception, nullptr);
  EXPECT_STREQ(vm->exception->GetException(),
               "SyncException: multi thread access at object func! 'RegCell' Object!");
  // The exception is deleted and cleared, so the next call starts without one.
  delete vm->exception;
  vm->exception = nullptr;
  object->lockWord.ReleaseExclusive();
  EXPECT_TRUE(vm->CallFunc(touch, nullptr, 0, &result, object));
  // The count of 2 is one SumNative call and one touch. The refused call never ran TouchMethod.
  EXPECT_EQ(g_callCount, 2);
  object->Release();
}

}  // namespace QM_FILE_ID
}  // namespace
