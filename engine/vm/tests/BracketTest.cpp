// obj[key] through the bracket hooks of a fake native map: reads, writes,
// compound assignments through a kept read, key kinds, refusing hooks and
// lock conflicts, from a local and from every other root form (variables,
// members of this, values parked on the result stack, property paths with
// and without super counts); every run leaves the stacks, the lock words and
// the references of the objects and the keys as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CompileHost.h"
#include "DispatchFixture.h"
#include "ProgramFixture.h"
#include "QMCompile3.h"
#include "QMObjectList.h"
#include "ScriptSource.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::NullValue;

// Keys the fake refuses: reads and writes of the int -1 and the string
// "bad"; writes of the int -2 (a read of it succeeds).
struct FakeMap {
  std::map<std::string, int32_t> entries;
  uint32_t lockWordInRead = 0;
  uint32_t lockWordInWrite = 0;
  // What a hook saw of the watched lock word (a root's) and of the map's
  // reference count.
  const LockWord* watched = nullptr;
  uint32_t watchedInRead = 0;
  uint32_t watchedInWrite = 0;
  int32_t refsInRead = 0;
  int32_t refsInWrite = 0;
  QuillmarVM3* vm = nullptr;
  ClassObject* object = nullptr;
};

FakeMap* g_map = nullptr;

// "i7" for the int 7, "sabc" for the string "abc", "" for anything else.
std::string KeyText(IQMObjectList& args) {
  const QMObject& key = static_cast<QMObjectList&>(args).Entry(0)->value;
  if (key.type == QM_TYPE_INT) return "i" + std::to_string(key.value.intVal);
  if (key.type == QM_TYPE_STRING) return std::string("s") + key.value.stringVal->GetText();
  return "";
}

IQMObject* FakeRead(IQuillmar*, IQMObjectList& args, IClassObject*, IQMException*& exceptionOut) {
  g_map->lockWordInRead = g_map->object->lockWord.Load();
  g_map->refsInRead = g_map->object->GetRefCount();
  if (g_map->watched != nullptr) g_map->watchedInRead = g_map->watched->Load();
  const std::string key = KeyText(args);
  if (key == "sbad" || key == "i-1") {
    exceptionOut = new QMSyncException("bad read");
    return nullptr;
  }
  auto it = g_map->entries.find(key);
  if (it == g_map->entries.end()) return nullptr;
  QMObjectHandle* result = nullptr;
  g_map->vm->handlePool.NewObjectHandle(1, &result);
  result->value.SetInt(it->second);
  result->HandOut();
  return result;
}

IQMObject* FakeWrite(IQuillmar*, IQMObjectList& args, IClassObject*, IQMException*& exceptionOut) {
  g_map->lockWordInWrite = g_map->object->lockWord.Load();
  g_map->refsInWrite = g_map->object->GetRefCount();
  if (g_map->watched != nullptr) g_map->watchedInWrite = g_map->watched->Load();
  const std::string key = KeyText(args);
  const QMObject& value = static_cast<QMObjectList&>(args).Entry(1)->value;
  if (key == "sbad" || key == "i-1" || key == "i-2" || value.type != QM_TYPE_INT) {
    exceptionOut = new QMSyncException("bad write");
    return nullptr;
  }
  g_map->entries[key] = value.value.intVal;
  return nullptr;
}

struct MapClassRecord {
  explicit MapClassRecord(bool writable) : mapClass("FakeMap") {
    mapClass.bracketGetFunc = FakeRead;
    if (writable) mapClass.bracketSetFunc = FakeWrite;
  }
  CustomClassCode mapClass;
};

class MapObject final : private MapClassRecord, public ClassObject {
 public:
  explicit MapObject(bool writable) : MapClassRecord(writable) {
    InitClassObject(&mapClass, nullptr);
    SetRefCount(1);
  }
};

class BracketTest : public DispatchFixture {
 protected:
  BracketTest() {
    g_map = &m_map;
    m_map.vm = vm.get();
    m_map.object = &m_object;
  }
  ~BracketTest() override { g_map = nullptr; }

