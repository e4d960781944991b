// "Map": key numbers and key identity across kinds, the order a foreach
// visits, the methods, deleting loops and the references kept entries hold.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ContainerFixture.h"
#include "QMObjectList.h"
#include "StringHash.h"

namespace {
namespace QM_FILE_ID {

class MapTest : public ContainerFixture {
 protected:
  // The entries in the map's order as key=value texts.
  std::string Contents(IQMObject* map) {
    std::string out;
    for (const auto& [number, entry] : StateOf<QMMapStruct>(map).entries) {
      out += (out.empty() ? "" : " ") + Text(entry.key) + "=" + Text(entry.value);
    }
    return out;
  }

  static uint64_t KeyNumber(IQMObject* key) {
    bool rejected = false;
    const uint64_t number = GetParmHash(key, rejected);
    EXPECT_FALSE(rejected);
    return number;
  }
};

uint64_t Compose(uint32_t high, uint32_t low) { return static_cast<uint64_t>(high) << 32 | low; }
uint32_t Hash(const char* text) { return static_cast<uint32_t>(BKDRHash(text, static_cast<int32_t>(strlen(text)))); }

TEST_F(MapTest, KeyNumbersByKind) {
  struct Case {
    const char* name;
    IQMObject* key;
    uint64_t number;
  };
  const Case cases[] = {
      {"int", Int(5), 0x7000000000000005u},
      {"negative int", Int(-1), 0x70000000FFFFFFFFu},
      {"uint", UInt(4294967295u), 0x70000000FFFFFFFFu},
      {"float", Float(1.0f), 0x200000003F800000u},
      {"string", Str("abc"), Compose(0x40000000u | 'a' << 16 | 'c' << 8 | 3, 96354)},
      {"empty string", Str(""), 0},
      // A byte from 0x80 up is sign-extended: it sets every high bit above it.
      {"string with a high first byte", Str("\xE4x"), Compose(0xFFE47802u, Hash("\xE4x"))},
      {"string with a NUL byte", Bytes("a\0b", 3), Compose(0x40000000u | 'a' << 16 | 'b' << 8 | 3,
                                                             static_cast<uint32_t>(BKDRHash("a\0b", 3)))},
      {"small long", Long(1), 0x8000000000000001u},
      {"long -1", Long(-1), 0x80000000FFFFFFFFu},
      {"long -2^31", Long(-2147483648LL), 0x8000000080000000u},
      {"long 2^31 - 1", Long(2147483647LL), 0x800000007FFFFFFFu},
      {"long -2^32 takes the text form", Long(-4294967296LL),
       Compose(0x80000000u | '-' << 16 | '6' << 8 | 11, Hash("-4294967296"))},
      {"long below -2^32", Long(-4294967297LL),
       Compose(0x80000000u | '-' << 16 | '7' << 8 | 11, Hash("-4294967297"))},
      {"long 2^32 takes the text form", Long(4294967296LL),
       Compose(0x80000000u | '4' << 16 | '6' << 8 | 10, Hash("4294967296"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyNumber(c.key), c.number);
  }
  int32_t length = 0;
  const char* bytes = Bytes("a\0b", 3)->BytesVal(length);
  EXPECT_EQ(GetStringParmHash(bytes, length), KeyNumber(Bytes("a\0b", 3)));
  EXPECT_EQ(GetStringParmHash("", 0), 0u);

  IQMObject* object = New("Array");
  EXPECT_EQ(KeyNumber(object), reinterpret_cast<uintptr_t>(object->ClassObjValue()));
  for (IQMObject* refused : {Null(), Bool(true), static_cast<IQMObject*>(nullptr)}) {
    bool rejected = false;
    EXPECT_EQ(GetParmHash(refused, rejected), 0u);
    EXPECT_TRUE(rejected);
  }
}

TEST_F(MapTest, KeyIdentity) {
  struct Case {
    const char* name;
    IQMObject* first;
    IQMObject* second;
    bool sameKey;
  };
  IQMObject* object = New("List");
  IQMObject* text = Str("key17");
  const Case cases[] = {
      {"int 1 and uint 1", Int(1), UInt(1), true},
      {"int -1 and uint 4294967295", Int(-1), UInt(4294967295u), true},
      {"int 1 and long 1", Int(1), Long(1), false},
      {"int 1 and float 1", Int(1), Float(1.0f), false},
      {"long 1 and float 1", Long(1), Float(1.0f), false},
      {"long 4294967297 and long 1", Long(4294967297LL), Long(1), false},
      {"long 2^40 and long 0", Long(1LL << 40), Long(0), false},
      {"long -1 and long 2^33 - 1", Long(-1), Long((1LL << 33) - 1), false},
      {"string 1 and int 1", Str("1"), Int(1), false},
      {"string with a NUL byte and its prefix", Bytes("a\0b", 3), Str("a"), false},
      {"one string in two handles", text, Own(engine->CloneQMObject(text)), true},
      {"a text and a byte range of its bytes", text, Bytes("key17", 5), true},
      {"strings of one length and ends", text, Str("key27"), false},
      {"two handles of one object", object, Own(engine->CloneQMObject(object)), true},
      {"two objects", object, New("List"), false},
      // Equal lengths, ends and hashes give one key number, yet two keys.
      {"colliding strings", Str("xAay"), Str("xBBy"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IQMObject* map = New("Map");
    EXPECT_EQ(CallText(map, "set", {c.first, Str("first")}), "true");
    EXPECT_EQ(CallText(map, "set", {c.second, Str("second")}), "true");
    EXPECT_EQ(CallText(map, "size"), c.sameKey ? "1" : "2");
    EXPECT_EQ(CallText(map, "get", {c.first}), c.sameKey ? "'second'" : "'first'");
    // The stored key handle is the one given last for that key number.
    if (c.sameKey) {
      EXPECT_EQ(Contents(map), Text(c.second) + "='second'");
    }
  }
}

// Longs beyond the signed 32-bit range share their low half with a long
// inside it (and with an int): each must still be a key of its own.
TEST_F(MapTest, LongsBeyond32BitsAreKeysOfTheirOwn) {
  const int64_t values[] = {
      0,
      5,
      -1,
      INT32_MIN,
      INT32_MAX,
      int64_t{INT32_MIN} - 1,
      int64_t{INT32_MAX} + 1,
      -4294967291LL,                  // high half all ones, low half 5
      4294967295LL,                   // 0xFFFFFFFF: low half of -1
      -4294967296LL,                  // 0xFFFFFFFF00000000: low half of 0
      4294967296LL,                   // 2^32
      -4294967297LL,                  // 2^32 + 1 below zero
      INT64_MIN,
      INT64_MAX,
      -5,
      4294967291LL,  // low half of -5
  };
  IQMObject* map = New("Map");
  for (const int64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(CallText(map, "add", {Long(value), Long(value)}), "true");
  }
  EXPECT_EQ(CallText(map, "size"), std::to_string(std::size(values)));
  for (const int64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(CallText(map, "get", {Long(value)}), Text(Long(value)));
  }
  // The ints keep keys apart from every long, whatever its low half.
  for (const int32_t value : {5, -1, 0, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(CallText(map, "get", {Int(value)}), "null");
    EXPECT_EQ(CallText(map, "add", {Int(value), Str("int")}), "true");
  }
  EXPECT_EQ(CallText(map, "size"), std::to_string(std::size(values) + 5));
}

// "Aa" and "BB" hash alike, so these texts share one key number: each must
// still be a key of its own for every method and a loop.
TEST_F(MapTest, StringsSharingAKeyNumberAreKeysOfTheirOwn) {
  const char* const texts[] = {"xAaAay", "xAaBBy", "xBBAay", "xBBBBy"};
  for (const char* text : texts) ASSERT_EQ(KeyNumber(Str(text)), KeyNumber(Str(texts[0])));
  IQMObject* map = New("Map", {Str("xAaAay"), Str("user"), Str("xBBBBy"), Str("admin")});
  EXPECT_EQ(CallText(map, "size"), "2");
  EXPECT_EQ(CallText(map, "add", {Str("xAaBBy"), Str("guest")}), "true");
  EXPECT_EQ(CallText(map, "add", {Str("xAaBBy"), Str("again")}), "false");
  EXPECT_EQ(CallText(map, "set", {Str("xBBAay"), Str("owner")}), "true");
  EXPECT_EQ(CallText(map, "set", {Str("xBBBBy"), Str("root")}), "true");
  EXPECT_EQ(CallText(map, "size"), "4");
  EXPECT_EQ(CallText(map, "get", {Str("xAaAay")}), "'user'");
  EXPECT_EQ(CallText(map, "get", {Str("xAaBBy")}), "'guest'");
  EXPECT_EQ(CallText(map, "get", {Str("xBBAay")}), "'owner'");
  EXPECT_EQ(CallText(map, "get", {Str("xBBBBy")}), "'root'");
  EXPECT_EQ(CallText(map, "get", {Str("xCCCCy")}), "null");
  // Keys of one number keep the order they came in.
  EXPECT_EQ(Contents(map), "'xAaAay'='user' 'xBBBBy'='root' 'xAaBBy'='guest' 'xBBAay'='owner'");
  EXPECT_EQ(CallText(map, "remove", {Str("xBBBBy")}), "'root'");
  EXPECT_EQ(CallText(map, "remove", {Str("xBBBBy")}), "null");
  EXPECT_EQ(CallText(map, "get", {Str("xAaAay")}), "'user'");
  EXPECT_EQ(Contents(map), "'xAaAay'='user' 'xAaBBy'='guest' 'xBBAay'='owner'");
  std::vector<std::string> keys;
  for (const Step& step : Loop(map, false, false)) keys.push_back(step.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"'xAaAay'", "'xAaBBy'", "'xBBAay'"}));
}

// Only a string of 256 MiB or more takes a key number in the ints' range
// (its length spills into the tag); such an entry is planted here under int
// 5's number, filled one by one and in one sorted step. Int lookups must
// still compare keys then, while the int that shares the number stays a key
// of its own; and a map emptied of it finds ints by number alone again.
TEST_F(MapTest, AnIntNeverAnswersForAnotherKindUnderItsNumber) {
  const int64_t number = static_cast<int64_t>(KeyNumber(Int(5)));
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted fill" : "one by one");
    QMMapStruct map;  // the fixture owns every handle: the map only points at them
    IQMObject* text = Str("stands for a text of 256 MiB");
    IQMObject* textValue = Str("text");
    if (sorted) {
      const QMMapEntry items[] = {{number - 1, MapValue{Int(-7), Int(0)}}, {number, MapValue{text, textValue}}};
      map.entries.assign_sorted(items, std::size(items));
    } else {
      map.entries.insert(number, MapValue{text, textValue});
    }
    EXPECT_EQ(map.FindInt(5), map.entries.end());
    const QMMapPlace missing = map.Seek(number, Int(5));
    EXPECT_EQ(missing.at, map.entries.end());
    EXPECT_FALSE(missing.found);
    ASSERT_TRUE(map.Insert(number, UInt(5), Int(55)));  // after the text: a key of its own
    EXPECT_FALSE(map.Insert(number, Int(5), Int(56)));
    const auto five = map.FindInt(5);
    ASSERT_NE(five, map.entries.end());
    EXPECT_EQ(Text(five->second.value), "55");
    const QMMapPlace present = map.Seek(number, Int(5));
    EXPECT_EQ(present.at, five);
    EXPECT_TRUE(present.found);
    EXPECT_EQ(Text(map.Find(number, text)->second.value), "'text'");
    map.entries.clear();
    map.entries.insert(number, MapValue{Int(5), Int(57)});
    ASSERT_NE(map.FindInt(5), map.entries.end());
    EXPECT_EQ(Text(map.FindInt(5)->second.value), "57");
    map.entries.clear();  // the handles stay the fixture's
  }
}

TEST_F(MapTest, ForEachVisitsInKeyNumberOrder) {
  IQMObject* object = New("Array");
  IQMObject* map = New("Map", {Int(1), Str("int"), Str("s"), Str("string"), Float(1.5f), Str("float"), Long(5),
                               Str("long"), object, Str("object"), Str("\xE4"), Str("high string"),
                               Long(-5000000000LL), Str("long text")});
  const std::vector<Step> forward = Loop(map, false, false);
  std::vector<std::string> order;
  for (const Step& step : forward) order.push_back(step.value);
  EXPECT_EQ(order, (std::vector<std::string>{"'long'", "'long text'", "'high string'", "'object'", "'float'",
                                             "'string'", "'int'"}));
  EXPECT_EQ(forward.front().key, "5L");
  EXPECT_EQ(forward.back().key, "1");
  std::vector<Step> reverse = Loop(map, false, true);
  std::reverse(reverse.begin(), reverse.end());
  EXPECT_EQ(reverse, forward);
  EXPECT_EQ(BeginLoop(New("Map"), false, false), nullptr);
}

TEST_F(MapTest, MethodTable) {
  IQMObject* map = New("Map", {Int(1), Str("x")});
  EXPECT_EQ(CallText(map, "add", {Int(1), Str("y")}), "false");
  EXPECT_EQ(CallText(map, "get", {Int(1)}), "'x'");
  EXPECT_EQ(CallText(map, "set", {Int(1), Str("y")}), "true");
  EXPECT_EQ(CallText(map, "get", {Int(1)}), "'y'");
  EXPECT_EQ(CallText(map, "add", {Str(""), Int(0)}), "true");  // the empty string is a key
  EXPECT_EQ(CallText(map, "get", {Str("")}), "0");
  EXPECT_EQ(CallText(map, "size"), "2");

  // Null and missing keys or values are refusals, never errors.
  EXPECT_EQ(CallText(map, "add", {Null(), Int(1)}), "false");
  EXPECT_EQ(CallText(map, "add", {Int(2)}), "false");
  EXPECT_EQ(CallText(map, "add"), "false");
  EXPECT_EQ(CallText(map, "set", {Null(), Int(1)}), "false");
  EXPECT_EQ(CallText(map, "set", {Int(2)}), "false");
  EXPECT_EQ(CallText(map, "get", {Null()}), "null");
  EXPECT_EQ(CallText(map, "get"), "null");
  EXPECT_EQ(CallText(map, "get", {Int(2)}), "null");
  EXPECT_EQ(CallText(map, "remove", {Null()}), "null");
  EXPECT_EQ(CallText(map, "remove", {Int(2)}), "null");
  EXPECT_EQ(CallText(map, "size"), "2");

  EXPECT_EQ(CallText(map, "remove", {Int(1)}), "'y'");
  EXPECT_EQ(Contents(map), "''=0");
  EXPECT_EQ(CallText(map, "clear"), "null");
  EXPECT_EQ(CallText(map, "size"), "0");
}

// The subscript write hook against set on a twin map: the same entries
// after inserts, replacements and refused keys, and no result object (the
// interpreter drops it unread).
TEST_F(MapTest, SubscriptWritesStoreAsSetDoesAndAnswerNothing) {
  IQMObject* written = New("Map");
  IQMObject* viaSet = New("Map");
  const auto write = [&](IQMObject* key, IQMObject* value) {
    QMObjectHandle* handles[2] = {nullptr, nullptr};
    vm->handlePool.NewObjectHandle(2, handles);
    ValueCopy(handles[0]->value, static_cast<QMObjectHandle*>(key)->value);
    ValueCopy(handles[1]->value, static_cast<QMObjectHandle*>(value)->value);
    QMObjectList list(handles, 2, vm->handlePool);
    IQMException* raised = nullptr;
    IQMObject* result = NativeClassOf(written)->bracketSetFunc(engine, list, ObjectOf(written), raised);
    list.End();
    EXPECT_EQ(raised, nullptr);
    return result;
  };
  struct Case {
    IQMObject* key;
    IQMObject* value;
    const char* setAnswer;
  };
  const Case cases[] = {
      {Int(7), Str("seven"), "true"},     {Str("k"), Int(1), "true"},      {Int(7), Str("SEVEN"), "true"},
      {Str("k"), Null(), "true"},         {Null(), Int(3), "false"},       {Float(1.5f), Int(2), "true"},
      {Bytes("a\0b", 3), Int(4), "true"}, {Str(""), Int(5), "true"},      {Long(1LL << 40), Int(6), "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.key));
    EXPECT_EQ(write(c.key, c.value), nullptr);
    EXPECT_EQ(CallText(viaSet, "set", {c.key, c.value}), c.setAnswer);
    EXPECT_EQ(Contents(written), Contents(viaSet));
  }
  EXPECT_EQ(CallText(written, "size"), "6");
  EXPECT_EQ(CallText(written, "get", {Int(7)}), "'SEVEN'");
}

TEST_F(MapTest, ConstructionTakesPairsAndKeepsTheFirstOfAKey) {
  EXPECT_EQ(Contents(New("Map", {Str("k"), Int(1), Str("j")})), "'k'=1");
  EXPECT_EQ(Contents(New("Map", {Str("k"), Int(1), Str("k"), Int(2)})), "'k'=1");
  EXPECT_EQ(Contents(New("Map", {Null(), Int(1), Str("k"), Int(2)})), "'k'=2");
  EXPECT_EQ(Contents(New("Map")), "");
}

TEST_F(MapTest, DeletingLoops) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    IQMObject* map = New("Map", {Int(1), Str("a"), Int(2), Str("b"), Int(3), Str("c")});
    std::vector<Step> expected{{"1", "'a'"}, {"2", "'b'"}, {"3", "'c'"}};
    if (reverse) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(DeleteAll(map, reverse), expected);
    EXPECT_EQ(Contents(map), "");
    EXPECT_EQ(StateOf<QMMapStruct>(map).guard.Word(), 0u);
  }
  IQMObject* map = New("Map", {Int(1), Str("a"), Int(2), Str("b"), Int(3), Str("c")});
  const auto visited = DeleteWhere(map, false, [](const Step& step) { return step.key == "2"; });
  EXPECT_EQ(visited, (std::vector<Step>{{"1", "'a'"}, {"2", "'b'"}, {"3", "'c'"}}));
  EXPECT_EQ(Contents(map), "1='a' 3='c'");
}

TEST_F(MapTest, RemovingMethodsInsideALoopRaiseWhileSettingSucceeds) {
  IQMObject* map = New("Map", {Int(1), Str("a"), Int(3), Str("c")});
  const auto visited = Loop(map, false, false, [&](const Step& step, IForEach&) {
    EXPECT_EQ(CallError(map, "remove", {Int(1)}), "ForEachException: remove() affecting 'foreach' being executed");
    EXPECT_EQ(CallError(map, "clear"), "ForEachException: clear() affecting 'foreach' being executed");
    EXPECT_EQ(CallText(map, "set", {Int(1), Str("A")}), "true");
    if (step.key == "1") {
      EXPECT_EQ(CallText(map, "add", {Int(2), Str("b")}), "true");
    }
  });
  EXPECT_EQ(visited, (std::vector<Step>{{"1", "'a'"}, {"2", "'b'"}, {"3", "'c'"}}));
  EXPECT_EQ(Contents(map), "1='A' 2='b' 3='c'");

  {
    OpenLoop deleting(*this, map, true);
    EXPECT_EQ(RefusedLoop(map, false), "SyncException: multi thread access at the same time! 'foreach'!");
  }
  EXPECT_EQ(CallText(map, "remove", {Int(2)}), "'b'");
}

// Emptying a map (clear, or the map's end) gives back every key and value
// once, in batches of a leaf's handles: counts on and around the batch size.
TEST_F(MapTest, EmptyingGivesBackEveryReferenceOnceWhateverTheCount) {
  IQMObject* object = New("List");
  IQMObject* text = Str("a value shared by many entries");
  ClassObject* objectValue = ObjectOf(object);
  const QMString* textValue = static_cast<QMObjectHandle*>(text)->value.value.stringVal;
  const int32_t objectBase = objectValue->GetRefCount();
  const int32_t textBase = textValue->GetRefCount();
  constexpr int32_t kLeaf = static_cast<int32_t>(QMMapEntries::kLeafCapacity);
  for (const int32_t count : {0, 1, kLeaf - 1, kLeaf, kLeaf + 1, 2 * kLeaf, 700}) {
    for (const bool byClear : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + (byClear ? " by clear" : " by the map's end"));
      IQMObject* map = New("Map");
      for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(CallText(map, "set", {Str(("k" + std::to_string(i)).c_str()), i % 2 == 0 ? object : text}), "true");
      }
      EXPECT_EQ(objectValue->GetRefCount(), objectBase + (count + 1) / 2);
      EXPECT_EQ(textValue->GetRefCount(), textBase + count / 2);
      if (byClear) {
        CallText(map, "clear");
        EXPECT_EQ(CallText(map, "size"), "0");
      } else {
        NativeClassOf(map)->releaseFunc(engine, ObjectOf(map), 1);
      }
      EXPECT_EQ(objectValue->GetRefCount(), objectBase);
      EXPECT_EQ(textValue->GetRefCount(), textBase);
    }
  }
}

TEST_F(MapTest, KeptKeysAndValuesHoldOneReferenceEach) {
  IQMObject* key = New("Array");
  IQMObject* value = New("List");
  ClassObject* keyObject = ObjectOf(key);
  ClassObject* valueObject = ObjectOf(value);
  const int32_t keyBase = keyObject->GetRefCount();
  const int32_t valueBase = valueObject->GetRefCount();

  IQMObject* map = New("Map", {key, value});
  EXPECT_EQ(CallText(map, "add", {Int(1), value}), "true");
  EXPECT_EQ(keyObject->GetRefCount(), keyBase + 1);
  EXPECT_EQ(valueObject->GetRefCount(), valueBase + 2);
  // Replacing an entry gives back both old handles.
  EXPECT_EQ(CallText(map, "set", {key, Int(0)}), "true");
  EXPECT_EQ(keyObject->GetRefCount(), keyBase + 1);
  EXPECT_EQ(valueObject->GetRefCount(), valueBase + 1);
  EXPECT_EQ(CallText(map, "get", {Int(1)}), "[List]");
  engine->ReleaseQMObject(CallUnowned(map, "remove", {Int(1)}).value);
  EXPECT_EQ(valueObject->GetRefCount(), valueBase);
  EXPECT_EQ(CallText(map, "set", {Int(7), value}), "true");

  GCList reported;
  NativeClassOf(map)->gcFunc(reported, ObjectOf(map));
  EXPECT_EQ(reported.Objects().size(), 4u);
  (void)DeleteAll(map, false);
  EXPECT_EQ(keyObject->GetRefCount(), keyBase);
  EXPECT_EQ(valueObject->GetRefCount(), valueBase);

  EXPECT_EQ(CallText(map, "set", {key, value}), "true");
  NativeClassOf(map)->releaseFunc(engine, ObjectOf(map), 1);
  EXPECT_EQ(keyObject->GetRefCount(), keyBase);
  EXPECT_EQ(valueObject->GetRefCount(), valueBase);
  EXPECT_EQ(CallText(map, "size"), "0");
}

// Whether every entry is found again by its key number and sequence number
// (without a walk over its number's run), the sequence numbers ascend along
// each run, and a sequence number past a run's last finds the run's end.
bool NamedBySequence(QMMapEntries& entries) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const uint64_t seq = entries.SeqAt(it);
    if (entries.lower_bound(it->first, seq) != it) return false;
    auto next = it;
    ++next;
    if (next != entries.end() && next->first == it->first && entries.SeqAt(next) <= seq) return false;
    if ((next == entries.end() || next->first != it->first) && entries.lower_bound(it->first, UINT64_MAX) != next) {
      return false;
    }
  }
  return true;
}

