// The walks the three containers offer over their native states.
#include "ContainerWalk.h"

#include "QMContainers.h"

namespace {
namespace QM_FILE_ID {

// Walks the built-in Array's state: it visits elements by position, each with key number 0 and no
// key.
class ArrayWalk final : public ContainerWalk {
 public:
  ContainerKind Kind() const override { return ContainerKind::kArray; }
  int64_t Count(void* state) const override {
    return static_cast<int64_t>(static_cast<const QMArrayStruct*>(state)->elements.size());
  }
  void ForEach(void* state, const std::function<void(const ContainerElement&)>& visit) const override {
    for (const IQMObject* element : static_cast<const QMArrayStruct*>(state)->elements) {
      visit(ContainerElement{0, nullptr, element});
    }
  }
  const IQMObject* Find(void* state, const ContainerSubscript& subscript) const override {
    const auto& elements = static_cast<const QMArrayStruct*>(state)->elements;
    // Only position subscripts address an Array; the negative test comes before the unsigned cast,
    // so -1 is refused rather than wrapping to a huge index.
    if (subscript.form != ContainerSubscript::kPosition || subscript.number < 0 ||
        static_cast<uint64_t>(subscript.number) >= elements.size()) {
      return nullptr;
    }
    return elements[static_cast<size_t>(subscript.number)];
  }
};

// Walks a List's linked nodes from First up to the sentinel, reading each node's value.
class ListWalk final : public ContainerWalk {
 public:
  ContainerKind Kind() const override { return ContainerKind::kList; }
  int64_t Count(void* state) const override { return static_cast<const QMListStruct*>(state)->count; }
  void ForEach(void* state, const std::function<void(const ContainerElement&)>& visit) const override {
    auto& list = *static_cast<QMListStruct*>(state);
    for (QMListLink* link = list.First(); !list.IsSentinel(link); link = link->next) {
      visit(ContainerElement{0, nullptr, QMListStruct::NodeOf(link)->value});
    }
  }
  // Walks from the front: a List has no index, and the reader asks rarely.
  const IQMObject* Find(void* state, const ContainerSubscript& subscript) const override {
    auto& list = *static_cast<QMListStruct*>(state);
    // The check against count keeps the walk within the counted nodes: with 3 elements, position 2
    // follows two links from First.
    if (subscript.form != ContainerSubscript::kPosition || subscript.number < 0 || subscript.number >= list.count) {
      return nullptr;
    }
    QMListLink* link = list.First();
    for (int64_t n = 0; n < subscript.number; ++n) link = link->next;
    return QMListStruct::NodeOf(link)->value;
  }
};

// Walks a Map's entries, each reported with its key number, key handle and value, in the entries
// container's own order.
class MapWalk final : public ContainerWalk {
 public:
  ContainerKind Kind() const override { return ContainerKind::kMap; }
  int64_t Count(void* state) const override {
    return static_cast<int64_t>(static_cast<const QMMapStruct*>(state)->entries.size());
  }
  void ForEach(void* state, const std::function<void(const ContainerElement&)>& visit) const override {
    for (const auto& [keyNumber, entry] : static_cast<const QMMapStruct*>(state)->entries) {
      visit(ContainerElement{keyNumber, entry.key, entry.value});
    }
  }
  // A string or int key is found by its value (keys of one number may
  // differ); a float key and a bare key number by the number alone.
  const IQMObject* Find(void* state, const ContainerSubscript& subscript) const override {
    auto& map = *static_cast<QMMapStruct*>(state);
    QMMapStruct::Entries::iterator found = map.entries.end();
    switch (subscript.form) {
      case ContainerSubscript::kText:
        found = map.FindString(subscript.text.data(), static_cast<int32_t>(subscript.text.size()));
        break;
      // Only the low 32 bits of the number are used as the int key.
      case ContainerSubscript::kIntBits: found = map.FindInt(static_cast<uint32_t>(subscript.number)); break;
      case ContainerSubscript::kFloatBits:
        // A float key is looked up by the hash that GetFloatParmHash derives from its bits, used
        // as the key number.
        found = map.entries.find(static_cast<int64_t>(GetFloatParmHash(static_cast<uint32_t>(subscript.number))));
        break;
      case ContainerSubscript::kKeyNumber: found = map.entries.find(subscript.number); break;
      // A position means nothing for a Map, so found stays at end and the result is null.
      case ContainerSubscript::kPosition: break;
    }
    return found != map.entries.end() ? found->second.value : nullptr;
  }
};

// Each walk is a single stateless instance shared by every caller, and all container state arrives
// through the void* argument.
const ArrayWalk kArrayWalk;
const ListWalk kListWalk;
const MapWalk kMapWalk;

}  // namespace QM_FILE_ID
}  // namespace

const ContainerWalk& ContainerWalkOf(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::kArray: return QM_FILE_ID::kArrayWalk;
    case ContainerKind::kList: return QM_FILE_ID::kListWalk;
    // kMap breaks out of the switch, so any kind value, including one outside the enumerators,
    // gets the Map walk.
    case ContainerKind::kMap: break;
  }
  return QM_FILE_ID::kMapWalk;
}
