// What the debugger shows of libQMCLib's objects: each class's debug hook,
// called as the engine calls it, on objects made by a script, and the
// refusal of objects whose construction refused its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "ModuleHost.h"
#include "PeerScript.h"

// The engine's classes are reached through their headers only (their type
// information stays inside libquillmar): built without the vptr checks.

namespace {
namespace QM_FILE_ID {

const std::string kScriptText = R"qm(import QMCLib.code;

var g_rows = null;
function cb(a, s) { return 0; }

function objects() {
    var lib = new CLib(PEER);
    lib.load();
    var s = new CLibStruct("int", "char", new CLibStruct("double"), new CLibArray("short", 3), "pointer", "callback");
    g_rows = [lib,
              lib.findFunc("peer_add3", "int", "int", "int", "int"),
              lib.findFunc("peer_three", new CLibStruct("double", "int64", "int"), new CLibStruct("double", "int64", "int"), "pointer"),
              s,
              new CLibArray("float", 4),
              new CLibArray(new CLibStruct("int"), 2),
              new CLibCallBack(cb, "double", "int64", s),
              new CLibCallBack(cb, "void"),
              new CLibPointer(),
              new CLibStruct(4),
              new CLibArray("int", 0),
              new CLibCallBack(cb, "int", 3.5),
              new CLib(7)];
    return "" + g_rows.size();
}
function row(i) { return g_rows.get(INT(i)); }
)qm";

std::string Script() { return PeerScript(kScriptText); }

// Records the fields a hook lists as "name=value" lines.
class Fields : public IDebugProperty {
 public:
  void AddProperty(const char* name, int32_t value) override { Add(name, std::to_string(value)); }
  void AddProperty(const char* name, uint32_t value) override { Add(name, std::to_string(value) + "u"); }
  void AddProperty(const char* name, float value) override { Add(name, std::to_string(value)); }
  void AddProperty(const char* name, bool value) override { Add(name, value ? "true" : "false"); }
  void AddProperty(const char* name, const char* text) override { Add(name, std::string("'") + text + "'"); }
  void AddPropertyJson(const char* name, const char* json) override { Add(name, json); }
  std::string text;

 private:
  void Add(const char* name, const std::string& value) { text += std::string(name) + "=" + value + ";"; }
};

TEST(CLibDebugHooksTest, EachClassListsItsFields) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(Script()));
  ASSERT_EQ(host.Call("objects", {}), "13");
  struct Row {
    bool listed;
    std::string fields;
  };
  const std::vector<Row> rows = {
      {true, "dllpath='" + kPeerPath + "';"},
      {true, "return='int';parm=[\"int\",\"int\",\"int\"];"},
      // A structure return shows as a pointer; a structure parameter by kind.
      {true, "return='pointer';parm=[\"CLibStructData\",\"pointer\"];"},
      {true, "property=[\"int\",\"byte\",\"CLibStructData\",\"CLibArrayData\",\"pointer\",\"callback\"];"},
      {true, "size=4;type='float';"},
      {true, "size=2;type='CLibStructData';"},
      {true, "returnt='double';parm=[\"int64\",\"CLibStructData\"];"},
      {true, "returnt='pointer';parm=[];"},
      {true, "addr='0x0';"},
      {false, ""},
      {false, ""},
      {false, ""},
      {false, ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    IQMObject* index = host.engine->CreateQMObject(std::to_string(i).c_str());
    IQMObject* value = host.engine->CallQMFunc("row", &index, 1);
    host.engine->ReleaseQMObject(index);
    ASSERT_NE(value, nullptr) << i;
    ASSERT_EQ(value->Type(), QM_TYPE_CLASS_OBJECT) << i;
    auto* object = static_cast<ClassObject*>(value->ClassObjValue());
    const CustomClassCode* code = CustomClassCode::FromClass(object->GetClass());
    ASSERT_NE(code, nullptr) << i;
    ASSERT_NE(code->debugFunc, nullptr) << i;
    Fields fields;
    EXPECT_EQ(code->debugFunc(object, &fields), rows[i].listed) << i;
    EXPECT_EQ(fields.text, rows[i].fields) << i;
    host.engine->ReleaseQMObject(value);
  }
}

}  // namespace QM_FILE_ID
}  // namespace
