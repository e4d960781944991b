// "Json": a mutable JSON document for scripts, and the module "json" that
// converts JSON text to and from Maps and Arrays (JsonScriptValues.h).
//
// A Json object's user parameter is the JsonObject node it holds one
// reference on (its document), or null. Nodes are shared, not copied: get
// and the adding methods hand out new Json objects over the very child node.
// Conflicting access is refused through the node's own lock word and raised
// as the "Json" sync exception; nothing ever waits.
//
// Locking, in three layers:
//  - the methods that change a document run under the object's exclusive
//    lock word, the readers under its shared one: the first add or push of
//    an object without a document sets its user parameter, which no other
//    call on the object may read meanwhile;
//  - every method takes the lock word of the node the object stands for
//    (read or write), because objects over the nodes of one tree share it;
//  - a walk below that node (the text of a subtree, the copy of a Json
//    value and the check that a value does not hold the receiver) read-locks
//    every container it enters first: a child node may have an object of
//    its own through which another thread writes it. A container that
//    another thread writes refuses the whole call.
// A Json value given to a method is read under its object's shared lock
// word, for the same reason as the first layer.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "Json.h"
#include "JsonScriptValues.h"
#include "QMException.h"
#include "QMExtend.h"

using QM_CUSTOM_JSON::JsonObject;
using QM_CUSTOM_JSON::JsonObjectMap;
using QM_CUSTOM_JSON::JsonObjectNumber;
using QM_CUSTOM_JSON::JsonSeenSet;

namespace {
namespace QM_FILE_ID {

constexpr const char* kClassName = "Json";

JsonObject* DocumentOf(IClassObject* self) { return static_cast<JsonObject*>(self->GetUserParm()); }

bool Has(IQMObjectList& args, uint32_t index) { return args.GetQMObject(index) != nullptr; }

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

IQMObject* Refused(IQMException*& exceptionOut) {
  return RaiseSyncError(exceptionOut, kClassName, QMSyncException::kNamed);
}

// The object of a value that is an object of exactly the class "Json" (a
// derived script class does not count); null for any other value.
IClassObject* JsonObjectOf(const IQMObject* value) {
  if (value == nullptr || value->Type() != QM_TYPE_CLASS_OBJECT) return nullptr;
  IClassObject* object = value->ClassObjValue();
  if (object == nullptr || std::string(object->GetQMClassName()) != kClassName) return nullptr;
  return object;
}

// One held lock on a document node for a scope.
class NodeLock {
 public:
  NodeLock(JsonObject* node, bool write) : m_node(node), m_write(write) {
    m_held = write ? node->BeginWrite() : node->BeginRead();
  }
  ~NodeLock() {
    if (!m_held) return;
    if (m_write) {
      m_node->EndWrite();
    } else {
      m_node->EndRead();
    }
  }
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  bool Held() const { return m_held; }

 private:
  JsonObject* m_node;
  bool m_write;
  bool m_held;
};

// Calls visit with each child of a container node (members in key order,
// elements in index order); nothing for any other node. The caller keeps
// the node from changing meanwhile.
template <typename Visit>
void VisitChildren(JsonObject* node, Visit visit) {
  if (node->GetType() == QM_CUSTOM_JSON::JSON_TYPE_OBJECT) {
    for (const auto& member : static_cast<JsonObjectMap*>(node)->GetMembers()) visit(member.second);
  } else if (node->GetType() == QM_CUSTOM_JSON::JSON_TYPE_ARRAY) {
    const int size = node->Size();
    for (int i = 0; i < size; ++i) visit(node->GetArrayValue(static_cast<unsigned int>(i)));
  }
}

// Read locks on every container below a node whose own lock the caller
// holds, taken top-down so that each container's children are listed while
// it is locked; given back when the scope ends. held is a node the caller
// holds for writing (the receiver of a copy): it is neither locked nor
// entered. Held() is false when a container refused, with every lock taken
// so far given back.
class SubtreeReadLock {
 public:
  SubtreeReadLock(JsonObject* root, const JsonObject* held) {
    std::vector<JsonObject*> open{root};
    while (!open.empty() && m_held) {
      JsonObject* at = open.back();
      open.pop_back();
      VisitChildren(at, [&](JsonObject* child) {
        if (!m_held || child == nullptr || !child->IsContainer() || child == held) return;
        if (!child->BeginRead()) {
          m_held = false;
          return;
        }
        m_locked.push_back(child);
        open.push_back(child);
      });
    }
    if (!m_held) Release();
  }
  ~SubtreeReadLock() { Release(); }
  SubtreeReadLock(const SubtreeReadLock&) = delete;
  SubtreeReadLock& operator=(const SubtreeReadLock&) = delete;
  bool Held() const { return m_held; }

