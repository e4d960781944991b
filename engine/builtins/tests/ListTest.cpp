// "List": the cursor walks, the removing methods and where they leave the
// cursor, and the foreach contract with its step-counting keys.
#include "ContainerFixture.h"
#include "QMObjectList.h"

namespace {
namespace QM_FILE_ID {

class ListTest : public ContainerFixture {
 protected:
  // A List holding the strings of values, added at the back.
  IQMObject* Strings(std::initializer_list<const char*> values) {
    IQMObject* list = New("List");
    for (const char* v : values) EXPECT_EQ(CallText(list, "addLast", {Str(v)}), "null");
    return list;
  }

  // The elements first to last, with the cursor's element in angle brackets
  // and "<>" at the end when the cursor stands on no element.
  std::string Contents(IQMObject* handle) {
    QMListStruct& list = StateOf<QMListStruct>(handle);
    std::string out;
    int32_t counted = 0;
    for (QMListLink* link = list.First(); !list.IsSentinel(link); link = link->next, ++counted) {
      const std::string text = Text(QMListStruct::NodeOf(link)->value);
      out += list.cursor == link ? "<" + text + ">" : text;
      out += " ";
    }
    EXPECT_EQ(counted, list.count);
    return out + (list.IsSentinel(list.cursor) ? "<>" : "");
  }

