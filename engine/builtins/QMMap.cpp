// "Map": the built-in associative container of script values.
//
// A key is reduced to a 64-bit key number, a hash: a lookup costs one
// key-number computation (one hash pass over a string), one search and a
// comparison with the first key under that number, since different texts
// (and long or function keys) can share a number and are still different
// keys. The number is a fixed public hash, so anyone can make many texts
// share one ("Aa" and "BB" hash alike, in any sequence): keys after the
// first of their number are found through an index ordered by the keys'
// values (QMMapKeyIndex), in logarithmic time however many share it. The high
// half of a key number tags the key's kind and so decides the order in which
// a foreach visits entries (ascending signed numbers):
//   0x8.......  longs (and strings whose first or last byte is 0x80 or above,
//               whose sign-extended bytes set the top bit)
//   0x0000....  class objects (their address; user space stays below 2^47)
//   0x20000000  floats (their bit pattern in the low half)
//   0x4.......  strings: 0x40000000 | first byte << 16 | last byte << 8 | n,
//               with the BKDR hash of the bytes in the low half
//   0x6.......  function values: the string form over their "%p%d" text
//   0x70000000  ints and uints (their bit pattern: int 5 and uint 5 are one key)
// The empty string's key number is 0. A long within the signed 32-bit range
// is 0x80000000 with its low half; every other long takes the string form
// over its "%lld" text with the tag 0x80000000, so no two longs share a
// number through equal low halves (5 and -4294967291, -1 and 4294967295).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "BuiltinEngine.h"
#include "ClassObject.h"
#include "ContainerSupport.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "RecordArena.h"
#include "StringHash.h"

namespace {
namespace QM_FILE_ID {

constexpr uint32_t kFloatTag = 0x20000000u;
constexpr uint32_t kStringTag = 0x40000000u;
constexpr uint32_t kFunctionTag = 0x60000000u;
constexpr uint32_t kIntTag = 0x70000000u;
constexpr uint32_t kLongTag = 0x80000000u;

uint64_t Compose(uint32_t high, uint32_t low) { return static_cast<uint64_t>(high) << 32 | low; }

// A byte as a signed 8-bit value sign-extended to 32 bits.
uint32_t SignedByte(char byte) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte))); }

// The text form of a key of n bytes (n above 0): tag, first and last byte
// and length in the high half (combined with OR, so sign-extended bytes and
// long lengths spill over the fields), the BKDR hash in the low half.
uint64_t TextKey(uint32_t tag, const char* bytes, int32_t n) {
  const uint32_t high = tag | SignedByte(bytes[0]) << 16 | SignedByte(bytes[n - 1]) << 8 | static_cast<uint32_t>(n);
  return Compose(high, static_cast<uint32_t>(BKDRHash(bytes, n)));
}

uint64_t LongKey(int64_t value) {
  if (value >= INT32_MIN && value <= INT32_MAX) return Compose(kLongTag, static_cast<uint32_t>(value));
  char text[32];
  const int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
  return TextKey(kLongTag, text, n);
}

uint64_t FunctionKey(const IQMObject* key) {
  // Function values are opaque through IQMObject; the engine's handle holds them.
  const FuncCallBack* function = static_cast<const QMObjectHandle*>(key)->value.value.funcVal;
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%p%d", static_cast<const void*>(function->boundObject),
                              function->functionIndex);
  return TextKey(kFunctionTag, text, n);
}

QMMapStruct* StateOf(IClassObject* self) { return ContainerState<QMMapStruct>(self); }

// The value cell of a key: every IQMObject a native is given is one of the
// engine's handles, so lookups read it without a virtual call per field.
const QMObject& CellOf(const IQMObject* key) { return static_cast<const QMObjectHandle*>(key)->value; }

// The low 32 bits of an int, uint or long cell, as IntVal reads them.
uint32_t LowBits(const QMObject& cell) { return static_cast<uint32_t>(cell.value.longVal); }

// The key number of an argument; false for a missing or rejected key.
bool KeyNumberOf(const IQMObject* key, int64_t& number) {
  if (key == nullptr) return false;
  bool rejected = false;
  number = static_cast<int64_t>(GetParmHash(key, rejected));
  return !rejected;
}

// The value kind a key belongs to: int and uint keys are one kind.
int32_t KeyKind(const QMObject& key) { return key.type == QM_TYPE_UINT ? QM_TYPE_INT : key.type; }