// The entries against an ordered multimap of the same operations: numbers
// drawn from a small range so that runs of one number span several leaves,
// inserts in scrambled order (every other one at the place a walk from
// lower_bound over the run of its number ends, as set and add find it),
// erasures from the middle, walks both ways.
TEST(MapEntriesTest, KeepTheOrderOfAnOrderedMultimap) {
  constexpr int32_t kCount = 6000;
  std::vector<char> tags(kCount);  // the entries' distinct (never read) key handles
  const auto tag = [&](int32_t i) { return reinterpret_cast<IQMObject*>(&tags[static_cast<size_t>(i)]); };
  QMMapEntries entries;
  std::multimap<int64_t, IQMObject*> expected;
  const auto same = [&] {
    if (entries.size() != expected.size()) return false;
    auto it = entries.begin();
    for (const auto& [number, key] : expected) {
      if (it == entries.end() || it->first != number || it->second.key != key) return false;
      ++it;
    }
    if (it != entries.end()) return false;
    auto back = entries.end();  // and backwards
    for (auto rit = expected.rbegin(); rit != expected.rend(); ++rit) {
      --back;
      if (back->first != rit->first || back->second.key != rit->second) return false;
    }
    return back == entries.begin();
  };
  uint32_t seed = 12345;
  const auto draw = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  const auto insert = [&](int32_t i, int64_t number) {
    if (i % 2 == 0) return entries.insert(number, MapValue{tag(i), nullptr});
    auto place = entries.lower_bound(number);
    while (place != entries.end() && place->first == number) ++place;
    return entries.insert(place, number, MapValue{tag(i), nullptr});
  };
  for (int32_t i = 0; i < kCount; ++i) {
    // Mostly few numbers (long runs), some far apart, negative ones included.
    const int64_t number = i % 3 == 0 ? static_cast<int64_t>(draw(40)) - 20
                                      : static_cast<int64_t>(draw(1u << 30)) * 977 - (int64_t{1} << 35);
    const auto at = insert(i, number);
    ASSERT_EQ(at->second.key, tag(i));
    expected.emplace(number, tag(i));
  }
  ASSERT_TRUE(same());
  ASSERT_TRUE(NamedBySequence(entries));
  for (int64_t number = -25; number < 25; ++number) {
    const auto found = entries.find(number);
    const auto wanted = expected.lower_bound(number);
    if (wanted == expected.end() || wanted->first != number) {
      EXPECT_EQ(found, entries.end());
    } else {
      ASSERT_NE(found, entries.end());
      EXPECT_EQ(found->second.key, wanted->second);  // the first of its run
    }
    const auto bound = entries.lower_bound(number);
    EXPECT_EQ(bound == entries.end(), wanted == expected.end());
    if (bound != entries.end() && wanted != expected.end()) { EXPECT_EQ(bound->second.key, wanted->second); }
  }
  // Erase two in three, walking from the front; erase answers the follower.
  int32_t step = 0;
  auto mirror = expected.begin();
  for (auto it = entries.begin(); it != entries.end(); ++step) {
    if (step % 3 != 0) {
      it = entries.erase(it);
      mirror = expected.erase(mirror);
      ASSERT_EQ(it == entries.end(), mirror == expected.end());
      if (it != entries.end()) { ASSERT_EQ(it->second.key, mirror->second); }
    } else {
      ++it;
      ++mirror;
    }
  }
  ASSERT_TRUE(same());
  ASSERT_TRUE(NamedBySequence(entries));
  for (int32_t i = 0; i < 500; ++i) {  // and again among the thinned leaves
    const int64_t number = static_cast<int64_t>(draw(40)) - 20;
    insert(i, number);
    expected.emplace(number, tag(i));
  }
  ASSERT_TRUE(same());
  ASSERT_TRUE(NamedBySequence(entries));
  while (!entries.empty()) {  // down to nothing from the back
    auto last = entries.end();
    const auto after = entries.erase(--last);
    EXPECT_EQ(after, entries.end());
    expected.erase(std::prev(expected.end()));
  }
  EXPECT_TRUE(same());
  EXPECT_EQ(entries.begin(), entries.end());
}