  // Calls the methods in order and joins their results.
  std::string Walk(IQMObject* list, std::initializer_list<const char*> methods) {
    std::string out;
    for (const char* method : methods) out += (out.empty() ? "" : " ") + CallText(list, method);
    return out;
  }
};

TEST_F(ListTest, ConstructionIgnoresArgumentsAndStartsOnNoElement) {
  IQMObject* list = New("List", {Int(1), Int(2)});
  EXPECT_EQ(Contents(list), "<>");
  EXPECT_EQ(CallText(list, "size"), "0");
  EXPECT_EQ(Walk(list, {"begin", "end", "next", "fornt", "get", "pop", "popFirst", "popLast"}),
            "false false false false null null null null");
}

TEST_F(ListTest, CursorWalks) {
  struct Case {
    std::initializer_list<const char*> elements;
    std::initializer_list<const char*> methods;
    const char* results;
    const char* contents;
  };
  const Case cases[] = {
      {{"a"}, {"begin", "next", "get"}, "true false 'a'", "<'a'> "},
      {{"a", "b"}, {"begin", "next", "next"}, "true true false", "'a' 'b' <>"},
      {{"a", "b"}, {"begin", "next", "next", "next", "get"}, "true true false true 'a'", "<'a'> 'b' "},
      {{"a", "b", "c"}, {"fornt", "get"}, "true 'c'", "'a' 'b' <'c'> "},
      {{"a", "b", "c"}, {"end", "fornt", "fornt", "fornt", "get"}, "true true true false 'a'", "<'a'> 'b' 'c' "},
      {{"a", "b", "c"}, {"next", "get"}, "true 'a'", "<'a'> 'b' 'c' "},
      // pop: the middle element leaves the cursor on the previous one, the
      // last on no element, the first on the new first.
      {{"a", "b", "c"}, {"begin", "next", "pop", "get"}, "true true 'b' 'a'", "<'a'> 'c' "},
      {{"a", "b", "c"}, {"end", "pop", "get"}, "true 'c' null", "'a' 'b' <>"},
      {{"a", "b", "c"}, {"begin", "pop", "get"}, "true 'a' 'b'", "<'b'> 'c' "},
      {{"a"}, {"begin", "pop", "get", "size"}, "true 'a' null 0", "<>"},
      {{"a", "b"}, {"pop", "size"}, "null 2", "'a' 'b' <>"},
      // popFirst / popLast move a cursor standing on the removed node.
      {{"a", "b", "c"}, {"begin", "popFirst", "get"}, "true 'a' 'b'", "<'b'> 'c' "},
      {{"a", "b", "c"}, {"end", "popLast", "get"}, "true 'c' 'b'", "'a' <'b'> "},
      {{"a", "b", "c"}, {"end", "popFirst", "get"}, "true 'a' 'c'", "'b' <'c'> "},
      {{"a"}, {"begin", "popLast", "get"}, "true 'a' null", "<>"},
      {{"a", "b"}, {"begin", "clear", "size", "get"}, "true null 0 null", "<>"},
  };
  for (const Case& c : cases) {
    IQMObject* list = Strings(c.elements);
    SCOPED_TRACE(Contents(list) + " after " + std::to_string(c.methods.size()) + " calls");
    EXPECT_EQ(Walk(list, c.methods), c.results);
    EXPECT_EQ(Contents(list), c.contents);
  }
}

TEST_F(ListTest, Insertions) {
  IQMObject* list = New("List");
  EXPECT_EQ(CallText(list, "insertNext", {Str("x")}), "false");  // no element under the cursor
  EXPECT_EQ(CallText(list, "insertFornt", {Str("a")}), "true");  // the only element
  EXPECT_EQ(Contents(list), "'a' <>");
  EXPECT_EQ(CallText(list, "insertFornt", {Str("b")}), "true");  // from no element: at the back
  EXPECT_EQ(Contents(list), "'a' 'b' <>");
  EXPECT_EQ(CallText(list, "begin"), "true");
  EXPECT_EQ(CallText(list, "insertFornt", {Str("c")}), "true");  // before the first: at the front
  EXPECT_EQ(CallText(list, "insertNext", {Str("d")}), "true");
  EXPECT_EQ(Contents(list), "'c' <'a'> 'd' 'b' ");
  EXPECT_EQ(CallText(list, "insertNext"), "false");
  EXPECT_EQ(CallText(list, "insertFornt"), "false");
  EXPECT_EQ(CallText(list, "addFirst", {Int(0)}), "null");
  EXPECT_EQ(CallText(list, "addLast", {Int(9)}), "null");
  EXPECT_EQ(CallText(list, "addLast"), "null");
  EXPECT_EQ(Contents(list), "0 'c' <'a'> 'd' 'b' 9 ");
  EXPECT_EQ(CallText(list, "size"), "6");
}

TEST_F(ListTest, ForEachKeys) {
  IQMObject* list = Strings({"a", "b", "c"});
  EXPECT_EQ(Loop(list, false, false), (std::vector<Step>{{"0", "'a'"}, {"1", "'b'"}, {"2", "'c'"}}));
  EXPECT_EQ(Loop(list, false, true), (std::vector<Step>{{"2", "'c'"}, {"1", "'b'"}, {"0", "'a'"}}));
  EXPECT_EQ(BeginLoop(New("List"), false, false), nullptr);

  // A forward deleting loop counts steps, restarting at 0 when the deleted
  // element was the first; a reverse one gives positions.
  EXPECT_EQ(DeleteAll(list, false), (std::vector<Step>{{"0", "'a'"}, {"1", "'b'"}, {"1", "'c'"}}));
  EXPECT_EQ(Contents(list), "<>");
  IQMObject* reverse = Strings({"a", "b", "c"});
  EXPECT_EQ(DeleteAll(reverse, true), (std::vector<Step>{{"2", "'c'"}, {"1", "'b'"}, {"0", "'a'"}}));
  EXPECT_EQ(Contents(reverse), "<>");

  IQMObject* middle = Strings({"a", "b", "c"});
  const auto visited = DeleteWhere(middle, false, [](const Step& step) { return step.value == "'b'"; });
  EXPECT_EQ(visited, (std::vector<Step>{{"0", "'a'"}, {"1", "'b'"}, {"2", "'c'"}}));
  EXPECT_EQ(Contents(middle), "'a' 'c' <>");
  EXPECT_EQ(StateOf<QMListStruct>(middle).guard.Word(), 0u);
}

// A loop's deletion never moves the cursor unless it removes the cursor's
// own node, which would otherwise leave the cursor on freed memory.
TEST_F(ListTest, DeletingTheCursorsNodeMovesTheCursorAsPopDoes) {
  IQMObject* list = Strings({"a", "b", "c"});
  EXPECT_EQ(Walk(list, {"begin", "next"}), "true true");
  (void)DeleteWhere(list, false, [](const Step& step) { return step.value == "'b'"; });
  EXPECT_EQ(Contents(list), "<'a'> 'c' ");
  EXPECT_EQ(CallText(list, "get"), "'a'");

  IQMObject* other = Strings({"a", "b"});
  EXPECT_EQ(CallText(other, "begin"), "true");
  (void)DeleteAll(other, true);
  EXPECT_EQ(Contents(other), "<>");
  EXPECT_EQ(CallText(other, "get"), "null");
}

TEST_F(ListTest, RemovingMethodsInsideALoopRaiseWhileAddingIsVisited) {
  IQMObject* list = Strings({"a"});
  EXPECT_EQ(CallText(list, "begin"), "true");
  const auto visited = Loop(list, false, false, [&](const Step& step, IForEach&) {
    for (const char* method : {"pop", "popFirst", "popLast", "clear"}) {
      EXPECT_EQ(CallError(list, method), std::string("ForEachException: ") + method +
                                             "() affecting 'foreach' being executed");
    }
    if (step.value == "'a'") {
      EXPECT_EQ(CallText(list, "addLast", {Str("b")}), "null");
    }
    EXPECT_EQ(CallText(list, "insertNext", {Str("n")}), "true");
  });
  // Insertions after the cursor land behind the loop's node once it moved on.
  EXPECT_EQ(visited, (std::vector<Step>{{"0", "'a'"}, {"1", "'n'"}, {"2", "'b'"}}));
  EXPECT_EQ(Contents(list), "<'a'> 'n' 'n' 'n' 'b' ");
  EXPECT_EQ(CallText(list, "clear"), "null");

  IQMObject* guarded = Strings({"a"});
  OpenLoop reading(*this, guarded, false);
  EXPECT_EQ(RefusedLoop(guarded, true), "SyncException: multi thread access at the same time! 'foreach'!");
}

TEST_F(ListTest, KeptValuesHoldOneReferenceEach) {
  IQMObject* element = New("Array");
  ClassObject* object = ObjectOf(element);
  const int32_t base = object->GetRefCount();
  IQMObject* list = New("List");
  for (const char* method : {"addFirst", "addLast", "insertFornt"}) {
    EXPECT_EQ(Call(list, method, {element}).error, "");
  }
  EXPECT_EQ(object->GetRefCount(), base + 3);
  EXPECT_EQ(CallText(list, "begin"), "true");
  EXPECT_EQ(CallText(list, "get"), "[Array]");
  engine->ReleaseQMObject(CallUnowned(list, "pop").value);
  EXPECT_EQ(object->GetRefCount(), base + 2);
  GCList reported;
  NativeClassOf(list)->gcFunc(reported, ObjectOf(list));
  EXPECT_EQ(reported.Objects().size(), 2u);
  NativeClassOf(list)->releaseFunc(engine, ObjectOf(list), 1);
  EXPECT_EQ(object->GetRefCount(), base);
  EXPECT_EQ(ObjectOf(list)->GetUserParm(), nullptr);
}

}  // namespace QM_FILE_ID
}  // namespace
