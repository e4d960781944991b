// The walk each container offers to readers that do not know its layout:
// it must hand over what a script's foreach sees, in the same order, and
// find by a subscript what the container's own methods find.
#include <bit>
#include <string>
#include <vector>

#include "ContainerFixture.h"
#include "ContainerWalk.h"

namespace {
namespace QM_FILE_ID {

// Compares each container kind's walk with two references: the fixture's reading foreach, and the
// container's own lookup methods. Every helper reaches the container through the state pointer
// held by its class object, not through the handle.
class ContainerWalkTest : public ContainerFixture {
 protected:
  // The walk functions take this state pointer, the user parameter of the handle's class object,
  // rather than the handle itself.
  static void* StateOfObject(IQMObject* handle) { return ObjectOf(handle)->GetUserParm(); }

  // The walk's elements as the fixture's loop steps print them: a Map
  // entry's key and value, a sequence element's value alone (its key is
  // left empty).
  std::vector<Step> Walked(IQMObject* object, ContainerKind kind) {
    // The Kind check confirms that ContainerWalkOf hands back the walk registered for the kind
    // asked for, not the walk of another container.
    const ContainerWalk& walk = ContainerWalkOf(kind);
    EXPECT_EQ(walk.Kind(), kind);
    std::vector<Step> steps;
    walk.ForEach(StateOfObject(object), [&](const ContainerElement& element) {
      IQMObject* key = const_cast<IQMObject*>(element.key);
      // A Map element's keyNumber must equal GetParmHash of its key, the number its subscripts and
      // key-number finds go by; the rejected flag is not checked here.
      if (kind == ContainerKind::kMap) {
        bool rejected = false;
        EXPECT_EQ(element.keyNumber, static_cast<int64_t>(GetParmHash(key, rejected))) << Text(key);
      } else {
        // A sequence's walk hands over no key, so any non-null key fails the test.
        EXPECT_EQ(key, nullptr);
      }
      steps.push_back({key != nullptr ? Text(key) : "", Text(const_cast<IQMObject*>(element.value))});
    });
    // Count must agree with the number of elements ForEach visited, which includes 0 for the empty
    // containers.
    EXPECT_EQ(walk.Count(StateOfObject(object)), static_cast<int64_t>(steps.size()));
    return steps;
  }

  // A reading foreach's steps, with a sequence's keys left empty.
  std::vector<Step> Looped(IQMObject* object, ContainerKind kind) {
    // For a sequence, Loop's steps carry keys that the walk never gives, so they are cleared
    // before the two are compared.
    std::vector<Step> steps = Loop(object, false, false);
    if (kind != ContainerKind::kMap) {
      for (Step& step : steps) step.key.clear();
    }
    return steps;
  }

  std::string Found(IQMObject* object, ContainerKind kind, ContainerSubscript subscript) {
    const IQMObject* value = ContainerWalkOf(kind).Find(StateOfObject(object), subscript);
    // A miss is shown as "none", so hits and misses compare as plain text in one table.
    return value != nullptr ? Text(const_cast<IQMObject*>(value)) : "none";
  }