 private:
  void Release() {
    for (JsonObject* node : m_locked) node->EndRead();
    m_locked.clear();
  }

  std::vector<JsonObject*> m_locked;
  bool m_held = true;
};

// A Json value's object held under its shared lock word for a scope, so its
// document cannot be made or replaced meanwhile. The receiving object itself
// passes (the call holds it exclusively). Held() is false when another
// thread writes the object.
class ValueObjectLock {
 public:
  ValueObjectLock(IQuillmar* engine, IClassObject* object)
      : m_engine(engine), m_object(object), m_result(engine->ReadLockQMClsObject(object)) {}
  ~ValueObjectLock() {
    if (m_result == 1) m_engine->ReadUnlockQMClsObject(m_object, m_result);
  }
  ValueObjectLock(const ValueObjectLock&) = delete;
  ValueObjectLock& operator=(const ValueObjectLock&) = delete;
  bool Held() const { return m_result != 0; }

 private:
  IQuillmar* m_engine;
  IClassObject* m_object;
  int32_t m_result;
};

// Where a value goes: under a key (added, or replacing), appended, or at an
// index of an array (replacing).
struct Target {
  enum Kind { kAdd, kSet, kPush, kSetAt };
  JsonObject* doc;
  Kind kind;
  std::string key;
  uint32_t index = 0;
};

bool IsArray(const JsonObject* doc) { return doc->GetType() == QM_CUSTOM_JSON::JSON_TYPE_ARRAY; }

// The key or index argument resolved against the document kind.
Target Resolve(JsonObject* doc, IQMObjectList& args, bool replacing) {
  if (IsArray(doc)) {
    return Target{doc, replacing ? Target::kSetAt : Target::kAdd, std::string(),
                  static_cast<uint32_t>(CoercedInt(args.GetQMObject(0)))};
  }
  char buffer[64];
  return Target{doc, replacing ? Target::kSet : Target::kAdd, args.GetQMObject(0)->AnyTypeToString(buffer)};
}

JsonObject* PutString(Target& t, std::string value) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddString(t.key, std::move(value));
    case Target::kSet: return t.doc->SetString(t.key, std::move(value));
    case Target::kPush: return t.doc->PushString(std::move(value));
    case Target::kSetAt: return t.doc->SetString(t.index, std::move(value));
  }
  return nullptr;
}

JsonObject* PutInt(Target& t, int32_t value) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddInt(t.key, value);
    case Target::kSet: return t.doc->SetInt(t.key, value);
    case Target::kPush: return t.doc->PushInt(value);
    case Target::kSetAt: return t.doc->SetInt(t.index, value);
  }
  return nullptr;
}

JsonObject* PutLong(Target& t, int64_t value) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddLong(t.key, value);
    case Target::kSet: return t.doc->SetLong(t.key, value);
    case Target::kPush: return t.doc->PushLong(value);
    case Target::kSetAt: return t.doc->SetLong(t.index, value);
  }
  return nullptr;
}

JsonObject* PutDouble(Target& t, double value) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddDouble(t.key, value);
    case Target::kSet: return t.doc->SetDouble(t.key, value);
    case Target::kPush: return t.doc->PushDouble(value);
    case Target::kSetAt: return t.doc->SetDouble(t.index, value);
  }
  return nullptr;
}