// Entries filled in one step, in runs of one number that straddle leaves and
// in counts around a leaf's capacity: the same order as inserting them one
// by one, and the leaves made so serve every later lookup, insert and erase.
TEST(MapEntriesTest, SortedFillsMatchInsertingOneByOne) {
  std::vector<char> tags(2000);
  const auto tag = [&](size_t i) { return reinterpret_cast<IQMObject*>(&tags[i]); };
  const size_t kCounts[] = {0, 1, QMMapEntries::kLeafCapacity - 1, QMMapEntries::kLeafCapacity,
                            QMMapEntries::kLeafCapacity + 1, 1000};
  for (const size_t count : kCounts) {
    SCOPED_TRACE(count);
    std::vector<QMMapEntry> items;
    for (size_t i = 0; i < count; ++i) {
      // Every fifth number repeats 150 times: runs longer than a leaf.
      const int64_t number = static_cast<int64_t>(i / 150) * 10 - 40 + (i % 5 == 0 ? 0 : static_cast<int64_t>(i % 150) + 1000);
      items.push_back(QMMapEntry{number, MapValue{tag(i), nullptr}});
    }
    std::stable_sort(items.begin(), items.end(), [](const QMMapEntry& a, const QMMapEntry& b) { return a.first < b.first; });
    QMMapEntries filled;
    QMMapEntries inserted;
    filled.assign_sorted(items.data(), items.size());
    for (const QMMapEntry& item : items) inserted.insert(item.first, item.second);
    const auto keys = [](const QMMapEntries& entries) {
      std::vector<std::pair<int64_t, IQMObject*>> out;
      for (const auto& [number, entry] : entries) out.emplace_back(number, entry.key);
      return out;
    };
    ASSERT_EQ(filled.size(), count);
    ASSERT_EQ(keys(filled), keys(inserted));
    EXPECT_TRUE(NamedBySequence(filled));
    for (const QMMapEntry& item : items) {
      const auto found = filled.find(item.first);
      ASSERT_NE(found, filled.end());
      EXPECT_EQ(found->second.key, inserted.find(item.first)->second.key);
    }
    // Later changes land as they would in the map filled one by one.
    for (size_t i = 0; i < 300; ++i) {
      const int64_t number = static_cast<int64_t>(i * 7919 % 1200) - 60;
      filled.insert(number, MapValue{tag(1000 + i), nullptr});
      inserted.insert(number, MapValue{tag(1000 + i), nullptr});
    }
    const auto eraseAt = [](QMMapEntries& entries, int64_t number) {
      const auto at = entries.lower_bound(number);
      entries.erase(at == entries.end() ? entries.begin() : at);
    };
    for (int64_t i = 0; i < 100; ++i) {
      eraseAt(filled, i * 13 - 40);
      eraseAt(inserted, i * 13 - 40);
    }
    EXPECT_EQ(keys(filled), keys(inserted));
    EXPECT_TRUE(NamedBySequence(filled));
    EXPECT_TRUE(NamedBySequence(inserted));
  }
}