// The identity of a key value (see QMMapKey).
[[gnu::always_inline]] inline QMMapKey KeyOf(const QMObject& cell) {
  QMMapKey key;
  key.kind = KeyKind(cell);
  switch (key.kind) {
    case QM_TYPE_INT: key.word = LowBits(cell); break;
    case QM_TYPE_FLOAT: key.word = std::bit_cast<uint32_t>(cell.value.floatVal); break;
    case QM_TYPE_LONG: key.word = static_cast<uint64_t>(cell.value.longVal); break;
    case QM_TYPE_CLASS_OBJECT: key.word = reinterpret_cast<uintptr_t>(cell.value.objectVal); break;
    case QM_TYPE_STRING:
      key.bytes = cell.value.stringVal->GetText();
      key.length = cell.value.stringVal->GetLength();
      break;
    case QM_TYPE_FUNCTION:
      key.word = reinterpret_cast<uintptr_t>(cell.value.funcVal->boundObject);
      key.length = static_cast<uint32_t>(cell.value.funcVal->functionIndex);
      break;
    default: break;
  }
  return key;
}
[[gnu::always_inline]] inline QMMapKey KeyOf(const IQMObject* key) { return KeyOf(CellOf(key)); }

// The order of the key index: by kind, then by value; strings by length,
// then bytes; functions by bound object, then index. 0: one key.
[[gnu::always_inline]] inline int32_t CompareKeys(const QMMapKey& a, const QMMapKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == QM_TYPE_STRING) {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    // One string (interned, or the same value stored again): no bytes to read.
    if (a.bytes == b.bytes || a.length == 0) return 0;
    return std::memcmp(a.bytes, b.bytes, a.length);
  }
  if (a.word != b.word) return a.word < b.word ? -1 : 1;
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return 0;
}

// Whether a stored key and a sought one are one key: same kind and equal value.
[[gnu::always_inline]] inline bool SameKey(const IQMObject* stored, const QMMapKey& key) { return CompareKeys(KeyOf(stored), key) == 0; }

// Paints both handles black: the map owns them from then on.
MapValue BlackEntry(IQMObject* key, IQMObject* value) {
  key->PaintBlack();
  value->PaintBlack();
  return MapValue{key, value};
}

void ReleaseEntry(IQuillmar* engine, const MapValue& entry) {
  engine->ReleaseQMObject(entry.key);
  engine->ReleaseQMObject(entry.value);
}

// Holds its position as (key number, sequence number), which names the
// entry for as long as it lives: insertions may move the entry, so its place
// is looked up again (a binary search) whenever the entries changed since it
// was last found. The only removal a running loop allows is its own Del.
class QMMapForEach final : public ContainerForEach {
 public:
  using Position = QMMapStruct::Entries::iterator;

  QMMapForEach(IQuillmar* engine, QMMapStruct& map, bool reverse)
      : ContainerForEach(engine, map.guard), m_map(map), m_entries(map.entries), m_reverse(reverse) {
    Position first = m_entries.begin();
    if (reverse) --(first = m_entries.end());
    StandOn(first);
  }

  bool Next() override {
    Position position = Current();
    if (m_reverse) {
      if (position == m_entries.begin()) return false;
      StandOn(--position);
      return true;
    }
    if (position == m_entries.end()) return false;
    if (m_advance) {
      StandOn(++position);
    } else {
      m_advance = true;  // Del already stepped onto the following entry
    }
    return !m_atEnd;
  }

  bool Del() override {
    const Position removed = Current();
    if (removed == m_entries.end()) return false;
    const MapValue entry = removed->second;
    if (m_reverse || removed == m_entries.begin()) {
      StandOn(m_map.Erase(removed));
      if (!m_reverse) m_advance = false;
    } else {
      Position previous = removed;
      StandOn(--previous);  // erasing a later entry does not move it
      m_map.Erase(removed);
      m_version = m_entries.Version();
    }
    ReleaseEntry(m_engine, entry);
    return true;
  }

  IQMObject* GetKey() override {
    const Position position = Current();
    return position == m_entries.end() ? nullptr : position->second.key;
  }
  IQMObject* GetValue() override {
    const Position position = Current();
    return position == m_entries.end() ? nullptr : position->second.value;
  }

