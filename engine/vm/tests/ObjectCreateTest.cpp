// Object creation: member initialisers root level first, constructors and
// super chains each seeing its own level, class lookup (module-qualified,
// own module, cached), abstract classes, classes without a constructor
// given arguments, native constructors, and failures of each step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProgramFixture.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

// record(tag, object): notes "tag:ClassName" with the class the object is
// viewed as at that moment.
IQMObject* RecordNative(IQuillmar*, IQMObjectList& args, IQMException*&) {
  auto* tag = static_cast<QMObjectHandle*>(args.GetQMObject(0));
  auto* object = static_cast<QMObjectHandle*>(args.GetQMObject(1));
  std::string event = tag != nullptr ? tag->StringVal() : "?";
  if (object != nullptr && object->value.type == QM_TYPE_CLASS_OBJECT) {
    event += std::string(":") + object->value.value.objectVal->GetQMClassName();
  }
  Events().push_back(event);
  return nullptr;
}

class ObjectCreateTest : public ProgramFixture {
 protected:
  ObjectCreateTest() {
    Events().clear();
    DefineNative("record", &RecordNative);
  }
  // Appends record(tag, this) to f.
  void Record(FunctionBuilder& f, const char* tag) {
    f.PushConst(Text(tag)).PushThis().Call("record", 2, true);
  }
  // A constant string as the program keeps them: on no pool's list, so no
  // pass frees it whatever its count.
  QMObject Text(const char* text) {
    m_constants.push_back(std::make_unique<QMString>());
    m_constants.back()->SetString(text);
    QMObject cell;
    cell.SetString(m_constants.back().get());
    return cell;
  }
  FunctionBuilder Init(const char* cls) {
    FunctionBuilder init("_g_init", cls);
    Record(init, "init");
    return init;
  }

 private:
  std::vector<std::unique_ptr<QMString>> m_constants;
};

TEST_F(ObjectCreateTest, InitialisersRunRootFirstAndConstructorsChainThroughSuper) {
  // Root(b): record; Mid(a): super(a + 1); record; Leaf(x): super(x); v = x; record
  FunctionBuilder rootCtor("Root", "Root");
  rootCtor.Parms(1);
  Record(rootCtor, "ctor");
  FunctionBuilder midCtor("Mid", "Mid");
  midCtor.Parms(1).PushLocal(0).MathConst(CODE_ADD, IntValue(1)).Add<CodeSuperInit3>().argCount = 1;
  Record(midCtor, "ctor");
  FunctionBuilder leafCtor("Leaf", "Leaf");
  leafCtor.Parms(1).PushLocal(0).Add<CodeSuperInit3>().argCount = 1;
  leafCtor.PushLocal(0).StoreMember("v");
  Record(leafCtor, "ctor");
  DefineClass(ClassBuilder("Root").Members({"r"}).Init(Init("Root")).Constructor(std::move(rootCtor)));
  DefineClass(ClassBuilder("Mid", "Root").Init(Init("Mid")).Constructor(std::move(midCtor)));
  ClassCode* leaf = DefineClass(ClassBuilder("Leaf", "Mid").Members({"v"}).Init(Init("Leaf")).Constructor(std::move(leafCtor)));

  FunctionBuilder main("main");
  main.Returns().PushConst(IntValue(5)).New("Leaf", 1).ReturnValue();
  FunctionCode* mainFn = Define(main);
  ASSERT_TRUE(Run(mainFn)) << TakeException();
  QMObject made = PopResult();
  ASSERT_EQ(made.type, QM_TYPE_CLASS_OBJECT);
  ClassObject* object = made.value.objectVal;
  EXPECT_EQ(object->GetClass(), leaf);  // the view is back
  EXPECT_EQ(Member(object, "v")->value.value.intVal, 5);
  EXPECT_EQ(object->GetRefCount(), 1);  // the creation reference, now the result's
  const std::vector<std::string> want = {"init:Root", "init:Mid", "init:Leaf", "ctor:Root", "ctor:Mid", "ctor:Leaf"};
  EXPECT_EQ(Events(), want);
  ValueRelease(made);
  ExpectAtRest();
}