  // At builds a subscript of any form with empty text, Named builds a text subscript with number
  // 0, and Position builds a kPosition subscript.
  static ContainerSubscript At(ContainerSubscript::Form form, int64_t number) { return {form, {}, number}; }
  static ContainerSubscript Named(const char* text) { return {ContainerSubscript::kText, text, 0}; }
  static ContainerSubscript Position(int64_t number) { return At(ContainerSubscript::kPosition, number); }
};

TEST_F(ContainerWalkTest, EveryContainerIsWalkedInItsForeachOrder) {
  struct Case {
    const char* name;
    ContainerKind kind;
    IQMObject* object;
    std::vector<Step> expected;
  };
  IQMObject* array = New("Array");
  for (IQMObject* value : {Int(1), Str("two"), Float(2.5f), Long(4), Bool(true)}) CallText(array, "add", {value});
  // After the five adds the array holds 1, 'two', 2.5, 4L, true; removing position 1 and then
  // inserting 'first' at 0 gives the expected walk 'first', 1, 2.5, 4L, true.
  CallText(array, "remove", {Int(1)});  // by position: "two" goes
  CallText(array, "insert", {Int(0), Str("first")});

  IQMObject* list = New("List");
  CallText(list, "addLast", {Int(2)});
  CallText(list, "addFirst", {Str("one")});
  CallText(list, "addLast", {Int(3)});
  CallText(list, "addLast", {Int(4)});
  // The list goes 2, then 'one' 2, then 'one' 2 3 4; popLast leaves 'one' 2 3.
  CallText(list, "popLast");

  // Keys of one number (the colliding strings; an int and a uint of the
  // same bits, which are one key, so the uint's pair is refused) and key
  // numbers of either sign.
  IQMObject* map = New("Map", {Str("xAaAay"), Str("user"), Int(-1), Str("int"), Str("xBBBBy"), Str("root"),
                               UInt(4294967295u), Str("uint"), Long(-5000000000LL), Str("long"), Float(1.5f),
                               Str("float"), Str("xAaBBy"), Str("guest")});
  // xBBBBy shares its key number with the other two texts. Removing it must leave both of them
  // findable and walked.
  CallText(map, "remove", {Str("xBBBBy")});

  // Of the seven pairs given, the uint's pair is refused and xBBBBy is removed, which leaves the
  // five map entries listed.
  const Case cases[] = {
      {"array", ContainerKind::kArray, array, {{"", "'first'"}, {"", "1"}, {"", "2.5"}, {"", "4L"}, {"", "true"}}},
      {"list", ContainerKind::kList, list, {{"", "'one'"}, {"", "2"}, {"", "3"}}},
      {"map",
       ContainerKind::kMap,
       map,
       {{"-5000000000L", "'long'"}, {"1.5", "'float'"}, {"'xAaAay'", "'user'"}, {"'xAaBBy'", "'guest'"}, {"-1", "'int'"}}},
      {"empty array", ContainerKind::kArray, New("Array"), {}},
      {"empty list", ContainerKind::kList, New("List"), {}},
      {"empty map", ContainerKind::kMap, New("Map"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked twice: the walk against the live foreach, and the walk against the
    // fixed list, so that a wrong order shared by both still fails.
    const std::vector<Step> walked = Walked(c.object, c.kind);
    EXPECT_EQ(walked, Looped(c.object, c.kind));
    EXPECT_EQ(walked, c.expected);
  }
}

TEST_F(ContainerWalkTest, ASubscriptFindsWhatTheMethodsFind) {
  IQMObject* array = New("Array");
  for (IQMObject* value : {Int(10), Str("eleven"), Int(12)}) CallText(array, "add", {value});
  IQMObject* list = New("List");
  for (IQMObject* value : {Int(20), Str("twenty-one"), Int(22)}) CallText(list, "addLast", {value});
  IQMObject* map = New("Map", {Str("xAaAay"), Str("user"), Str("xBBBBy"), Str("root"), Int(5), Str("five"),
                               Float(2.5f), Str("float"), Str(""), Str("empty")});
  bool rejected = false;
  // This ASSERT makes sure the two texts really share one key number; without it, the cases below
  // on texts of one number would prove nothing.
  const auto sharedNumber = static_cast<int64_t>(GetParmHash(Str("xBBBBy"), rejected));
  ASSERT_EQ(sharedNumber, static_cast<int64_t>(GetParmHash(Str("xAaAay"), rejected)));

  struct Case {
    const char* name;
    ContainerKind kind;
    IQMObject* object;
    ContainerSubscript subscript;
    std::string expected;
  };
  // A position outside 0 to size - 1, or a subscript form the container does not take, answers
  // "none" rather than failing.
  const Case cases[] = {
      {"array front", ContainerKind::kArray, array, Position(0), "10"},
      {"array back", ContainerKind::kArray, array, Position(2), "12"},
      {"array past the back", ContainerKind::kArray, array, Position(3), "none"},
      {"array before the front", ContainerKind::kArray, array, Position(-1), "none"},
      {"array by a text", ContainerKind::kArray, array, Named("1"), "none"},
      {"list middle", ContainerKind::kList, list, Position(1), "'twenty-one'"},
      {"list back", ContainerKind::kList, list, Position(2), "22"},
      {"list past the back", ContainerKind::kList, list, Position(3), "none"},
      {"list before the front", ContainerKind::kList, list, Position(-1), "none"},
      {"list by a text", ContainerKind::kList, list, Named("0"), "none"},
      // Texts of one key number are told apart by their bytes.
      {"map text, first of its number", ContainerKind::kMap, map, Named("xAaAay"), "'user'"},
      {"map text, second of its number", ContainerKind::kMap, map, Named("xBBBBy"), "'root'"},
      {"map text of that number never stored", ContainerKind::kMap, map, Named("xAaBBy"), "none"},
      {"map empty text", ContainerKind::kMap, map, Named(""), "'empty'"},
      {"map int", ContainerKind::kMap, map, At(ContainerSubscript::kIntBits, 5), "'five'"},
      {"map int not stored", ContainerKind::kMap, map, At(ContainerSubscript::kIntBits, 6), "none"},
      {"map float", ContainerKind::kMap, map,
       At(ContainerSubscript::kFloatBits, static_cast<int64_t>(std::bit_cast<uint32_t>(2.5f))), "'float'"},
      {"map key number: the first of it", ContainerKind::kMap, map,
       At(ContainerSubscript::kKeyNumber, sharedNumber), "'user'"},
      {"map key number not stored", ContainerKind::kMap, map, At(ContainerSubscript::kKeyNumber, 1), "none"},
      {"map by a position", ContainerKind::kMap, map, Position(0), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Found(c.object, c.kind, c.subscript), c.expected);
  }
  // The methods agree where a script can ask the same.
  EXPECT_EQ(CallText(array, "get", {Int(2)}), Found(array, ContainerKind::kArray, Position(2)));
  // get on a List reads at the list's cursor: begin and then next move it to position 1, and each
  // call answers "true" while the cursor is on an element.
  EXPECT_EQ(CallText(list, "begin"), "true");
  EXPECT_EQ(CallText(list, "next"), "true");
  EXPECT_EQ(CallText(list, "get"), Found(list, ContainerKind::kList, Position(1)));
  EXPECT_EQ(CallText(map, "get", {Str("xBBBBy")}), Found(map, ContainerKind::kMap, Named("xBBBBy")));
  EXPECT_EQ(CallText(map, "get", {Float(2.5f)}),
            Found(map, ContainerKind::kMap,
                  At(ContainerSubscript::kFloatBits, static_cast<int64_t>(std::bit_cast<uint32_t>(2.5f)))));
}

}  // namespace QM_FILE_ID
}  // namespace
