// ContainerWalk: how the built-in containers "Array", "List" and "Map" let a
// reader that must not know their layout see their elements: how many they
// hold, each in the container's own order, and one named by a subscript.
// The debugger shows containers through it; their states (QMContainers.h)
// stay the containers' own business, so their layout can change without
// touching any reader.
//
// A walk is stateless: one per kind, handed out by ContainerWalkOf, and each
// call takes the native state of the object (ClassObject::GetUserParm), never
// null. Handles it hands over belong to the container and stay valid only as
// long as the caller keeps the container from changing: it holds the object's
// lock word (shared is enough) for as long as it reads them.
#ifndef QM_ENGINE_BUILTINS_CONTAINERWALK_H
#define QM_ENGINE_BUILTINS_CONTAINERWALK_H

#include <cstdint>
#include <functional>
#include <string_view>

class IQMObject;

enum class ContainerKind : int32_t { kArray, kList, kMap };

// One element as a walk hands it over.
struct ContainerElement {
  int64_t keyNumber = 0;            // a Map entry's key number; 0 in a sequence
  const IQMObject* key = nullptr;   // a Map entry's key; null in a sequence
  const IQMObject* value = nullptr;
};

// An element named without making a script value for its key.
struct ContainerSubscript {
  enum Form : int32_t {
    kPosition,   // number: the 0-based position in an Array or a List
    kText,       // text: the bytes of a string key of a Map
    kIntBits,    // number: the bits of an int (or uint) key of a Map
    kFloatBits,  // number: the bits of a float key of a Map (the first entry of its key number)
    kKeyNumber,  // number: a Map's key number (the first entry of that number)
  };
  Form form = kPosition;
  std::string_view text;
  int64_t number = 0;
};

class ContainerWalk {
 public:
  virtual ContainerKind Kind() const = 0;
  // The elements state holds.
  virtual int64_t Count(void* state) const = 0;
  // Hands every element to visit, in the order a foreach sees them: a
  // sequence from the front, a Map by key number (read as signed), entries
  // of one number in insertion order. visit must not change the container.
  virtual void ForEach(void* state, const std::function<void(const ContainerElement&)>& visit) const = 0;
  // The value of the element subscript names; null when there is none, and
  // for a form this kind of container has no elements by.
  virtual const IQMObject* Find(void* state, const ContainerSubscript& subscript) const = 0;

 protected:
  ~ContainerWalk() = default;  // static, never deleted through the interface
};

const ContainerWalk& ContainerWalkOf(ContainerKind kind);

#endif  // QM_ENGINE_BUILTINS_CONTAINERWALK_H