 private:
  void StandOn(Position position) {
    m_place = position;
    m_version = m_entries.Version();
    m_atEnd = position == m_entries.end();
    if (m_atEnd) return;
    m_number = position->first;
    m_seq = m_entries.SeqAt(position);
  }

  Position Current() {
    if (m_atEnd) return m_entries.end();
    if (m_version != m_entries.Version()) {
      m_place = m_entries.lower_bound(m_number, m_seq);
      m_version = m_entries.Version();
    }
    return m_place;
  }

  QMMapStruct& m_map;
  QMMapEntries& m_entries;  // m_map's
  Position m_place;         // where (m_number, m_seq) was at m_version
  uint64_t m_version = 0;
  int64_t m_number = 0;
  uint64_t m_seq = 0;
  bool m_atEnd = false;
  const bool m_reverse;
  bool m_advance = true;  // false right after a forward Del of the first entry
};

IQMObject* QMMap_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  if (StateOf(self) != nullptr) return nullptr;  // constructed once only
  auto* map = new QMMapStruct;                    // freed by QMMap_Release
  // Pairs (key, value); an odd last argument is ignored, and the first
  // occurrence of a key wins.
  const int32_t count = args.Size();
  for (int32_t i = 0; i + 1 < count; i += 2) {
    IQMObject* key = args.GetQMObject(static_cast<uint32_t>(i));
    int64_t number = 0;
    if (KeyNumberOf(key, number)) (void)map->Insert(number, key, args.GetQMObject(static_cast<uint32_t>(i + 1)));
  }
  self->SetUserParm(map);
  return nullptr;
}

constexpr NativeClassRelease QMMap_Release = ReleaseContainer<QMMapStruct>;
constexpr NativeForEachFunc QMMap_ForEachBegin = BeginForEach<QMMapStruct, QMMapForEach>;

IQMObject* QMMap_add(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMMapStruct* map = StateOf(self);
  IQMObject* key = args.GetQMObject(0);
  IQMObject* value = args.GetQMObject(1);
  int64_t number = 0;
  const bool added =
      map != nullptr && value != nullptr && KeyNumberOf(key, number) && map->Insert(number, key, value);
  return engine->CreateQMObject(added);
}

IQMObject* QMMap_get(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMMapStruct* map = StateOf(self);
  int64_t number = 0;
  if (map == nullptr || !KeyNumberOf(args.GetQMObject(0), number)) return nullptr;
  const auto found = map->Find(number, args.GetQMObject(0));
  return found != map->entries.end() ? found->second.value : nullptr;
}

// Stores value under key, inserting or replacing; false when there is no
// state, no value or a rejected key.
bool StoreEntry(IQuillmar* engine, IQMObjectList& args, IClassObject* self) {
  QMMapStruct* map = StateOf(self);
  IQMObject* key = args.GetQMObject(0);
  IQMObject* value = args.GetQMObject(1);
  int64_t number = 0;
  if (map == nullptr || value == nullptr || !KeyNumberOf(key, number)) return false;
  const QMMapPlace place = map->Seek(number, key);
  if (!place.found) {
    map->Add(place, number, key, value);
  } else {
    ReleaseEntry(engine, map->Replace(place.at, key, value));  // the latest key handle replaces the old one
  }
  return true;
}

IQMObject* QMMap_set(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  return engine->CreateQMObject(StoreEntry(engine, args, self));
}

// m[key] = value: the interpreter drops a write hook's result unread, so
// none is made.
IQMObject* QMMap_write(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  (void)StoreEntry(engine, args, self);
  return nullptr;
}

IQMObject* QMMap_remove(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMMapStruct* map = StateOf(self);
  if (map == nullptr || RefusedWhileLooping(engine, map->guard, "remove", exceptionOut)) return nullptr;
  int64_t number = 0;
  if (!KeyNumberOf(args.GetQMObject(0), number)) return nullptr;
  const auto found = map->Find(number, args.GetQMObject(0));
  if (found == map->entries.end()) return nullptr;
  IQMObject* copy = engine->CloneQMObject(found->second.value);
  const MapValue entry = found->second;
  map->Erase(found);
  ReleaseEntry(engine, entry);
  return copy;
}