// Keys inserted in and out of order, many more than a leaf holds.
TEST_F(MapTest, LargeMapsKeepKeyOrderThroughGrowthAndRemoval) {
  constexpr int32_t kCount = 3000;
  IQMObject* map = New("Map");
  for (int32_t i = 0; i < kCount; ++i) {
    const int32_t key = (i * 1009) % kCount;  // every key once, scrambled
    ASSERT_EQ(CallText(map, "add", {Int(key), Int(key * 2)}), "true");
  }
  for (int32_t key = 0; key < kCount; key += 7) ASSERT_EQ(CallText(map, "get", {Int(key)}), std::to_string(key * 2));
  for (int32_t i = 0; i < kCount; i += 2) {
    const int32_t key = (i * 1009) % kCount;
    ASSERT_EQ(CallText(map, "remove", {Int(key)}), std::to_string(key * 2));
  }
  std::vector<std::string> keys;
  for (const Step& step : Loop(map, false, false)) keys.push_back(step.key);
  std::vector<std::string> wanted;
  for (int32_t key = 0; key < kCount; ++key) {
    if (((key * 3) % kCount) % 2 == 1) wanted.push_back(std::to_string(key));  // i = key * 3 mod n inverts 1009
  }
  EXPECT_EQ(keys, wanted);
  EXPECT_EQ(CallText(map, "size"), std::to_string(wanted.size()));
  EXPECT_EQ(CallText(map, "clear"), "null");
  EXPECT_EQ(Contents(map), "");
  EXPECT_EQ(CallText(map, "add", {Int(1), Int(1)}), "true");
  EXPECT_EQ(Contents(map), "1=1");
}

