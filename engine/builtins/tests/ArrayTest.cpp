// "Array": methods with their bounds and messages, the foreach contract as
// the interpreter drives it, and the reference each kept element holds.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "ContainerFixture.h"
#include "QMObjectList.h"

namespace {
namespace QM_FILE_ID {

class ArrayTest : public ContainerFixture {
 protected:
  // An Array holding the ints of values.
  IQMObject* Ints(std::initializer_list<int32_t> values) {
    std::vector<IQMObject*> args;
    for (int32_t v : values) args.push_back(Int(v));
    return New("Array", args);
  }

  // The elements' texts in index order, read through the state.
  std::string Contents(IQMObject* array) {
    std::string out;
    for (IQMObject* element : StateOf<QMArrayStruct>(array).elements) {
      if (!out.empty()) out += ",";
      out += Text(element);
    }
    return "[" + out + "]";
  }
};

TEST_F(ArrayTest, ConstructionAppendsEveryArgumentInOrder) {
  EXPECT_EQ(Contents(New("Array")), "[]");
  // Construction appends each argument as given, and Contents shows each kind in its own form:
  // strings quoted ('a'), nulls as null, longs with an L suffix (7L).
  IQMObject* array = New("Array", {Int(1), Str("a"), Null(), Long(7)});
  EXPECT_EQ(Contents(array), "[1,'a',null,7L]");
  EXPECT_EQ(CallText(array, "size"), "4");
}

// Each case names an action, the text it returns and the contents left behind. Out-of-range insert
// and remove answer null and leave the array as it was, with no exception, unlike get and set
// below. Note the two index readings: insert truncates 2.9 to 2, while get reads a float index
// plainly as 0 and so gives the first element "1".
TEST_F(ArrayTest, MethodTable) {
  struct Case {
    const char* name;
    std::function<std::string(IQMObject*)> action;
    const char* result;
    const char* contents;
  };
  const Case cases[] = {
      {"add appends", [this](IQMObject* a) { return CallText(a, "add", {Int(9)}); }, "null", "[1,2,3,9]"},
      {"add without argument", [this](IQMObject* a) { return CallText(a, "add"); }, "null", "[1,2,3]"},
      {"insert at 0", [this](IQMObject* a) { return CallText(a, "insert", {Int(0), Int(9)}); },
       "null", "[9,1,2,3]"},
      {"insert at size appends",
       [this](IQMObject* a) { return CallText(a, "insert", {Int(3), Int(9)}); }, "null",
       "[1,2,3,9]"},
      {"insert past size",
       [this](IQMObject* a) { return CallText(a, "insert", {Int(4), Int(9)}); }, "null",
       "[1,2,3]"},
      {"insert at -1", [this](IQMObject* a) { return CallText(a, "insert", {Int(-1), Int(9)}); },
       "null", "[1,2,3]"},
      {"insert coerces a string index",
       [this](IQMObject* a) { return CallText(a, "insert", {Str("1"), Int(9)}); }, "null",
       "[1,9,2,3]"},
      {"insert truncates a float index",
       [this](IQMObject* a) { return CallText(a, "insert", {Float(2.9f), Int(9)}); }, "null",
       "[1,2,9,3]"},
      {"insert takes true as 1",
       [this](IQMObject* a) { return CallText(a, "insert", {Bool(true), Int(9)}); }, "null",
       "[1,9,2,3]"},
      {"insert refuses a huge float",
       [this](IQMObject* a) { return CallText(a, "insert", {Float(1e20f), Int(9)}); }, "null",
       "[1,2,3]"},
      {"insert without value", [this](IQMObject* a) { return CallText(a, "insert", {Int(0)}); },
       "null", "[1,2,3]"},
      {"get", [this](IQMObject* a) { return CallText(a, "get", {Int(2)}); }, "3", "[1,2,3]"},
      {"get without index", [this](IQMObject* a) { return CallText(a, "get"); }, "null", "[1,2,3]"},
      {"get reads an index plainly (a float is 0)",
       [this](IQMObject* a) { return CallText(a, "get", {Float(2.0f)}); }, "1", "[1,2,3]"},
      {"set replaces", [this](IQMObject* a) { return CallText(a, "set", {Int(1), Str("x")}); },
       "null", "[1,'x',3]"},
      {"set without value", [this](IQMObject* a) { return CallText(a, "set", {Int(1)}); }, "null",
       "[1,2,3]"},
      {"remove gives the element", [this](IQMObject* a) { return CallText(a, "remove", {Int(0)}); },
       "1", "[2,3]"},
      {"remove out of range", [this](IQMObject* a) { return CallText(a, "remove", {Int(5)}); },
       "null", "[1,2,3]"},
      {"remove at -1", [this](IQMObject* a) { return CallText(a, "remove", {Int(-1)}); }, "null",
       "[1,2,3]"},
      {"clear", [this](IQMObject* a) { return CallText(a, "clear"); }, "null", "[]"},
      {"resize down", [this](IQMObject* a) { return CallText(a, "resize", {Int(1)}); }, "null",
       "[1]"},
      {"resize to 0", [this](IQMObject* a) { return CallText(a, "resize", {Int(0)}); }, "null", "[]"},
      {"resize up with nulls", [this](IQMObject* a) { return CallText(a, "resize", {Int(5)}); },
       "null", "[1,2,3,null,null]"},
      {"resize up with a fill",
       [this](IQMObject* a) { return CallText(a, "resize", {Int(4), Str("f")}); }, "null",
       "[1,2,3,'f']"},
      {"resize to the same size", [this](IQMObject* a) { return CallText(a, "resize", {Int(3)}); },
       "null", "[1,2,3]"},
  };
  // Each case gets a fresh [1,2,3], so no case's changes reach the next one's expected contents.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IQMObject* array = Ints({1, 2, 3});
    EXPECT_EQ(c.action(array), c.result);
    EXPECT_EQ(Contents(array), c.contents);
  }
}

// The message prints the index as a signed 32-bit value. So UInt(4294967295) is reported as -1,
// the same as Int(-1). The final check shows a refused set changes nothing.
TEST_F(ArrayTest, OutOfBoundsIndexesRaiseWithTheSignedIndex) {
  IQMObject* empty = New("Array");
  IQMObject* three = Ints({1, 2, 3});
  EXPECT_EQ(CallError(empty, "get", {Int(0)}), "ArrayException: array index out of bounds : 0");
  EXPECT_EQ(CallError(three, "get", {Int(-1)}), "ArrayException: array index out of bounds : -1");
  EXPECT_EQ(CallError(three, "get", {Int(3)}), "ArrayException: array index out of bounds : 3");
  EXPECT_EQ(CallError(three, "get", {UInt(4294967295u)}), "ArrayException: array index out of bounds : -1");
  EXPECT_EQ(CallError(three, "set", {Int(3), Int(0)}), "ArrayException: array index out of bounds : 3");
  EXPECT_EQ(CallError(three, "set", {Int(-2), Int(0)}), "ArrayException: array index out of bounds : -2");
  EXPECT_EQ(Contents(three), "[1,2,3]");
}

// The last count is (1 << 26) + 1 = 67108865, one past 2^26. Negative counts, including INT32_MIN,
// are refused too, and none of them touches the two elements.
TEST_F(ArrayTest, ResizeRefusesCountsBeyondTheCapAndLeavesTheArray) {
  IQMObject* array = Ints({1, 2});
  EXPECT_EQ(CallError(array, "resize", {Int(-1)}), "ArrayException: array size out of bounds : -1");
  EXPECT_EQ(CallError(array, "resize", {Int(INT32_MIN)}),
            "ArrayException: array size out of bounds : -2147483648");
  EXPECT_EQ(CallError(array, "resize", {Int((1 << 26) + 1)}), "ArrayException: array size out of bounds : 67108865");
  EXPECT_EQ(Contents(array), "[1,2]");
}

// Growing makes one pooled handle per new element besides the vector: when
// memory runs out part way (here under an address-space limit, in a child
// process), the script gets an exception, the array stays as it was and the
// process goes on.
TEST_F(ArrayTest, ResizeBeyondTheMemoryLeftLeavesTheArrayAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // ASan and TSan reserve large shadow regions, so a 1 GiB address-space cap would fail for them
  // before the resize is even reached.
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  // With the threadsafe style, the child re-runs the test binary up to this death test rather than
  // forking the current process image. The limit set in the child never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IQMObject* array = Ints({1, 2, 3});
  // The vector of 30 million pointers fits; the handles do not.
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  auto resizeUnderTheLimit = [&] {
    const rlimit limit{kLimit, kLimit};
    // Exit code 2 makes a failed setrlimit show up as a wrong exit code, not as a passing run
    // without the limit.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const std::string error = CallError(array, "resize", {Int(30000000)});
    // The error and the unchanged contents go to stderr together. The expected pattern escapes the
    // brackets so that they match "[1,2,3]" literally.
    std::fprintf(stderr, "%s %s\n", error.c_str(), Contents(array).c_str());
    // _Exit ends the child without running destructors or atexit handlers, so the fixture's engine
    // is not torn down under the limit.
    std::_Exit(0);
  };
  EXPECT_EXIT(resizeUnderTheLimit(), ::testing::ExitedWithCode(0),
              "ArrayException: no memory for array size : 30000000 \\[1,2,3\\]");
#endif
}

// Resizing with an object fill stores the same ClassObject in both new slots. That adds exactly
// two references, and shrinking to 0 gives both back.
TEST_F(ArrayTest, ResizeWithAnObjectFillRefersToOneObject) {
  IQMObject* fill = New("List");
  ClassObject* object = ObjectOf(fill);
  const int32_t before = object->GetRefCount();
  IQMObject* array = New("Array");
  EXPECT_EQ(CallText(array, "resize", {Int(2), fill}), "null");
  const auto& elements = StateOf<QMArrayStruct>(array).elements;
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0]->ClassObjValue(), fill->ClassObjValue());
  EXPECT_EQ(elements[1]->ClassObjValue(), fill->ClassObjValue());
  EXPECT_EQ(object->GetRefCount(), before + 2);
  EXPECT_EQ(CallText(array, "resize", {Int(0)}), "null");
  EXPECT_EQ(object->GetRefCount(), before);
}

