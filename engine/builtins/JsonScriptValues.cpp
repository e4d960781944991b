#include "JsonScriptValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ClassCode.h"
#include "ClassObject.h"
#include "FunctionCode.h"
#include "InterpreterPools.h"
#include "Json.h"
#include "ProgramTables.h"
#include "QMContainers.h"
#include "QMException.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QMValue.h"

namespace QM_CUSTOM_JSON {

namespace {
namespace QM_FILE_ID {

// ---- parsing ----

enum class ParseState { kExpectName, kArray, kAfterColon };

// Every IQMObject of this engine is a QMObjectHandle.
QMObjectHandle* HandleOf(IQMObject* object) { return static_cast<QMObjectHandle*>(object); }

// The argument list of a construction hook called with no argument.
class NoArguments final : public IQMObjectList {
 public:
  IQMObject* GetQMObject(uint32_t) override { return nullptr; }
  IQMObject* GetBlackQMObject(uint32_t) override { return nullptr; }
  int32_t Size() override { return 0; }
};

// Builds the values straight from the calling interpreter's pools: every
// value's handle is made black (owned by its container) at once, and the
// containers are made as their construction hooks make them with no
// argument, without a script call. Elements go into their Array as they are
// read. An object's members wait on the members stack until it closes and
// then fill its Map in one step (sorted by key number, in full leaves); an
// object of more than kPendingMembers members puts them in its Map as they
// come from then on.
//
// Collector: the full pass may run at the parse's safe points, which come
// after every kSafePointPeriod values made and every kSafePointBytes of text
// read (blanks, names and dropped values included), whichever is first: the
// work between two is bounded by the text it reads, not by a count of
// values that may each cost much, so a long parse never holds a pass (and
// with it every other thread) for long. Only a single token is read whole,
// at a cost in proportion to its own bytes. Before each safe point, every
// waiting member goes into its Map, so that all that was built is reachable
// from the root, whose handle is handed out (pinned).
class Parser {
 public:
  Parser(BuiltinEngine* engine, QuillmarVM3* vm)
      : m_engine(engine),
        m_vm(vm),
        m_pools(PoolsOf(*vm)),
        m_mapClass(ContainerClass(engine, BuiltinClasses(engine).map)),
        m_arrayClass(ContainerClass(engine, BuiltinClasses(engine).array)) {}
  ~Parser() {
    for (const NameSlot& slot : m_nameCache) {
      if (slot.handle != nullptr) m_engine->ReleaseQMObject(slot.handle, m_vm);
    }
    for (QMObjectHandle* handle : m_valueCache) {
      if (handle != nullptr) m_engine->ReleaseQMObject(handle, m_vm);
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  IQMObject* Run(const char* text) {
    if (m_mapClass == nullptr || m_arrayClass == nullptr) return nullptr;
    StrPoint p{text, text + std::strlen(text)};
    m_input = &p;
    m_safePointAt = SafePointAfter(p.cur);
    while (true) {
      if (p.cur >= m_safePointAt) [[unlikely]] {
        if (p.cur == p.end) break;
        ReachSafePoint();
      }
      // Blanks up to the next safe point's byte at most, then a safe point
      // first when more may follow.
      StrPoint blanks{p.cur, m_safePointAt};
      SkipSpace(blanks);
      p.cur = blanks.cur;
      if (p.cur == m_safePointAt) continue;
      const TokenType token = ReadToken(p);
      if (m_skipDepth > 0) {
        if (!Skip(p, token)) break;
        continue;
      }
      if (!Step(p, token)) break;
    }
    FlushAll();  // containers still open keep what they received
    return m_root;
  }

 private:
  struct NameSlot;
  static constexpr uint32_t kSafePointPeriod = 4096;
  static constexpr size_t kSafePointBytes = size_t{64} << 10;
  static constexpr size_t kPendingMembers = 64;

  // The class of a built-in container whose construction hook is native.
  static ClassCode* ContainerClass(BuiltinEngine* engine, int32_t index) {
    ClassCode* cls = index >= 0 ? engine->Program().ClassAt(index) : nullptr;
    if (cls == nullptr || cls->constructor == nullptr || cls->constructor->nativeClassFunc == nullptr) return nullptr;
    return cls;
  }

  bool Top(ParseState state) const { return !m_states.empty() && m_states.back() == state; }

  // One token; false when the parse ends.
  bool Step(StrPoint& p, TokenType token) {
    switch (token) {
      case TOKEN_OBJECT_BEGIN:
      case TOKEN_ARRAY_BEGIN: return Open(token == TOKEN_ARRAY_BEGIN);
      case TOKEN_OBJECT_END:
      case TOKEN_ARRAY_END:
        if (m_containers.empty() || Top(ParseState::kAfterColon)) return false;
        if (Top(ParseState::kExpectName)) FlushTop();
        m_states.pop_back();
        m_containers.pop_back();
        m_firstMember.pop_back();
        m_waitingKeys.pop_back();
        // The root closed: text after it is not read (a further root would
        // replace a handle already handed out).
        return !m_containers.empty();
      case TOKEN_STRING: {
        if (Top(ParseState::kExpectName)) {
          ReadName(p);
          return true;
        }
        const std::string_view text = StringValueText(p);
        return PlaceScalar([&](QMObject& cell) {
          if (!text.empty() && text.size() <= kSharedValueMax) return SetSharedString(cell, text);
          QMString* string = m_pools.strings.MakeQMStringBytes(text.data(), text.size());
          if (string == nullptr) return false;
          cell.SetString(string);
          return true;
        });
      }
      case TOKEN_NUMBER: {
        double value = 0;
        bool isFloating = false;
        ReadNumber(p, value, isFloating);
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([&](QMObject& cell) {
          if (isFloating) {
            cell.SetFloat(NarrowToFloat(value));
          } else {
            int64_t integer;
            std::memcpy(&integer, &value, sizeof integer);
            cell.SetLong(integer);
          }
          return true;
        });
      }
      case TOKEN_NULL:
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([](QMObject&) { return true; });
      case TOKEN_TRUE:
      case TOKEN_FALSE:
        if (Top(ParseState::kExpectName)) return true;
        return PlaceScalar([&](QMObject& cell) {
          cell.SetBool(token == TOKEN_TRUE);
          return true;
        });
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

  // The text of a string whose opening quote was read: one without escapes
  // is taken from the input as it stands (read once, copied once, into its
  // string) and decoded is false; one with escapes is decoded into buffer.
  static std::string_view StringText(StrPoint& p, std::string& buffer, bool& decoded) {
    decoded = false;
    const char* stop = FindStringStop(p.cur, p.end);
    if (stop != p.end && *stop == '"') {
      const std::string_view text(p.cur, static_cast<size_t>(stop - p.cur));
      p.cur = stop + 1;
      return text;
    }
    decoded = true;
    buffer.clear();
    ReadString(p, buffer);
    return buffer;
  }
  std::string_view StringValueText(StrPoint& p) {
    bool decoded = false;
    return StringText(p, m_text, decoded);
  }

  QMMapStruct* TopMap() const {
    return static_cast<QMMapStruct*>(m_containers.back()->value.value.objectVal->GetUserParm());
  }
  QMArrayStruct* TopArray() const {
    return static_cast<QMArrayStruct*>(m_containers.back()->value.value.objectVal->GetUserParm());
  }

  // A new pending member name on the names stack, read from the input. A
  // name without escapes is a view of the input; one with escapes is decoded
  // into its slot's buffer, which keeps the room an earlier name had, so
  // names cost no allocation once warm.
  void ReadName(StrPoint& p) {
    if (m_nameCount == m_names.size()) m_names.emplace_back();
    PendingName& name = m_names[m_nameCount++];
    name.input = StringText(p, name.buffer, name.decoded);
  }
  std::string_view PendingText() const { return m_names[m_nameCount - 1].Text(); }

  // The key number of the pending member name: a recent name's is kept with
  // its string, so that only a new name is hashed. The name's cache slot is
  // kept for NameHandle, which follows with nothing in between that reads
  // another name or changes the cache.
  int64_t PendingKey() {
    const std::string_view name = PendingText();
    m_keySlot = &NameSlotOf(name);
    m_keySlotHolds = m_keySlot->handle != nullptr && m_keySlot->handle->value.value.stringVal->View() == name;
    if (m_keySlotHolds) return m_keySlot->key;
    return static_cast<int64_t>(GetStringParmHash(name.data(), static_cast<int32_t>(name.size())));
  }
  // The name cache's slot for a name: picked by its length and a few of its
  // bytes, which tell a document's member names apart without reading them
  // all.
  NameSlot& NameSlotOf(std::string_view name) {
    size_t index = name.size() * 37;
    if (!name.empty()) {
      index += static_cast<unsigned char>(name.front()) * 11u + static_cast<unsigned char>(name[name.size() / 2]) * 5u +
               static_cast<unsigned char>(name.back());
    }
    return m_nameCache[index % kNameCacheSlots];
  }
  // A key number's bit in a container's m_waitingKeys.
  static uint64_t KeyBit(int64_t key) { return uint64_t{1} << (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15u >> 58); }
  // Whether the top object has a member of the pending name (key number
  // key) already, waiting or in its Map. Where the name would go in the Map
  // is kept (m_place) for AddMember, which follows.
  bool PendingIsDuplicate(int64_t key) {
    const std::string_view name = PendingText();
    const size_t first = (m_waitingKeys.back() & KeyBit(key)) != 0 ? m_firstMember.back() : m_members.size();
    for (size_t i = first; i < m_members.size(); ++i) {
      if (m_members[i].first == key && HandleOf(m_members[i].second.key)->value.value.stringVal->View() == name) {
        return true;
      }
    }
    QMMapStruct* map = TopMap();
    m_placeMap = nullptr;
    if (map->Empty()) return false;
    m_place = map->SeekString(name.data(), static_cast<int32_t>(name.size()));
    m_placeMap = map;
    m_placeVersion = map->entries.Version();
    return m_place.found;
  }

  void EndMember() {
    --m_nameCount;
    m_states.pop_back();
  }

  // A new black handle from the interpreter's pool, null: the container it
  // goes into owns it and the one reference its value will hold.
  QMObjectHandle* NewBlack() {
    QMObjectHandle* handle = m_pools.handles.GetFreeHandle();
    handle->state = HANDLE_BLACK;
    return handle;
  }
  // Gives back a handle that went into no container.
  void Drop(QMObjectHandle* handle) { m_engine->ReleaseQMObject(handle, m_vm); }

  // Counts a value made; at every kSafePointPeriod-th the waiting members
  // go into their Maps and the full pass may run.
  void CountValue() {
    if (++m_sinceSafePoint < kSafePointPeriod) [[likely]] return;
    ReachSafePoint();
  }
  // The byte of the text at which the next safe point is due, counted from
  // at (the text's end at most).
  const char* SafePointAfter(const char* at) const {
    return static_cast<size_t>(m_input->end - at) > kSafePointBytes ? at + kSafePointBytes : m_input->end;
  }
  // Out of line: CountValue stays small enough to inline at every value.
  [[gnu::noinline]] void ReachSafePoint() {
    m_sinceSafePoint = 0;
    m_safePointAt = SafePointAfter(m_input->cur);
    FlushAll();
    StandAtSafePoint(*m_vm);
  }

  // Places a value filled by fill into the open container; with no container
  // open the value is skipped, and a member whose name the object has
  // already is not made (the first value stays). False (the parse ends) when
  // the value could not be made.
  template <typename Fill>
  bool PlaceScalar(Fill fill) {
    if (m_containers.empty()) return true;
    const bool member = !Top(ParseState::kArray);
    const int64_t key = member ? PendingKey() : 0;
    if (member && PendingIsDuplicate(key)) {
      EndMember();
      return true;
    }
    CountValue();
    QMObjectHandle* handle = NewBlack();
    if (!fill(handle->value)) {
      Drop(handle);
      return false;
    }
    if (!member) {
      TopArray()->Append(handle);
      return true;
    }
    AddMember(key, handle);
    EndMember();
    return true;
  }

  // A new black handle on the string of the pending member name (key number
  // key). Documents repeat their member names, so the strings of recent
  // names are kept and shared: a repeated name costs a handle and a
  // reference, not a new string.
  QMObjectHandle* NameHandle(int64_t key) {
    NameSlot& slot = *m_keySlot;  // the pending name's, as PendingKey found it
    if (!m_keySlotHolds) {
      const std::string_view name = PendingText();
      QMString* string = m_pools.strings.MakeQMStringBytes(name.data(), name.size());
      if (string == nullptr) return nullptr;
      if (slot.handle == nullptr) slot.handle = NewBlack();
      ValueRelease(slot.handle->value);
      slot.handle->value.SetString(string);
      slot.key = key;
      m_keySlotHolds = true;
    }
    QMObjectHandle* handle = NewBlack();
    ValueCopy(handle->value, slot.handle->value);
    return handle;
  }

  // Sets cell to a string of text, a short one (1 to kSharedValueMax bytes).
  // Documents repeat their short string values (kinds, codes, flags) as they
  // repeat member names: the string of a recent one is shared, so a repeat
  // costs a reference, not a heap block. Strings are never changed in place
  // and compare by their bytes, so no script tells a shared one apart.
  bool SetSharedString(QMObject& cell, std::string_view text) {
    QMObjectHandle*& slot = m_valueCache[ValueSlotOf(text)];
    if (slot == nullptr || slot->value.value.stringVal->View() != text) {
      QMString* string = m_pools.strings.MakeQMStringBytes(text.data(), text.size());
      if (string == nullptr) return false;
      if (slot == nullptr) slot = NewBlack();
      ValueRelease(slot->value);
      slot->value.SetString(string);
    }
    ValueCopy(cell, slot->value);
    return true;
  }
  // The value cache's slot for a short text: all of its bytes and its length, mixed.
  static size_t ValueSlotOf(std::string_view text) {
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, text.data(), std::min<size_t>(text.size(), sizeof head));
    if (text.size() > sizeof head) std::memcpy(&tail, text.data() + sizeof head, text.size() - sizeof head);
    const uint64_t mixed = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ text.size();
    return static_cast<size_t>((mixed * 0x9E3779B97F4A7C15u) >> (64 - kValueCacheBits));
  }

  // Adds value under the pending name (key number key, not a member of the
  // top object yet): on the members stack while the object has few members,
  // straight into its Map once it has more. When the name's string cannot be
  // made the value is given back.
  void AddMember(int64_t key, QMObjectHandle* value) {
    QMObjectHandle* keyHandle = NameHandle(key);
    if (keyHandle == nullptr) {
      Drop(value);
      return;
    }
    QMMapStruct* map = TopMap();
    if (!map->Empty()) {
      // At the place the duplicate test found, unless a safe point changed the Map since.
      if (map == m_placeMap && map->entries.Version() == m_placeVersion) {
        map->Add(m_place, key, keyHandle, value);
      } else {
        Put(map, key, keyHandle, value);
      }
      m_placeMap = nullptr;
      return;
    }
    m_members.push_back(QMMapEntry{key, MapValue{keyHandle, value}});
    m_waitingKeys.back() |= KeyBit(key);
    if (m_members.size() - m_firstMember.back() == kPendingMembers) FlushTop();
  }

  // One member into a Map that has entries: the Map's own insert, which
  // keeps the first value of a name (both handles are given back then).
  void Put(QMMapStruct* map, int64_t key, IQMObject* keyHandle, IQMObject* value) {
    if (!map->Insert(key, keyHandle, value)) {
      Drop(HandleOf(keyHandle));
      Drop(HandleOf(value));
    }
  }

  // The waiting members from first on into map: all at once, sorted by key
  // number (those of one number in the order read), when the Map is empty.
  void Flush(QMMapStruct* map, size_t first) {
    QMMapEntry* begin = m_members.data() + first;
    QMMapEntry* end = m_members.data() + m_members.size();
    if (begin == end) return;
    if (map->Empty()) {
      // Insertion sort: stable, in place, and few members wait at a time.
      for (QMMapEntry* item = begin + 1; item < end; ++item) {
        const QMMapEntry moving = *item;
        QMMapEntry* at = item;
        for (; at > begin && (at - 1)->first > moving.first; --at) *at = *(at - 1);
        *at = moving;
      }
      map->Fill(begin, static_cast<size_t>(end - begin));
    } else {
      for (QMMapEntry* item = begin; item < end; ++item) Put(map, item->first, item->second.key, item->second.value);
    }
    m_members.resize(first);
  }
  void FlushTop() { Flush(TopMap(), m_firstMember.back()); }
  // Every waiting member into its Map, innermost object first.
  void FlushAll() {
    for (size_t level = m_containers.size(); level-- > 0;) {
      if (m_firstMember[level] == kNoMembers) continue;
      Flush(static_cast<QMMapStruct*>(m_containers[level]->value.value.objectVal->GetUserParm()), m_firstMember[level]);
      m_firstMember[level] = 0;  // the stack is empty once the outermost object is done
    }
  }

  // A new container as its construction hook makes it with no argument,
  // on the young list, its creation reference in a new handle (state 0);
  // null when the hook left it without its state.
  QMObjectHandle* NewContainer(bool array) {
    ClassCode* cls = array ? m_arrayClass : m_mapClass;
    ClassObject* object = m_pools.objects.NewClassObject();
    object->InitClassObject(cls, m_vm);
    object->SetRefCount(1);
    QMObjectHandle* handle = m_pools.handles.GetFreeHandle();
    handle->value.SetClassObject(object);  // the creation reference moves in
    m_pools.objects.AddYoungClsObjList(object);
    NoArguments none;
    IQMException* raised = nullptr;
    (void)cls->constructor->nativeClassFunc(m_engine, none, object, raised);
    delete raised;
    if (object->GetUserParm() == nullptr) {
      Drop(handle);
      return nullptr;
    }
    return handle;
  }

  bool Open(bool array) {
    if (Top(ParseState::kExpectName)) return false;
    int64_t key = 0;
    if (Top(ParseState::kAfterColon)) {
      key = PendingKey();
      if (PendingIsDuplicate(key)) {
        // The first value stays: this one is read and dropped.
        m_skipDepth = 1;
        return true;
      }
    }
    if (!m_containers.empty()) CountValue();
    QMObjectHandle* made = NewContainer(array);
    if (made == nullptr) return false;
    if (m_containers.empty()) {
      made->HandOut();
      m_root = made;
    } else {
      made->state = HANDLE_BLACK;
      if (Top(ParseState::kArray)) {
        TopArray()->Append(made);
      } else {
        AddMember(key, made);
        EndMember();
      }
    }
    m_containers.push_back(made);
    m_firstMember.push_back(array ? kNoMembers : m_members.size());
    m_waitingKeys.push_back(0);
    m_states.push_back(array ? ParseState::kArray : ParseState::kExpectName);
    return true;
  }

  struct NameSlot {
    int64_t key = 0;
    QMObjectHandle* handle = nullptr;  // black, owned by the parser; null: empty slot
  };
  struct PendingName {
    std::string_view input;  // the name in the input, when not decoded
    std::string buffer;      // the text of a name with escapes
    bool decoded = false;
    // Not kept as a view of buffer: the slots move when the stack grows.
    std::string_view Text() const { return decoded ? std::string_view(buffer) : input; }
  };
  static constexpr size_t kNameCacheSlots = 256;
  static constexpr size_t kSharedValueMax = 16;  // bytes of a string value that is shared
  static constexpr int kValueCacheBits = 6;

  BuiltinEngine* m_engine;
  QuillmarVM3* m_vm;
  InterpreterPools m_pools;  // m_vm's
  ClassCode* m_mapClass;
  ClassCode* m_arrayClass;
  NameSlot m_nameCache[kNameCacheSlots];    // recent member names (see NameSlotOf)
  // Recent short string values (see ValueSlotOf): black handles owned by
  // the parser; null: empty slot.
  QMObjectHandle* m_valueCache[size_t{1} << kValueCacheBits] = {};
  QMObjectHandle* m_root = nullptr;         // handed out to the caller
  NameSlot* m_keySlot = nullptr;            // the pending name's slot, by PendingKey
  bool m_keySlotHolds = false;              // whether it holds the pending name
  std::vector<ParseState> m_states;
  std::vector<QMObjectHandle*> m_containers;  // open containers (the root, then black handles they own)
  // Per open container: where its waiting members start on m_members (for
  // an Array kNoMembers).
  static constexpr size_t kNoMembers = SIZE_MAX;
  std::vector<size_t> m_firstMember;
  // Per open container: a bit for every key number among the members it
  // received while they were waiting (KeyBit), so that a new name is seldom
  // compared with the waiting ones.
  std::vector<uint64_t> m_waitingKeys;
  std::vector<QMMapEntry> m_members;        // waiting members of the open objects, outermost first
  std::vector<PendingName> m_names;         // pending member names: the first m_nameCount slots
  size_t m_nameCount = 0;
  std::string m_text;                       // the string value being read
  int32_t m_skipDepth = 0;                  // open brackets of a dropped duplicate value
  uint32_t m_sinceSafePoint = 0;            // values placed since the last safe point
  const StrPoint* m_input = nullptr;        // the text being read, by Run
  const char* m_safePointAt = nullptr;      // where in it the next safe point is due
  // Where the last duplicate test found the pending name would go in the
  // top Map (m_placeMap, null: none), good while that Map's version is
  // m_placeVersion.
  const QMMapStruct* m_placeMap = nullptr;
  uint64_t m_placeVersion = 0;
  QMMapPlace m_place;
};

// ---- writing ----

// A float key's text: as print writes it (six significant digits), with as
// many more digits as it takes to read back as this very float, so two float
// keys never share a name.
std::string FloatKeyText(float key) {
  if (!std::isfinite(key)) {
    char text[16];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(key));
    return text;
  }
  char text[32];
  for (int digits = 6;; ++digits) {
    const auto written = std::to_chars(text, text + sizeof text, key, std::chars_format::general, digits).ptr;
    float back = 0;
    std::from_chars(text, written, back);
    if (digits >= 9 || std::memcmp(&back, &key, sizeof key) == 0) return std::string(text, written);
  }
}

// A Map key's member name, its text, so that keys that differ give members
// that differ (empty names would merge them for a reader): a string's
// characters, an integer's decimal text, a float's print text (FloatKeyText),
// an object or function value as STRING writes it.
std::string MemberName(BuiltinEngine* engine, IQMObject* key) {
  switch (key->Type()) {
    case QM_TYPE_STRING: return key->StringVal();
    case QM_TYPE_INT: return std::to_string(key->IntVal());
    case QM_TYPE_UINT: return std::to_string(static_cast<uint32_t>(key->IntVal()));
    case QM_TYPE_LONG: return std::to_string(key->LongVal());
    case QM_TYPE_FLOAT: return FloatKeyText(key->FloatVal());
    default: {
      char buffer[kHandleTextBuffer];
      int32_t length = 0;
      const char* text = ValueWriteText(engine, key, buffer, length);
      return std::string(text, static_cast<size_t>(length));
    }
  }
}

class Writer {
 public:
  Writer(BuiltinEngine* engine, std::string& out) : m_engine(engine), m_out(out), m_classes(BuiltinClasses(engine)) {}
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
      // A text that can no longer be a string is not built further.
      if (m_out.size() > kQMStringMaxLength) ThrowTextTooLong();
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
        m_names.push_back(MemberName(m_engine, entry.key));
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

  BuiltinEngine* m_engine;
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
  auto* host = AsBuiltinEngine(engine);
  QuillmarVM3* vm = host->GetVM();
  if (vm == nullptr) return nullptr;  // the values come from the thread's interpreter
  KernelModeUnlessIn kernel(engine, InKernelMode(*vm));
  QM_FILE_ID::Parser parser(host, vm);
  return parser.Run(text);
}

IQMException* QMObjectToJsonStr(BuiltinEngine* engine, IQMObject* value, std::string& text) {
  QM_FILE_ID::Writer writer(engine, text);
  return writer.Run(value);
}

}  // namespace QM_CUSTOM_JSON