IQMObject* QMMap_clear(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  QMMapStruct* map = StateOf(self);
  if (map == nullptr || RefusedWhileLooping(engine, map->guard, "clear", exceptionOut)) return nullptr;
  map->ReleaseAll(engine);
  return nullptr;
}

IQMObject* QMMap_size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMMapStruct* map = StateOf(self);
  return engine->CreateQMObject(map != nullptr ? static_cast<int32_t>(map->entries.size()) : 0);
}

// The interpreter's in-place subscripts read the value cell of the entry an
// int key names (as get finds it), under the object's shared lock word like
// get; writes keep the hook (registered so), which also replaces the key
// handle and inserts missing entries.
QMObject* QMMap_element(ClassObject* self, int32_t key) {
  auto* map = static_cast<QMMapStruct*>(self->ClassObject::GetUserParm());
  if (map == nullptr) return nullptr;
  const auto found = map->FindInt(static_cast<uint32_t>(key));
  return found != map->entries.end() ? &static_cast<QMObjectHandle*>(found->second.value)->value : nullptr;
}

void QMMap_gc(IGCList& out, IClassObject* self) {
  QMMapStruct* map = StateOf(self);
  if (map == nullptr) return;
  for (const auto& [number, entry] : map->entries) {
    out.AddQMObject(entry.key);
    out.AddQMObject(entry.value);
  }
}

constexpr ContainerMethod kMapMethods[] = {
    {"add", QMMap_add, true},       {"get", QMMap_get, false},     {"set", QMMap_set, true},
    {"remove", QMMap_remove, true}, {"clear", QMMap_clear, true},  {"size", QMMap_size, false},
};

}  // namespace QM_FILE_ID
}  // namespace

uint64_t GetIntParmHash(uint32_t bits) { return QM_FILE_ID::Compose(QM_FILE_ID::kIntTag, bits); }
uint64_t GetFloatParmHash(uint32_t bits) { return QM_FILE_ID::Compose(QM_FILE_ID::kFloatTag, bits); }

uint64_t GetStringParmHash(const char* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return 0;
  return QM_FILE_ID::TextKey(QM_FILE_ID::kStringTag, bytes, length);
}

uint64_t GetParmHash(const IQMObject* key, bool& rejected) {
  if (key == nullptr) {
    rejected = true;
    return 0;
  }
  const QMObject& cell = QM_FILE_ID::CellOf(key);
  switch (cell.type) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT: return GetIntParmHash(QM_FILE_ID::LowBits(cell));
    case QM_TYPE_FLOAT: return GetFloatParmHash(std::bit_cast<uint32_t>(cell.value.floatVal));
    case QM_TYPE_STRING: {
      const QMString* text = cell.value.stringVal;
      return GetStringParmHash(text->GetText(), static_cast<int32_t>(text->GetLength()));
    }
    case QM_TYPE_CLASS_OBJECT: return reinterpret_cast<uintptr_t>(static_cast<IClassObject*>(cell.value.objectVal));
    case QM_TYPE_FUNCTION: return QM_FILE_ID::FunctionKey(key);
    case QM_TYPE_LONG: return QM_FILE_ID::LongKey(cell.value.longVal);
    default:
      rejected = true;
      return 0;
  }
}

bool QMMapStruct::Insert(int64_t keyNumber, IQMObject* key, IQMObject* value) {
  const QMMapPlace place = Seek(keyNumber, key);
  if (place.found) return false;
  Add(place, keyNumber, key, value);  // after the keys sharing its number
  return true;
}

[[gnu::always_inline]] inline QMMapPlace QMMapStruct::SeekKey(int64_t keyNumber, const QMMapKey& key) {
  QMMapPlace place;
  place.at = entries.lower_bound(keyNumber);
  if (place.at == entries.end() || place.at->first != keyNumber) return place;
  // Only the int itself sits under its number: no stored key to read.
  place.found =
      (key.kind == QM_TYPE_INT && !entries.MixedIntNumbers()) || QM_FILE_ID::SameKey(place.at->second.key, key);
  if (!place.found) SeekInRun(keyNumber, key, place);
  return place;
}