JsonObject* PutBool(Target& t, bool value) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddBool(t.key, value);
    case Target::kSet: return t.doc->SetBool(t.key, value);
    case Target::kPush: return t.doc->PushBool(value);
    case Target::kSetAt: return t.doc->SetBool(t.index, value);
  }
  return nullptr;
}

// Whether node lies inside root (root itself included), walked with a stack
// of its own.
bool HoldsNode(JsonObject* root, const JsonObject* node) {
  std::vector<JsonObject*> open{root};
  while (!open.empty()) {
    JsonObject* at = open.back();
    open.pop_back();
    if (at == node) return true;
    VisitChildren(at, [&](JsonObject* child) {
      if (child != nullptr && child->IsContainer()) open.push_back(child);
    });
  }
  return false;
}

// A deep copy of source; the source and every container below it are
// read-locked for the walk so no other thread changes them meanwhile (the
// receiving document itself is refused by the library, and is left to the
// write lock already held wherever the walk meets it). refused is set when
// a lock was not given.
JsonObject* PutCopy(Target& t, JsonObject* source, bool& refused) {
  NodeLock lock(source, false);
  if (source != t.doc && !lock.Held()) {
    refused = true;
    return nullptr;
  }
  SubtreeReadLock below(source, t.doc);
  if (!below.Held()) {
    refused = true;
    return nullptr;
  }
  // Replacing with a source that holds the receiving node itself would put
  // a copy of the receiver, minus itself, inside it: set refuses.
  if ((t.kind == Target::kSet || t.kind == Target::kSetAt) && HoldsNode(source, t.doc)) return nullptr;
  JsonSeenSet seen{t.doc};
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddOtherJson(t.key, source, seen);
    case Target::kSet: return t.doc->SetOtherObject(t.key, source);
    case Target::kPush: return t.doc->PushOtherJson(source, seen);
    case Target::kSetAt: return t.doc->SetOtherObject(t.index, source);
  }
  return nullptr;
}

// A Json value without document: an empty object is added or appended; set
// removes the member (an array element stays).
JsonObject* PutEmpty(Target& t) {
  switch (t.kind) {
    case Target::kAdd: return t.doc->AddObject(t.key);
    case Target::kPush: return t.doc->PushObject();
    case Target::kSet: static_cast<JsonObjectMap*>(t.doc)->RemoveObject(t.key); return nullptr;
    case Target::kSetAt: return nullptr;
  }
  return nullptr;
}

// Stores value at t (the document's write lock held): the node placed, or
// null. refused is set when a Json source's lock was refused.
JsonObject* Put(IQuillmar* engine, Target& t, IQMObject* value, bool& refused) {
  switch (value->Type()) {
    case QM_TYPE_NULL: return PutString(t, "null");
    case QM_TYPE_INT: return PutInt(t, value->IntVal());
    case QM_TYPE_UINT: return PutLong(t, static_cast<int64_t>(static_cast<uint32_t>(value->IntVal())));
    case QM_TYPE_LONG: return PutLong(t, value->LongVal());
    case QM_TYPE_FLOAT: return PutDouble(t, static_cast<double>(value->FloatVal()));
    case QM_TYPE_BOOL: return PutBool(t, value->BoolVal());
    case QM_TYPE_STRING: return PutString(t, value->StringVal());
    case QM_TYPE_CLASS_OBJECT: {
      if (IClassObject* json = JsonObjectOf(value)) {
        ValueObjectLock hold(engine, json);
        if (!hold.Held()) {
          refused = true;
          return nullptr;
        }
        JsonObject* source = DocumentOf(json);
        return source != nullptr ? PutCopy(t, source, refused) : PutEmpty(t);
      }
      IClassObject* object = value->ClassObjValue();
      return PutString(t, std::string(object != nullptr ? object->GetQMClassName() : "") + " Object");
    }
    case QM_TYPE_FUNCTION: return PutString(t, "QMObject");
    default: return nullptr;
  }
}

