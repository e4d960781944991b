// The XML classes on a real engine, where a script cannot show it: a node
// kept after its document object was released and collected, every node and
// attribute method called on handles whose node was removed or whose
// document was reloaded (the sanitizer build watches for freed nodes), and
// long documents printed whole and read back by Python's XML reader.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../host/tests/EngineFixture.h"
#include "ContainerFixture.h"
#include "ScratchDir.h"
#include "SeedReplay.h"

int XmlFuzz(const uint8_t* data, size_t size);

namespace {
namespace QM_FILE_ID {

class XmlHandleTest : public ContainerFixture {
 protected:
  // Runs the collector's passes over this thread's pools.
  void Collect() {
    const int32_t mode = engine->ThreadKernelModeBegin();
    for (int pass = 0; pass < 2; ++pass) {
      vm->objectPool.YoungGC();
      vm->objectPool.SmailGC();
    }
    engine->ThreadModeEnd(mode);
  }

  // Calls every node method that takes at most a name on node and answers
  // the results' texts in order.
  std::string EveryNodeMethod(IQMObject* node) {
    IQMObject* name = Str("k");
    std::string out;
    for (const char* method : {"findChild", "findChildByPath", "firstChild", "lastChild", "nextChild", "getName",
                               "toXmlString", "getValue", "getAttributeInt", "getAttributeUInt",
                               "getAttributeFloat", "getAttributeString", "getAttribute", "firstAttribute",
                               "lastAttribute", "isEmpty", "appendChild", "prependChild", "appendAttribute",
                               "prependAttribute", "setValue", "addAttribute", "removeAttribute", "removeChild",
                               "appendXmlString"}) {
      out += CallText(node, method, {name, name}) + " ";
    }
    return out;
  }
  std::string EveryAttributeMethod(IQMObject* attribute) {
    IQMObject* value = Str("v");
    std::string out;
    for (const char* method : {"name", "value", "next", "asInt", "asUInt", "asFloat", "isEmpty", "setValue",
                               "setName"}) {
      out += CallText(attribute, method, {value}) + " ";
    }
    return out;
  }

