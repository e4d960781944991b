// ModuleHost: an engine made through the public entries, with a script root
// whose "ext/" folder is the build's module folder (a link, not a copy), so
// that `import <Module>.code;` finds a built module the way a host's would.
#ifndef QM_MODULES_TESTS_MODULEHOST_H
#define QM_MODULES_TESTS_MODULEHOST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "IQuillmar.h"

class ModuleHost {
 public:
  // configure, when given, sets the engine up before its first thread
  // attaches (collector periods, for instance).
  explicit ModuleHost(void (*configure)(IQuillmar*) = nullptr) {
    char pattern[] = "/tmp/qm-module-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    m_root = made != nullptr ? std::string(made) + "/" : std::string();
    std::filesystem::create_directory_symlink(QM_MODULE_OUTPUT_DIR, m_root + "ext");
    engine = CreateQuillmar();
    if (configure != nullptr) configure(engine);
    engine->SetRoot(m_root.c_str());
    attached = engine->ThreadBegin() > 0;
  }

  ~ModuleHost() {
    if (attached) engine->ThreadEnd(0);
    EXPECT_TRUE(DestroyQuillmar(engine));
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  // Writes the script, loads and links it: true when both succeed.
  bool LoadAndLink(const std::string& text) {
    std::ofstream(m_root + "main.qm", std::ios::binary) << text;
    return engine->LoadScript("main.qm") && engine->LinkScript();
  }

  // The bytes of a string result (released here); "<null>" for null or no
  // result, "<type N>" for any other type.
  std::string Take(IQMObject* result) {
    if (result == nullptr) return "<null>";
    std::string text;
    if (result->Type() == 0) {
      text = "<null>";
    } else if (result->Type() == 4) {
      int32_t length = 0;
      const char* bytes = result->BytesVal(length);
      text.assign(bytes, static_cast<size_t>(length));
    } else {
      text = "<type " + std::to_string(result->Type()) + ">";
    }
    engine->ReleaseQMObject(result);
    return text;
  }

  // Calls a global function with string arguments made from bytes.
  std::string Call(const char* name, const std::vector<std::string>& args) {
    std::vector<IQMObject*> handles;
    for (const std::string& arg : args) handles.push_back(engine->CreateQMObject(arg.data(), static_cast<int32_t>(arg.size())));
    IQMObject* result = engine->CallQMFunc(name, handles.data(), static_cast<int32_t>(handles.size()));
    for (IQMObject* handle : handles) engine->ReleaseQMObject(handle);
    return Take(result);
  }

  IQuillmar* engine = nullptr;
  bool attached = false;

 private:
  std::string m_root;
};

#endif  // QM_MODULES_TESTS_MODULEHOST_H
