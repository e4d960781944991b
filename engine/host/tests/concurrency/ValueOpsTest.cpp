// Value handles through the engine interface: made from every kind of
// value, read through every slot, copied, released (also twice and on an
// unattached thread), and objects made from classes.
#include <cstring>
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

// api, engine, vm(), DefineClass, NewObject, ObjectOf and Member all come from EngineCallFixture,
// and the thread running each test has an interpreter, vm().
class ValueOpsTest : public EngineCallFixture {};

// What every slot of a handle answers.
struct SlotView {
  int32_t type;
  bool boolVal;
  int32_t intVal;
  int64_t longVal;
  float floatVal;
  std::string stringVal;
  std::string bytesVal;  // "-" when BytesVal leaves the length untouched
};

// Reads every slot whatever the handle's type, so each case also shows what the slots that belong
// to other types answer.
SlotView Read(IQMObject* handle) {
  SlotView view{handle->Type(), handle->BoolVal(), handle->IntVal(), handle->LongVal(),
                handle->FloatVal(), handle->StringVal(), "-"};
  // Preset to -1 so that a BytesVal which leaves the length untouched keeps it negative and
  // bytesVal stays "-". That tells "no bytes" apart from zero bytes, "".
  int32_t length = -1;
  const char* bytes = handle->BytesVal(length);
  if (length >= 0) view.bytesVal.assign(bytes, static_cast<size_t>(length));
  return view;
}