// A new Json object sharing node (one more reference on it), or without
// document for a null node. Called with the lock that protects node held.
IQMObject* ShareNode(IQuillmar* engine, JsonObject* node) {
  IQMObject* made = engine->CreateQMClassObject(kClassName, 0);
  if (made == nullptr) return nullptr;
  if (node != nullptr) {
    node->AddRef();
    made->ClassObjValue()->SetUserParm(node);
  }
  return made;
}

// The document of self, created empty (an object or an array) when absent.
JsonObject* EnsureDocument(IClassObject* self, bool array) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr) {
    doc = array ? static_cast<JsonObject*>(QM_CUSTOM_JSON::Json::CreteEmptyArray())
                : static_cast<JsonObject*>(QM_CUSTOM_JSON::Json::CreteEmptyJson());
    self->SetUserParm(doc);
  }
  return doc;
}

// ---- initialiser and release ----

IQMObject* JsonInit(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* text = args.GetQMObject(0);
  if (text != nullptr && text->Type() == QM_TYPE_STRING) {
    self->SetUserParm(QM_CUSTOM_JSON::Json::CreateJson(text->StringVal()));
  }
  return nullptr;
}

void JsonRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  if (JsonObject* doc = DocumentOf(self); doc != nullptr) doc->Release();
  self->SetUserParm(nullptr);
}

// ---- adding ----

IQMObject* Add(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  if (!Has(args, 0)) return nullptr;
  JsonObject* doc = EnsureDocument(self, false);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  IQMObject* value = args.GetQMObject(1);
  if (value == nullptr || IsArray(doc)) return nullptr;
  Target t = Resolve(doc, args, false);
  bool refused = false;
  Put(engine, t, value, refused);
  return refused ? Refused(exceptionOut) : nullptr;
}

template <bool kArray>
IQMObject* AddContainer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  if (!Has(args, 0)) return nullptr;
  JsonObject* doc = EnsureDocument(self, false);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  JsonObject* child = nullptr;
  if (!IsArray(doc)) {
    Target t = Resolve(doc, args, false);
    child = kArray ? doc->AddArray(t.key) : doc->AddObject(t.key);
  }
  return ShareNode(engine, child);
}

IQMObject* Push(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return nullptr;
  JsonObject* doc = EnsureDocument(self, true);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  Target t{doc, Target::kPush, std::string()};
  bool refused = false;
  Put(engine, t, value, refused);
  return refused ? Refused(exceptionOut) : nullptr;
}

template <bool kArray>
IQMObject* PushContainer(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = EnsureDocument(self, true);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  return ShareNode(engine, kArray ? doc->PushArray() : doc->PushObject());
}

// ---- reading ----

// The node a key or index argument names (read lock held), or null.
JsonObject* Lookup(JsonObject* doc, IQMObjectList& args) {
  if (IsArray(doc)) return doc->GetArrayValue(static_cast<uint32_t>(CoercedInt(args.GetQMObject(0))));
  char buffer[64];
  return doc->GetValue(args.GetQMObject(0)->AnyTypeToString(buffer));
}

bool IsDecimal(const JsonObject* node) { return static_cast<const JsonObjectNumber*>(node)->IsDouble(); }

enum class Getter { kValue, kInt, kLong, kFloat, kString };

