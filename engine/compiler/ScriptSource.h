// ScriptSource: a place scripts are read from other than the file system,
// in the role an application's packaged assets play on a mobile platform.
//
// A host that keeps its scripts in such a place installs a source through
// the engine's asset-manager slot (SetAassetManager); the compiler then opens
// every candidate that begins with "./" there first, and the program's home
// directory is the source itself. Without a source (the default) every
// candidate is a file.
//
// Names are relative, '/'-separated paths. A source refuses (Open answers
// null) every name that is empty, absolute (a leading '/') or has a ".."
// component, so a script can never name anything outside it. Opening gives
// an asset; destroying the asset closes it.
#ifndef QM_ENGINE_COMPILER_SCRIPTSOURCE_H
#define QM_ENGINE_COMPILER_SCRIPTSOURCE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// One open script of a source.
class ScriptAsset {
 public:
  virtual ~ScriptAsset() = default;  // closes the asset
  // The script's length in bytes; negative when unknown.
  virtual int64_t Length() = 0;
  // Copies up to count bytes from the current position into buffer and
  // advances; the number of bytes copied (0 at the end), negative on failure.
  virtual int64_t Read(char* buffer, int64_t count) = 0;
};

class ScriptSource {
 public:
  virtual ~ScriptSource() = default;
  // Opens the script of that name; null when there is none or the name is
  // refused (IsSafeName).
  virtual std::unique_ptr<ScriptAsset> Open(const std::string& name) = 0;

  // True for a non-empty relative name without a ".." component.
  static bool IsSafeName(std::string_view name);
};

// A source over texts held in memory (tools and tests). Thread-safe: texts
// may be added while compilers read.
class MemoryScriptSource : public ScriptSource {
 public:
  // Stores (or replaces) the text of name; false, storing nothing, for a
  // name the source would refuse to open.
  bool Add(const std::string& name, std::string text);
  std::unique_ptr<ScriptAsset> Open(const std::string& name) override;

 private:
  std::mutex m_lock;
  // Texts are shared with open assets, so replacing one never pulls bytes
  // from under a reader.
  std::map<std::string, std::shared_ptr<const std::string>> m_texts;
};

#endif  // QM_ENGINE_COMPILER_SCRIPTSOURCE_H
