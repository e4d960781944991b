// The XML classes on arbitrary text: a script parses the bytes with
// new Xml(text) (an XmlException is the expected answer to a damaged
// document) and walks the tree it got: every node's name, value and text,
// every attribute, then the whole document printed. Nothing may crash, leak
// or read a freed node.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BuiltinEngine.h"
#include "ConsoleLog.h"
#include "EngineFuzzSetUp.h"
#include "EngineTeardown.h"
#include "FuzzEntry.h"
#include "Platform.h"
#include "QMExtend.h"
#include "ScriptSource.h"

namespace {

constexpr const char* kScript =
    "function walk(node, depth) {\n"
    "  if (depth > 64) return;\n"
    "  var child = node.firstChild();\n"
    "  while (child != null && !child.isEmpty()) {\n"
    "    child.getName(); child.getValue(); child.toXmlString(); child.getAttributeInt(\"a\");\n"
    "    var attribute = child.firstAttribute();\n"
    "    while (attribute != null && !attribute.isEmpty()) {\n"
    "      attribute.name(); attribute.value(); attribute.asFloat();\n"
    "      attribute = attribute.next();\n"
    "    }\n"
    "    walk(child, depth + 1);\n"
    "    child = child.nextChild();\n"
    "  }\n"
    "}\n"
    "function main(text) {\n"
    "  var x = null;\n"
    "  try { x = new Xml(text); } catch (e) { return 0; }\n"
    "  walk(x, 0);\n"
    "  x.toXmlString();\n"
    "  return 1;\n"
    "}\n";

}  // namespace

QM_FUZZ_ENTRY(XmlFuzz) {
  MemoryScriptSource source;
  source.Add("main.qm", kScript);
  BuiltinEngine* engine = AsBuiltinEngine(CreateQuillmar());
  engine->SetRoot("/nonexistent-quillmar-fuzz-root/");
  engine->SetAassetManager(&source);
#ifdef QM_BUILTINS_CONFINED
  RegisterXml(engine);  // the confined build leaves the document classes out
#endif
  if (engine->ThreadBegin() <= 0) std::abort();
  if (!engine->LoadScript("./main") || !engine->LinkScript()) std::abort();
  IQMObject* text = engine->CreateQMObject(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  IQMObject* result = engine->CallQMFunc("main", 1, text);
  QM_FUZZ_CHECK(result != nullptr);  // every exception is caught by the script
  engine->ReleaseQMObject(result);
  engine->ReleaseQMObject(text);
  ReclaimAndDetach(engine);
  if (!DestroyQuillmar(engine)) std::abort();
  return 0;
}
