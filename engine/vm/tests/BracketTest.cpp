// obj[key] through the bracket hooks of a fake native map: reads, writes,
// compound assignments through a kept read, key kinds, refusing hooks and
// lock conflicts; every run leaves the stacks, the object's lock word and the
// references of the object and the keys as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "DispatchFixture.h"
#include "QMObjectList.h"

namespace {

using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::NullValue;

struct FakeMap {
  std::map<std::string, int32_t> entries;
  uint32_t lockWordInRead = 0;
  uint32_t lockWordInWrite = 0;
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
  const std::string key = KeyText(args);
  if (key == "sbad") {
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
  const std::string key = KeyText(args);
  const QMObject& value = static_cast<QMObjectList&>(args).Entry(1)->value;
  if (key == "sbad" || value.type != QM_TYPE_INT) {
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
    node.operand.index = 0;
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
    set.operand.index = 0;
    f.PushLocal(1);
    CodeCallBracket3& read = f.Add<CodeCallBracket3>(CODE_BRACKET_L);
    read.operand.index = 0;
    read.keepForWrite = 1;
    CodeMathAssign& add = f.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    add.operand.kind = OPERAND_BRACKET;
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

}  // namespace