TEST_F(ValueOpsTest, EveryKindOfValueReadsThroughEverySlot) {
  // 2^40 + 5, whose low 32 bits are 5, so IntVal answers 5 while LongVal keeps the whole value.
  const int64_t highWord = (int64_t{1} << 40) + 5;
  struct Case {
    const char* what;
    IQMObject* handle;
    SlotView expected;
  };
  // Built with an explicit length of 3 so the NUL stays inside; read as a C string it would be
  // just "a".
  const std::string nulInside("a\0b", 3);
  // boolVal follows the first value byte. 7 and -3 have a nonzero low byte and read true. 256 is
  // 0x100, with low byte 0, and reads false; so does 2.5f, whose bit pattern 0x40200000 has a zero
  // low byte on a little-endian host. Slots do not convert between kinds: a float's IntVal is 0,
  // an int's FloatVal is 0, and uint max reads -1 as an int. Only strings answer BytesVal. A null
  // pointer, a negative length or a zero length all make the empty string with length 0.
  const std::vector<Case> cases = {
      {"null", api->CreateQMObject(), {QM_TYPE_NULL, false, 0, 0, 0.0f, "", "-"}},
      {"int 7", api->CreateQMObject(int32_t{7}), {QM_TYPE_INT, true, 7, 7, 0.0f, "", "-"}},
      {"int 256", api->CreateQMObject(int32_t{256}), {QM_TYPE_INT, false, 256, 256, 0.0f, "", "-"}},
      {"int -3", api->CreateQMObject(int32_t{-3}), {QM_TYPE_INT, true, -3, -3, 0.0f, "", "-"}},
      {"uint max", api->CreateQMObject(uint32_t{4294967295u}), {QM_TYPE_UINT, true, -1, -1, 0.0f, "", "-"}},
      {"long high word", api->CreateQMObject(highWord), {QM_TYPE_LONG, true, 5, highWord, 0.0f, "", "-"}},
      {"float 2.5", api->CreateQMObject(2.5f), {QM_TYPE_FLOAT, false, 0, 0, 2.5f, "", "-"}},
      {"bool true", api->CreateQMObject(true), {QM_TYPE_BOOL, true, 0, 0, 0.0f, "", "-"}},
      {"bool false", api->CreateQMObject(false), {QM_TYPE_BOOL, false, 0, 0, 0.0f, "", "-"}},
      {"text", api->CreateQMObject("abc"), {QM_TYPE_STRING, true, 0, 0, 0.0f, "abc", "abc"}},
      {"bytes with a NUL", api->CreateQMObject(nulInside.data(), 3), {QM_TYPE_STRING, true, 0, 0, 0.0f, "a", nulInside}},
      {"null text", api->CreateQMObject(static_cast<const char*>(nullptr)), {QM_TYPE_STRING, true, 0, 0, 0.0f, "", ""}},
      {"negative length", api->CreateQMObject("abc", -1), {QM_TYPE_STRING, true, 0, 0, 0.0f, "", ""}},
      {"null bytes", api->CreateQMObject(static_cast<const char*>(nullptr), 4), {QM_TYPE_STRING, true, 0, 0, 0.0f, "", ""}},
      {"zero length", api->CreateQMObject("abc", 0), {QM_TYPE_STRING, true, 0, 0, 0.0f, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An ASSERT here stops the whole loop at the first case whose handle could not be made.
    ASSERT_NE(c.handle, nullptr);
    const SlotView got = Read(c.handle);
    EXPECT_EQ(got.type, c.expected.type);
    // The first value byte: a string's is the low byte of its pointer, any.
    if (c.expected.type != QM_TYPE_STRING) {
      EXPECT_EQ(got.boolVal, c.expected.boolVal);
    }
    EXPECT_EQ(got.intVal, c.expected.intVal);
    EXPECT_EQ(got.longVal, c.expected.longVal);
    EXPECT_EQ(got.floatVal, c.expected.floatVal);
    EXPECT_EQ(got.stringVal, c.expected.stringVal);
    EXPECT_EQ(got.bytesVal, c.expected.bytesVal);
    // A plain value has no class object, and a handle held by the test stays in the handed-out
    // state until it is released.
    EXPECT_EQ(c.handle->ClassObjValue(), nullptr);
    EXPECT_EQ(static_cast<QMObjectHandle*>(c.handle)->state, HANDLE_HANDED_OUT);
    api->ReleaseQMObject(c.handle);
  }
}

TEST_F(ValueOpsTest, ObjectHandlesPinTheirObjectUntilReleased) {
  DefineClass(ClassBuilder("Box").Members({"v"}));
  IQMObject* box = NewObject("Box");
  ClassObject* object = ObjectOf(box);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(box->Type(), QM_TYPE_CLASS_OBJECT);
  // An object handle converts to nothing: IntVal is 0 and StringVal is empty.
  EXPECT_EQ(box->IntVal(), 0);
  EXPECT_STREQ(box->StringVal(), "");
  EXPECT_STREQ(object->GetQMClassName(), "Box");
  // NewObject's handle holds the one reference and the one pin.
  EXPECT_EQ(object->GetRefCount(), 1);
  EXPECT_EQ(object->PinCount(), 1);

  // A second handle of the same object, and a copy of the first.
  IQMObject* again = api->CreateQMClassObject(object);
  IQMObject* copy = api->CloneQMObject(box);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ObjectOf(again), object);
  EXPECT_EQ(ObjectOf(copy), object);
  EXPECT_EQ(object->GetRefCount(), 3);
  EXPECT_EQ(object->PinCount(), 3);

  api->ReleaseQMObject(again);
  api->ReleaseQMObject(copy);
  EXPECT_EQ(object->GetRefCount(), 1);
  EXPECT_EQ(object->PinCount(), 1);
  api->ReleaseQMObject(box);
  // With the last handle gone nothing pins the object; its reference count is not checked after
  // this release.
  EXPECT_EQ(object->PinCount(), 0);
}

TEST_F(ValueOpsTest, PaintBlackTurnsAHandedOutHandleIntoAnUnpinnedOneOnce) {
  DefineClass(ClassBuilder("Box"));
  IQMObject* box = NewObject("Box");
  ClassObject* object = ObjectOf(box);
  box->PaintBlack();
  // The second call finds the handle already black and changes nothing, so the pin drops only
  // once, from 1 to 0.
  box->PaintBlack();
  // The handle keeps its single reference and is no root any more; one
  // release balances it.
  EXPECT_EQ(static_cast<QMObjectHandle*>(box)->state, HANDLE_BLACK);
  EXPECT_EQ(object->PinCount(), 0);
  EXPECT_EQ(object->GetRefCount(), 1);
  api->ReleaseQMObject(box);
  // The release drops the single reference to 0 and leaves alone the pin that the handle no longer
  // holds.
  EXPECT_EQ(object->GetRefCount(), 0);
  EXPECT_EQ(object->PinCount(), 0);
}

TEST_F(ValueOpsTest, CloneCopiesTheValueWithAReferenceOfItsOwn) {
  // A long above 32 bits checks that the clone keeps both the type and all 64 bits.
  IQMObject* big = api->CreateQMObject(int64_t{1} << 40);
  IQMObject* bigCopy = api->CloneQMObject(big);
  ASSERT_NE(bigCopy, nullptr);
  EXPECT_EQ(bigCopy->Type(), QM_TYPE_LONG);
  EXPECT_EQ(bigCopy->LongVal(), int64_t{1} << 40);

  IQMObject* text = api->CreateQMObject("shared text");
  // Reaches into the handle's value to watch the string's own reference count.
  QMString* string = static_cast<QMObjectHandle*>(text)->value.value.stringVal;
  const int32_t before = string->GetRefCount();
  IQMObject* textCopy = api->CloneQMObject(text);
  // The clone shares the same QMString and adds one reference instead of copying the text.
  // Releasing the original takes that reference back, and the copy still reads the text.
  EXPECT_EQ(string->GetRefCount(), before + 1);
  api->ReleaseQMObject(text);
  EXPECT_EQ(string->GetRefCount(), before);
  EXPECT_STREQ(textCopy->StringVal(), "shared text");

  EXPECT_EQ(api->CloneQMObject(nullptr), nullptr);
  for (IQMObject* handle : {big, bigCopy, textCopy}) api->ReleaseQMObject(handle);
}

TEST_F(ValueOpsTest, ASecondReleaseOfAHandleIsRefused) {
  IQMObject* text = api->CreateQMObject("twice");
  QMString* string = static_cast<QMObjectHandle*>(text)->value.value.stringVal;
  const int32_t before = string->GetRefCount();
  // The thread's own handle pool; a release puts one handle back into it.
  const int32_t freeBefore = vm()->handlePool.Free().FreeCount();
  api->ReleaseQMObject(text);
  EXPECT_EQ(string->GetRefCount(), before - 1);
  EXPECT_EQ(vm()->handlePool.Free().FreeCount(), freeBefore + 1);
  api->ReleaseQMObject(text);  // lies in the pool already
  // The refused release touches neither the string's count nor the pool.
  EXPECT_EQ(string->GetRefCount(), before - 1);
  EXPECT_EQ(vm()->handlePool.Free().FreeCount(), freeBefore + 1);
  // The pool hands the handle out once only.
  IQMObject* first = api->CreateQMObject(int32_t{1});
  IQMObject* second = api->CreateQMObject(int32_t{2});
  // Had the second release queued the handle again, both creations could have received the same
  // handle.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->IntVal(), 1);
  api->ReleaseQMObject(first);
  api->ReleaseQMObject(second);
  api->ReleaseQMObject(nullptr);  // ignored
}

TEST_F(ValueOpsTest, AnUnattachedThreadGetsNoHandlesAndReleasesToTheCollectorsPool) {
  DefineClass(ClassBuilder("Box"));
  IQMObject* text = api->CreateQMObject("from the attached thread");
  IQMObject* box = NewObject("Box");
  ClassObject* object = ObjectOf(box);
  // Free counts taken before the run: the shared pool's from a snapshot, the thread's own pool
  // from vm().
  const int32_t sharedFreeBefore = engine->ObjectManager().Shared().handles.Snapshot().free;
  const int32_t ownFreeBefore = vm()->handlePool.Free().FreeCount();

  std::vector<IQMObject*> made;
  // This thread never calls ThreadBegin, so it has no interpreter. made is filled there and read
  // only after join.
  std::thread outside([&] {
    made.push_back(api->CreateQMObject());
    made.push_back(api->CreateQMObject(int32_t{1}));
    made.push_back(api->CreateQMObject("x"));
    made.push_back(api->CloneQMObject(text));
    made.push_back(api->CreateQMClassObject("Box", 0));
    made.push_back(api->CreateQMClassObject(object));
    api->ReleaseQMObject(text);
    api->ReleaseQMObject(box);
  });
  outside.join();

  // Every creation, clone and object construction from the unattached thread answers null.
  for (IQMObject* handle : made) EXPECT_EQ(handle, nullptr);
  // The two releases, of text and of box, go to the shared pool (+2), not to the attached thread's
  // pool, which stays as it was. Releasing box also drops the object's last pin.
  EXPECT_EQ(engine->ObjectManager().Shared().handles.Snapshot().free, sharedFreeBefore + 2);
  EXPECT_EQ(vm()->handlePool.Free().FreeCount(), ownFreeBefore);
  EXPECT_EQ(object->PinCount(), 0);
}

TEST_F(ValueOpsTest, MakingAValueEntersKernelModeOnlyForItsDuration) {
  for (int32_t mode : {THREAD_MODE_OUTSIDE, THREAD_MODE_KERNEL, THREAD_MODE_BLOCKING}) {
    SCOPED_TRACE(mode);
    // ChangeMode answers the mode it replaces, which is put back at the end of each pass.
    const int32_t previous = vm()->ChangeMode(mode);
    IQMObject* value = api->CreateQMObject(int32_t{3});
    // Each operation does its work without leaving the caller's mode changed, whichever of the
    // three modes the caller started in.
    EXPECT_EQ(vm()->Mode(), mode);
    IQMObject* copy = api->CloneQMObject(value);
    EXPECT_EQ(vm()->Mode(), mode);
    api->ReleaseQMObject(value);
    api->ReleaseQMObject(copy);
    EXPECT_EQ(vm()->Mode(), mode);
    vm()->ChangeMode(previous);
  }
}

TEST_F(ValueOpsTest, FindClassAnswersRegisteredNamesOnly) {
  ClassCode* box = DefineClass(ClassBuilder("Box"));
  ClassCode* inModule = DefineClass(ClassBuilder("mod::Item"));
  EXPECT_EQ(api->FindClass("Box"), box->classIndex);
  EXPECT_EQ(api->FindClass("mod::Item"), inModule->classIndex);
  // Lookup is by full name, so the module-qualified class is not found by its short name; a null
  // name answers -1.
  EXPECT_EQ(api->FindClass("Item"), -1);
  EXPECT_EQ(api->FindClass("Nothing"), -1);
  EXPECT_EQ(api->FindClass(nullptr), -1);
}

// ---- objects made from classes ----

TEST_F(ValueOpsTest, AnObjectRunsEveryInitialiserRootFirstAndThenItsConstructor) {
  FunctionBuilder baseInit("_g_init", "Base");
  // Base's initialiser stores 9 into b, Point's stores 5 into x, and the one-parameter constructor
  // stores its argument into y.
  baseInit.PushConst(IntValue(9)).StoreMember("b");
  DefineClass(ClassBuilder("Base").Members({"b"}).Init(std::move(baseInit)));
  FunctionBuilder init("_g_init", "Point");
  init.PushConst(IntValue(5)).StoreMember("x");
  FunctionBuilder constructor("Point", "Point");
  constructor.Parms(1).PushLocal(0).StoreMember("y");
  DefineClass(ClassBuilder("Point", "Base").Members({"x", "y"}).Init(std::move(init)).Constructor(std::move(constructor)));

  IQMObject* seven = api->CreateQMObject(int32_t{7});
  // The count-and-arguments form, with the single argument 7. Reading b, x and y as 9, 5 and 7
  // shows that both initialisers and the constructor ran.
  IQMObject* point = api->CreateQMClassObject("Point", 1, seven);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(Member(point, "b")->IntVal(), 9);
  EXPECT_EQ(Member(point, "x")->IntVal(), 5);
  EXPECT_EQ(Member(point, "y")->IntVal(), 7);
  EXPECT_STREQ(ObjectOf(point)->GetQMClassName(), "Point");
  // Construction runs script, yet it leaves the thread outside.
  EXPECT_EQ(vm()->Mode(), THREAD_MODE_OUTSIDE);

  // The array form with a null argument: the constructor stores null.
  IQMObject* args[] = {nullptr};
  // A null entry in the array reaches the constructor as a null value.
  IQMObject* other = api->CreateQMClassObject("Point", args, 1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Member(other, "y")->Type(), QM_TYPE_NULL);

  // An unknown class name and a null name both give null.
  EXPECT_EQ(api->CreateQMClassObject("Nothing", 0), nullptr);
  EXPECT_EQ(api->CreateQMClassObject(static_cast<const char*>(nullptr), 0), nullptr);
  for (IQMObject* handle : {seven, point, other}) api->ReleaseQMObject(handle);
}

// A native initialiser and release hook see the object; the arguments reach
// the initialiser.
int32_t g_initArgument = 0;
IQMObject* RememberArgument(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // Records the first argument's int, or -1 when there are no arguments. It then marks the object
  // with the global's address, so the test can see that the initialiser received this object.
  g_initArgument = args.Size() > 0 ? args.GetQMObject(0)->IntVal() : -1;
  self->SetUserParm(&g_initArgument);
  return nullptr;
}

TEST_F(ValueOpsTest, ANativeClassRunsItsRegisteredInitialiser) {
  // Registered with no release hook.
  DefineNativeClass("Native", RememberArgument, nullptr);
  IQMObject* argument = api->CreateQMObject(int32_t{42});
  IQMObject* object = api->CreateQMClassObject("Native", 1, argument);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(g_initArgument, 42);
  EXPECT_EQ(ObjectOf(object)->GetUserParm(), &g_initArgument);
  ObjectOf(object)->SetUserParm(nullptr);
  api->ReleaseQMObject(argument);
  api->ReleaseQMObject(object);
}

// Script bodies that fail: a call of a function that does not exist.
void Failing(FunctionBuilder& body) { body.Call("missingFunction", 0, true); }

TEST_F(ValueOpsTest, AFailedConstructionGivesNullAndLeavesNothingPendingForAHost) {
  FunctionBuilder badInit("_g_init", "BadInit");
  Failing(badInit);
  DefineClass(ClassBuilder("BadInit").Members({"m"}).Init(std::move(badInit)));
  FunctionBuilder badConstructor("BadConstructor", "BadConstructor");
  Failing(badConstructor);
  DefineClass(ClassBuilder("BadConstructor").Constructor(std::move(badConstructor)));

  for (const char* name : {"BadInit", "BadConstructor"}) {
    SCOPED_TRACE(name);
    // A failing member initialiser and a failing constructor both make CreateQMClassObject answer
    // null.
    EXPECT_EQ(api->CreateQMClassObject(name, 0), nullptr);
    // Written and cleared: the next operation starts clean.
    EXPECT_EQ(vm()->exception, nullptr);
    EXPECT_EQ(vm()->Mode(), THREAD_MODE_OUTSIDE);
  }
}

// Inside a native (a script call is active) a failed member initialiser
// stays pending, so the native can fail its own call with it.
bool g_pendingInsideNative = false;
// Runs inside a script call, so a failed creation leaves its exception on the interpreter. It
// casts to Quillmar only to read that exception through GetVM.
IQMObject* MakeBadInit(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  IQMObject* made = engine->CreateQMClassObject("BadInit", 0);
  auto* quillmar = static_cast<Quillmar*>(engine);
  // True only when the creation failed and its exception is still pending.
  g_pendingInsideNative = made == nullptr && quillmar->GetVM()->exception != nullptr;
  return made;
}

TEST_F(ValueOpsTest, AFailedMemberInitialiserStaysPendingInsideANative) {
  FunctionBuilder badInit("_g_init", "BadInit");
  Failing(badInit);
  DefineClass(ClassBuilder("BadInit").Init(std::move(badInit)));
  DefineNative("makeBadInit", MakeBadInit);
  g_pendingInsideNative = false;
  // The native answers null, so the call answers null too.
  EXPECT_EQ(api->CallQMFunc("makeBadInit", 0), nullptr);
  EXPECT_TRUE(g_pendingInsideNative);
  // The host call that ran the native wrote and cleared it.
  EXPECT_EQ(vm()->exception, nullptr);
}

}  // namespace QM_FILE_ID
}  // namespace
