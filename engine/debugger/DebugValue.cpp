/*
 * Turns a script value into the debugger's value record. RecordWriter::Write emits the tag and
 * expand flag, then the payload. For a class object it hands off to WriteContents, which uses the
 * host's BuiltinShape to choose between Json text, a byte-array summary, a container walk, a
 * native debug hook's property list, or a script object's named members. Nested values are written
 * with expand false, so the recursion stops after one level. Container, byte-array and hook reads
 * run under a SharedWordHold on the object, members under one on their own handle, and a Json
 * document under its read lock; a refused hold gives empty contents or null.
 */
#include "DebugValue.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ClassCode.h"
#include "ClassObject.h"
#include "ContainerWalk.h"
#include "DebugTarget.h"
#include "FunctionCode.h"
#include "IQMByteArray.h"
#include "Json.h"
#include "ProgramTables.h"
#include "QMObjectHandle.h"
#include "QMString.h"

namespace {

// The most buffer bytes an expanded byte array sends.
constexpr uint32_t kMaxByteArrayBytes = 104857600;

// Value record tags.
enum DebugValueTag : int32_t {
  TAG_NULL = 0,
  TAG_INT = 1,
  TAG_FLOAT = 2,
  TAG_BOOL = 3,
  TAG_STRING = 4,
  TAG_OBJECT = 5,
  TAG_FUNCTION = 6,
  TAG_UINT = 7,
  TAG_LONG = 8,
};

// A null handle reads as a shared default-constructed QMObject instead of being dereferenced.
const QMObject& ValueOf(const IQMObject* handle) {
  static const QMObject kNull;
  return handle != nullptr ? static_cast<const QMObjectHandle*>(handle)->value : kNull;
}

// A shared hold on a lock word (an object's, or a member variable's) for
// one scope.
class SharedWordHold {
 public:
  SharedWordHold(LockWord& word, int32_t readerIndex)
      : m_word(word), m_hold(readerIndex > 0 ? word.TryShared(readerIndex) : SharedHold::kRefused) {}
  ~SharedWordHold() { m_word.ReleaseShared(m_hold); }
  SharedWordHold(const SharedWordHold&) = delete;
  SharedWordHold& operator=(const SharedWordHold&) = delete;
  bool Held() const { return m_hold != SharedHold::kRefused; }

 private:
  LockWord& m_word;
  SharedHold m_hold;
};

class RecordWriter {
 public:
  RecordWriter(DebugTarget& target, int32_t readerIndex) : m_target(target), m_readerIndex(readerIndex) {}

  void Write(const QMObject& value, SendMsg& out, bool expand) {
    switch (value.type) {
      case QM_TYPE_INT: Head(out, TAG_INT, expand); out.AddInt(value.value.intVal); break;
      // The unsigned value travels as the same 32 bits read as signed; the client tells it apart
      // by TAG_UINT.
      case QM_TYPE_UINT: Head(out, TAG_UINT, expand); out.AddInt(static_cast<int32_t>(value.value.uintVal)); break;
      case QM_TYPE_FLOAT: Head(out, TAG_FLOAT, expand); out.AddFloat(value.value.floatVal); break;
      // A bool is read through the 64-bit longVal member and sent as 0 or 1.
      case QM_TYPE_BOOL: Head(out, TAG_BOOL, expand); out.AddInt(value.value.longVal != 0 ? 1 : 0); break;
      case QM_TYPE_LONG: Head(out, TAG_LONG, expand); out.AddInt64(value.value.longVal); break;
      case QM_TYPE_STRING: Head(out, TAG_STRING, expand); out.AddString(value.value.stringVal->GetText()); break;
      case QM_TYPE_FUNCTION: {
        Head(out, TAG_FUNCTION, expand);
        // FunctionOfValue resolves the function value against the program tables; an unresolved
        // function is sent with an empty name.
        const FunctionCode* function = FunctionOfValue(value.value.funcVal, m_target.Program());
        out.AddString(function != nullptr ? function->name.c_str() : "");
        break;
      }
      case QM_TYPE_CLASS_OBJECT: Head(out, TAG_OBJECT, expand); WriteObject(value.value.objectVal, out, expand); break;
      default: Head(out, TAG_NULL, expand); break;
    }
  }

