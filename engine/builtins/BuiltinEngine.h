// BuiltinEngine: the engine as the built-in library sees it.
//
// The built-ins are registered by the engine itself, so every IQuillmar a
// built-in is called with is a BuiltinEngine: IQuillmar's operations plus
// the few the public interface does not offer - the calling thread's
// interpreter, the linked program tables, string handles made from filled
// rooms, the containers' registration hooks, the logger manager and this
// engine's built-in class indexes. The built-ins reach the engine through
// nothing else, so they never depend on the engine object's own header; the
// engine object implements this interface.
//
// IQuillmar's slots come first and keep their order: this interface only
// appends, so a BuiltinEngine* is an IQuillmar* at the same address and
// AsBuiltinEngine costs nothing.
#ifndef QM_ENGINE_BUILTINS_BUILTINENGINE_H
#define QM_ENGINE_BUILTINS_BUILTINENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FunctionCode.h"  // InPlaceMethodFunc
#include "IQuillmar.h"

class ILoggerOutput;
class LoggerManager;
class QuillmarVM3;
class StringRoom;
struct InPlaceElements;
struct ProgramTables;
struct ScriptLoggerCache;

// The class indexes of the built-in "ByteArray", "Array", "Map" and "Pipe"
// of one engine; -1 for a class that is not registered.
struct BuiltinClassIndexes {
  int32_t byteArray = -1;
  int32_t array = -1;
  int32_t map = -1;
  int32_t pipe = -1;
  // A script class: known once linking has merged the scripts.
  int32_t startupInfo = -1;
};

class BuiltinEngine : public IQuillmar {
 public:
  using IQuillmar::RegisterQMClassBracketFunc;
  using IQuillmar::ReleaseQMObject;

  // ---- the running program ----
  // The calling thread's interpreter; null when the thread is not attached.
  virtual QuillmarVM3* GetVM() const = 0;
  // The linked program tables (classes, functions, modules by index).
  virtual ProgramTables& Program() = 0;
  // The process directory recorded at construction (ends with its separator).
  virtual const char* GetHomePath() const = 0;

  // ---- built-in class indexes ----
  // Set by the built-ins' registration (and once more when linking is over),
  // before any script runs; only read afterwards, so read without a lock.
  virtual const BuiltinClassIndexes& BuiltinClasses() const = 0;
  virtual void SetBuiltinClasses(const BuiltinClassIndexes& indexes) = 0;

  // ---- values ----
  // String handles for bulk results, made for one use like the interface's
  // strings; null when the thread is not attached.
  //  - from a room the caller filled with length bytes (byte mode: exactly
  //    them; text mode: up to their first NUL); the room is used up;
  //  - text mode from a range, up to its first NUL, copied once.
  virtual IQMObject* CreateQMString(StringRoom& room, size_t length, bool bytes) = 0;
  virtual IQMObject* CreateQMText(std::string_view text) = 0;
  // Releases for a caller that already holds the calling thread's
  // interpreter (vm, or null on an unattached thread), so it is not looked
  // up again per handle; null handles are skipped.
  virtual void ReleaseQMObject(IQMObject* object, QuillmarVM3* vm) = 0;
  virtual void ReleaseQMObjects(IQMObject* const* objects, size_t count, QuillmarVM3* vm) = 0;

  // ---- the containers' registration hooks ----
  virtual bool RegisterQMClassForEachFunc(const char* className, NativeForEachFunc fn) = 0;
  virtual bool RegisterQMClassBracketFunc(const char* className, NativeClassFunc get, NativeClassFunc set) = 0;
  virtual bool RegisterInPlaceElements(const char* className, const InPlaceElements& elements) = 0;
  // The in-place form of the class's own native method name, registered
  // with method (refused for another method record or a class that has
  // none); a null name names the class's construction hook.
  virtual bool RegisterInPlaceMethod(const char* className, const char* name, NativeClassFunc method,
                                     InPlaceMethodFunc call) = 0;

  // ---- logging ----
  // The logger manager itself: scripts configure logging after threads have
  // attached, which the interface refuses.
  virtual LoggerManager& Loggers() = 0;
  // Takes over an output the logger built-ins made; it is deleted with the
  // engine's own outputs, after the collector has stopped.
  virtual void AdoptLoggerOutput(std::unique_ptr<ILoggerOutput> output) = 0;
  // Takes over the logger built-ins' per-engine record; freed after the
  // collector has stopped, since a collection may read it until then.
  virtual void AdoptScriptLoggerCache(ScriptLoggerCache* cache) = 0;

 protected:
  // Freed with the engine only, as IQuillmar.
  ~BuiltinEngine() = default;
};

// The engine a built-in was called with.
inline BuiltinEngine* AsBuiltinEngine(IQuillmar* engine) { return static_cast<BuiltinEngine*>(engine); }

#endif  // QM_ENGINE_BUILTINS_BUILTINENGINE_H