  QMObject Cell(ClassObject& object) {
    QMObject cell;
    object.AddRef();
    cell.SetClassObject(&object);
    return cell;
  }

  // Slot 0 the map; returns m[key] (the key a constant, or the parameter in
  // slot 1 when absent).
  FunctionCode* Read(std::optional<QMObject> key) {
    FunctionBuilder f("read");
    f.Parms(2).Returns();
    if (!key.has_value()) f.PushLocal(1);
    CodeCallBracket3& node = f.Add<CodeCallBracket3>(CODE_BRACKET_L);
    node.operand.StoreIndex(0);
    node.key = key;
    f.ReturnValue();
    return Register(f);
  }
  // m[key] = value; m[key] += 5; return null (key in slot 1, value in slot 2).
  FunctionCode* WriteThenAdd() {
    FunctionBuilder f("write");
    f.Parms(3).Returns();
    f.PushLocal(2).PushLocal(1);
    CodeCallBracketSet3& set = f.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_L);
    set.operand.StoreIndex(0);
    f.PushLocal(1);
    CodeCallBracket3& read = f.Add<CodeCallBracket3>(CODE_BRACKET_L);
    read.operand.StoreIndex(0);
    read.keepForWrite = 1;
    CodeMathAssign& add = f.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    add.operand.StoreKind(OPERAND_BRACKET);
    add.right.constant = IntValue(5);
    f.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_CATCH);
    f.Return();
    return Register(f);
  }

  void ExpectReleased() {
    EXPECT_EQ(m_object.lockWord.Load(), 0u);
    EXPECT_EQ(m_object.GetRefCount(), 1);
    ExpectAtRest();
  }

  FakeMap m_map;
  MapObject m_object{true};
};

TEST_F(BracketTest, ReadsAndWritesByKeyKind) {
  QMObject text = StringCell("abc");
  const QMObject keys[] = {IntValue(7), text};
  for (const QMObject& key : keys) {
    SCOPED_TRACE(key.type);
    m_map.entries.clear();
    QMObject keyArg = key;
    ValueAddRef(keyArg);
    ASSERT_TRUE(Run(WriteThenAdd(), {Cell(m_object), keyArg, IntValue(10)}));
    (void)PopResult();  // null
    ASSERT_EQ(m_map.entries.size(), 1u);
    EXPECT_EQ(m_map.entries.begin()->second, 15);
    EXPECT_EQ(m_map.lockWordInWrite, static_cast<uint32_t>(vm->index) << 16);

    // The key popped, and as a constant.
    QMObject popped = key;
    ValueAddRef(popped);
    ASSERT_TRUE(Run(Read(std::nullopt), {Cell(m_object), popped}));
    EXPECT_EQ(PopInt(), 15);
    EXPECT_EQ(m_map.lockWordInRead, 1u);  // one reader counted
    ASSERT_TRUE(Run(Read(key), {Cell(m_object), NullValue()}));
    EXPECT_EQ(PopInt(), 15);
    ExpectReleased();
  }
  EXPECT_EQ(text.value.stringVal->GetRefCount(), 1);
  ValueRelease(text);
}

TEST_F(BracketTest, MissingKeysReadNullAndHooksCanRefuse) {
  ASSERT_TRUE(Run(Read(IntValue(1)), {Cell(m_object), NullValue()}));
  EXPECT_EQ(PopResult().type, QM_TYPE_NULL);

  QMObject bad = StringCell("bad");
  EXPECT_FALSE(Run(Read(bad), {Cell(m_object), NullValue()}));
  EXPECT_NE(TakeException().find("bad read"), std::string::npos);
  ExpectReleased();
  ValueRelease(bad);
}