 private:
  static void Head(SendMsg& out, int32_t tag, bool expand) {
    out.AddInt(tag);
    out.AddInt(expand ? 1 : 0);
  }

  void WriteObject(ClassObject* object, SendMsg& out, bool expand) {
    ClassCode* cls = object->GetClass();
    out.AddString(cls != nullptr ? cls->name.c_str() : "");
    // Contents are built in their own message and appended as one length-prefixed byte block; with
    // no class the block is empty (length 0).
    SendMsg contents;
    if (cls != nullptr) WriteContents(object, cls, contents, expand);
    out.AddBytes(contents.GetData(), static_cast<int32_t>(contents.GetSize()));
  }

  void WriteContents(ClassObject* object, ClassCode* cls, SendMsg& out, bool expand) {
    const BuiltinShape shape = m_target.ShapeOfClass(cls->classIndex);
    void* state = object->GetUserParm();
    if (shape == BuiltinShape::kJson) {
      WriteJson(static_cast<QM_CUSTOM_JSON::JsonObject*>(state), out);
      return;
    }
    // The containers and ByteArray: shown by their native state.
    const bool builtin = shape != BuiltinShape::kNone;
    CustomClassCode* native = CustomClassCode::FromClass(cls);
    // An unexpanded object that is not built-in gets an empty block, and an expanded one with no
    // CustomClassCode is written member by member.
    if (!builtin && (!expand || native == nullptr)) {
      if (expand) WriteScriptObject(object, cls, out);
      return;
    }
    SharedWordHold hold(object->lockWord, m_readerIndex);
    if (!hold.Held()) return;  // being changed right now: empty contents
    if (!builtin) {
      // A native class without a debug hook reports zero fields, which is the same count prefix an
      // empty property list would write.
      if (native->debugFunc == nullptr) {
        out.AddInt(0);
        return;
      }
      DebugPropertyList fields;
      (void)native->debugFunc(object, &fields);  // the result says nothing the list does not
      fields.Write(out);
      return;
    }
    if (state == nullptr) return;  // no native state: empty contents
    if (shape == BuiltinShape::kByteArray) {
      WriteByteArray(*static_cast<IQMByteArray*>(state), out, expand);
      return;
    }
    const ContainerWalk& walk = ContainerWalkOf(shape == BuiltinShape::kArray  ? ContainerKind::kArray
                                                : shape == BuiltinShape::kList ? ContainerKind::kList
                                                                               : ContainerKind::kMap);
    // The element count is sent even when unexpanded, so a collapsed container still shows its
    // size.
    out.AddInt(static_cast<int32_t>(walk.Count(state)));
    if (!expand) return;
    // A Map entry travels with its key number and key; a sequence element alone.
    const bool keyed = walk.Kind() == ContainerKind::kMap;
    // ForEach runs under the hold taken above, which lasts until WriteContents returns.
    walk.ForEach(state, [&](const ContainerElement& element) {
      if (keyed) {
        out.AddInt64(element.keyNumber);
        Write(ValueOf(element.key), out, false);
      }
      Write(ValueOf(element.value), out, false);
    });
  }

  static void WriteByteArray(IQMByteArray& buffer, SendMsg& out, bool expand) {
    out.AddInt(static_cast<int32_t>(buffer.GetSize()));
    out.AddInt(static_cast<int32_t>(buffer.GetWritePos()));
    out.AddInt(static_cast<int32_t>(buffer.GetReadPos()));
    out.AddInt(buffer.IsLittleEndian() ? 1 : 0);
    if (!expand) return;
    // The four header fields always go out; with expand, the buffer bytes follow, capped at
    // kMaxByteArrayBytes, while the first field still holds the full size.
    const uint32_t sent = std::min(buffer.GetSize(), kMaxByteArrayBytes);
    out.AddBytes(buffer.GetBuf(), static_cast<int32_t>(sent));
  }

  static void WriteJson(QM_CUSTOM_JSON::JsonObject* document, SendMsg& out) {
    // A null document is shown as the text of an empty object.
    if (document == nullptr) {
      out.AddString("{}");
      return;
    }
    if (!document->BeginRead()) return;  // being written: empty contents
    // The text is built while the read lock is held, and the lock is released before the string is
    // appended.
    const std::string text = QM_CUSTOM_JSON::Json::CreateString(document);
    document->EndRead();
    out.AddString(text.c_str());
  }