// A shrinking array gives its buffer's excess back, by every way elements
// leave; one that stays near its size keeps its buffer.
TEST_F(ArrayTest, ShrinkingGivesTheBuffersExcessBack) {
  constexpr int32_t kMany = 1000;
  const auto filled = [&] {
    IQMObject* array = New("Array");
    for (int32_t i = 0; i < kMany; i++) EXPECT_EQ(CallText(array, "add", {Int(i)}), "null");
    return array;
  };
  const auto capacity = [](IQMObject* array) { return StateOf<QMArrayStruct>(array).elements.capacity(); };

  IQMObject* removed = filled();
  const size_t full = capacity(removed);
  ASSERT_GE(full, static_cast<size_t>(kMany));
  // Removing 990 from the front leaves the last ten. The capacity must then be at most 40, four
  // times the size left.
  for (int32_t i = 0; i < kMany - 10; i++) CallText(removed, "remove", {Int(0)});
  EXPECT_EQ(Contents(removed), "[990,991,992,993,994,995,996,997,998,999]");
  EXPECT_LE(capacity(removed), static_cast<size_t>(4 * 10));

  IQMObject* resized = filled();
  EXPECT_EQ(CallText(resized, "resize", {Int(3)}), "null");
  EXPECT_EQ(Contents(resized), "[0,1,2]");
  // A resize down to 3 leaves no more capacity than QMArrayStruct::kKeptCapacity.
  EXPECT_LE(capacity(resized), QMArrayStruct::kKeptCapacity);

  IQMObject* cleared = filled();
  EXPECT_EQ(CallText(cleared, "clear"), "null");
  // Clearing gives the whole buffer back, so the capacity is exactly 0.
  EXPECT_EQ(capacity(cleared), 0u);

  IQMObject* looped = filled();
  // A deleting loop that drops every value but "7" shrinks the buffer the same way the methods do.
  DeleteWhere(looped, false, [](const Step& step) { return step.value != "7"; });
  EXPECT_EQ(Contents(looped), "[7]");
  EXPECT_LE(capacity(looped), QMArrayStruct::kKeptCapacity);

  // Removing a quarter keeps the buffer: no reallocation per change.
  IQMObject* kept = filled();
  // Removing 250 leaves 750 of the 1000, and the capacity must stay exactly what the full array
  // had.
  for (int32_t i = 0; i < kMany / 4; i++) CallText(kept, "remove", {Int(0)});
  EXPECT_EQ(capacity(kept), full);
}