// Arguments given to a level without a constructor are dropped: a loop of
// 5,000 news ends with the operand stack where it began and every argument
// released.
TEST_F(ObjectCreateTest, ArgumentsOfALevelWithoutAConstructorAreDropped) {
  DefineClass(ClassBuilder("Plain").Members({"p"}));
  FunctionBuilder childCtor("Child", "Child");
  childCtor.Parms(1).PushLocal(0).PushConst(IntValue(2)).Add<CodeSuperInit3>().argCount = 2;
  DefineClass(ClassBuilder("Child", "Plain").Constructor(std::move(childCtor)));
  QMObject text = StringCell("argument");
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "argument");
  const int32_t held = AddGlobal("text", text);
  // i = 0; while (i < 5000) { x = new Plain(text, 1); y = new Child(text); ++i } return i
  FunctionBuilder loop("loop");
  loop.Locals(3).Returns().StoreLocalConst(0, IntValue(0));
  const int32_t head = loop.Next();
  loop.PushLocal(0).MathConst(CODE_LT, IntValue(5000));
  const int32_t exit = loop.Next();
  loop.JumpIfFalse(0);
  loop.PushGlobal("text").PushConst(IntValue(1)).New("Plain", 2).StoreLocal(1);
  loop.PushGlobal("text").New("Child", 1).StoreLocal(2);
  loop.StepLocal(0, 1).Goto(head);
  loop.Patch(exit, loop.Next());
  loop.PushLocal(0).ReturnValue();
  ASSERT_TRUE(Run(Define(loop))) << TakeException();
  EXPECT_EQ(PopInt(), 5000);
  ExpectAtRest();
  ledger.Expect();  // the global's reference only
  (void)held;
}

TEST_F(ObjectCreateTest, AnAbstractClassFailsBeforeAnyInitialiserRuns) {
  DefineClass(ClassBuilder("Shape").PureVirtual("area").PureVirtual("name").Init(Init("Shape")));
  FunctionBuilder main("main");
  main.Line(4).PushConst(IntValue(1)).New("Shape", 1, true);
  EXPECT_FALSE(Run(Define(main)));
  EXPECT_EQ(TakeException(), "NewClassException:'Shape.area' is pure virtual function.\nat main [test.qm:4]");
  EXPECT_TRUE(Events().empty());
  ExpectAtRest();
}

TEST_F(ObjectCreateTest, ClassNamesResolveOnceThroughModulesOrTheProgram) {
  ModuleCode* m = DefineModule("m");
  ClassCode* foo = DefineClass(ClassBuilder("m::Foo"));
  m->classes["Foo"] = foo;
  ClassCode* own = DefineClass(ClassBuilder("m::Bar"));
  m->classes["Bar"] = own;
  ClassCode* global = DefineClass(ClassBuilder("Bar"));
  struct Row {
    const char* module;
    const char* cls;
    bool ownModule;
    ClassCode* want;
    const char* text;
  } rows[] = {
      {"m", "Foo", false, foo, nullptr},
      {"", "Bar", true, own, nullptr},
      {"", "Bar", false, global, nullptr},
      {"", "m::Foo", false, foo, nullptr},
      {"m", "Missing", false, nullptr, "NotFindException:can't find class 'm::Missing'"},
      {"ghost", "Foo", false, nullptr, "NotFindException:can't find class 'ghost::Foo'"},
      {"", "Nope", true, nullptr, "NotFindException:can't find class 'Nope'"},
  };
  for (const Row& row : rows) {
    FunctionBuilder main("main");
    main.Returns();
    CodeNew3& node = main.Add<CodeNew3>(row.module, row.cls);
    node.lookInOwnModule = row.ownModule ? 1 : 0;
    main.ReturnValue();
    FunctionCode* fn = Register(main);
    fn->ownerModule = m;
    for (int run = 0; run < 2; ++run) {
      if (row.want == nullptr) {
        EXPECT_FALSE(Run(fn));
        EXPECT_EQ(TakeException(), std::string(row.text) + "\nat main [test.qm:1]");
        EXPECT_EQ(node.classIndex.load(), -1);
      } else {
        ASSERT_TRUE(Run(fn)) << TakeException();
        QMObject made = PopResult();
        EXPECT_EQ(made.value.objectVal->GetClass(), row.want) << row.module << "::" << row.cls;
        ValueRelease(made);
        EXPECT_EQ(node.classIndex.load(), row.want->classIndex);
      }
      ExpectAtRest();
    }
  }
}