TEST_F(BracketTest, OnlyNativeObjectsWithHooksAreSubscripted) {
  FunctionCode* read = Read(IntValue(0));
  for (const QMObject& value : {NullValue(), IntValue(3)}) {
    EXPECT_FALSE(Run(read, {value, NullValue()}));
    EXPECT_NE(TakeException().find("[]"), std::string::npos);
    ExpectAtRest();
  }
  // A class with a read hook alone cannot be written.
  MapObject readOnly{false};
  m_map.object = &readOnly;
  EXPECT_FALSE(Run(WriteThenAdd(), {Cell(readOnly), IntValue(1), IntValue(2)}));
  EXPECT_NE(TakeException().find("[]"), std::string::npos);
  EXPECT_TRUE(m_map.entries.empty());
  EXPECT_EQ(readOnly.GetRefCount(), 1);
  ExpectAtRest();
}

TEST_F(BracketTest, ObjectsHeldByAnotherInterpreterAreRefused) {
  // A write while another interpreter reads; a read while another writes.
  ASSERT_EQ(m_object.lockWord.TryShared(2), SharedHold::kCounted);
  EXPECT_FALSE(Run(WriteThenAdd(), {Cell(m_object), IntValue(1), IntValue(2)}));
  EXPECT_NE(TakeException().find("FakeMap"), std::string::npos);
  m_object.lockWord.ReleaseShared(SharedHold::kCounted);
  EXPECT_TRUE(m_map.entries.empty());

  ASSERT_TRUE(m_object.lockWord.TryExclusive(2));
  EXPECT_FALSE(Run(Read(IntValue(1)), {Cell(m_object), NullValue()}));
  EXPECT_NE(TakeException().find("FakeMap"), std::string::npos);
  m_object.lockWord.ReleaseExclusive();
  ExpectReleased();
}

// ---- roots other than a local ------------------------------------------------

// The lock word a hook samples: a root variable's or a path member's.
enum class Watch { kNone, kG, kH, kBox, kNext, kBaseM };

// The map is a pooled native object. A Holder (derived from Base, both with
// a member m) holds it in box and in Base's m, an int in its own m, and
// itself in next; the global g holds the map, the global h the holder. The
// classes come from the test: built by hand or compiled.
class MapFixture : public ProgramFixture {
 protected:
  MapFixture() {
    g_map = &m_map;
    m_map.vm = vm.get();
    CustomClassCode* mapClass = NativeClass("FakeMap", false);
    mapClass->bracketGetFunc = FakeRead;
    mapClass->bracketSetFunc = FakeWrite;
    map = NewObject(mapClass);
    m_map.object = map;
  }
  ~MapFixture() override {
    if (holder != nullptr) Member(holder, "next")->DropValue();
    g_map = nullptr;
  }

  // Makes the holder of the classes Base and Holder, and the globals.
  void WireHolder() {
    base = m_program.Class("Base");
    holderClass = m_program.Class("Holder");
    ASSERT_TRUE(base != nullptr && holderClass != nullptr);
    holder = NewObject(holderClass);
    BaseM()->value = Holding(map);
    Member(holder, "m")->value = IntValue(0);
    Member(holder, "box")->value = Holding(map);
    Member(holder, "next")->value = Holding(holder);
    g = AddGlobal("g", Holding(map));
    h = AddGlobal("h", Holding(holder));
  }

  QMObjectHandle* BaseM() { return holder->GetProperty(base->FindProperty("m")); }
  const LockWord* Watched(Watch watch) {
    switch (watch) {
      case Watch::kG: return &Global(g)->lockWord;
      case Watch::kH: return &Global(h)->lockWord;
      case Watch::kBox: return &Member(holder, "box")->lockWord;
      case Watch::kNext: return &Member(holder, "next")->lockWord;
      case Watch::kBaseM: return &BaseM()->lockWord;
      default: return nullptr;
    }
  }

  // Every lock word back at 0, every count as after WireHolder, every stack
  // at rest.
  void ExpectReleased() {
    for (const LockWord* word :
         {&map->lockWord, &holder->lockWord, &Global(g)->lockWord, &Global(h)->lockWord, &BaseM()->lockWord,
          &Member(holder, "m")->lockWord, &Member(holder, "box")->lockWord, &Member(holder, "next")->lockWord}) {
      EXPECT_EQ(word->Load(), 0u);
    }
    EXPECT_EQ(map->GetRefCount(), kMapRefs);
    EXPECT_EQ(holder->GetRefCount(), kHolderRefs);
    ExpectAtRest();
  }

