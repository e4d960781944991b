// ScriptThreads: an engine running a script that imports the library's os
// and net definitions, whose functions the test calls by name from any
// attached thread, as a host does, reading results as text.
#ifndef QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_SCRIPTTHREADS_H
#define QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_SCRIPTTHREADS_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../host/tests/EngineFixture.h"

class ScriptThreads : public EngineFixture {
 protected:
  // Loads and links body after "import os; import net;"; "" on success.
  std::string Start(const std::string& body) {
    for (const char* name : {"os.qm", "net.qm"}) {
      std::ifstream library(std::string(QM_LIBRARY_DIR "/") + name);
      std::stringstream text;
      text << library.rdbuf();
      Write(name, text.str());
    }
    return LoadAndLink({{"t.qm", "import os;\nimport net;\n" + body}});
  }

  // Calls a global script function on the calling thread, which must be
  // attached; ints are passed as script ints. The result's text ("null"
  // for none); a script exception leaves "null" too.
  std::string Call(const char* function, std::initializer_list<int32_t> ints = {}) {
    std::vector<IQMObject*> args;
    for (int32_t value : ints) args.push_back(engine->CreateQMObject(value));
    IQMObject* result = engine->CallQMFunc(function, args.data(), static_cast<int32_t>(args.size()));
    for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
    std::string text = TextOf(result);
    engine->ReleaseQMObject(result);
    return text;
  }

  static std::string TextOf(IQMObject* value) {
    if (value == nullptr) return "null";
    switch (value->Type()) {
      case QM_TYPE_INT: return std::to_string(value->IntVal());
      case QM_TYPE_BOOL: return value->BoolVal() ? "true" : "false";
      case QM_TYPE_STRING: {
        int32_t length = 0;
        const char* bytes = value->BytesVal(length);
        return std::string(bytes, static_cast<size_t>(length));
      }
      case QM_TYPE_CLASS_OBJECT: return std::string("[") + value->ClassObjValue()->GetQMClassName() + "]";
      default: return "null";
    }
  }

  // The open descriptors of a process with what each names (a path, or
  // "pipe:[123]" for a pipe end).
  static std::vector<std::pair<int, std::string>> Descriptors(const std::string& pid = "self") {
    std::vector<std::pair<int, std::string>> found;
    const std::string dir = "/proc/" + pid + "/fd";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      char link[512];
      const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      found.emplace_back(std::stoi(entry->d_name), std::string(link, static_cast<size_t>(n)));
    }
    closedir(listing);
    return found;
  }

  // The descriptors of a process that are pipe ends, with the pipe's inode
  // text ("pipe:[123]") of each.
  static std::vector<std::pair<int, std::string>> PipeDescriptors(const std::string& pid = "self") {
    std::vector<std::pair<int, std::string>> found;
    for (auto& [fd, target] : Descriptors(pid)) {
      if (target.rfind("pipe:", 0) == 0) found.emplace_back(fd, std::move(target));
    }
    return found;
  }
};

#endif  // QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_SCRIPTTHREADS_H
