// DebugValue: script values as the debugger's value records, and the list
// through which a native class's debug hook describes an object.
//
// A record is the type tag, the expand flag and the value; a class object
// carries its class name and a byte block of contents. Only the value asked
// for is expanded: everything nested in its contents is written with expand
// 0, so a record never goes more than one level deep whatever the value
// graph holds (cycles included).
//
// Built-in classes are recognised by their class index (DebugTarget), never
// by the name a script might give its own class. Their states are read only
// under a shared hold: a container (through the walk it offers) or byte
// buffer (through its public interface) on its lock word (owner id: the
// index the engine set aside for the debugger), a Json document through its
// read lock. A hold that is refused (a native method is changing the object
// right now) gives an empty contents block rather than a read of memory
// being rewritten.
#ifndef QM_ENGINE_DEBUGGER_DEBUGVALUE_H
#define QM_ENGINE_DEBUGGER_DEBUGVALUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "DebugWire.h"
#include "IQMObject.h"

class ClassObject;
class DebugTarget;
struct QMObject;

// Field type codes of a debug hook's list.
enum DebugFieldType : int32_t {
  DEBUG_FIELD_INT = 1,
  DEBUG_FIELD_FLOAT = 2,
  DEBUG_FIELD_BOOL = 3,
  DEBUG_FIELD_TEXT = 4,
  DEBUG_FIELD_UINT = 7,
  DEBUG_FIELD_JSON = 100,
};

// The fields one debug hook call lists, in call order. Lives on the value
// writer's stack for one object.
class DebugPropertyList final : public IDebugProperty {
 public:
  void AddProperty(const char* name, int32_t value) override;
  void AddProperty(const char* name, uint32_t value) override;
  void AddProperty(const char* name, float value) override;
  void AddProperty(const char* name, bool value) override;
  void AddProperty(const char* name, const char* text) override;
  void AddPropertyJson(const char* name, const char* json) override;

  // int32 N; N pairs (name, ordinal); N values (type code, 1, the value).
  void Write(SendMsg& out) const;

  std::vector<std::string> names;
  std::vector<int32_t> types;
  std::vector<std::string> texts;   // types 4 and 100; "" otherwise
  std::vector<uint32_t> numbers;    // the int, the uint, 0/1, float bits; 0 for texts

 private:
  void Add(const char* name, int32_t type, const char* text, uint32_t number);
};

// Appends the value record of value to out. readerIndex is the lock-word
// owner id for shared holds (0: no hold can be taken, so no native state is
// read).
void QMObjectToSendMsg(DebugTarget& target, int32_t readerIndex, const QMObject& value, SendMsg& out, bool expand);

#endif  // QM_ENGINE_DEBUGGER_DEBUGVALUE_H