TEST_F(ArrayTest, ForEachVisitsWithIndexKeys) {
  IQMObject* array = New("Array", {Str("a"), Str("b"), Str("c")});
  // The third argument reverses the order, and the keys stay the true indexes: 2, 1, 0.
  EXPECT_EQ(Loop(array, false, false), (std::vector<Step>{{"0", "'a'"}, {"1", "'b'"}, {"2", "'c'"}}));
  EXPECT_EQ(Loop(array, false, true), (std::vector<Step>{{"2", "'c'"}, {"1", "'b'"}, {"0", "'a'"}}));
  // An empty array gives no iterator at all, so the interpreter skips the body rather than
  // stepping an empty loop.
  EXPECT_EQ(BeginLoop(New("Array"), false, false), nullptr);  // empty: the body is skipped
  // A guard word of 0 after both loops shows each loop gave its hold back at the end.
  EXPECT_EQ(StateOf<QMArrayStruct>(array).guard.Word(), 0u);
}

TEST_F(ArrayTest, DeletingLoops) {
  IQMObject* forward = New("Array", {Str("a"), Str("b"), Str("c")});
  // A forward delete always removes index 0. The rest shift down each time, so every step's key is
  // "0".
  EXPECT_EQ(DeleteAll(forward, false), (std::vector<Step>{{"0", "'a'"}, {"0", "'b'"}, {"0", "'c'"}}));
  EXPECT_EQ(Contents(forward), "[]");

  IQMObject* reverse = New("Array", {Str("a"), Str("b"), Str("c")});
  // Deleting from the back shifts nothing, so the keys count down 2, 1, 0.
  EXPECT_EQ(DeleteAll(reverse, true), (std::vector<Step>{{"2", "'c'"}, {"1", "'b'"}, {"0", "'a'"}}));
  EXPECT_EQ(Contents(reverse), "[]");

  // Deleting only the middle element: the loop still reaches the last.
  IQMObject* some = Ints({1, 2, 3});
  const auto visited = DeleteWhere(some, false, [](const Step& step) { return step.value == "2"; });
  // Trace: key 0 holds 1, which is kept. Key 1 holds 2, which is deleted. Then 3 moves down into
  // index 1, so the third step is again key "1" and the loop still reaches it.
  EXPECT_EQ(visited, (std::vector<Step>{{"0", "1"}, {"1", "2"}, {"1", "3"}}));
  EXPECT_EQ(Contents(some), "[1,3]");
  EXPECT_EQ(StateOf<QMArrayStruct>(some).guard.Word(), 0u);
}