  // Counts at rest: the map's own, g, box and Base's m; the holder's own,
  // h and next.
  static constexpr int32_t kMapRefs = 4;
  static constexpr int32_t kHolderRefs = 3;

  FakeMap m_map;
  ClassObject* map = nullptr;
  ClassCode* base = nullptr;
  ClassCode* holderClass = nullptr;
  ClassObject* holder = nullptr;
  int32_t g = -1;
  int32_t h = -1;
};

// Hand-built nodes: pick() and pickHolder() answer g and h, for roots parked
// on the result stack. Every test function runs in Holder's scope with the
// holder as receiver and, for local roots, as its one parameter.
class BracketRootTest : public MapFixture {
 protected:
  BracketRootTest() {
    DefineClass(ClassBuilder("Base").Members({"m"}));
    DefineClass(ClassBuilder("Holder", "Base").Members({"m", "box", "next"}));
    WireHolder();
    FunctionBuilder pick("pick");
    pick.Returns().PushGlobal("g").ReturnValue();
    Define(pick);
    FunctionBuilder pickHolder("pickHolder");
    pickHolder.Returns().PushGlobal("h").ReturnValue();
    Define(pickHolder);
  }
};

// How a root form is written and what it holds while its hook runs.
struct RootForm {
  const char* label;
  int32_t code;                         // the read code as emitted (a write is 31 further)
  int32_t resolved;                     // the read code after the first run
  const char* root;                     // root name; "" for a local or parked root
  std::vector<std::string> path;
  std::vector<int32_t> supers;          // empty: no super counts
  const char* park;                     // function whose result is the parked root, or null
  bool local;                           // the root is local slot 0 (the holder)
  Watch watched;
  uint32_t watchedInHook;               // the watched word while a read or write hook runs
  int32_t extraRefs;                    // the map's count above rest while the hook runs
};

enum class Op { kRead, kWrite, kCompound, kIncrement };

// Builds the statement op on form with the int key: a read returns the
// element; a write (value and key popped) stores 10; a compound assignment
// (key popped) adds 5; an increment adds 1.
void EmitOp(FunctionBuilder& f, const RootForm& form, Op op, int32_t key) {
  const auto root = [&](PropertyBase& operand) {
    operand.rootName = form.root;
    operand.path = form.path;
    operand.superCounts = form.supers;
    operand.pathHasSuper = form.supers.empty() ? 0 : 1;
    if (form.local) AtSlot(operand, 0);
  };
  const auto park = [&] {
    if (form.park != nullptr) Call(f, CODE_CALL_GN, form.park, {}, 0).toResultStack = 1;
  };
  if (op == Op::kWrite) {
    f.PushConst(IntValue(10)).PushConst(IntValue(key));
    park();
    root(f.Add<CodeCallBracketSet3>(form.code + (CODE_BRACKET_SET_L - CODE_BRACKET_L)).operand);
    f.Return();
    return;
  }
  if (op == Op::kCompound) f.PushConst(IntValue(key));
  park();
  CodeCallBracket3& read = f.Add<CodeCallBracket3>(form.code);
  root(read.operand);
  if (op != Op::kCompound) read.key = IntValue(key);
  if (op == Op::kRead) {
    f.ReturnValue();
    return;
  }
  read.keepForWrite = 1;
  if (op == Op::kCompound) {
    CodeMathAssign& add = f.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    add.operand.StoreKind(OPERAND_BRACKET);
    add.right.constant = IntValue(5);
  } else {
    f.Add<CodeSelfAddDec3>(CODE_INC).operand.StoreKind(OPERAND_BRACKET);
  }
  CodeCallBracketSet3& writeBack = f.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_CATCH);
  writeBack.key.kind = OPERAND_BRACKET;
  writeBack.key.consume = 1;
  f.Return();
}