  void WriteScriptObject(ClassObject* object, ClassCode* cls, SendMsg& out) {
    // The count is the object's property count; every level of the class chain then adds its
    // name-to-index pairs, and parent links are followed only while a level is a script class with
    // a parent.
    const int32_t count = object->PropertyCount();
    out.AddInt(count);
    for (const ClassCode* level = cls; level != nullptr;
         level = level->kind == CLASS_SCRIPT_WITH_PARENT ? level->parent : nullptr) {
      for (const auto& [name, propertyIndex] : level->propertyIndexes) {
        out.AddString(name.c_str());
        out.AddInt(propertyIndex);
      }
    }
    // Each member is read under its own shared hold, as another
    // interpreter stores into it only while holding it: one being stored
    // right now is shown as null.
    static const QMObject kNull;
    for (int32_t i = 0; i < count; ++i) {
      QMObjectHandle* handle = object->GetProperty(i);
      // An empty property slot is written as a null record.
      if (handle == nullptr) {
        Write(kNull, out, false);
        continue;
      }
      SharedWordHold hold(handle->lockWord, m_readerIndex);
      Write(hold.Held() ? handle->value : kNull, out, false);
    }
  }

  DebugTarget& m_target;
  int32_t m_readerIndex;
};

}  // namespace

// ---- DebugPropertyList ----------------------------------------------------------------

void DebugPropertyList::Add(const char* name, int32_t type, const char* text, uint32_t number) {
  // A null name or text becomes "", so all four vectors stay parallel, with one entry per call.
  names.emplace_back(name != nullptr ? name : "");
  types.push_back(type);
  texts.emplace_back(text != nullptr ? text : "");
  numbers.push_back(number);
}

void DebugPropertyList::AddProperty(const char* name, int32_t value) {
  // The signed value is stored as its 32-bit pattern, -1 as 0xFFFFFFFF, and Write's int32 cast
  // sends it back unchanged.
  Add(name, DEBUG_FIELD_INT, nullptr, static_cast<uint32_t>(value));
}
void DebugPropertyList::AddProperty(const char* name, uint32_t value) { Add(name, DEBUG_FIELD_UINT, nullptr, value); }
void DebugPropertyList::AddProperty(const char* name, float value) {
  // The float's bits are kept as they are, 1.0f as 0x3F800000, so they pass unaltered through
  // Write's int32 path.
  Add(name, DEBUG_FIELD_FLOAT, nullptr, std::bit_cast<uint32_t>(value));
}
void DebugPropertyList::AddProperty(const char* name, bool value) {
  Add(name, DEBUG_FIELD_BOOL, nullptr, value ? 1 : 0);
}
void DebugPropertyList::AddProperty(const char* name, const char* text) { Add(name, DEBUG_FIELD_TEXT, text, 0); }
void DebugPropertyList::AddPropertyJson(const char* name, const char* json) { Add(name, DEBUG_FIELD_JSON, json, 0); }

// Names with their ordinals come first, then the values in the same order. Each value is its type
// code and a constant 1 standing where a record's expand flag sits; codes 1, 2, 3, 4 and 7 equal
// the record tags for int, float, bool, string and uint.
void DebugPropertyList::Write(SendMsg& out) const {
  const auto count = static_cast<int32_t>(names.size());
  out.AddInt(count);
  for (int32_t i = 0; i < count; ++i) {
    out.AddString(names[static_cast<size_t>(i)].c_str());
    out.AddInt(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    out.AddInt(types[i]);
    out.AddInt(1);
    if (types[i] == DEBUG_FIELD_TEXT || types[i] == DEBUG_FIELD_JSON) {
      out.AddString(texts[i].c_str());
    } else {
      out.AddInt(static_cast<int32_t>(numbers[i]));
    }
  }
}

void QMObjectToSendMsg(DebugTarget& target, int32_t readerIndex, const QMObject& value, SendMsg& out, bool expand) {
  // A writer is built per call and holds only the target and reader index, so nothing carries over
  // between records.
  RecordWriter(target, readerIndex).Write(value, out, expand);
}