// Inside a loop, clear, remove and resize raise ForEachException. Add and set are allowed. The 3
// added during the first step is visited as a third step at key 2. Setting index 0 after it has
// been visited does not change what the loop reports.
TEST_F(ArrayTest, RemovingMethodsInsideALoopRaiseWhileAddingIsVisited) {
  IQMObject* array = Ints({1, 2});
  const auto visited = Loop(array, false, false, [&](const Step& step, IForEach&) {
    EXPECT_EQ(CallError(array, "clear"), "ForEachException: clear() affecting 'foreach' being executed");
    EXPECT_EQ(CallError(array, "remove", {Int(0)}), "ForEachException: remove() affecting 'foreach' being executed");
    EXPECT_EQ(CallError(array, "resize", {Int(0)}), "ForEachException: resize() affecting 'foreach' being executed");
    if (step.value == "1") {
      EXPECT_EQ(CallText(array, "add", {Int(3)}), "null");
    }
    EXPECT_EQ(CallText(array, "set", {Int(0), Int(10)}), "null");
  });
  EXPECT_EQ(visited, (std::vector<Step>{{"0", "1"}, {"1", "2"}, {"2", "3"}}));
  // The guard is given back: removing works again.
  EXPECT_EQ(CallText(array, "clear"), "null");
  EXPECT_EQ(Contents(array), "[]");
}

