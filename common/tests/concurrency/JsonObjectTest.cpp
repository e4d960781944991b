/*
 * Single-threaded and multi-threaded checks of the JSON node tree: keyed and indexed adds and
 * replacements, calls of the wrong kind, number kinds, deep copies, reference counting and the
 * per-node lock word. Each test builds its roots through Json factory calls and holds each one in
 * a Root, which drops that one reference at scope end. Leaks and double releases therefore show in
 * the destruction count kept by Probe nodes. Text serializes a node so that whole trees are
 * compared as strings. Tests that read g_probesDestroyed reset it first, because every test in the
 * file shares that counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Json.h"

namespace {
namespace QM_FILE_ID {

using namespace QM_CUSTOM_JSON;

// A null node that counts its own destructions, to watch references.
std::atomic<int> g_probesDestroyed{0};
class Probe : public JsonObject {
 public:
  ~Probe() override { ++g_probesDestroyed; }
};

// Owns one reference on a root for the test's scope.
struct Root {
  // Takes over the reference the factory call returned; a null node is allowed and then nothing is
  // released.
  explicit Root(JsonObject* node) : node(node) {}
  ~Root() {
    if (node != nullptr) node->Release();
  }
  JsonObject* operator->() const { return node; }
  JsonObject* node;
};

// The expected texts in these tests show compact output with no spaces, so a whole tree compares
// as one string.
std::string Text(JsonObject* node) { return Json::CreateString(node); }

TEST(JsonObjectTest, KeyedAddKeepsTheFirstValueForAKey) {
  Root m(Json::CreteEmptyJson());
  JsonObject* first = m->AddInt("a", 1);
  ASSERT_NE(first, nullptr);
  // A repeated key is refused whatever the kind of the new value: each call answers null, the
  // first member stays, Size stays 1 and GetValue still answers the first node.
  EXPECT_EQ(m->AddInt("a", 2), nullptr);
  EXPECT_EQ(m->AddString("a", "x"), nullptr);
  EXPECT_EQ(m->AddObject("a"), nullptr);
  EXPECT_EQ(m->AddArray("a"), nullptr);
  EXPECT_EQ(m->Size(), 1);
  EXPECT_EQ(m->GetValue("a"), first);
  EXPECT_EQ(first->AsInt(), 1);

  // AddJsonObject takes the child over in every case.
  g_probesDestroyed = 0;
  // With a taken key the Probe is released at once, so the count goes to 1; with a fresh key the
  // map keeps it and the count stays at 1.
  EXPECT_FALSE(m->AddJsonObject("a", new Probe()));
  EXPECT_EQ(g_probesDestroyed.load(), 1);
  EXPECT_TRUE(m->AddJsonObject("p", new Probe()));
  EXPECT_EQ(g_probesDestroyed.load(), 1);
}

TEST(JsonObjectTest, OperationsOfTheWrongKindChangeNothing) {
  Root m(Json::CreteEmptyJson());
  Root a(Json::CreteEmptyArray());
  Root s(new JsonObjectString("text"));
  // A map refuses indexed calls, an array refuses keyed ones and a string node refuses both; each
  // answers null and no container gains a member, which the zero total size confirms.
  EXPECT_EQ(m->PushInt(1), nullptr);
  EXPECT_EQ(m->SetInt(0u, 1), nullptr);
  EXPECT_EQ(a->AddInt("k", 1), nullptr);
  EXPECT_EQ(a->SetInt("k", 1), nullptr);
  EXPECT_EQ(s->AddObject("k"), nullptr);
  EXPECT_EQ(s->PushArray(), nullptr);
  EXPECT_EQ(m->Size() + a->Size() + s->Size(), 0);
  // Index 0 of an empty array is out of range, so even a null value is refused.
  EXPECT_EQ(a->SetArrayValue(0, nullptr), nullptr);

  g_probesDestroyed = 0;
  EXPECT_FALSE(a->AddJsonObject("k", new Probe()));  // released
  EXPECT_EQ(g_probesDestroyed.load(), 1);
  auto* probe = new Probe();
  // Unlike AddJsonObject, a refused PushJsonObj does not release its argument, so the test drops
  // the Probe itself, taking the count from 1 to 2.
  EXPECT_FALSE(m->PushJsonObj(probe));  // left to the caller
  EXPECT_EQ(g_probesDestroyed.load(), 1);
  probe->Release();
  EXPECT_EQ(g_probesDestroyed.load(), 2);

  // Neutral answers of scalars.
  EXPECT_TRUE(s->IsNull());
  // ToString gives an empty string on both a string node and a map, so it cannot read text;
  // AsString does that for the string node and answers null on the map.
  EXPECT_EQ(s->ToString(), "");
  EXPECT_EQ(m->ToString(), "");
  EXPECT_EQ(s->AsInt(), 0);
  EXPECT_EQ(m->AsString(), nullptr);
  EXPECT_STREQ(s->AsString(), "text");
}

TEST(JsonObjectTest, KeyedAndIndexedReplacement) {
  Root m(Json::CreteEmptyJson());
  ASSERT_NE(m->SetInt("a", 1), nullptr);   // missing key: added
  m->AddArray("b");
  JsonObject* b = m->SetString("b", "now a string");  // any kind is replaced
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(m->GetValue("b")->AsString(), "now a string");
  EXPECT_EQ(m->Size(), 2);

  Root a(Json::CreteEmptyArray());
  a->PushInt(1);
  a->PushInt(2);
  a->PushInt(3);
  // Index 3 is one past the end of three elements, so it is refused and the text is unchanged: an
  // indexed Set never appends.
  EXPECT_EQ(a->SetString(3u, "x"), nullptr);
  EXPECT_EQ(Text(a.node), "[1,2,3]");
  JsonObject* last = a->SetString(2u, "x");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(a->GetArrayValue(2), last);
  // operator[] answers the same node as GetArrayValue, and null past the end.
  EXPECT_EQ((*a.node)[2], last);
  EXPECT_EQ((*a.node)[3], nullptr);
  a->SetBool(0u, true);
  a->SetDouble(1u, 0.5);
  // Doubles print with four decimals, so 0.5 comes out as 0.5000.
  EXPECT_EQ(Text(a.node), "[true,0.5000,\"x\"]");
}

TEST(JsonObjectTest, NumbersSwitchKinds) {
  Root m(Json::CreteEmptyJson());
  // The cast reaches the kind switch: SetLong and SetInt clear IsDouble, and SetDouble sets it.
  auto* n = static_cast<JsonObjectNumber*>(m->AddDouble("d", 2.5));
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->IsDouble());
  EXPECT_EQ(n->AsDouble(), 2.5);
  EXPECT_TRUE(n->SetLong(7));
  EXPECT_FALSE(n->IsDouble());
  EXPECT_EQ(n->AsLong(), 7);
  EXPECT_TRUE(n->SetLong(0x100000005LL));
  // 0x100000005 is 2^32 + 5, so dropping the high word leaves 5.
  EXPECT_EQ(n->AsInt(), 5);  // the low 32 bits
  EXPECT_TRUE(n->SetInt(-3));
  EXPECT_EQ(n->AsLong(), -3);
  // The other kind's accessor converts, clamping what does not fit.
  EXPECT_EQ(n->AsDouble(), -3.0);
  n->SetDouble(1e300);
  // 1e300 is far above the largest 64-bit value, so AsLong clamps to INT64_MAX; NaN has no integer
  // value and comes back as 0.
  EXPECT_EQ(n->AsLong(), INT64_MAX);
  n->SetDouble(std::nan(""));
  EXPECT_EQ(n->AsLong(), 0);

  auto* flag = static_cast<JsonObjectBool*>(m->AddBool("b", false));
  EXPECT_TRUE(flag->SetBool(true));
  EXPECT_TRUE(flag->AsBool());
}

TEST(JsonObjectTest, KeyedSelfCopyIsRefusedBeforeAnythingChanges) {
  Root m(Json::CreteEmptyJson());
  m->AddInt("a", 1);
  // The receiver itself and null are both refused without first removing the member, so the
  // serialized map still holds "a".
  EXPECT_EQ(m->SetOtherObject("a", m.node), nullptr);
  EXPECT_EQ(m->SetOtherObject("a", nullptr), nullptr);
  EXPECT_EQ(Text(m.node), "{\"a\":1}");

  Root arr(Json::CreteEmptyArray());
  arr->PushInt(1);
  EXPECT_EQ(arr->SetOtherObject(0u, arr.node), nullptr);
  EXPECT_EQ(arr->SetOtherObject(0u, nullptr), nullptr);
  // Index 1 is past the end of a one-element array, so nothing is appended.
  EXPECT_EQ(arr->SetOtherObject(1u, m.node), nullptr);
  EXPECT_EQ(Text(arr.node), "[1]");
}

TEST(JsonObjectTest, CopyingAContainerIntoItsOwnMemberLeavesThatMemberOut) {
  Root a(Json::CreateJson("{\"x\":1,\"b\":{\"y\":2},\"c\":[true]}"));
  JsonObject* b = a->GetValue("b");
  ASSERT_NE(b, nullptr);
  // b is a member of a, so copying a into b would reach b again; the copy leaves b out and keeps
  // only x and c, while b itself gains the copy under its new key.
  JsonObject* copy = b->SetOtherObject("copy", a.node);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Text(copy), "{\"x\":1,\"c\":[true]}");
  EXPECT_EQ(Text(b), "{\"y\":2,\"copy\":{\"x\":1,\"c\":[true]}}");

  // A node that occurs twice is copied once.
  Root n(Json::CreteEmptyJson());
  n->AddInt("v", 1);
  Root source(Json::CreteEmptyArray());
  // Each push takes over one reference, so AddRef comes first: n is then held by Root n and twice
  // by source, and the three releases balance.
  n->AddRef();
  source->PushJsonObj(n.node);
  n->AddRef();
  source->PushJsonObj(n.node);
  Root target(Json::CreteEmptyArray());
  // Seeding the seen set with the target keeps the receiver out of the copy; each copied node is
  // added to it, so the second occurrence of n is skipped and the copy has one element.
  JsonSeenSet seen{target.node};
  JsonObject* copied = target->PushOtherJson(source.node, seen);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(Text(copied), "[{\"v\":1}]");
}

TEST(JsonObjectTest, ReplacingAMemberByACopyOfItselfOrItsInside) {
  Root m(Json::CreateJson("{\"a\":{\"in\":[1,{\"deep\":true}]}}"));
  // The source lives only inside the member that is replaced.
  JsonObject* inner = m->GetValue("a")->GetValue("in");
  // inner is owned by the member "a" that is being replaced, so the copy has to exist before the
  // old member is released; the map then holds the inner array directly.
  ASSERT_NE(m->SetOtherObject("a", inner), nullptr);
  EXPECT_EQ(Text(m.node), "{\"a\":[1,{\"deep\":true}]}");
  // Copying a member onto its own key leaves the same text: a fresh copy replaces the original.
  ASSERT_NE(m->SetOtherObject("a", m->GetValue("a")), nullptr);
  EXPECT_EQ(Text(m.node), "{\"a\":[1,{\"deep\":true}]}");

  Root arr(Json::CreateJson("[[1,[2]],3]"));
  // The source is the second element of element 0 and is copied before element 0 is replaced:
  // [[1,[2]],3] becomes [[2],3].
  ASSERT_NE(arr->SetOtherObject(0u, arr->GetArrayValue(0)->GetArrayValue(1)), nullptr);
  EXPECT_EQ(Text(arr.node), "[[2],3]");
  ASSERT_NE(arr->SetOtherObject(1u, arr->GetArrayValue(0)), nullptr);
  EXPECT_EQ(Text(arr.node), "[[2],[2]]");
  // The copy is a separate node, not a second reference to the same one.
  EXPECT_NE(arr->GetArrayValue(0), arr->GetArrayValue(1));
}

TEST(JsonObjectTest, CopiesAreDeepAndIndependent) {
  // The escaped NUL sits inside the string; GetText returning three bytes shows that the length is
  // kept rather than cut at the NUL.
  Root src(Json::CreateJson("{\"s\":\"t\\u0000u\",\"n\":-1,\"f\":1.5,\"z\":null,\"l\":[false,{}]}"));
  Root dst(Json::CreteEmptyJson());
  JsonSeenSet seen{dst.node};
  JsonObject* copy = dst->AddOtherJson("c", src.node, seen);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Text(copy), Text(src.node));
  EXPECT_EQ(static_cast<JsonObjectString*>(copy->GetValue("s"))->GetText(), std::string("t\0u", 3));
  // Changing the source afterwards leaves the copy's -1 in place, and 1.5 stays a double, so the
  // copy shares no node with the source.
  src->SetInt("n", 5);
  EXPECT_EQ(copy->GetValue("n")->AsLong(), -1);
  EXPECT_TRUE(static_cast<JsonObjectNumber*>(copy->GetValue("f"))->IsDouble());
  JsonSeenSet again{dst.node};
  EXPECT_EQ(dst->AddOtherJson("c", src.node, again), nullptr);  // the key exists
  EXPECT_EQ(dst->AddOtherJson("d", dst.node, again), nullptr);  // the receiver itself
}

TEST(JsonObjectTest, ReferencesDecideLifetime) {
  g_probesDestroyed = 0;
  Root m(Json::CreteEmptyJson());
  auto* probe = new Probe();
  ASSERT_TRUE(m->AddJsonObject("p", probe));
  probe->AddRef();  // a second holder, as a script object wrapping the node
  // Back to the single reference the map holds, so the Probe lives on.
  probe->Release();
  EXPECT_EQ(g_probesDestroyed.load(), 0);
  probe->AddRef();
  // RemoveObject drops only the map's reference; the AddRef just above keeps the Probe alive until
  // the Release below, and a second removal finds no key.
  EXPECT_TRUE(static_cast<JsonObjectMap*>(m.node)->RemoveObject("p"));
  EXPECT_EQ(g_probesDestroyed.load(), 0);
  probe->Release();
  EXPECT_EQ(g_probesDestroyed.load(), 1);
  EXPECT_FALSE(static_cast<JsonObjectMap*>(m.node)->RemoveObject("p"));

  // Releasing a tree releases every child exactly once.
  g_probesDestroyed = 0;
  JsonObject* tree = Json::CreteEmptyArray();
  tree->PushObject()->AddJsonObject("p", new Probe());
  tree->PushJsonObj(new Probe());
  // Releasing the root destroys the Probe inside the nested map and the one pushed directly, each
  // once, which gives exactly 2.
  tree->Release();
  EXPECT_EQ(g_probesDestroyed.load(), 2);
}

TEST(JsonObjectTest, DeepTreesAreCopiedAndDestroyedWithoutRecursion) {
  constexpr int kDepth = 200000;  // far beyond what a recursive walk survives
  JsonObject* root = Json::CreteEmptyArray();
  JsonObject* node = root;
  // Each PushArray answers the new child, so node moves down one level per round; the root and
  // 200000 nested arrays hold 7 at the bottom.
  for (int i = 0; i < kDepth; ++i) node = node->PushArray();
  node->PushInt(7);

  JsonObject* copyHolder = Json::CreteEmptyArray();
  JsonSeenSet seen{copyHolder};
  JsonObject* copy = copyHolder->PushOtherJson(root, seen);
  ASSERT_NE(copy, nullptr);
  std::string text = Json::CreateString(copy);
  // The text is 200001 opening brackets, the 7 and 200001 closing ones, which makes 2 × 200001 + 1
  // characters; positions 0 to 200000 are all opening brackets, so the four characters from 200000
  // are the innermost bracket, the 7 and two closing brackets.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1) + 1);
  EXPECT_EQ(text.substr(kDepth, 4), "[7]]");
  root->Release();
  copyHolder->Release();
}

TEST(JsonObjectTest, LockWordRefusesWithoutWaiting) {
  Root m(Json::CreteEmptyJson());
  ASSERT_TRUE(m->BeginRead());
  // A held read refuses a writer at once with false instead of blocking.
  EXPECT_FALSE(m->BeginWrite());
  m->EndRead();
  ASSERT_TRUE(m->BeginWrite());
  EXPECT_FALSE(m->BeginRead());
  EXPECT_FALSE(m->BeginWrite());  // the holder too
  m->EndWrite();
  EXPECT_TRUE(m->BeginRead());
  m->EndRead();

  // Scalars always succeed.
  Root s(new JsonObjectString("x"));
  EXPECT_TRUE(s->BeginWrite());
  EXPECT_TRUE(s->BeginWrite());
  EXPECT_TRUE(s->BeginRead());
}

TEST(JsonObjectTest, ReaderCountNeverCarriesIntoTheWriterBit) {
  Root a(Json::CreteEmptyArray());
  // 65535 readers fill the reader count; the next BeginRead and any BeginWrite are refused rather
  // than letting the count grow into the writer's place, and one EndRead makes room for one more
  // reader.
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(a->BeginRead());
  EXPECT_FALSE(a->BeginRead());
  EXPECT_FALSE(a->BeginWrite());
  a->EndRead();
  EXPECT_TRUE(a->BeginRead());
  // Only after every reader has ended does a writer get in.
  for (int i = 0; i < 65535; ++i) a->EndRead();
  EXPECT_TRUE(a->BeginWrite());
  a->EndWrite();
}

TEST(JsonObjectTest, LockWordExcludesWritersAcrossThreads) {
  Root m(Json::CreteEmptyJson());
  long long guarded = 0;  // touched only under the lock word
  std::atomic<int> writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      long long seen = 0;
      for (int i = 0; i < 20000; ++i) {
        // Even threads write and odd threads read; a refused attempt is simply skipped, because
        // the lock word never waits.
        if (t % 2 == 0) {
          if (m->BeginWrite()) {
            ++guarded;
            ++writes;
            m->EndWrite();
          }
        } else if (m->BeginRead()) {
          seen += guarded;
          m->EndRead();
        }
      }
      // Keeps seen in use; the reads are there to overlap writers, not to check values.
      EXPECT_GE(seen, 0);
    });
  }
  for (auto& th : threads) th.join();
  // If two writers ever held the lock word at once, increments of the plain guarded could be lost
  // and it would fall below writes.
  EXPECT_EQ(guarded, writes.load());
}

TEST(JsonObjectTest, ReferencesMayBeDroppedOnAnyThread) {
  g_probesDestroyed = 0;
  auto* probe = new Probe();
  constexpr int kThreads = 8, kEach = 10000;
  // The reference from new is not among the 80000 added, so the concurrent releases bring the
  // count back to one and never to zero; only the final Release destroys the Probe.
  for (int i = 0; i < kThreads * kEach; ++i) probe->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([probe] {
      for (int i = 0; i < kEach; ++i) probe->Release();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_probesDestroyed.load(), 0);
  probe->Release();
  EXPECT_EQ(g_probesDestroyed.load(), 1);
}

}  // namespace QM_FILE_ID
}  // namespace