void QMMapStruct::SeekInRun(int64_t keyNumber, const QMMapKey& key, QMMapPlace& place) {
  // Any other key of the number is in the index; with none indexed, no
  // number has a second entry.
  QMMapKeyIndex* index = entries.KeyIndex();
  ++place.at;
  if (index == nullptr || index->empty() || place.at == entries.end() || place.at->first != keyNumber) return;
  place.indexed = true;
  place.indexAt = index->lower_bound(key);
  place.found = place.indexAt != index->end() && QM_FILE_ID::CompareKeys(place.indexAt->key, key) == 0;
  place.at = place.found ? entries.lower_bound(keyNumber, place.indexAt->seq) : entries.upper_bound(keyNumber);
}

[[gnu::always_inline]] inline QMMapStruct::Entries::iterator QMMapStruct::FindKey(int64_t keyNumber,
                                                                                   const QMMapKey& key) {
  const QMMapPlace place = SeekKey(keyNumber, key);
  return place.found ? place.at : entries.end();
}

QMMapPlace QMMapStruct::Seek(int64_t keyNumber, const IQMObject* key) {
  return SeekKey(keyNumber, QM_FILE_ID::KeyOf(key));
}

QMMapStruct::Entries::iterator QMMapStruct::Find(int64_t keyNumber, const IQMObject* key) {
  return FindKey(keyNumber, QM_FILE_ID::KeyOf(key));
}

QMMapPlace QMMapStruct::SeekString(const char* bytes, int32_t length) {
  QMMapKey key;
  key.kind = QM_TYPE_STRING;
  key.bytes = bytes;
  key.length = static_cast<uint32_t>(length);
  return SeekKey(static_cast<int64_t>(GetStringParmHash(bytes, length)), key);
}

QMMapStruct::Entries::iterator QMMapStruct::FindString(const char* bytes, int32_t length) {
  if (length < 0) return entries.end();
  const QMMapPlace place = SeekString(bytes, length);
  return place.found ? place.at : entries.end();
}

QMMapStruct::Entries::iterator QMMapStruct::FindInt(uint32_t bits) {
  // Only the int itself sits under its number: a search by number alone.
  if (!entries.MixedIntNumbers()) return entries.find(static_cast<int64_t>(GetIntParmHash(bits)));
  QMMapKey key;
  key.kind = QM_TYPE_INT;
  key.word = bits;
  return FindKey(static_cast<int64_t>(GetIntParmHash(bits)), key);
}

QMMapStruct::Entries::iterator QMMapStruct::Add(const QMMapPlace& place, int64_t keyNumber, IQMObject* key,
                                                IQMObject* value) {
  const Entries::iterator at = entries.insert(place.at, keyNumber, QM_FILE_ID::BlackEntry(key, value));
  if (const uint64_t seq = entries.SeqAt(at); seq != 0) {
    QMMapKeyIndex& index = *entries.KeyIndex();
    const QMMapKey view = QM_FILE_ID::KeyOf(key);
    index.emplace_hint(place.indexed ? place.indexAt : index.lower_bound(view), QMMapIndexed{view, seq});
  }
  return at;
}

MapValue QMMapStruct::Replace(Entries::iterator position, IQMObject* key, IQMObject* value) {
  const MapValue old = position->second;
  if (entries.SeqAt(position) != 0) {
    QMMapKeyIndex& index = *entries.KeyIndex();
    const auto node = index.find(QM_FILE_ID::KeyOf(old.key));
    if (node != index.end()) node->key = QM_FILE_ID::KeyOf(key);  // an equal key: its place in the order holds
  }
  position->second = QM_FILE_ID::BlackEntry(key, value);
  return old;
}

QMMapStruct::Entries::iterator QMMapStruct::Erase(Entries::iterator position) {
  if (entries.SeqAt(position) != 0) {
    QMMapKeyIndex& index = *entries.KeyIndex();
    const auto node = index.find(QM_FILE_ID::KeyOf(position->second.key));
    if (node != index.end()) index.erase(node);
  }
  return entries.erase(position);
}

void QMMapStruct::Fill(const QMMapEntry* items, size_t count) {
  entries.assign_sorted(items, count);
  QMMapKeyIndex* index = entries.KeyIndex();
  if (index == nullptr) return;  // no number came twice
  for (Entries::iterator it = entries.begin(); it != entries.end(); ++it) {
    const uint64_t seq = entries.SeqAt(it);
    if (seq != 0) index->insert(QMMapIndexed{QM_FILE_ID::KeyOf(it->second.key), seq});
  }
}