// A loop's body adds many keys on both sides of the entry it stands on: the
// entries move between leaves, the loop still visits each entry at most once,
// exactly the added ones that lie ahead of it, and never loses its place.
TEST_F(MapTest, LoopsSurviveGrowthAroundTheirPosition) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    IQMObject* map = New("Map", {Int(1000), Str("a"), Int(2000), Str("b"), Int(3000), Str("c")});
    std::vector<std::string> keys;
    for (const Step& step : Loop(map, false, reverse, [&](const Step& step, IForEach&) {
           if (step.key != "2000") return;
           for (int32_t k = 1001; k < 2999; ++k) {
             if (k != 2000) { ASSERT_EQ(CallText(map, "add", {Int(k), Int(k)}), "true"); }
           }
         })) {
      keys.push_back(step.key);
    }
    std::vector<std::string> wanted{reverse ? "3000" : "1000", "2000"};
    if (reverse) {
      for (int32_t k = 1999; k >= 1001; --k) wanted.push_back(std::to_string(k));
      wanted.push_back("1000");
    } else {
      for (int32_t k = 2001; k <= 2998; ++k) wanted.push_back(std::to_string(k));
      wanted.push_back("3000");
    }
    EXPECT_EQ(keys, wanted);
    EXPECT_EQ(CallText(map, "size"), "2000");
    EXPECT_EQ(StateOf<QMMapStruct>(map).guard.Word(), 0u);
  }
}

