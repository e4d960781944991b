// One XML document edited from two attached threads through different node
// objects: each edit either happens whole or meets the sync exception, and
// the tree ends as the edits that happened leave it (the sanitizer builds
// watch pugixml's nodes).
#include <atomic>
#include <chrono>
#include <string>

#include "../ContainerFixture.h"
#include "AttachedThread.h"
#include "Eventually.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kNodeSync = "SyncException: multi thread access at object func! 'XmlNode' Object!";

class XmlThreadsTest : public ContainerFixture {
 protected:
  // A call on this thread's interpreter, repeated while it meets the sync
  // exception; the result's text. The result handle goes to keep when given
  // (the caller releases it), else it is released here.
  std::string Retry(IQMObject* on, const char* method, std::initializer_list<IQMObject*> args,
                    IQMObject** keep = nullptr) {
    for (;;) {
      const int32_t mode = engine->ThreadKernelModeBegin();
      CallResult result = CallOn(engine->GetVM(), on, method, args);
      const std::string text = result.error.empty() ? Text(result.value) : result.error;
      if (keep != nullptr && text != kNodeSync) {
        *keep = result.value;
      } else {
        engine->ReleaseQMObject(result.value);
      }
      engine->ThreadModeEnd(mode);
      if (text != kNodeSync) return text;
      ++conflicts;
    }
  }

  std::atomic<int32_t> conflicts{0};
};

TEST_F(XmlThreadsTest, TwoThreadsEditingOneDocumentGetWholeEditsOrSyncExceptions) {
  constexpr int32_t kRounds = 1000;
  IQMObject* xml = New("Xml", {Str("<root><keep/></root>")});
  // Two objects for the same node: their own lock words do not meet.
  IQMObject* first = Call(xml, "findChild", {Str("root")}).value;
  IQMObject* second = Call(xml, "findChild", {Str("root")}).value;
  // Appends a child, fills it with attributes, text and a child of its own,
  // and removes it again; each step is retried until it is not refused.
  auto edit = [this](IQMObject* node, IQMObject* name, std::string& error) {
    IQMObject* key = engine->CreateQMObject("k");
    // A thread that ends its rounds before the other has started goes on
    // until they have met once (bounded, so threads that never meet still
    // fail the check below).
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (int32_t round = 0;
         round < kRounds || (conflicts.load() == 0 && std::chrono::steady_clock::now() < until); ++round) {
      IQMObject* child = nullptr;
      const std::string made = Retry(node, "appendChild", {name}, &child);
      if (made != "[XmlNode]" && error.empty()) error = "appendChild: " + made;
      for (int32_t i = 0; i < 8; ++i) Retry(child, "addAttribute", {key, name});
      Retry(child, "setValue", {name});
      Retry(child, "appendChild", {name});
      Retry(node, "removeChild", {child});
      engine->ReleaseQMObject(child);
      const std::string read = CallHere(node, "toXmlString");
      if (read != kNodeSync && read.find("<keep />") == std::string::npos && error.empty()) error = read;
    }
    engine->ReleaseQMObject(key);
  };
  IQMObject* a = Str("a");
  IQMObject* b = Str("b");
  std::string errorA;
  std::string errorB;
  {
    AttachedThread other(engine, [&]() { edit(second, b, errorB); });
    edit(first, a, errorA);
  }
  // A thousand rounds of a dozen edits each overlap: the threads met on the
  // document's lock, not only on their own objects'.
  EXPECT_GT(conflicts.load(), 0);
  EXPECT_EQ(errorA, "");
  EXPECT_EQ(errorB, "");
  EXPECT_EQ(CallText(xml, "toXmlString"), "'<?xml version=\"1.0\"?>\n<root>\n\t<keep />\n</root>\n'");
}

}  // namespace QM_FILE_ID
}  // namespace
