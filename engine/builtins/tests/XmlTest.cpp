// The XML classes on a real engine, where a script cannot show it: a node
// kept after its document object was released and collected, every node and
// attribute method called on handles whose node was removed or whose
// document was reloaded (the sanitizer build watches for freed nodes), and
// long documents printed whole and read back by Python's XML reader.
#include <stdio.h>

#include <filesystem>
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

// The xml fuzz target's seeds (sound, declared, deep and unclosed
// documents) through its own entry and oracle.
TEST(XmlFuzzReplayTest, ReplaysTheSeeds) {
  PlatformLiunx::GetPlatform();
  ReplaySeeds(QM_XML_SEEDS_DIR, &XmlFuzz);
}

}  // namespace QM_FILE_ID
}  // namespace