std::vector<RootForm> RootForms() {
  return {
      // A variable at the root is held for the whole step and holds the map.
      {"global", CODE_BRACKET_GN, CODE_BRACKET_GI, "g", {}, {}, nullptr, false, Watch::kG, 1, 0},
      {"member", CODE_BRACKET_TN, CODE_BRACKET_TI, "box", {}, {}, nullptr, false, Watch::kBox, 1, 0},
      // A parked root keeps its own reference until the hook returns.
      {"parked", CODE_BRACKET_S2, CODE_BRACKET_S2, "", {}, {}, "pick", false, Watch::kNone, 0, 1},
      // A path's holds are given back before the hook runs; the step keeps
      // the map alive by a reference of its own.
      {"local path", CODE_BRACKET_L_P, CODE_BRACKET_L_P, "", {"box"}, {}, nullptr, true, Watch::kBox, 0, 1},
      {"local path super", CODE_BRACKET_L_P_SUPER, CODE_BRACKET_L_P_SUPER, "", {"m"}, {1}, nullptr, true, Watch::kBaseM, 0,
       1},
      {"global path", CODE_BRACKET_GN_P, CODE_BRACKET_GI_P, "h", {"box"}, {}, nullptr, false, Watch::kH, 0, 1},
      {"global path super", CODE_BRACKET_GN_P, CODE_BRACKET_GI_P_SUPER, "h", {"m"}, {1}, nullptr, false,
       Watch::kH, 0, 1},
      {"member path", CODE_BRACKET_TN_P, CODE_BRACKET_TI_P, "next", {"box"}, {}, nullptr, false, Watch::kNext, 0,
       1},
      {"member path super", CODE_BRACKET_TN_P, CODE_BRACKET_TI_P_SUPER, "next", {"m"}, {1}, nullptr, false,
       Watch::kNext, 0, 1},
      {"parked path", CODE_BRACKET_S2_P, CODE_BRACKET_S2_P, "", {"box"}, {}, "pickHolder", false, Watch::kBox, 0,
       1},
      {"parked path super", CODE_BRACKET_S2_P_SUPER, CODE_BRACKET_S2_P_SUPER, "", {"m"}, {1}, "pickHolder", false,
       Watch::kBaseM, 0, 1},
  };
}