bool QMMapKeyOrder::operator()(const QMMapIndexed& a, const QMMapIndexed& b) const {
  return QM_FILE_ID::CompareKeys(a.key, b.key) < 0;
}
bool QMMapKeyOrder::operator()(const QMMapIndexed& a, const QMMapKey& b) const {
  return QM_FILE_ID::CompareKeys(a.key, b) < 0;
}
bool QMMapKeyOrder::operator()(const QMMapKey& a, const QMMapIndexed& b) const {
  return QM_FILE_ID::CompareKeys(a, b.key) < 0;
}

void QMMapStruct::ReleaseAll(IQuillmar* engine) {
  // A leaf's handles at a time: the interpreter is looked up once, and the
  // release fetches the handles ahead of itself.
  auto* host = AsBuiltinEngine(engine);
  QuillmarVM3* vm = host->GetVM();
  IQMObject* batch[2 * Entries::kLeafCapacity];
  size_t n = 0;
  for (const auto& [number, entry] : entries) {
    batch[n++] = entry.key;
    batch[n++] = entry.value;
    if (n == std::size(batch)) {
      host->ReleaseQMObjects(batch, n, vm);
      n = 0;
    }
  }
  host->ReleaseQMObjects(batch, n, vm);
  entries.clear();
}

namespace {
namespace QM_FILE_ID {

// The first index of items[0, n) whose key number is not below number (with
// OrEqual: above number), n when none; the numbers are sorted.
template <bool OrEqual, typename Item, typename NumberOf>
size_t FirstAbove(const Item* items, size_t n, int64_t number, NumberOf numberOf) {
  const Item* end = items + n;
  const auto above = [numberOf](int64_t x, const Item& item) { return x < numberOf(item); };
  const auto below = [numberOf](const Item& item, int64_t x) { return numberOf(item) < x; };
  const Item* found =
      OrEqual ? std::upper_bound(items, end, number, above) : std::lower_bound(items, end, number, below);
  return static_cast<size_t>(found - items);
}

int64_t NumberOfFirst(int64_t first) { return first; }
int64_t NumberOfEntry(const QMMapEntry& entry) { return entry.first; }

}  // namespace QM_FILE_ID
}  // namespace

QMMapEntries::iterator QMMapEntries::lower_bound(int64_t number) {
  using QM_FILE_ID::FirstAbove;
  const size_t leaf = FirstAbove<false>(m_firsts.data(), m_firsts.size(), number, QM_FILE_ID::NumberOfFirst);
  // Entries of number may end the leaf before the first leaf that starts at number or above.
  if (leaf > 0) {
    const Leaf& items = m_leaves[leaf - 1];
    const size_t slot = FirstAbove<false>(items.data(), items.size(), number, QM_FILE_ID::NumberOfEntry);
    if (slot != items.size()) return iterator(this, leaf - 1, slot);
  }
  return iterator(this, leaf, 0);
}

QMMapEntries::iterator QMMapEntries::upper_bound(int64_t number) {
  using QM_FILE_ID::FirstAbove;
  // The last leaf starting at number or below holds the place, unless every
  // leaf starts above number.
  const size_t next = FirstAbove<true>(m_firsts.data(), m_firsts.size(), number, QM_FILE_ID::NumberOfFirst);
  if (next == 0) return begin();
  const Leaf& items = m_leaves[next - 1];
  const size_t slot = FirstAbove<true>(items.data(), items.size(), number, QM_FILE_ID::NumberOfEntry);
  return slot == items.size() ? iterator(this, next, 0) : iterator(this, next - 1, slot);
}

QMMapEntries::iterator QMMapEntries::lower_bound(int64_t number, uint64_t seq) {
  const iterator first = lower_bound(number);
  if (first == end() || first->first != number || SeqAt(first) >= seq) return first;
  // The entries of number run from first to stop, in ascending sequence
  // numbers: the leaf that holds the place is the last one whose first entry
  // of the run is not above seq (the leaves after first's start inside the
  // run), and the place is searched within that leaf's part of the run.
  const iterator stop = upper_bound(number);
  size_t low = first.m_leaf + 1;
  size_t high = stop.m_slot > 0 ? stop.m_leaf + 1 : stop.m_leaf;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (SeqAt(const_iterator(this, middle, 0)) <= seq) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const size_t leaf = low - 1;
  const size_t from = leaf == first.m_leaf ? first.m_slot : 0;
  const size_t to = leaf == stop.m_leaf ? stop.m_slot : m_leaves[leaf].size();
  const uint64_t* seqs = SeqsIfAny(leaf);
  // Without an array every sequence number there is 0, below seq.
  const size_t slot = seqs == nullptr ? to : static_cast<size_t>(std::lower_bound(seqs + from, seqs + to, seq) - seqs);
  return slot == m_leaves[leaf].size() ? iterator(this, leaf + 1, 0) : iterator(this, leaf, slot);
}

