// The program records: function naming, method and member index arithmetic
// across a parent chain, the virtual cache, abstract classes and who frees
// which record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "ProgramBuilder.h"

using namespace qmtest;

namespace {
namespace QM_FILE_ID {

TEST(FunctionCodeTest, NamesFollowTheFileArgument) {
  struct Case {
    const char* file;
    const char* path;
    const char* cls;
    const char* func;
    const char* name;
    const char* expectFile;
    const char* expectPath;
  };
  const Case cases[] = {
      {"a.qm", "/root/a.qm", "Foo", "bar", "Foo.bar", "a.qm", "/root/a.qm"},
      {"a.qm", "/root/a.qm", nullptr, "bar", "bar", "a.qm", "/root/a.qm"},
      {"RegisterFunction", "", "net", "connect", "net.connect", "RegisterFunction", ""},
      {"a.qm", nullptr, nullptr, "bar", "bar", "a.qm", ""},
      // A null file leaves name, file and debug path empty whatever else is given.
      {nullptr, "/root/a.qm", "Foo", "bar", "", "", ""},
      {nullptr, nullptr, nullptr, nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    FunctionCode fn(c.file, c.path, c.cls, c.func);
    EXPECT_EQ(fn.name, c.name);
    EXPECT_EQ(fn.file, c.expectFile);
    EXPECT_EQ(fn.debugPath, c.expectPath);
  }
}

TEST(FunctionCodeTest, StartsEmptyAndUnregistered) {
  FunctionCode fn(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(fn.codes.empty());
  EXPECT_EQ(fn.parmCount, 0);
  EXPECT_EQ(fn.localCount, 0);
  EXPECT_EQ(fn.virtualFlag, FUNCTION_PLAIN);
  EXPECT_EQ(fn.returnsValue, 0);
  EXPECT_EQ(fn.kind, FUNCTION_SCRIPT);
  EXPECT_EQ(fn.ownerClass, nullptr);
  EXPECT_EQ(fn.ownerModule, nullptr);
  EXPECT_EQ(fn.nativeFunc, nullptr);
  EXPECT_EQ(fn.nativeClassFunc, nullptr);
  EXPECT_EQ(fn.index, -1);
}

TEST(FunctionCodeTest, DefaultValuesAreNullWhereNoneWasDeclared) {
  FunctionBuilder builder("f");
  builder.Parms(3).Default(1, IntValue(7));
  std::unique_ptr<FunctionCode> fn = builder.Build();
  EXPECT_EQ(fn->DefaultValue(0).type, QM_TYPE_NULL);
  EXPECT_EQ(fn->DefaultValue(1).type, QM_TYPE_INT);
  EXPECT_EQ(fn->DefaultValue(1).value.intVal, 7);
  EXPECT_EQ(fn->DefaultValue(2).type, QM_TYPE_NULL);
  // Outside the declared parameters (a record filled without defaults).
  EXPECT_EQ(fn->DefaultValue(3).type, QM_TYPE_NULL);
  EXPECT_EQ(fn->DefaultValue(-1).type, QM_TYPE_NULL);
}

TEST(FunctionCodeTest, OwnsItsNodes) {
  // Nodes of several classes, freed through CodeBase (ASan reports a leak or
  // a mismatched delete).
  FunctionBuilder builder("f");
  builder.Parms(1).PushLocal(0).PushConst(IntValue(2)).Math(CODE_MUL).ReturnValue();
  builder.Add<CodeSwitch3>().AddCase(QM_TYPE_INT, 1, 3);
  builder.Add<CodeMoveThisObj>(CODE_MOVE_TN_P, "m").path = {"a", "b"};
  std::unique_ptr<FunctionCode> fn = builder.Build();
  ASSERT_EQ(fn->codes.size(), 6u);
  EXPECT_EQ(fn->codes[2]->LoadType(), CODE_MUL);
  EXPECT_EQ(fn->returnsValue, 1);
}

// ---- classes ---------------------------------------------------------------

// A (members x y z; methods f g), B extends A (members p q; g overrides, h),
// C extends B (member r; f overrides).
struct ChainProgram {
  ChainProgram() {
    program.AddClass(ClassBuilder("C", "B").Members({"r"}).Method("f").Build());
    program.AddClass(
        ClassBuilder("A").Members({"x", "y", "z"}).Method("f").Method("g").Build());
    program.AddClass(ClassBuilder("B", "A").Members({"p", "q"}).Method("g").Method("h").Build());
    linked = program.Link();
    a = program.Class("A");
    b = program.Class("B");
    c = program.Class("C");
  }
  ProgramBuilder program;
  bool linked = false;
  ClassCode* a = nullptr;
  ClassCode* b = nullptr;
  ClassCode* c = nullptr;
};

TEST(ClassCodeTest, AddClassFuncGivesLocalIndexesAndOwnership) {
  ClassCode cls("A");
  cls.AddClassFunc("f", std::make_unique<FunctionCode>("a.qm", "", "A", "f"));
  cls.AddClassFunc("g", std::make_unique<FunctionCode>("a.qm", "", "A", "g"));
  EXPECT_EQ(cls.funcCount, 2);
  EXPECT_EQ(cls.FindFunc("f"), 0);
  EXPECT_EQ(cls.FindFunc("g"), 1);
  EXPECT_EQ(cls.GetFuncName("g")->ownerClass, &cls);

  // A second declaration of a name takes a new index and wins the maps; the
  // first record stays owned (and is freed) by the class.
  cls.AddClassFunc("f", std::make_unique<FunctionCode>("a.qm", "", "A", "f2"));
  EXPECT_EQ(cls.funcCount, 3);
  EXPECT_EQ(cls.FindFunc("f"), 2);
  EXPECT_EQ(cls.GetFuncName("f")->name, "A.f2");
  EXPECT_EQ(cls.GetFuncByIndex(0)->name, "A.f");
}

TEST(ClassCodeTest, KindByteTellsParentAndNativeClasses) {
  EXPECT_EQ(ClassCode("A").kind, CLASS_SCRIPT);
  EXPECT_EQ(ClassCode("B", "A").kind, CLASS_SCRIPT_WITH_PARENT);
  CustomClassCode native("Array");
  EXPECT_EQ(native.kind, CLASS_NATIVE);
  EXPECT_EQ(CustomClassCode::FromClass(&native), &native);
  ClassCode script("A");
  EXPECT_EQ(CustomClassCode::FromClass(&script), nullptr);
  EXPECT_EQ(CustomClassCode::FromClass(nullptr), nullptr);
  EXPECT_EQ(native.releaseFunc, nullptr);
  EXPECT_EQ(native.forEachFunc, nullptr);
}

TEST(ClassCodeTest, NativeClassIsFreedThroughTheBaseRecord) {
  // The engine's class vector holds ClassCode pointers; freeing a native one
  // through it must run the derived destructor (ASan: new-delete mismatch).
  std::unique_ptr<ClassCode> cls = std::make_unique<CustomClassCode>("Map");
  cls->constructor = std::make_unique<FunctionCode>("RegisterQMClass", "", "Map", "Map");
  cls->AddClassFunc("size", std::make_unique<FunctionCode>("RegisterQMClass", "", "Map", "size"));
  EXPECT_EQ(cls->FindFunc("size"), 0);
}

TEST(ClassCodeTest, MemberIndexesOfAChildStartBehindTheParents) {
  ChainProgram p;
  ASSERT_TRUE(p.linked);
  EXPECT_EQ(p.b->firstPropertyIndex, 3);
  EXPECT_EQ(p.b->FindProperty("p"), 3);
  EXPECT_EQ(p.b->FindProperty("q"), 4);
  EXPECT_EQ(p.b->FindProperty("x"), 0);
  EXPECT_EQ(p.b->PropertyCount(), 5);
  EXPECT_EQ(p.c->firstPropertyIndex, 5);
  EXPECT_EQ(p.c->FindProperty("r"), 5);
  EXPECT_EQ(p.c->FindProperty("z"), 2);
  EXPECT_EQ(p.c->PropertyCount(), 6);
  EXPECT_EQ(p.a->PropertyCount(), 3);
  EXPECT_EQ(p.c->FindProperty("none"), -1);
  // A parent never sees its children's members.
  EXPECT_EQ(p.a->FindProperty("p"), -1);
}

TEST(ClassCodeTest, MethodIndexesCoverTheChainAndTheNearestDeclarationWins) {
  ChainProgram p;
  ASSERT_TRUE(p.linked);
  // Index spaces: A 0-1 (f g), B 2-3 (g h), C 4 (f).
  EXPECT_EQ(p.a->funcCount, 2);
  EXPECT_EQ(p.b->firstFuncIndex, 2);
  EXPECT_EQ(p.b->funcCount, 4);
  EXPECT_EQ(p.c->firstFuncIndex, 4);
  EXPECT_EQ(p.c->funcCount, 5);

  struct Lookup {
    ClassCode* cls;
    const char* name;
    int32_t index;
    const char* record;
  };
  const Lookup lookups[] = {
      {p.a, "f", 0, "A.f"}, {p.a, "g", 1, "A.g"},  {p.a, "h", -1, nullptr},
      {p.b, "f", 0, "A.f"}, {p.b, "g", 2, "B.g"},  {p.b, "h", 3, "B.h"},
      {p.c, "f", 4, "C.f"}, {p.c, "g", 2, "B.g"},  {p.c, "h", 3, "B.h"},
      {p.c, "nope", -1, nullptr},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(std::string(l.cls->name) + "." + l.name);
    EXPECT_EQ(l.cls->FindFunc(l.name), l.index);
    FunctionCode* byName = l.cls->GetFuncName(l.name);
    if (l.record == nullptr) {
      EXPECT_EQ(byName, nullptr);
      continue;
    }
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->name, l.record);
    // The index found by name resolves to the same record through the chain.
    EXPECT_EQ(l.cls->GetFuncByIndex(l.index), byName);
  }
  // An overriding method sits above the parent's method count.
  EXPECT_GT(p.b->FindFunc("g"), p.a->funcCount - 1);
  // Indexes outside the chain resolve to nothing.
  EXPECT_EQ(p.a->GetFuncByIndex(2), nullptr);
  EXPECT_EQ(p.c->GetFuncByIndex(5), nullptr);
  EXPECT_EQ(p.c->GetFuncByIndex(-1), nullptr);
  EXPECT_EQ(p.c->GetFuncName(nullptr), nullptr);
}

TEST(ClassCodeTest, EveryRegisteredScriptClassHasAVirtualCache) {
  ChainProgram p;
  ASSERT_TRUE(p.linked);
  // The root class never gets SetParentClass; registration gave it its cache.
  for (ClassCode* cls : {p.a, p.b, p.c}) {
    SCOPED_TRACE(cls->name);
    ASSERT_NE(cls->virtualCache, nullptr);
    EXPECT_EQ(cls->virtualCacheSize, cls->funcCount);
    for (int32_t m = 0; m < cls->funcCount; ++m) EXPECT_EQ(cls->LoadVirtualCache(m), -1);
  }
  // Each class caches for receivers of exactly that class.
  p.a->StoreVirtualCache(0, 0);
  p.c->StoreVirtualCache(0, p.c->FindFunc("f"));
  EXPECT_EQ(p.a->LoadVirtualCache(0), 0);
  EXPECT_EQ(p.b->LoadVirtualCache(0), -1);
  EXPECT_EQ(p.c->LoadVirtualCache(0), 4);
  // Entries outside the cache read as unresolved and are never written.
  p.a->StoreVirtualCache(2, 1);
  p.a->StoreVirtualCache(-1, 1);
  EXPECT_EQ(p.a->LoadVirtualCache(2), -1);
  EXPECT_EQ(p.a->LoadVirtualCache(-1), -1);
}

TEST(ClassCodeTest, VirtualCacheEdgeCases) {
  // Not registered: no cache, every entry unresolved, stores ignored.
  ClassCode loose("Loose");
  loose.AddClassFunc("f", std::make_unique<FunctionCode>("a.qm", "", "Loose", "f"));
  EXPECT_EQ(loose.virtualCache, nullptr);
  loose.StoreVirtualCache(0, 0);
  EXPECT_EQ(loose.LoadVirtualCache(0), -1);

  // A class without methods gets an empty cache.
  ClassCode empty("Empty");
  empty.InitVirtualCache();
  EXPECT_NE(empty.virtualCache, nullptr);
  EXPECT_EQ(empty.virtualCacheSize, 0);
  EXPECT_EQ(empty.LoadVirtualCache(0), -1);

  // SetParentClass replaces the registration cache by one for the grown
  // index space, all entries unresolved again.
  ClassCode parent("P");
  parent.AddClassFunc("f", std::make_unique<FunctionCode>("a.qm", "", "P", "f"));
  parent.AddClassFunc("g", std::make_unique<FunctionCode>("a.qm", "", "P", "g"));
  parent.InitVirtualCache();
  ClassCode child("K", "P");
  child.AddClassFunc("h", std::make_unique<FunctionCode>("a.qm", "", "K", "h"));
  child.InitVirtualCache();
  child.StoreVirtualCache(0, 0);
  child.SetParentClass(&parent);
  EXPECT_EQ(child.virtualCacheSize, 3);
  for (int32_t m = 0; m < 3; ++m) EXPECT_EQ(child.LoadVirtualCache(m), -1);
}

// ---- abstract classes --------------------------------------------------------

// Root { f } <- Mid { g } <- Leaf { h }, Root <- Side { }, Lone { h }: what
// a class's descendants can be called by, their own methods and inherited
// ones alike; asked twice, since the first question gathers the answers.
TEST(ClassCodeTest, DescendantDeclaresSeesEveryLevelBelowOnly) {
  ProgramBuilder program;
  ClassCode* root = program.AddClass(ClassBuilder("Root").Method("f").Build());
  ClassCode* mid = program.AddClass(ClassBuilder("Mid", "Root").Method("g").Build());
  ClassCode* leaf = program.AddClass(ClassBuilder("Leaf", "Mid").Method("h").Build());
  ClassCode* side = program.AddClass(ClassBuilder("Side", "Root").Build());
  ClassCode* lone = program.AddClass(ClassBuilder("Lone").Method("h").Build());
  ASSERT_TRUE(program.Link());
  std::vector<ClassCode*> classes;
  for (const auto& cls : program.classes) classes.push_back(cls.get());
  classes.push_back(nullptr);  // a free slot of the class vector
  struct Case {
    ClassCode* owner;
    const char* name;
    bool declared;
  };
  const Case cases[] = {
      {root, "g", true},  {root, "h", true},   {root, "f", true},  // f: inherited by Mid, Leaf, Side
      {root, "x", false}, {mid, "h", true},    {mid, "g", true},   {mid, "f", true},
      {leaf, "h", false}, {leaf, "f", false},  {side, "f", false}, {side, "g", false},
      {lone, "h", false}, {lone, "f", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(c.owner->DescendantDeclares(c.name, classes), c.declared) << c.owner->name << " " << c.name;
    }
  }
}

TEST(ClassCodeTest, PureVirtualMethodsHaveNoBody) {
  ClassCode cls("Shape");
  FunctionBuilder area("area", "Shape");
  area.Virtual(FUNCTION_PURE_VIRTUAL);
  cls.AddClassFunc("area", area.Build());
  cls.AddClassFunc("name", std::make_unique<FunctionCode>("a.qm", "", "Shape", "name"));
  EXPECT_EQ(cls.isAbstract, 1);
  EXPECT_EQ(cls.pureVirtualNames, std::vector<std::string>{"area"});
  EXPECT_EQ(cls.GetFuncName("area")->kind, FUNCTION_NO_BODY);
  EXPECT_EQ(cls.GetFuncName("name")->kind, FUNCTION_SCRIPT);
}

TEST(ClassCodeTest, AbstractRulesAlongAChain) {
  using Names = std::vector<std::string>;
  // One class of a chain: its parent (empty for the root), its own pure
  // virtual methods and its own methods with a body.
  struct Level {
    const char* name;
    const char* parent;
    Names pure;
    Names defined;
  };
  struct Case {
    const char* what;
    std::vector<Level> chain;  // the last level is checked
    bool isAbstract;
    Names names;
  };
  const Case cases[] = {
      {"implements every inherited pure method",
       {{"P", "", {"f", "g"}, {}}, {"C", "P", {}, {"g", "f"}}}, false, {}},
      {"misses one inherited pure method",
       {{"P", "", {"f", "g"}, {}}, {"C", "P", {}, {"f"}}}, true, {"g"}},
      {"concrete parent", {{"P", "", {}, {"f"}}, {"C", "P", {}, {}}}, false, {}},
      {"own pure methods first, then the inherited unimplemented ones",
       {{"P", "", {"f", "g"}, {}}, {"C", "P", {"h"}, {"f"}}}, true, {"h", "g"}},
      {"grandchild implementing only the middle class's own pure method stays abstract",
       {{"P", "", {"f"}, {}}, {"C", "P", {"h"}, {}}, {"D", "C", {}, {"h"}}}, true, {"f"}},
      {"grandchild implementing everything is concrete",
       {{"P", "", {"f"}, {}}, {"C", "P", {"h"}, {}}, {"D", "C", {}, {"h", "f"}}}, false, {}},
      {"redeclaring an inherited pure method records it once",
       {{"P", "", {"f"}, {}}, {"C", "P", {"f"}, {}}}, true, {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramBuilder program;
    for (const Level& level : c.chain) {
      ClassBuilder cls(level.name, level.parent);
      for (const std::string& name : level.pure) cls.PureVirtual(name.c_str());
      for (const std::string& name : level.defined) cls.Method(name.c_str());
      program.AddClass(cls.Build());
    }
    ASSERT_TRUE(program.Link());
    ClassCode* probe = program.Class(c.chain.back().name);
    EXPECT_EQ(probe->isAbstract != 0, c.isAbstract);
    EXPECT_EQ(probe->pureVirtualNames, c.names);
  }
}

// ---- modules -----------------------------------------------------------------

TEST(ModuleCodeTest, FreesOnlyTheRecordsTheEngineDidNotTake) {
  // Records the engine took (index set) live in the engine's vectors.
  auto engineFunc = std::make_unique<FunctionCode>("m.qm", "", "m", "kept");
  engineFunc->index = 4;
  auto engineClass = std::make_unique<ClassCode>("m::Kept");
  engineClass->classIndex = 2;
  {
    ModuleCode module("m");
    EXPECT_EQ(module.index, -1);
    module.functions["kept"] = engineFunc.get();
    module.classes["Kept"] = engineClass.get();
    // Records nobody registered belong to the module (ASan: leak otherwise).
    auto* loose = new FunctionCode("m.qm", "", "m", "loose");
    module.functions["loose"] = loose;
    auto* looseClass = new ClassCode("m::Loose");
    looseClass->AddClassFunc("f", std::make_unique<FunctionCode>("m.qm", "", "m::Loose", "f"));
    module.classes["Loose"] = looseClass;
    module.variables["v"] = 7;
  }
  // Still alive and intact (ASan: use after free otherwise).
  EXPECT_EQ(engineFunc->name, "m.kept");
  EXPECT_EQ(engineClass->name, "m::Kept");
}

TEST(ModuleCodeTest, SharesRecordsWithTheProgramTables) {
  ProgramBuilder program;
  ModuleCode* module = program.AddModule("net");
  const int32_t var = program.AddModuleVariable(module, "port");
  FunctionCode* fn = program.AddModuleFunction(module, "open", FunctionBuilder("open", "net").Build());
  ClassCode* cls = program.AddModuleClass(module, "Socket", ClassBuilder("net::Socket").Build());
  EXPECT_EQ(module->index, 0);
  EXPECT_EQ(module->variables.at("port"), var);
  EXPECT_EQ(program.globalNames[static_cast<size_t>(var)], "net::port");
  EXPECT_EQ(module->functions.at("open"), fn);
  EXPECT_EQ(fn->ownerModule, module);
  EXPECT_NE(fn->index, -1);
  EXPECT_EQ(module->classes.at("Socket"), cls);
  EXPECT_EQ(program.FindClass("net::Socket"), cls->classIndex);
  // The program frees the module first, then the records (ASan checks it).
}

}  // namespace QM_FILE_ID
}  // namespace