// Deleting loops over many entries, deleting every other one while the body
// also adds ahead of the loop: what is left is exactly what was kept.
TEST_F(MapTest, DeletingLoopsOverManyEntries) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    IQMObject* map = New("Map");
    for (int32_t k = 0; k < 1000; ++k) ASSERT_EQ(CallText(map, "add", {Int(k * 2), Int(k)}), "true");
    int32_t visited = 0;
    (void)Loop(map, true, reverse, [&](const Step& step, IForEach& it) {
      ++visited;
      const int32_t key = std::stoi(step.key);
      if (key % 4 == 0) { EXPECT_TRUE(it.Del()); }
      // Odd keys next to the position, mostly on the side the loop has yet to visit.
      if (key < 200 && key % 2 == 0) {
        ASSERT_EQ(CallText(map, "add", {Int(reverse ? key - 1 : key + 1), Int(-1)}), "true");
      }
    });
    // One added key is not visited: forward, 1 lands before the entry that
    // deleting the first one left the loop on; reverse, -1 is the largest
    // int key number, behind the loop.
    EXPECT_EQ(visited, 1000 + 100 - 1);
    int32_t left = 0;
    for (const Step& step : Loop(map, false, false)) {
      const int32_t key = std::stoi(step.key);
      EXPECT_NE(key % 4, 0) << key;
      ++left;
    }
    EXPECT_EQ(left, 500 + 100);
  }
}