// The script value of node for a getter (null for none).
IQMObject* ValueOf(IQuillmar* engine, JsonObject* node, Getter getter) {
  using namespace QM_CUSTOM_JSON;
  switch (node->GetType()) {
    case JSON_TYPE_NUMBER: {
      const bool decimal = IsDecimal(node);
      switch (getter) {
        case Getter::kValue:
          return decimal ? engine->CreateQMObject(NarrowToFloat(node->AsDouble()))
                         : engine->CreateQMObject(static_cast<int32_t>(node->AsLong()));
        case Getter::kInt: return engine->CreateQMObject(static_cast<int32_t>(node->AsLong()));
        case Getter::kLong: return engine->CreateQMObject(static_cast<int64_t>(node->AsLong()));
        case Getter::kFloat: return engine->CreateQMObject(NarrowToFloat(node->AsDouble()));
        case Getter::kString: {
          // Fixed notation of the largest double needs 309 digits and more.
          char buffer[400];
          auto r = decimal ? std::to_chars(buffer, buffer + sizeof buffer, node->AsDouble(), std::chars_format::fixed, 6)
                           : std::to_chars(buffer, buffer + sizeof buffer, node->AsLong());
          if (r.ec != std::errc()) return nullptr;
          return engine->CreateQMObject(buffer, static_cast<int32_t>(r.ptr - buffer));
        }
      }
      return nullptr;
    }
    case JSON_TYPE_STRING: {
      const char* text = node->AsString();
      switch (getter) {
        case Getter::kValue:
        case Getter::kString: return engine->CreateQMObject(text);
        case Getter::kInt: return engine->CreateQMObject(static_cast<int32_t>(std::atoi(text)));
        case Getter::kLong: {
          const double d = std::strtod(text, nullptr);
          // Out of range (and NaN) has no long: 0 rather than an undefined conversion.
          const bool fits = d > -9223372036854775808.0 && d < 9223372036854775808.0;
          return engine->CreateQMObject(static_cast<int64_t>(fits ? d : 0.0));
        }
        case Getter::kFloat: return engine->CreateQMObject(NarrowToFloat(std::strtod(text, nullptr)));
      }
      return nullptr;
    }
    case JSON_TYPE_BOOL: {
      const bool b = node->AsBool();
      switch (getter) {
        case Getter::kValue: return engine->CreateQMObject(b);
        case Getter::kInt: return engine->CreateQMObject(static_cast<int32_t>(b ? 1 : 0));
        case Getter::kLong: return engine->CreateQMObject(static_cast<int64_t>(b ? 1 : 0));
        case Getter::kFloat: return engine->CreateQMObject(b ? 1.0f : 0.0f);
        case Getter::kString: return engine->CreateQMObject(b ? "true" : "false");
      }
      return nullptr;
    }
    case JSON_TYPE_OBJECT:
    case JSON_TYPE_ARRAY: return getter == Getter::kValue ? ShareNode(engine, node) : nullptr;
    default: return nullptr;
  }
}

template <Getter kGetter>
IQMObject* Get(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr || !Has(args, 0)) return nullptr;
  NodeLock lock(doc, false);
  if (!lock.Held()) return Refused(exceptionOut);
  JsonObject* node = Lookup(doc, args);
  return node != nullptr ? ValueOf(engine, node, kGetter) : nullptr;
}

IQMObject* Size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr) return nullptr;
  NodeLock lock(doc, false);
  if (!lock.Held()) return Refused(exceptionOut);
  return engine->CreateQMObject(static_cast<int32_t>(doc->Size()));
}

IQMObject* Keys(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr) return nullptr;
  NodeLock lock(doc, false);
  if (!lock.Held()) return Refused(exceptionOut);
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  auto append = [&](IQMObject* item) { AddToArray(engine, array, item); };
  if (IsArray(doc)) {
    const int32_t size = doc->Size();
    for (int32_t i = 0; i < size; ++i) append(engine->CreateQMObject(i));
  } else if (doc->GetType() == QM_CUSTOM_JSON::JSON_TYPE_OBJECT) {
    try {
      for (const auto& member : static_cast<JsonObjectMap*>(doc)->GetMembers()) {
        append(NewStringResult(engine, member.first));
      }
    } catch (...) {
      engine->ReleaseQMObject(array);
      throw;
    }
  }
  return array;
}

IQMObject* ToJsonString(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr) return engine->CreateQMObject("{}");
  NodeLock lock(doc, false);
  if (!lock.Held()) return Refused(exceptionOut);
  SubtreeReadLock below(doc, nullptr);
  if (!below.Held()) return Refused(exceptionOut);
  const std::string text = QM_CUSTOM_JSON::Json::CreateString(doc);
  return NewStringResult(engine, text);
}