TEST_F(BracketRootTest, EveryRootFormReadsWritesAndWritesBack) {
  struct Outcome {
    Op op;
    int32_t key;
    int32_t result;      // what a read returns
    int32_t stored;      // entries[key] afterwards
    const char* failure;  // text of the exception, or null
  };
  const Outcome outcomes[] = {
      {Op::kRead, 7, 70, 70, nullptr},        {Op::kWrite, 7, 0, 10, nullptr},
      {Op::kCompound, 7, 0, 75, nullptr},     {Op::kIncrement, 7, 0, 71, nullptr},
      {Op::kRead, -1, 0, 0, "bad read"},      {Op::kWrite, -1, 0, 0, "bad write"},
      // The read succeeds and the write-back is refused: the kept entry's
      // references go all the same.
      {Op::kCompound, -2, 0, 20, "bad write"}, {Op::kIncrement, -1, 0, 0, "bad read"},
  };
  const uint32_t exclusive = static_cast<uint32_t>(vm->index) << 16;
  for (const RootForm& form : RootForms()) {
    for (const Outcome& outcome : outcomes) {
      SCOPED_TRACE(testing::Message() << form.label << ", op " << static_cast<int>(outcome.op) << ", key "
                                      << outcome.key);
      FunctionBuilder f(form.label);
      f.Parms(form.local ? 1 : 0).Returns().Line(3);
      EmitOp(f, form, outcome.op, outcome.key);
      FunctionCode* fn = RegisterIn(holderClass, f);
      m_map.watched = Watched(form.watched);
      // The first run resolves a name form, the second runs the resolved one.
      for (int run = 0; run < 2; ++run) {
        m_map.entries = {{"i7", 70}, {"i-2", 20}};
        m_map.watchedInRead = m_map.watchedInWrite = 99;
        m_map.refsInRead = m_map.refsInWrite = 0;
        const bool ran = form.local ? Run(fn, {Holding(holder)}, holder) : Run(fn, {}, holder);
        if (outcome.failure != nullptr) {
          EXPECT_FALSE(ran);
          const std::string text = TakeException();
          EXPECT_NE(text.find(outcome.failure), std::string::npos) << text;
          EXPECT_NE(text.find(std::string("at ") + form.label + " [test.qm:3]"), std::string::npos) << text;
        } else {
          ASSERT_TRUE(ran) << TakeException();
          if (outcome.op == Op::kRead) {
            EXPECT_EQ(PopInt(), outcome.result);
          } else {
            EXPECT_EQ(PopResult().type, QM_TYPE_NULL);
          }
        }
        const auto stored = m_map.entries.find("i" + std::to_string(outcome.key));
        EXPECT_EQ(stored == m_map.entries.end() ? 0 : stored->second, outcome.stored);
        // The read hook ran under a shared hold, the write hook exclusively.
        if (outcome.op != Op::kWrite) {
          EXPECT_EQ(m_map.lockWordInRead, 1u);
          EXPECT_EQ(m_map.refsInRead, kMapRefs + form.extraRefs);
          if (m_map.watched != nullptr) {
            EXPECT_EQ(m_map.watchedInRead, form.watchedInHook);
          }
        }
        if (outcome.op != Op::kRead && !(outcome.op == Op::kIncrement && outcome.failure != nullptr)) {
          EXPECT_EQ(m_map.lockWordInWrite, exclusive);
          // A write-back holds no root; its kept entry holds the map.
          const bool direct = outcome.op == Op::kWrite;
          EXPECT_EQ(m_map.refsInWrite, kMapRefs + (direct ? form.extraRefs : 1));
          if (m_map.watched != nullptr) {
            EXPECT_EQ(m_map.watchedInWrite, direct ? form.watchedInHook : 0u);
          }
        }
        ExpectReleased();
      }
      const int32_t resolved = outcome.op == Op::kWrite ? form.resolved + (CODE_BRACKET_SET_L - CODE_BRACKET_L)
                                                        : form.resolved;
      const size_t at = form.park != nullptr ? (outcome.op == Op::kWrite ? 3 : outcome.op == Op::kCompound ? 2 : 1)
                                             : (outcome.op == Op::kWrite ? 2 : outcome.op == Op::kCompound ? 1 : 0);
      EXPECT_EQ(fn->codes.at(at)->LoadType(), resolved);
    }
  }
}

TEST_F(BracketRootTest, RootsAndPathEndsWithoutHooksRaise) {
  AddGlobal("number", IntValue(3));
  struct Row {
    RootForm form;
    const char* text;
  };
  const Row rows[] = {
      {{"global", CODE_BRACKET_GN, 0, "number", {}, {}, nullptr, false, Watch::kNone, 0, 0},
       "NotFindException:can't find function '[]' in a number '3'"},
      {{"parked", CODE_BRACKET_S2, 0, "", {}, {}, "pickHolder", false, Watch::kNone, 0, 0},
       "NotFindException:can't find function '[]' in class 'Holder'"},
      // Without its super count the path ends at Holder's own m.
      {{"path", CODE_BRACKET_GN_P, 0, "h", {"m"}, {}, nullptr, false, Watch::kNone, 0, 0},
       "NotFindException:can't find function '[]' in a number '0'"},
      {{"path", CODE_BRACKET_TN_P, 0, "next", {"nothing"}, {}, nullptr, false, Watch::kNone, 0, 0}, "nothing"},
      {{"path", CODE_BRACKET_GN_P, 0, "number", {"box"}, {}, nullptr, false, Watch::kNone, 0, 0}, "box"},
  };
  for (const Row& row : rows) {
    for (const Op op : {Op::kRead, Op::kWrite, Op::kCompound}) {
      SCOPED_TRACE(testing::Message() << row.form.label << " " << row.form.root << ", op " << static_cast<int>(op));
      FunctionBuilder f("f");
      f.Returns();
      EmitOp(f, row.form, op, 7);
      m_map.entries.clear();
      EXPECT_FALSE(Run(RegisterIn(holderClass, f), {}, holder));
      const std::string text = TakeException();
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
      EXPECT_TRUE(m_map.entries.empty());
      ExpectReleased();
    }
  }
}