// Two plain loops can hold the guard at the same time, but a deleting loop is then refused. A
// deleting loop refuses both kinds. Each OpenLoop holds the guard until its block ends.
TEST_F(ArrayTest, ForEachGuardAdmitsReadersTogetherAndADeleterAlone) {
  const std::string refused = "SyncException: multi thread access at the same time! 'foreach'!";
  IQMObject* array = Ints({1});
  {
    OpenLoop reading(*this, array, false);
    OpenLoop nestedReading(*this, array, false);
    EXPECT_EQ(RefusedLoop(array, true), refused);
  }
  {
    OpenLoop deleting(*this, array, true);
    EXPECT_EQ(RefusedLoop(array, false), refused);
    EXPECT_EQ(RefusedLoop(array, true), refused);
  }
  EXPECT_EQ(StateOf<QMArrayStruct>(array).guard.Word(), 0u);
}

TEST_F(ArrayTest, IteratorAtTheEdges) {
  IQMObject* array = Ints({1});
  // A deleting forward iterator over [1]. The caller owns it and deletes it after End.
  IForEach* iterator = BeginLoop(array, true, false);
  ASSERT_NE(iterator, nullptr);
  // Del before any Next removes the element at index 0. The iterator then stays at index -1, so
  // GetValue has nothing, a second Del fails, and Next finds no element.
  EXPECT_TRUE(iterator->Del());
  EXPECT_EQ(iterator->GetValue(), nullptr);  // index -1 until Next
  EXPECT_FALSE(iterator->Del());
  EXPECT_FALSE(iterator->Next());
  EXPECT_EQ(iterator->GetValue(), nullptr);
  EXPECT_FALSE(iterator->Del());
  iterator->End(true);
  delete iterator;
}