QMMapEntries::iterator QMMapEntries::insert(int64_t number, const MapValue& entry) {
  return insert(upper_bound(number), number, entry);
}

QMMapEntries::iterator QMMapEntries::insert(iterator position, int64_t number, const MapValue& entry) {
  // The place before a leaf's first entry is the end of the leaf before it
  // (the end position included), so that a number's entries fill the leaf
  // that holds its predecessors.
  size_t leaf = position.m_leaf;
  size_t slot = position.m_slot;
  if (slot == 0 && leaf > 0) {
    --leaf;
    slot = m_leaves[leaf].size();
  }
  return InsertAt(leaf, slot, number, entry);
}

namespace {
namespace QM_FILE_ID {
// The buffer of a full leaf: the record its arena makes.
struct FullLeafBuffer {
  QMMapEntry entries[QMMapEntries::kLeafCapacity];
};
using LeafRecords = RecordArenaOf<FullLeafBuffer>;
}  // namespace QM_FILE_ID
}  // namespace

void* AllocateLeafBuffer(size_t bytes) { return QM_FILE_ID::LeafRecords::New(bytes); }

void FreeLeafBuffer(void* buffer, size_t bytes) { QM_FILE_ID::LeafRecords::Delete(buffer, bytes); }

void QMMapEntries::NoteKind(const QMMapEntry& item) {
  if (static_cast<uint32_t>(static_cast<uint64_t>(item.first) >> 32) == QM_FILE_ID::kIntTag &&
      (item.second.key == nullptr || QM_FILE_ID::KeyKind(QM_FILE_ID::CellOf(item.second.key)) != QM_TYPE_INT)) {
    m_mixedIntNumbers = true;
  }
}

uint64_t QMMapEntries::NewSeq() {
  if (m_runs == nullptr) m_runs = std::make_unique<Runs>();
  return ++m_runs->lastSeq;
}

uint64_t* QMMapEntries::SeqsOf(size_t leaf) {
  auto& seqs = m_runs->seqs;
  if (seqs.empty()) seqs.resize(m_leaves.size());
  if (seqs[leaf] == nullptr) seqs[leaf] = std::make_unique<uint64_t[]>(kLeafCapacity);  // all 0
  return seqs[leaf].get();
}

void QMMapEntries::AddSeqs(size_t leaf, std::unique_ptr<uint64_t[]> seqs) {
  m_runs->seqs.insert(m_runs->seqs.begin() + static_cast<std::ptrdiff_t>(leaf), std::move(seqs));
}

void QMMapEntries::RemoveSeqs(size_t leaf) { m_runs->seqs.erase(m_runs->seqs.begin() + static_cast<std::ptrdiff_t>(leaf)); }

