/*
 * Holds the shared helpers of the network module. The argument readers answer null or 0 for a
 * missing or wrong value and never throw. Map building goes through script calls on the engine.
 * ObjectHold tries an object's lock word once, shared or exclusive, and remembers what the engine
 * answered so Release undoes exactly that. ClearUserParmLocked instead retries until it has the
 * word. LockedByteArray takes a ByteArray's readable bytes under an exclusive hold, and the view
 * builders write debugger JSON with secret header values hidden.
 */
#include "HttpModuleSupport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Json.h"

namespace qmhttp {

// The type is checked before StringVal, so a number argument gives null rather than its text.
const char* StringArg(IQMObjectList& args, uint32_t index) {
  IQMObject* value = args.GetQMObject(index);
  return value != nullptr && value->Type() == QM_TYPE_STRING ? value->StringVal() : nullptr;
}

int32_t IntOf(IQMObject* value) {
  if (value == nullptr) return 0;
  // atoi reads a leading number and gives 0 for text without one: "12abc" gives 12 and "abc" gives
  // 0.
  if (value->Type() == QM_TYPE_STRING) return std::atoi(value->StringVal());
  // Only the low 32 bits of the long survive. 4294967301 gives 5, and 4294967295 gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->AnyTypeToLong())));
}

IClassObject* ObjectOfClass(IQMObject* value, const char* className) {
  if (value == nullptr || value->Type() != QM_TYPE_CLASS_OBJECT) return nullptr;
  IClassObject* object = value->ClassObjValue();
  if (object == nullptr) return nullptr;
  const char* name = object->GetQMClassName();
  // The match is exact and case-sensitive, and an object with no class name never matches.
  return name != nullptr && std::strcmp(name, className) == 0 ? object : nullptr;
}

IQMObject* BoolResult(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

IQMObject* NewMap(IQuillmar* engine) { return engine->CreateQMClassObject("Map", int32_t{0}); }

void MapAdd(IQuillmar* engine, IQMObject* map, const char* key, const char* value) {
  IQMObject* keyValue = engine->CreateQMObject(key);
  IQMObject* valueValue = engine->CreateQMObject(value);
  // The key and value strings are released after the call, and add's own result is released
  // unused.
  engine->ReleaseQMObject(engine->CallQMClassFunc(map, "add", int32_t{2}, keyValue, valueValue));
  engine->ReleaseQMObject(keyValue);
  engine->ReleaseQMObject(valueValue);
}

IQMException* SyncException(IQuillmar* engine, const char* className) {
  const std::string message = std::string("multi thread access at object func! '") + className + "' Object!";
  return engine->CreateException("SyncException", message.c_str());
}

ObjectHold::ObjectHold(IQuillmar* engine, IClassObject* object, Hold hold)
    : m_engine(engine), m_object(object), m_hold(hold) {
  if (hold == Hold::kExclusive) {
    m_held = engine->WriteLockQMClsObject(object);
  } else {
    // The answer is kept because Release needs it: 0 means refused, 1 means a shared count was
    // added and 2 means nothing was counted.
    m_readResult = engine->ReadLockQMClsObject(object);
    m_held = m_readResult != 0;
  }
}

void ObjectHold::Release() {
  // m_held is cleared first, so the destructor after an explicit Release unlocks nothing twice.
  if (!m_held) return;
  m_held = false;
  if (m_hold == Hold::kExclusive) {
    m_engine->WriteUnlockQMClsObject(m_object);
  } else {
    // 2: the calling thread holds the word exclusively; nothing was counted.
    if (m_readResult == 1) m_engine->ReadUnlockQMClsObject(m_object, m_readResult);
  }
}

void ClearUserParmLocked(IQuillmar* engine, IClassObject* object) {
  // A method holds the object's shared lock for the length of its call,
  // which may be a wait on the network: the waiting here is in blocking mode.
  while (!engine->WriteLockQMClsObject(object)) {
    // Only the sleep runs in blocking mode. Each lock attempt runs in the thread's previous mode,
    // and the loop retries once a millisecond.
    BlockingScope blocking(engine);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  object->SetUserParm(nullptr);
  engine->WriteUnlockQMClsObject(object);
}

LockedByteArray::LockedByteArray(IQuillmar* engine, IClassObject* object)
    : m_hold(engine, object, Hold::kExclusive) {
  // When the hold is refused, Data stays "" and Length stays 0.
  if (!m_hold.Held()) return;
  auto* bytes = static_cast<IQMByteArray*>(object->GetUserParm());
  if (bytes == nullptr) return;
  const uint32_t read = bytes->GetReadPos();
  const uint32_t write = bytes->GetWritePos();
  // A read cursor at or past the write cursor (auto-read off allows it)
  // leaves nothing readable; the unsigned difference would be huge.
  if (write > read) {
    m_data = bytes->GetBuf() + read;
    // With read 3 and write 10, the bytes are the 7 bytes starting at offset 3.
    m_length = static_cast<int32_t>(write - read);
  }
  // The cursors are reset while the exclusive hold stands. m_data therefore still points at bytes
  // no writer can reach until this object and its hold are destroyed.
  if (bytes->IsAutoReadPos()) {
    bytes->SetReadPos(0);
    bytes->SetWritePos(0);
  }
}

std::string TakeJsonText(QM_CUSTOM_JSON::JsonObject* root) {
  // The tree is released after its text is made, so the caller owns only the string.
  std::string text = QM_CUSTOM_JSON::Json::CreateString(root);
  root->Release();
  return text;
}

bool IsSecretHeader(const char* lowerCaseName) {
  static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  for (const char* name : kSecret) {
    // The comparison is exact, so a name must arrive in lower case to be recognised.
    if (std::strcmp(name, lowerCaseName) == 0) return true;
  }
  return false;
}

// Only the length is shown: "abc" gives "<3 bytes>".
std::string Concealed(const char* value) { return "<" + std::to_string(std::strlen(value)) + " bytes>"; }

IQMObject* HeaderMapObject(IQuillmar* engine, const HeaderMap& headers) {
  IQMObject* map = NewMap(engine);
  if (map == nullptr) return nullptr;
  for (const auto& [name, value] : headers) MapAdd(engine, map, name.c_str(), value.c_str());
  return map;
}

void AddHeaderView(const HeaderMap& headers, IDebugProperty* out) {
  // Empty headers add no "property" field at all, rather than an empty object.
  if (headers.empty()) return;
  QM_CUSTOM_JSON::JsonObjectMap* view = QM_CUSTOM_JSON::Json::CreteEmptyJson();
  for (const auto& [name, value] : headers) {
    view->AddString(name, IsSecretHeader(name.c_str()) ? Concealed(value.c_str()) : value);
  }
  out->AddPropertyJson("property", TakeJsonText(view).c_str());
}

void AddParmView(const HeaderMap& parms, IDebugProperty* out) {
  if (parms.empty()) return;
  QM_CUSTOM_JSON::JsonObjectMap* view = QM_CUSTOM_JSON::Json::CreteEmptyJson();
  for (const auto& [name, value] : parms) view->AddString(name, value);
  out->AddPropertyJson("parm", TakeJsonText(view).c_str());
}

void AddBodyView(IDebugProperty* out, const char* body, int32_t length) {
  // A NUL inside the body makes strlen shorter than length: a 5-byte "ab\0cd" shows "binary data
  // len:5". body must be NUL-terminated.
  if (std::strlen(body) == static_cast<size_t>(length)) {
    out->AddProperty("data", body);
  } else {
    out->AddProperty("data", ("binary data len:" + std::to_string(length)).c_str());
  }
}

}  // namespace qmhttp
