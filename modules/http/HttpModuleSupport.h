// Helpers shared by the network module's script classes: method tables,
// argument reading with the module's integer coercion, "Map" results,
// debugger-view JSON and the readable bytes of a "ByteArray" argument.
//
// Natives answer wrong or missing arguments with null, false or 0 and throw
// nothing across the module boundary; the one script exception they make is
// "SyncException", for an object that another thread's call holds.
//
// Threads: a script may hand any of the module's objects to another thread,
// so two threads may call one object at once. The engine runs every method
// under the object's lock word, which never waits: each table entry says
// whether its method holds it shared (it only reads native state that
// exclusive methods alone change, so readers run together) or exclusively
// (it changes the native state, or reads what a reader would race with);
// while an exclusive call runs every other call on the object is refused
// with the engine's SyncException, and it is refused while any call runs.
// State that several objects reach (a form) has a lock of its own of the
// same kind (QMFormData.h); a native that reads or changes another object
// given as an argument holds that object's lock word itself (ObjectHold).
#ifndef QM_MODULES_HTTP_HTTP_MODULE_SUPPORT_H
#define QM_MODULES_HTTP_HTTP_MODULE_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <string>

#include "Cookie.h"
#include "HttpMessage.h"
#include "IQuillmar.h"
#include "Json.h"
#include "QMCookie.h"

namespace qmhttp {

// How a method holds its object's lock word for the length of a call (see
// the top of this file).
enum class Hold : bool { kShared = false, kExclusive = true };

// One native method of a registration table.
struct MethodEntry {
  const char* name;
  NativeClassFunc native;
  Hold hold;
};

// Registers the methods in table order, each with its hold.
template <size_t N>
void RegisterMethods(IQuillmar* engine, const char* className, const MethodEntry (&table)[N]) {
  for (const MethodEntry& entry : table) {
    engine->RegisterQMClassFunc(className, entry.name, entry.native, entry.hold == Hold::kExclusive);
  }
}

// The text of a string argument; null when absent or of another type.
const char* StringArg(IQMObjectList& args, uint32_t index);
// int and uint as they are, float truncated, bool 0 or 1, a string through
// atoi, a long cut to its low 32 bits, anything else (and absent) 0.
int32_t IntOf(IQMObject* value);
// The class object of a value whose class is named exactly className.
IClassObject* ObjectOfClass(IQMObject* value, const char* className);

IQMObject* BoolResult(IQuillmar* engine, bool value);
// A new "Map"; null when it cannot be made.
IQMObject* NewMap(IQuillmar* engine);
// map.add(key, value) with two new strings.
void MapAdd(IQuillmar* engine, IQMObject* map, const char* key, const char* value);

// The engine's refusal of a call on an object of className that another
// thread holds.
IQMException* SyncException(IQuillmar* engine, const char* className);

// An object's lock word held by a native for the life of this scope, or
// until Release: shared to read the object's native state (other readers go
// on, a call that changes it is refused meanwhile), exclusive to change it.
// Never waits: Held() is false when another call holds the word (for an
// exclusive hold, the caller's own included).
class ObjectHold {
 public:
  ObjectHold(IQuillmar* engine, IClassObject* object, Hold hold);
  ~ObjectHold() { Release(); }
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;
  bool Held() const { return m_held; }
  void Release();

 private:
  IQuillmar* m_engine;
  IClassObject* m_object;
  Hold m_hold;
  int32_t m_readResult = 0;  // what ReadLockQMClsObject answered
  bool m_held = false;
};

// Clears the user parameter of an object that other threads may be calling
// (a script may hand a request to another thread): waits until no call holds
// the object's lock, so no method is left reading state that is going away,
// and later calls see the clearing.
void ClearUserParmLocked(IQuillmar* engine, IClassObject* object);

// Blocking mode for one scope, around a wait on the network: a full
// collection pass then need not wait for the calling thread. Nothing inside
// may touch a script value. The previous mode is put back on every path.
class BlockingScope {
 public:
  explicit BlockingScope(IQuillmar* engine) : m_engine(engine), m_previous(engine->ThreadBlockingModeBegin()) {}
  ~BlockingScope() {
    if (m_previous >= 0) m_engine->ThreadModeEnd(m_previous);
  }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  IQuillmar* m_engine;
  int32_t m_previous;
};

// The readable bytes of a "ByteArray" held under its engine write lock for
// the life of this object. Readable: from the read cursor up to the write
// cursor, none when the read cursor is not behind it. With auto-read on,
// both cursors go to 0 at once (the bytes stay in the buffer until unlock).
class LockedByteArray {
 public:
  LockedByteArray(IQuillmar* engine, IClassObject* object);
  LockedByteArray(const LockedByteArray&) = delete;
  LockedByteArray& operator=(const LockedByteArray&) = delete;
  // False when another lock on the object was held.
  bool Locked() const { return m_hold.Held(); }
  const char* Data() const { return m_data; }
  int32_t Length() const { return m_length; }