TEST_F(BracketRootTest, HeldRootsAndObjectsAreRefused) {
  const RootForm globalRoot{"global", CODE_BRACKET_GN, 0, "g", {}, {}, nullptr, false, Watch::kNone, 0, 0};
  const RootForm globalPath{"path", CODE_BRACKET_GN_P, 0, "h", {"box"}, {}, nullptr, false, Watch::kNone, 0, 0};
  const RootForm memberPath{"path", CODE_BRACKET_TN_P, 0, "next", {"box"}, {}, nullptr, false, Watch::kNone, 0, 0};
  const std::string objectText = "SyncException: multi thread access at object []! 'FakeMap' Object!";
  struct Row {
    const RootForm* form;
    Op op;
    LockWord* held;   // taken by another interpreter
    bool exclusive;   // else shared
    std::string text;
  } rows[] = {
      {&globalRoot, Op::kRead, &Global(g)->lockWord, true, "multi thread access at the same time! 'g'!"},
      {&globalRoot, Op::kWrite, &Global(g)->lockWord, true, "multi thread access at the same time! 'g'!"},
      {&globalPath, Op::kCompound, &Global(h)->lockWord, true, "multi thread access at the same time! 'h'!"},
      {&memberPath, Op::kRead, &Member(holder, "box")->lockWord, true, "box"},
      // A write needs the map free, a read only free of writers.
      {&globalPath, Op::kWrite, &map->lockWord, false, objectText},
      {&globalPath, Op::kRead, &map->lockWord, true, objectText},
      {&memberPath, Op::kIncrement, &map->lockWord, true, objectText},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.form->root << ", op " << static_cast<int>(row.op));
    FunctionBuilder f("f");
    f.Returns();
    EmitOp(f, *row.form, row.op, 7);
    FunctionCode* fn = RegisterIn(holderClass, f);
    m_map.entries = {{"i7", 70}};
    if (row.exclusive) {
      ASSERT_TRUE(row.held->TryExclusive(kOtherInterpreter));
    } else {
      ASSERT_EQ(row.held->TryShared(kOtherInterpreter), SharedHold::kCounted);
    }
    EXPECT_FALSE(Run(fn, {}, holder));
    const std::string text = TakeException();
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    if (row.exclusive) {
      row.held->ReleaseExclusive();
    } else {
      row.held->ReleaseShared(SharedHold::kCounted);
    }
    EXPECT_EQ(m_map.entries.at("i7"), 70);
    ExpectReleased();
  }
}

// ---- compiled scripts ------------------------------------------------------------

// Subscripts as the compiler emits them, run by the interpreter: a script is
// compiled from memory and its classes and functions are entered in the
// program tables as linking enters them (the script declares no globals and
// no member initialisers, so nothing needs relocating).
class BracketScriptTest : public MapFixture {
 protected:
  BracketScriptTest() {
    m_host.root = "/nonexistent-quillmar-test-root/";
    m_host.homePath = "/nonexistent-quillmar-test-home/";
    m_host.scriptSource = &m_source;
  }