// ---- replacing ----

// set: the library's answer (a node was placed), so a refused copy or an
// index outside an array reports false.
IQMObject* Set(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr || !Has(args, 0) || !Has(args, 1)) return Bool(engine, false);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  Target t = Resolve(doc, args, true);
  bool refused = false;
  JsonObject* placed = Put(engine, t, args.GetQMObject(1), refused);
  if (refused) return Refused(exceptionOut);
  return Bool(engine, placed != nullptr);
}

enum class Setter { kInt, kLong, kFloat, kBool, kString };

template <Setter kSetter>
IQMObject* SetTyped(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  JsonObject* doc = DocumentOf(self);
  if (doc == nullptr || !Has(args, 0) || !Has(args, 1)) return Bool(engine, false);
  NodeLock lock(doc, true);
  if (!lock.Held()) return Refused(exceptionOut);
  Target t = Resolve(doc, args, true);
  IQMObject* value = args.GetQMObject(1);
  JsonObject* placed = nullptr;
  switch (kSetter) {
    case Setter::kInt: placed = PutInt(t, CoercedInt(value)); break;
    case Setter::kLong: placed = PutLong(t, value->AnyTypeToLong()); break;
    case Setter::kFloat: placed = PutDouble(t, static_cast<double>(FloatCoerced(value))); break;
    case Setter::kBool: placed = PutBool(t, CoercedInt(value) != 0); break;
    case Setter::kString: {
      char buffer[64];
      placed = PutString(t, value->AnyTypeToString(buffer));
      break;
    }
  }
  return Bool(engine, placed != nullptr);
}

// ---- module "json" ----

IQMObject* ParseJsonString(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  return text != nullptr ? QM_CUSTOM_JSON::JsonStrToQMObject(engine, text) : nullptr;
}

IQMObject* WriteJsonString(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  IQMObject* value = args.GetQMObject(0);
  const BuiltinClassIndexes& classes = BuiltinClasses(engine);
  if (!IsObjectOfClass(value, classes.map) && !IsObjectOfClass(value, classes.array)) return nullptr;
  std::string text;
  if (IQMException* failure = QM_CUSTOM_JSON::QMObjectToJsonStr(AsBuiltinEngine(engine), value, text)) {
    if (exceptionOut == nullptr) {
      exceptionOut = failure;
    } else {
      delete failure;
    }
    return nullptr;
  }
  return NewStringResult(engine, text);
}

// The changing methods run under the object's exclusive lock word, the
// readers under its shared one (see Locking above).
constexpr NativeMethodEntry kMethods[] = {
    {"add", &Add, true},
    {"addObject", &AddContainer<false>, true},
    {"addArray", &AddContainer<true>, true},
    {"push", &Push, true},
    {"pushObject", &PushContainer<false>, true},
    {"pushArray", &PushContainer<true>, true},
    {"get", &Get<Getter::kValue>, false},
    {"getInt", &Get<Getter::kInt>, false},
    {"getLong", &Get<Getter::kLong>, false},
    {"getFloat", &Get<Getter::kFloat>, false},
    {"getString", &Get<Getter::kString>, false},
    {"set", &Set, true},
    {"setInt", &SetTyped<Setter::kInt>, true},
    {"setLong", &SetTyped<Setter::kLong>, true},
    {"setFloat", &SetTyped<Setter::kFloat>, true},
    {"setBool", &SetTyped<Setter::kBool>, true},
    {"setString", &SetTyped<Setter::kString>, true},
    {"size", &Size, false},
    {"keys", &Keys, false},
    {"toJsonString", &ToJsonString, false},
};

constexpr NativeFunctionEntry kModuleFunctions[] = {
    {"parseJsonString", &ParseJsonString},
    {"toJsonString", &WriteJsonString},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegiestQMJson(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass(kClassName, &JsonInit, &JsonRelease, nullptr);
  RegisterMethods(engine, kClassName, kMethods);
  RegisterFunctions(engine, kModuleFunctions, "json");
}