 private:
  ObjectHold m_hold;
  const char* m_data = "";
  int32_t m_length = 0;
};

// Answers use(bytes, length) for the bytes of a string (NUL bytes included)
// or the readable bytes of a "ByteArray" held under its lock; a ByteArray
// locked elsewhere answers null with a "SyncException", any other value false.
template <typename Use>
IQMObject* WithBytes(IQuillmar* engine, IQMObject* value, IQMException*& exceptionOut, Use use) {
  if (value->Type() == QM_TYPE_STRING) {
    int32_t length = 0;
    const char* bytes = value->BytesVal(length);
    return use(bytes, length);
  }
  IClassObject* array = ObjectOfClass(value, "ByteArray");
  if (array == nullptr) return BoolResult(engine, false);
  LockedByteArray bytes(engine, array);
  if (!bytes.Locked()) {
    exceptionOut = SyncException(engine, "ByteArray");
    return nullptr;
  }
  return use(bytes.Data(), bytes.Length());
}

// The compact text of a JSON tree; the tree is released.
std::string TakeJsonText(QM_CUSTOM_JSON::JsonObject* root);

// Header values a debugger client must not read in the clear: credentials
// and session values.
bool IsSecretHeader(const char* lowerCaseName);
// What a debugger view shows in place of a secret value.
std::string Concealed(const char* value);

// A new "Map" of every header (or parameter) of a request or response,
// walked without the record's shared cursor; null when the map cannot be
// made.
IQMObject* HeaderMapObject(IQuillmar* engine, const HeaderMap& headers);

// The cookie a "getCookie" key names: a string finds the first cookie of
// exactly that name, any other value is an index (integer coercion).
template <typename Message>
ICookie* FindCookie(Message& message, IQMObject* key) {
  if (key->Type() != QM_TYPE_STRING) return message.GetCookie(IntOf(key));
  const int32_t count = message.GetCookieCount();
  for (int32_t index = 0; index < count; ++index) {
    ICookie* cookie = message.GetCookie(index);
    if (cookie != nullptr && std::strcmp(cookie->GetName(), key->StringVal()) == 0) return cookie;
  }
  return nullptr;
}

// The "data" field of a view: the body as text when it holds no NUL, else
// its length only.
void AddBodyView(IDebugProperty* out, const char* body, int32_t length);

// The "property" field of a request's or response's view: every header, the
// values that carry credentials or sessions by length only.
void AddHeaderView(const HeaderMap& headers, IDebugProperty* out);

// The "parm" field: every parameter.
void AddParmView(const HeaderMap& parms, IDebugProperty* out);

// The "cookie" field: one object per cookie, values by length only.
template <typename Message>
void AddCookieView(Message& message, IDebugProperty* out) {
  const int32_t cookies = message.GetCookieCount();
  if (cookies <= 0) return;
  QM_CUSTOM_JSON::JsonObjectArr* list = QM_CUSTOM_JSON::Json::CreteEmptyArray();
  for (int32_t index = 0; index < cookies; ++index) {
    if (ICookie* cookie = message.GetCookie(index)) AddCookieJson(list->PushObject(), cookie);
  }
  out->AddPropertyJson("cookie", TakeJsonText(list).c_str());
}

}  // namespace qmhttp

#endif  // QM_MODULES_HTTP_HTTP_MODULE_SUPPORT_H