// More texts of one key number than a leaf holds: each stays a key of its
// own, in the order it came, through lookups, removal and a deleting loop.
TEST_F(MapTest, ManyStringsOfOneKeyNumber) {
  std::vector<std::string> texts;
  for (int32_t bits = 0; bits < 512; ++bits) {  // "Aa" and "BB" hash alike, in any sequence
    std::string text = "x";
    for (int32_t b = 0; b < 9; ++b) text += (bits >> b & 1) != 0 ? "BB" : "Aa";
    texts.push_back(text + "y");
  }
  IQMObject* map = New("Map");
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(KeyNumber(Str(texts[i].c_str())), KeyNumber(Str(texts[0].c_str())));
    ASSERT_EQ(CallText(map, "add", {Str(texts[i].c_str()), Int(static_cast<int32_t>(i))}), "true");
  }
  ASSERT_EQ(CallText(map, "add", {Str(texts[300].c_str()), Int(0)}), "false");
  for (size_t i = 0; i < texts.size(); i += 37) {
    ASSERT_EQ(CallText(map, "get", {Str(texts[i].c_str())}), std::to_string(i));
  }
  for (size_t i = 0; i < texts.size(); i += 3) {
    ASSERT_EQ(CallText(map, "remove", {Str(texts[i].c_str())}), std::to_string(i));
  }
  std::vector<std::string> values;
  const auto visited = DeleteWhere(map, true, [&](const Step& step) {
    values.push_back(step.value);
    return std::stoi(step.value) % 2 == 0;
  });
  std::vector<std::string> wanted;
  for (size_t i = texts.size(); i-- > 0;) {
    if (i % 3 != 0) wanted.push_back(std::to_string(i));
  }
  EXPECT_EQ(values, wanted);
  std::string left;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 3 != 0 && i % 2 != 0) left += (left.empty() ? "'" : " '") + texts[i] + "'=" + std::to_string(i);
  }
  EXPECT_EQ(Contents(map), left);
}