  static constexpr const char* kEmptyNode =
      "[XmlNode] [XmlNode] [XmlNode] [XmlNode] null '' '' '' 0 0u 0 '' [XmlAttribute] [XmlAttribute] "
      "[XmlAttribute] true [XmlNode] [XmlNode] [XmlAttribute] [XmlAttribute] null null null null null ";
  static constexpr const char* kEmptyAttribute = "'' '' null 0 0u 0 true null null ";
};

// The node keeps its document alive: released and collected, the "Xml"
// object is gone, its tree is not.
TEST_F(XmlHandleTest, ANodeOutlivesItsDocumentObject) {
  IQMObject* xml = engine->CreateQMClassObject("Xml", 1, Str("<r k=\"5\"><c>t</c></r>"));
  ASSERT_NE(xml, nullptr);
  IQMObject* root = Call(xml, "findChild", {Str("r")}).value;
  IQMObject* attribute = Call(root, "firstAttribute").value;
  engine->ReleaseQMObject(xml);
  Collect();
  EXPECT_EQ(CallText(root, "getAttributeInt", {Str("k")}), "5");
  EXPECT_EQ(CallText(root, "toXmlString"), "'<r k=\"5\">\n\t<c>t</c>\n</r>\n'");
  EXPECT_EQ(CallText(attribute, "value"), "'5'");
  EveryNodeMethod(root);
  EveryAttributeMethod(attribute);
}

TEST_F(XmlHandleTest, HandlesOfARemovedSubtreeAndOfAReloadedDocumentAreEmpty) {
  IQMObject* xml = New("Xml", {Str("<r><s a=\"1\" b=\"2\"><t/>text</s><u x=\"y\"/></r>")});
  IQMObject* root = Call(xml, "findChild", {Str("r")}).value;
  IQMObject* sub = Call(root, "findChild", {Str("s")}).value;
  IQMObject* leaf = Call(sub, "firstChild").value;
  IQMObject* text = Call(sub, "lastChild").value;
  IQMObject* attribute = Call(sub, "lastAttribute").value;
  EXPECT_EQ(CallText(root, "removeChild", {sub}), "null");
  for (IQMObject* node : {sub, leaf, text}) EXPECT_EQ(EveryNodeMethod(node), kEmptyNode);
  EXPECT_EQ(EveryAttributeMethod(attribute), kEmptyAttribute);
  EXPECT_EQ(CallText(xml, "toXmlString"), "'<?xml version=\"1.0\"?>\n<r>\n\t<u x=\"y\" />\n</r>\n'");

  IQMObject* kept = Call(root, "findChild", {Str("u")}).value;
  IQMObject* keptAttribute = Call(kept, "firstAttribute").value;
  EXPECT_EQ(CallText(kept, "removeAttribute", {Str("x")}), "null");
  EXPECT_EQ(EveryAttributeMethod(keptAttribute), kEmptyAttribute);
  IQMObject* other = Call(kept, "firstAttribute").value;
  EXPECT_EQ(CallText(xml, "loadFile", {Str("/nonexistent/none.xml")}), "false");
  for (IQMObject* node : {root, kept}) EXPECT_EQ(EveryNodeMethod(node), kEmptyNode);
  EXPECT_EQ(EveryAttributeMethod(other), kEmptyAttribute);
}

// A document longer than the printer's output chunk comes back whole, and
// the printed text reads back as the same tree in Python's XML reader.
using XmlPrintTest = EngineFixture;

TEST_F(XmlPrintTest, ALongDocumentPrintsWholeAndReadsBackInPython) {
  const std::string printed = RunMainBody(
      "var x = new Xml(\"<list/>\");\n"
      "var list = x.findChild(\"list\");\n"
      "for (var i = 0; i < 400; i++) {\n"
      "  var item = list.appendChild(\"item\");\n"
      "  item.addAttribute(\"n\", i);\n"
      "  item.setValue(\"value <\" + i + \"> & more\");\n"
      "}\n"
      "print x.toXmlString();\n");
  ASSERT_GT(printed.size(), 16000u);
  EXPECT_EQ(printed.rfind("<?xml version=\"1.0\"?>\n<list>\n\t<item n=\"0\">value &lt;0&gt; &amp; more</item>\n", 0),
            0u);
  Write("printed.xml", printed);
  const std::string command =
      "/usr/bin/python3 -c \"import sys, xml.dom.minidom as m\n"
      "d = m.parse(sys.argv[1]).documentElement\n"
      "items = [e for e in d.childNodes if e.nodeType == e.ELEMENT_NODE]\n"
      "ok = d.tagName == 'list' and len(items) == 400 and all(e.getAttribute('n') == str(i) and "
      "e.firstChild.data == 'value <%d> & more' % i for i, e in enumerate(items))\n"
      "print('same' if ok else 'different')\" " +
      root + "printed.xml";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  const bool read = fgets(line, sizeof(line), pipe) != nullptr;
  EXPECT_EQ(pclose(pipe), 0);
  ASSERT_TRUE(read);
  EXPECT_STREQ(line, "same\n");
}

// depth elements <a> nested in one another: 7 bytes a level.
std::string Nested(size_t depth) {
  std::string text;
  text.reserve(7 * depth);
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  for (size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// The length of the document's text: its declaration, then one line for the
// innermost <a /> and two for every other level, each indented by a TAB per
// level.
uint64_t NestedTextLength(uint64_t depth) {
  return 22 + (depth - 1) * (depth - 2) + 9 * (depth - 1) + depth + 5;
}

// The process's peak resident memory in bytes since ResetPeakMemory.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The indentation of a deep document grows with the square of its depth:
// its text, longer than a string can be but for the kept first part only
// counted, comes back whole when it fits and raises MemoryException when it
// does not, never cut or empty.
TEST_F(XmlPrintTest, ATextPastTheLongestStringRaisesWithoutBeingBuilt) {
  Write("three.xml", Nested(3));
  Write("deep.xml", Nested(4200));
  Write("deeper.xml", Nested(100000));
  const std::string linked = LoadAndLink({{"t.qm",
      "function load(name) { var x = new Xml(); x.loadFile(\"" + root + "\" + name); return x; }\n"
      "function three() { print load(\"three.xml\").toXmlString(); }\n"
      "function deep() { print strlen(load(\"deep.xml\").findChild(\"a\").toXmlString()); }\n"
      "function deeper() {\n"
      "  var x = load(\"deeper.xml\");\n"
      "  try { print strlen(x.toXmlString()); } catch (e) { print e; }\n"
      "}\n"}});
  ASSERT_EQ(linked, "");
  EXPECT_EQ(Run("three"), "<?xml version=\"1.0\"?>\n<a>\n\t<a>\n\t\t<a />\n\t</a>\n</a>\n\n");
  EXPECT_EQ(NestedTextLength(3), 50u);
  // About 17.7 MB: longer than the first print keeps.
  EXPECT_EQ(Run("deep"), std::to_string(NestedTextLength(4200) - 22) + "\n");
  // About 10 GB.
  ResetPeakMemory();
  const uint64_t before = PeakMemory();
  const std::string deeper = Run("deeper");
  const uint64_t peak = PeakMemory();
  ASSERT_GT(NestedTextLength(100000), uint64_t{10000000000});
  const std::string refused = "MemoryException: out of memory in native function 'Xml.toXmlString'\n";
  EXPECT_EQ(deeper.substr(0, refused.size()), refused) << deeper.substr(0, 200);
  EXPECT_LT(peak - std::min(peak, before), uint64_t{512} << 20);
}

// The xml fuzz target's seeds (sound, declared, deep and unclosed
// documents) through its own entry and oracle.
TEST(XmlFuzzReplayTest, ReplaysTheSeeds) {
  PlatformLiunx::GetPlatform();
  ReplaySeeds(QM_XML_SEEDS_DIR, &XmlFuzz);
}

}  // namespace QM_FILE_ID
}  // namespace