  // Compiles text and enters its classes and functions; then wires the
  // script's Holder.
  void Load(const std::string& text) {
    ASSERT_TRUE(m_source.Add("t.qm", text));
    QMCompile3 compiler(m_host);
    ASSERT_TRUE(compiler.Compile("t")) << m_host.lastError;
    CompileFileCode& file = *m_host.caches.files.at("./t.qm");
    for (auto& cls : file.classes) EnterClass(std::move(cls));
    for (auto& fn : file.functions) {
      FunctionCode* entered = m_program.AddFunction(std::move(fn));
      gc.program.functions.push_back(entered);
      gc.program.functionNames[entered->name] = entered;
    }
    WireHolder();
  }
  FunctionCode* Function(const std::string& name) {
    FunctionCode* fn = m_program.Function(name);
    if (fn == nullptr) fn = holderClass->GetFuncName(name.c_str());
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

 private:
  CompileHostStub m_host;
  MemoryScriptSource m_source;
};

constexpr const char* kBracketScript =
    "class Base { var m; }\n"
    "class Holder extends Base {\n"
    "  var m, box, next;\n"
    "  function touch(k) {\n"
    "    box[k] += 1;\n"
    "    next.box[k]++;\n"
    "    super.m[k] = box[k] * 2;\n"
    "    return next.super.m[k];\n"
    "  }\n"
    "}\n"
    "function pick() { return g; }\n"
    "function pickHolder() { return h; }\n"
    "function readAll(o, k) {\n"
    "  return g[k] + o.box[k] + o.super.m[k] + pick()[k] + pickHolder().box[k] + pickHolder().super.m[k]\n"
    "         + h.box[k] + h.super.m[k];\n"
    "}\n"
    "function writeAll(o, k) {\n"
    "  g[k] = 1;\n"
    "  o.box[k] += 2;\n"
    "  o.super.m[k]++;\n"
    "  pick()[k] -= 1;\n"
    "  pickHolder().box[k] *= 5;\n"
    "  pickHolder().super.m[k] = pickHolder().box[k] + 1;\n"
    "  h.box[k]--;\n"
    "  h.super.m[k] <<= 1;\n"
    "  h.box[k] = h.super.m[k] + o.box[k];\n"
    "  return g[k];\n"
    "}\n"
    "function fails(o) {\n"
    "  o.box[7] += 1;\n"
    "  h.super.m[-2] += 1;\n"
    "}\n";

TEST_F(BracketScriptTest, CompiledSubscriptsOnEveryRoot) {
  Load(kBracketScript);
  // Every term reads the same element of the one map.
  for (int run = 0; run < 2; ++run) {
    m_map.entries = {{"i7", 70}};
    ASSERT_TRUE(Run(Function("readAll"), {Holding(holder), IntValue(7)})) << TakeException();
    EXPECT_EQ(PopInt(), 8 * 70);
    ExpectReleased();
  }
  // 1, +2, ++, -1, *5, read+1, --, <<1, then 30 + 30.
  for (int run = 0; run < 2; ++run) {
    m_map.entries.clear();
    ASSERT_TRUE(Run(Function("writeAll"), {Holding(holder), IntValue(7)})) << TakeException();
    EXPECT_EQ(PopInt(), 60);
    EXPECT_EQ(m_map.entries.at("i7"), 60);
    ExpectReleased();
  }
  // Members of this, with and without super, as roots and path roots.
  m_map.entries = {{"i7", 70}};
  ASSERT_TRUE(Run(Function("touch"), {IntValue(7)}, holder)) << TakeException();
  EXPECT_EQ(PopInt(), 144);
  EXPECT_EQ(m_map.entries.at("i7"), 144);
  ExpectReleased();
}

TEST_F(BracketScriptTest, AFailingHookFailsItsStatement) {
  Load(kBracketScript);
  // The second statement reads -2 (20) and cannot write it back.
  m_map.entries = {{"i7", 70}, {"i-2", 20}};
  EXPECT_FALSE(Run(Function("fails"), {Holding(holder)}));
  const std::string text = TakeException();
  EXPECT_NE(text.find("bad write"), std::string::npos) << text;
  EXPECT_NE(text.find("at fails [./t.qm:31]"), std::string::npos) << text;
  EXPECT_EQ(m_map.entries.at("i7"), 71);
  EXPECT_EQ(m_map.entries.at("i-2"), 20);
  ExpectReleased();
}

}  // namespace QM_FILE_ID
}  // namespace