// new as a statement: the constructor stores this in a global, which keeps
// the object alive after the creation reference is dropped.
TEST_F(ObjectCreateTest, ADiscardedObjectLivesOnWhereItsConstructorStoredIt) {
  const int32_t g = AddGlobal("last", qmtest::NullValue());
  FunctionBuilder ctor("Kept", "Kept");
  ctor.PushThis().StoreGlobal("last");
  DefineClass(ClassBuilder("Kept").Members({"k"}).Constructor(std::move(ctor)));
  DefineClass(ClassBuilder("Lost"));
  FunctionBuilder main("main");
  main.New("Kept", 0, true).New("Lost", 0, true);
  ASSERT_TRUE(Run(Define(main))) << TakeException();
  ClassObject* kept = Global(g)->value.value.objectVal;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetRefCount(), 1);
  const int32_t young = vm->objectPool.YoungList().Count();
  vm->objectPool.YoungGC();
  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), young - 1);  // the lost one went
  EXPECT_NE(kept->GetClass(), nullptr);
  ExpectAtRest();
}

// A failing member initialiser: one stack line per level below it that has
// an initialiser; the object is left to the pools.
TEST_F(ObjectCreateTest, AFailingInitialiserAddsALinePerLevelBelowIt) {
  FunctionBuilder rootInit("_g_init", "Root", "root.qm");
  rootInit.Line(3);
  FailHere(rootInit);
  DefineClass(ClassBuilder("Root").Init(std::move(rootInit)));
  DefineClass(ClassBuilder("Mid", "Root"));
  DefineClass(ClassBuilder("Leaf", "Mid").Init(Init("Leaf")));
  FunctionBuilder main("main");
  main.Line(8).New("Leaf", 0, true);
  EXPECT_FALSE(Run(Define(main)));
  EXPECT_EQ(TakeException(), std::string(kLockedText) +
                                 "\nat Root._g_init [root.qm:3]"
                                 "\nat Leaf._g_init [test.qm:0]"
                                 "\nat main [test.qm:8]");
  EXPECT_TRUE(Events().empty());
  ExpectAtRest();
  vm->objectPool.YoungGC();
  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 0);
}

TEST_F(ObjectCreateTest, SuperWithoutAParentFails) {
  FunctionBuilder ctor("Alone", "Alone");
  ctor.Line(2).PushConst(IntValue(1)).Add<CodeSuperInit3>().argCount = 1;
  DefineClass(ClassBuilder("Alone").Constructor(std::move(ctor)));
  FunctionBuilder main("main");
  main.Line(5).New("Alone", 0, true);
  EXPECT_FALSE(Run(Define(main)));
  EXPECT_EQ(TakeException(), "NotFindException:can't find 'super'\nat Alone.Alone [test.qm:2]\nat main [test.qm:5]");
  ExpectAtRest();
}

// A native class's construction hook runs as its constructor, with the new
// object as its receiver, also as the parent of a script class.
IQMObject* NativeInit(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* first = static_cast<QMObjectHandle*>(args.GetQMObject(0));
  Events().push_back(std::string("native ") + std::to_string(args.Size()) + " " +
                     std::to_string(first != nullptr ? first->IntVal() : -1) + ":" +
                     static_cast<ClassObject*>(self)->GetQMClassName());
  return nullptr;
}

TEST_F(ObjectCreateTest, NativeConstructorsRunWithTheNewObject) {
  auto native = std::make_unique<CustomClassCode>("Native");
  native->constructor = NativeMethod("Native", "Native", &NativeInit, false);
  EnterClass(std::move(native));
  FunctionBuilder ctor("Derived", "Derived");
  ctor.PushConst(IntValue(7)).Add<CodeSuperInit3>().argCount = 1;
  DefineClass(ClassBuilder("Derived", "Native").Constructor(std::move(ctor)));
  FunctionBuilder main("main");
  main.PushConst(IntValue(3)).PushConst(IntValue(4)).New("Native", 2, true).New("Derived", 0, true);
  ASSERT_TRUE(Run(Define(main))) << TakeException();
  const std::vector<std::string> want = {"native 2 3:Native", "native 1 7:Native"};
  EXPECT_EQ(Events(), want);
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