// Many texts of one key number (and of a second), among keys of numbers of
// their own, against a model of the map: entries named by (key number, the
// order they came in), a loop's position by such a name as every loop rule
// moves it. Random sets, adds, lookups and removals, and now and then a loop
// of each kind whose body deletes, sets and adds: every answer, every step
// of every loop and the contents after each loop match the model.
TEST_F(MapTest, CollidingKeysMatchAModelThroughEveryOperation) {
  using Name = std::pair<int64_t, uint64_t>;  // key number (signed order), then arrival
  struct Stored {
    size_t key;
    int32_t value;
  };
  std::vector<IQMObject*> keys;
  const auto pairs = [](int32_t bits, int32_t count) {
    std::string text;
    for (int32_t b = 0; b < count; ++b) text += (bits >> b & 1) != 0 ? "BB" : "Aa";
    return text;
  };
  for (int32_t bits = 0; bits < 700; ++bits) keys.push_back(Str(("x" + pairs(bits, 10) + "y").c_str()));
  for (int32_t bits = 0; bits < 100; ++bits) keys.push_back(Str(("q" + pairs(bits, 7) + "z").c_str()));
  for (int32_t i = 0; i < 40; ++i) {
    keys.push_back(Int(i * 7 - 100));
    keys.push_back(Str(("k" + std::to_string(i)).c_str()));
  }
  std::vector<int64_t> numbers;
  for (IQMObject* key : keys) numbers.push_back(static_cast<int64_t>(KeyNumber(key)));
  ASSERT_EQ(numbers[0], numbers[699]);
  ASSERT_EQ(numbers[700], numbers[799]);

  IQMObject* map = New("Map");
  std::map<Name, Stored> model;
  std::map<size_t, Name> nameOf;
  uint64_t arrivals = 0;
  uint32_t seed = 2024;
  const auto draw = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  // The model's store: a present key keeps its name, a new one comes last
  // among its number.
  const auto store = [&](size_t key, int32_t value) {
    const auto named = nameOf.find(key);
    if (named != nameOf.end()) {
      model[named->second].value = value;
      return;
    }
    const Name name{numbers[key], ++arrivals};
    model[name] = Stored{key, value};
    nameOf[key] = name;
  };
  const auto contents = [&] {
    std::string out;
    for (const auto& [name, stored] : model) {
      out += (out.empty() ? "" : " ") + Text(keys[stored.key]) + "=" + std::to_string(stored.value);
    }
    return out;
  };
  const auto after = [&](const Name& name) -> std::optional<Name> {
    const auto it = model.upper_bound(name);
    return it == model.end() ? std::nullopt : std::optional<Name>(it->first);
  };
  const auto before = [&](const Name& name) -> std::optional<Name> {
    const auto it = model.lower_bound(name);
    return it == model.begin() ? std::nullopt : std::optional<Name>(std::prev(it)->first);
  };
  // A body's changes: sets and adds of random keys, and (deleting loops)
  // deleting the current entry.
  const auto change = [&](int32_t value) {
    const size_t key = draw(static_cast<uint32_t>(keys.size()));
    if (draw(2) == 0) {
      EXPECT_EQ(CallText(map, "set", {keys[key], Int(value)}), "true");
      store(key, value);
    } else {
      const bool added = nameOf.count(key) == 0;
      EXPECT_EQ(CallText(map, "add", {keys[key], Int(value)}), added ? "true" : "false");
      if (added) store(key, value);
    }
  };
  const auto loop = [&](bool deleting, bool reverse, int32_t& value) {
    SCOPED_TRACE(std::string(deleting ? "deleting " : "") + (reverse ? "reverse loop" : "loop"));
    std::vector<Step> wanted;
    std::optional<Name> position;  // the model's loop: empty for the end position
    bool advance = true;
    if (!model.empty()) position = reverse ? std::prev(model.end())->first : model.begin()->first;
    const auto visited = Loop(map, deleting, reverse, [&](const Step& step, IForEach& it) {
      if (!position) {
        ADD_FAILURE() << "a step past the model's end: " << step.key;
        return;
      }
      const Stored& here = model.at(*position);
      wanted.push_back(Step{Text(keys[here.key]), std::to_string(here.value)});
      EXPECT_EQ(step, wanted.back());
      if (deleting && draw(3) == 0) {
        const Name gone = *position;
        const bool first = gone == model.begin()->first;
        const std::optional<Name> next = after(gone);
        const std::optional<Name> previous = before(gone);
        EXPECT_TRUE(it.Del());
        nameOf.erase(model.at(gone).key);
        model.erase(gone);
        if (reverse || first) {
          position = next;
          if (!reverse) advance = false;
        } else {
          position = previous;
        }
      }
      for (uint32_t n = draw(4); n > 0; --n) change(++value);
      // The next step, as the model's loop takes it.
      if (reverse) {
        if (position) {
          position = before(*position);
        } else if (!model.empty()) {
          position = std::prev(model.end())->first;
        }
      } else if (advance) {
        position = position ? after(*position) : std::nullopt;
      } else {
        advance = true;
      }
    });
    EXPECT_EQ(visited.size(), wanted.size());
    EXPECT_EQ(Contents(map), contents());
  };

  int32_t value = 0;
  for (int32_t round = 0; round < 4000; ++round) {
    const size_t key = draw(static_cast<uint32_t>(keys.size()));
    const bool present = nameOf.count(key) != 0;
    const std::string held = present ? std::to_string(model.at(nameOf.at(key)).value) : "null";
    switch (draw(7)) {
      case 0:
      case 1:
        ASSERT_EQ(CallText(map, "set", {keys[key], Int(++value)}), "true");
        store(key, value);
        break;
      case 2:
        ASSERT_EQ(CallText(map, "add", {keys[key], Int(++value)}), present ? "false" : "true");
        if (!present) store(key, value);
        break;
      case 3:
      case 4: ASSERT_EQ(CallText(map, "get", {keys[key]}), held) << Text(keys[key]); break;
      default:
        ASSERT_EQ(CallText(map, "remove", {keys[key]}), held) << Text(keys[key]);
        if (present) {
          model.erase(nameOf.at(key));
          nameOf.erase(key);
        }
        break;
    }
    if (round % 400 == 399) {  // each kind of loop, in turn
      const int32_t kind = round / 400 % 4;
      loop((kind & 1) != 0, (kind & 2) != 0, value);
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  EXPECT_EQ(CallText(map, "size"), std::to_string(model.size()));
  EXPECT_EQ(Contents(map), contents());
}

}  // namespace QM_FILE_ID
}  // namespace