QMMapEntries::iterator QMMapEntries::InsertAt(size_t leaf, size_t slot, int64_t number, const MapValue& entry) {
  ++m_version;
  ++m_size;
  const QMMapEntry item{number, entry};
  NoteKind(item);
  if (m_leaves.empty()) {
    m_leaves.push_back(Leaf{item});
    m_firsts.push_back(number);
    LeafAdded(0, nullptr);
    return iterator(this, 0, 0);
  }
  const QMMapEntry* before = slot > 0 ? &m_leaves[leaf][slot - 1] : leaf > 0 ? &m_leaves[leaf - 1].back() : nullptr;
  const uint64_t seq = NextSeq(before, number);
  {
    Leaf& items = m_leaves[leaf];
    if (items.size() == kLeafCapacity) {
      if (leaf + 1 == m_leaves.size() && slot == items.size()) {
        // Past the largest number: a new last leaf, the full one stays full.
        m_leaves.push_back(FullLeaf());
        m_leaves.back().push_back(item);
        m_firsts.push_back(number);
        LeafAdded(leaf + 1, nullptr);
        if (seq != 0) SeqsOf(leaf + 1)[0] = seq;
        return iterator(this, leaf + 1, 0);
      }
      constexpr size_t kHalf = kLeafCapacity / 2;
      Leaf upper = FullLeaf();
      upper.assign(items.begin() + kHalf, items.end());
      const int64_t upperFirst = upper.front().first;
      items.resize(kHalf);
      std::unique_ptr<uint64_t[]> upperSeqs;
      if (const uint64_t* seqs = SeqsIfAny(leaf)) {
        upperSeqs = std::make_unique<uint64_t[]>(kLeafCapacity);
        std::copy(seqs + kHalf, seqs + kLeafCapacity, upperSeqs.get());
      }
      m_leaves.insert(m_leaves.begin() + static_cast<std::ptrdiff_t>(leaf + 1), std::move(upper));
      m_firsts.insert(m_firsts.begin() + static_cast<std::ptrdiff_t>(leaf + 1), upperFirst);
      LeafAdded(leaf + 1, std::move(upperSeqs));
      if (slot > kHalf) {
        ++leaf;
        slot -= kHalf;
      }
    }
  }
  Leaf& items = m_leaves[leaf];
  if (uint64_t* seqs = seq != 0 ? SeqsOf(leaf) : SeqsIfAny(leaf)) {
    std::copy_backward(seqs + slot, seqs + items.size(), seqs + items.size() + 1);
    seqs[slot] = seq;
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(slot), item);
  if (slot == 0) m_firsts[leaf] = number;
  return iterator(this, leaf, slot);
}

QMMapEntries::iterator QMMapEntries::erase(iterator position) {
  ++m_version;
  --m_size;
  const size_t leaf = position.m_leaf;
  const size_t slot = position.m_slot;
  Leaf& items = m_leaves[leaf];
  if (uint64_t* seqs = SeqsIfAny(leaf)) std::copy(seqs + slot + 1, seqs + items.size(), seqs + slot);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(slot));
  if (items.empty()) {
    m_leaves.erase(m_leaves.begin() + static_cast<std::ptrdiff_t>(leaf));
    m_firsts.erase(m_firsts.begin() + static_cast<std::ptrdiff_t>(leaf));
    LeafRemoved(leaf);
    return iterator(this, leaf, 0);
  }
  if (slot == 0) m_firsts[leaf] = items.front().first;
  return slot == items.size() ? iterator(this, leaf + 1, 0) : iterator(this, leaf, slot);
}

void QMMapEntries::assign_sorted(const QMMapEntry* items, size_t count) {
  ++m_version;
  const size_t leaves = (count + kLeafCapacity - 1) / kLeafCapacity;
  m_leaves.reserve(m_leaves.size() + leaves);
  m_firsts.reserve(m_firsts.size() + leaves);
  int64_t previous = m_leaves.empty() ? 0 : m_leaves.back().back().first;
  bool hasPrevious = !m_leaves.empty();
  for (size_t at = 0; at < count; at += kLeafCapacity) {
    const size_t n = std::min(kLeafCapacity, count - at);
    m_leaves.emplace_back(items + at, items + at + n);
    m_firsts.push_back(items[at].first);
    LeafAdded(m_leaves.size() - 1, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const QMMapEntry& item = items[at + i];
      NoteKind(item);
      if (hasPrevious && item.first == previous) [[unlikely]] SeqsOf(m_leaves.size() - 1)[i] = NewSeq();
      previous = item.first;
      hasPrevious = true;
    }
  }
  m_size += count;
}

void QMMapEntries::clear() {
  ++m_version;
  m_size = 0;
  m_mixedIntNumbers = false;
  std::vector<Leaf>().swap(m_leaves);  // an emptied map gives its buffers back
  std::vector<int64_t>().swap(m_firsts);
  m_runs.reset();
}

extern const ContainerClass kMapClass{
    "Map",
    QM_FILE_ID::QMMap_Init,
    QM_FILE_ID::QMMap_Release,
    QM_FILE_ID::QMMap_ForEachBegin,
    QM_FILE_ID::kMapMethods,
    QM_FILE_ID::QMMap_get,
    QM_FILE_ID::QMMap_write,
    QM_FILE_ID::QMMap_gc,
    QM_FILE_ID::QMMap_element,
    false,
};