// Every element holds one reference of its value while kept, and gives it
// back when it leaves the array: by set, remove, resize, clear and release.
TEST_F(ArrayTest, KeptElementsHoldOneReferenceEach) {
  IQMObject* element = New("Map");
  ClassObject* object = ObjectOf(element);
  const int32_t base = object->GetRefCount();

  // Two constructor arguments hold two references. Add and insert bring the count to base + 4,
  // with the array at [element ×4].
  IQMObject* array = New("Array", {element, element});
  EXPECT_EQ(object->GetRefCount(), base + 2);
  EXPECT_EQ(CallText(array, "add", {element}), "null");
  EXPECT_EQ(CallText(array, "insert", {Int(0), element}), "null");
  EXPECT_EQ(object->GetRefCount(), base + 4);
  // Replacing index 0 with an int drops one reference, leaving [1, element, element, element].
  EXPECT_EQ(CallText(array, "set", {Int(0), Int(1)}), "null");
  EXPECT_EQ(object->GetRefCount(), base + 3);
  EXPECT_EQ(CallText(array, "get", {Int(1)}), "[Map]");
  IQMObject* removed = CallUnowned(array, "remove", {Int(1)}).value;  // a copy of its own
  // The removed value comes back as a handle of its own that still holds a reference. The count
  // drops only when that handle is released.
  EXPECT_EQ(object->GetRefCount(), base + 3);
  engine->ReleaseQMObject(removed);
  EXPECT_EQ(object->GetRefCount(), base + 2);
  EXPECT_EQ(CallText(array, "resize", {Int(1)}), "null");  // [1, element, element] -> [1]
  EXPECT_EQ(object->GetRefCount(), base);
  // Growing from [1] to three with the element as fill adds two references, one for each new slot.
  EXPECT_EQ(CallText(array, "resize", {Int(3), element}), "null");
  EXPECT_EQ(object->GetRefCount(), base + 2);
  (void)DeleteAll(array, false);
  EXPECT_EQ(object->GetRefCount(), base);

  EXPECT_EQ(CallText(array, "add", {element}), "null");
  GCList reported;
  // After DeleteAll and one add, the array holds only the element, so gcFunc reports exactly that
  // one object.
  NativeClassOf(array)->gcFunc(reported, ObjectOf(array));
  ASSERT_EQ(reported.Objects().size(), 1u);
  EXPECT_EQ(reported.Objects()[0]->ClassObjValue(), element->ClassObjValue());

  NativeClassOf(array)->releaseFunc(engine, ObjectOf(array), 0);  // phase 0 keeps everything
  EXPECT_EQ(object->GetRefCount(), base + 1);
  // Phase 1 gives the last reference back and clears the user parameter, and size still answers 0
  // on the released array.
  NativeClassOf(array)->releaseFunc(engine, ObjectOf(array), 1);
  EXPECT_EQ(object->GetRefCount(), base);
  EXPECT_EQ(ObjectOf(array)->GetUserParm(), nullptr);
  EXPECT_EQ(CallText(array, "size"), "0");  // a released array is empty, not broken
}

// A bulk fill (a split) grows the buffer by doubling, past the size where a
// new buffer is made apart and the elements move over: every element stays,
// in order, and room is made only when the buffer is full. The handles are
// string handles made once and kept by the array as the split keeps them.
TEST_F(ArrayTest, BulkFillKeepsEveryElementInOrderAsTheBufferGrows) {
  IQMObject* array = New("Array");
  QMArrayStruct& state = StateOf<QMArrayStruct>(array);
  // 600000 pointers are about 4.8 MB, past the 4 MiB size where a new buffer is made apart.
  constexpr size_t kCount = 600000;  // buffers beyond 4 MiB of pointers are made apart
  std::vector<IQMObject*> made;
  made.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    const size_t before = state.elements.capacity();
    ASSERT_TRUE(state.MakeRoomForFill());
    // While i is below the previous capacity there is still room, so MakeRoomForFill must not
    // reallocate. Growth may happen only when the buffer is full.
    if (i < before) {
      ASSERT_EQ(state.elements.capacity(), before) << i;
    }
    // Not the fixture's: the array owns them from here on.
    IQMObject* handle = i % 1000 == 0 ? engine->CreateQMObject(std::to_string(i).c_str())
                                      : engine->CreateQMObject(static_cast<int32_t>(i));
    handle->PaintBlack();
    state.AppendFilled(handle);
    made.push_back(handle);
  }
  // Comparing pointers, not texts, shows each handle stayed in place and in order across every
  // buffer move, with none of them copied.
  ASSERT_EQ(state.elements, made);
  EXPECT_EQ(CallText(array, "get", {Int(599000)}), "'599000'");
  EXPECT_EQ(CallText(array, "size"), std::to_string(kCount));
}

}  // namespace QM_FILE_ID
}  // namespace
