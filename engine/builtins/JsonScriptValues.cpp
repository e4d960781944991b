#include "JsonScriptValues.h"

#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "BuiltinFrame.h"
#include "Json.h"
#include "QMContainers.h"
#include "QMException.h"
#include "QMExtend.h"
#include "Quillmar.h"

namespace QM_CUSTOM_JSON {

namespace {
namespace QM_FILE_ID {

// ---- parsing ----

enum class ParseState { kExpectName, kArray, kAfterColon };

class Parser {
 public:
  explicit Parser(IQuillmar* engine) : m_engine(engine), m_classes(BuiltinClasses(engine)) {}
  ~Parser() {
    for (const NameSlot& slot : m_nameCache) m_engine->ReleaseQMObject(slot.handle);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  IQMObject* Run(const char* text) {
    StrPoint p{text, text + std::strlen(text)};
    while (true) {
      SkipSpace(p);
      const TokenType token = ReadToken(p);
      if (m_skipDepth > 0) {
        if (!Skip(p, token)) break;
        continue;
      }
      if (!Step(p, token)) break;
    }
    return m_root;
  }

 private:
  bool Top(ParseState state) const { return !m_states.empty() && m_states.back() == state; }

  // One token; false when the parse ends.
  bool Step(StrPoint& p, TokenType token) {
    switch (token) {
      case TOKEN_OBJECT_BEGIN:
      case TOKEN_ARRAY_BEGIN: return Open(token == TOKEN_ARRAY_BEGIN);
      case TOKEN_OBJECT_END:
      case TOKEN_ARRAY_END:
        if (m_containers.empty() || Top(ParseState::kAfterColon)) return false;
        m_states.pop_back();
        m_containers.pop_back();
        // The root closed: text after it is not read (a further root would
        // replace a handle already handed out).
        return !m_containers.empty();
      case TOKEN_STRING: {
        if (Top(ParseState::kExpectName)) {
          ReadString(p, PushName());
          return true;
        }
        const std::string_view text = StringValueText(p);
        return PlaceScalar([&] { return m_engine->CreateQMObject(text.data(), static_cast<int32_t>(text.size())); });
      }
      case TOKEN_NUMBER: {
        double value = 0;
        bool isFloating = false;
        ReadNumber(p, value, isFloating);
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([&] {
          if (isFloating) return m_engine->CreateQMObject(NarrowToFloat(value));
          int64_t integer;
          std::memcpy(&integer, &value, sizeof integer);
          return m_engine->CreateQMObject(integer);
        });
      }
      case TOKEN_NULL:
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([&] { return m_engine->CreateQMObject(); });
      case TOKEN_TRUE:
      case TOKEN_FALSE:
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([&] { return m_engine->CreateQMObject(token == TOKEN_TRUE); });
      case TOKEN_COLON:
        if (!Top(ParseState::kExpectName) || m_nameCount == 0) return false;
        m_states.push_back(ParseState::kAfterColon);
        return true;
      case TOKEN_COMMA: return true;
      case TOKEN_END: return false;
    }
    return false;
  }

  // Inside the value of a duplicate member: brackets are counted, strings
  // and numbers read so their characters are not taken for tokens.
  bool Skip(StrPoint& p, TokenType token) {
    switch (token) {
      case TOKEN_OBJECT_BEGIN:
      case TOKEN_ARRAY_BEGIN: ++m_skipDepth; return true;
      case TOKEN_OBJECT_END:
      case TOKEN_ARRAY_END:
        if (--m_skipDepth == 0) EndMember();
        return true;
      case TOKEN_STRING:
        m_text.clear();
        ReadString(p, m_text);
        return true;
      case TOKEN_NUMBER: {
        double ignored = 0;
        bool isFloating = false;
        ReadNumber(p, ignored, isFloating);
        return true;
      }
      case TOKEN_END: return false;
      default: return true;
    }
  }

  // The text of a string value whose opening quote was read: a string
  // without escapes is taken from the input as it stands (read once, copied
  // once, into its string); one with escapes is decoded into m_text.
  std::string_view StringValueText(StrPoint& p) {
    for (const char* q = p.cur; q < p.end; ++q) {
      if (*q == '\\') break;
      if (*q == '"') {
        const std::string_view text(p.cur, static_cast<size_t>(q - p.cur));
        p.cur = q + 1;
        return text;
      }
    }
    m_text.clear();
    ReadString(p, m_text);
    return m_text;
  }

  QMMapStruct* TopMap() const {
    return static_cast<QMMapStruct*>(m_containers.back()->ClassObjValue()->GetUserParm());
  }
  QMArrayStruct* TopArray() const {
    return static_cast<QMArrayStruct*>(m_containers.back()->ClassObjValue()->GetUserParm());
  }

  // A new pending member name, empty, on the names stack; its slot keeps the
  // room an earlier name had, so names cost no allocation once warm.
  std::string& PushName() {
    if (m_nameCount == m_names.size()) m_names.emplace_back();
    std::string& name = m_names[m_nameCount++];
    name.clear();
    return name;
  }
  const std::string& PendingName() const { return m_names[m_nameCount - 1]; }

  // The key number of the pending member name.
  int64_t PendingKey() const {
    const std::string& name = PendingName();
    return static_cast<int64_t>(GetStringParmHash(name.data(), static_cast<int32_t>(name.size())));
  }
  // Whether the top Map holds the pending member name already.
  bool PendingIsDuplicate() const {
    const std::string& name = PendingName();
    return TopMap()->FindString(name.data(), static_cast<int32_t>(name.size())) != TopMap()->entries.end();
  }

  void EndMember() {
    --m_nameCount;
    m_states.pop_back();
  }

  // Places a value made by make into the open container; with no container
  // open the value is skipped. A member whose name the Map holds already is
  // refused by the Map's own insert, which keeps the first value.
  template <typename Make>
  bool PlaceScalar(Make make) {
    if (m_containers.empty()) return true;
    if (Top(ParseState::kArray)) {
      TopArray()->Append(make());
      return true;
    }
    Insert(PendingKey(), make());
    EndMember();
    return true;
  }

  // A new handle on the string of the pending member name (key number key).
  // Documents repeat their member names, so the strings of recent names are
  // kept by key number and shared: a repeated name costs a handle copy, not
  // a new string.
  IQMObject* NameHandle(int64_t key) {
    const std::string& name = PendingName();
    NameSlot& slot = m_nameCache[static_cast<uint64_t>(key) % kNameCacheSlots];
    if (slot.handle != nullptr && slot.key == key) {
      int32_t length = 0;
      const char* bytes = slot.handle->BytesVal(length);
      if (std::string_view(bytes, static_cast<size_t>(length)) == name) return m_engine->CloneQMObject(slot.handle);
    }
    IQMObject* made = m_engine->CreateQMObject(name.data(), static_cast<int32_t>(name.size()));
    if (made == nullptr) return nullptr;
    m_engine->ReleaseQMObject(slot.handle);
    slot = {key, made};
    return m_engine->CloneQMObject(made);
  }

  // Puts value under the pending name of the top Map; when the name is there
  // already both handles are given back.
  void Insert(int64_t key, IQMObject* value) {
    IQMObject* keyHandle = NameHandle(key);
    if (!TopMap()->Insert(key, keyHandle, value)) {
      m_engine->ReleaseQMObject(keyHandle);
      m_engine->ReleaseQMObject(value);
    }
  }

  bool Open(bool array) {
    if (Top(ParseState::kExpectName)) return false;
    int64_t key = 0;
    if (Top(ParseState::kAfterColon)) {
      key = PendingKey();
      if (PendingIsDuplicate()) {
        // The first value stays: this one is read and dropped.
        m_skipDepth = 1;
        return true;
      }
    }
    IQMObject* made = m_engine->CreateQMClassObject(array ? "Array" : "Map", 0);
    if (made == nullptr || made->ClassObjValue() == nullptr ||
        made->ClassObjValue()->GetQMClassIndex() != (array ? m_classes.array : m_classes.map)) {
      m_engine->ReleaseQMObject(made);
      return false;
    }
    if (m_containers.empty()) {
      m_root = made;
    } else if (Top(ParseState::kArray)) {
      TopArray()->Append(made);
    } else {
      Insert(key, made);
      EndMember();
    }
    m_containers.push_back(made);
    m_states.push_back(array ? ParseState::kArray : ParseState::kExpectName);
    return true;
  }

  struct NameSlot {
    int64_t key = 0;
    IQMObject* handle = nullptr;  // owned by the parser; null: empty slot
  };
  static constexpr size_t kNameCacheSlots = 256;

  IQuillmar* m_engine;
  const BuiltinClassIndexes& m_classes;
  NameSlot m_nameCache[kNameCacheSlots];  // recent member names by key number
  IQMObject* m_root = nullptr;           // handed out to the caller
  std::vector<ParseState> m_states;
  std::vector<IQMObject*> m_containers;  // open containers (the root, then black handles they own)
  std::vector<std::string> m_names;      // pending member names: the first m_nameCount slots
  size_t m_nameCount = 0;
  std::string m_text;                    // the string value being read
  int32_t m_skipDepth = 0;               // open brackets of a dropped duplicate value
};

// ---- writing ----

// A Map key's member name: a string's characters, an integer's decimal text
// (empty names would merge members for a reader), "" for any other key.
std::string MemberName(const IQMObject* key) {
  switch (key->Type()) {
    case QM_TYPE_STRING: return key->StringVal();
    case QM_TYPE_INT: return std::to_string(key->IntVal());
    case QM_TYPE_UINT: return std::to_string(static_cast<uint32_t>(key->IntVal()));
    case QM_TYPE_LONG: return std::to_string(key->LongVal());
    default: return "";
  }
}

class Writer {
 public:
  Writer(Quillmar* engine, std::string& out) : m_engine(engine), m_out(out), m_classes(BuiltinClasses(engine)) {}
  ~Writer() {
    for (auto it = m_locked.rbegin(); it != m_locked.rend(); ++it) m_engine->ReadUnlockQMClsObject(*it, 1);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  IQMException* Run(IQMObject* root) {
    const bool rootIsMap = IsObjectOfClass(root, m_classes.map);
    m_values.push_back(root);
    m_tokens.push_back(rootIsMap ? WRITE_MEMBER : WRITE_ELEMENT);
    bool first = true;  // the root member has no name
    while (!m_tokens.empty()) {
      const WriteToken token = m_tokens.back();
      m_tokens.pop_back();
      if (token == WRITE_OBJECT_END || token == WRITE_ARRAY_END) {
        m_out += token == WRITE_OBJECT_END ? '}' : ']';
        continue;
      }
      if (m_commaDue) m_out += ',';
      IQMObject* value = m_values.back();
      m_values.pop_back();
      if (token == WRITE_MEMBER && !first) {
        WriteString(m_out, m_names.back());
        m_names.pop_back();
        m_out += ':';
      }
      first = false;
      m_commaDue = true;
      if (IQMException* failure = WriteValue(value)) {
        m_out.clear();
        return failure;
      }
    }
    return nullptr;
  }

 private:
  // A reader on a container, by the shared side of the object lock: none is
  // needed when this thread holds it already. False: held elsewhere.
  bool ReadLock(IClassObject* object) {
    switch (m_engine->ReadLockQMClsObject(object)) {
      case 1: m_locked.push_back(object); return true;
      case 2: return true;
      default: return false;
    }
  }

  IQMException* WriteValue(IQMObject* value) {
    switch (value->Type()) {
      case QM_TYPE_NULL: m_out += "null"; return nullptr;
      case QM_TYPE_INT:
      case QM_TYPE_LONG: WriteInteger(value->AnyTypeToLong()); return nullptr;
      // Its own unsigned value, not the 32-bit pattern sign-extended.
      case QM_TYPE_UINT: WriteInteger(static_cast<uint32_t>(value->IntVal())); return nullptr;
      case QM_TYPE_FLOAT: WriteNumber(m_out, static_cast<double>(value->FloatVal()), true); return nullptr;
      case QM_TYPE_BOOL: m_out += value->BoolVal() ? "true" : "false"; return nullptr;
      case QM_TYPE_STRING: WriteString(m_out, value->StringVal()); return nullptr;
      case QM_TYPE_FUNCTION: m_out += "\"Function Object\""; return nullptr;
      case QM_TYPE_CLASS_OBJECT: return WriteObject(value);
      default: m_out += "null"; return nullptr;
    }
  }

  void WriteInteger(int64_t integer) {
    double bits;
    std::memcpy(&bits, &integer, sizeof bits);
    WriteNumber(m_out, bits, false);
  }

  IQMException* WriteObject(IQMObject* value) {
    IClassObject* object = value->ClassObjValue();
    const bool isMap = IsObjectOfClass(value, m_classes.map);
    if (!isMap && !IsObjectOfClass(value, m_classes.array)) {
      m_out += '"';
      m_out += object->GetQMClassName();
      m_out += " Object\"";
      return nullptr;
    }
    if (!m_visited.insert(object).second) {
      m_out += isMap ? "{}" : "[]";
      return nullptr;
    }
    if (!ReadLock(object)) return new QMSyncException(object->GetQMClassName(), QMSyncException::kObjectMethod);
    if (isMap) {
      m_out += '{';
      m_tokens.push_back(WRITE_OBJECT_END);
      const auto& entries = static_cast<QMMapStruct*>(object->GetUserParm())->entries;
      for (const auto& [number, entry] : entries) {
        m_names.push_back(MemberName(entry.key));
        m_values.push_back(entry.value);
        m_tokens.push_back(WRITE_MEMBER);
      }
      if (!entries.empty()) m_commaDue = false;
    } else {
      m_out += '[';
      m_tokens.push_back(WRITE_ARRAY_END);
      const auto& elements = static_cast<QMArrayStruct*>(object->GetUserParm())->elements;
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        m_values.push_back(*it);
        m_tokens.push_back(WRITE_ELEMENT);
      }
      if (!elements.empty()) m_commaDue = false;
    }
    return nullptr;
  }

  Quillmar* m_engine;
  std::string& m_out;
  const BuiltinClassIndexes& m_classes;
  std::vector<WriteToken> m_tokens;
  std::vector<IQMObject*> m_values;  // handles owned by containers read-locked here
  std::vector<std::string> m_names;
  std::set<IClassObject*> m_visited;
  std::vector<IClassObject*> m_locked;  // given back last first
  bool m_commaDue = false;
};

}  // namespace QM_FILE_ID
}  // namespace

IQMObject* JsonStrToQMObject(IQuillmar* engine, const char* text) {
  if (text == nullptr) return nullptr;
  QM_FILE_ID::Parser parser(engine);
  return parser.Run(text);
}

IQMException* QMObjectToJsonStr(Quillmar* engine, IQMObject* value, std::string& text) {
  QM_FILE_ID::Writer writer(engine, text);
  return writer.Run(value);
}

}  // namespace QM_CUSTOM_JSON
