// "Array": the built-in growable vector of script values.
//
// Indexes are read plain (IntVal) and compared unsigned, so a negative index
// is simply out of range; only insert coerces its index from floats, bools
// and strings. Getters hand out the kept handle itself:
// the engine copies the value and the handle stays with the array.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ClassObject.h"
#include "ContainerSupport.h"
#include "HugePages.h"
#include "InterpreterPools.h"
#include "QMObjectHandle.h"
#include "RecordArena.h"

namespace {
namespace QM_FILE_ID {

// The largest element count resize grows to. Far beyond what a script
// handles in practice, and small enough that the vector and one pooled
// handle per element stay well inside a process's memory: a size read from
// a negative int (over 2^31 as unsigned) is refused rather than attempted.
constexpr uint32_t kMaxResize = 1u << 26;

QMArrayStruct* StateOf(IClassObject* self) { return ContainerState<QMArrayStruct>(self); }

// Keeps a function out of line and out of gcc's interprocedural cloning
// (see Take); clang does no such cloning and knows only noinline.
#if defined(__clang__)
#define QM_OPAQUE_TO_IPA [[gnu::noinline]]
#else
#define QM_OPAQUE_TO_IPA [[gnu::noipa]]
#endif

// The states of small arrays dropped on this thread, kept for the next arrays
// made here: a loop that makes and drops small arrays then allocates nothing
// for their states and first buffers. Bounded in count and buffer size;
// under the address sanitizer nothing is kept, so it sees every state's end.
class ArrayStateCache {
 public:
  ArrayStateCache() = default;
  ~ArrayStateCache() {
    for (QMArrayStruct* state : m_states) delete state;
  }
  ArrayStateCache(const ArrayStateCache&) = delete;
  ArrayStateCache& operator=(const ArrayStateCache&) = delete;

  // An empty state with a guard of 0. Out of line and opaque to the
  // optimiser: a copy specialised for the thread's own cache computes the
  // cache's thread-local address anew at every member access.
  QM_OPAQUE_TO_IPA QMArrayStruct* Take() {
    if (m_states.empty()) return new QMArrayStruct;
    QMArrayStruct* state = m_states.back();
    m_states.pop_back();
    return state;
  }
  // Takes an emptied state back (its elements released, no loop on it). Only
  // a first buffer stays with it, so an array grows alike whether its state
  // was kept or is new.
  QM_OPAQUE_TO_IPA void Give(QMArrayStruct* state) {
    if (kKept == 0 || m_states.size() >= kKept || state->guard.Busy()) {
      delete state;
      return;
    }
    if (state->elements.capacity() != QMArrayStruct::kFirstCapacity) std::vector<IQMObject*>().swap(state->elements);
    if (m_states.capacity() == 0) m_states.reserve(kKept);
    m_states.push_back(state);
  }

 private:
#if defined(QM_RECORD_ARENA_HEAP)
  static constexpr size_t kKept = 0;
#else
  // What a paced pass frees of a loop's arrays (a floor-sized period of a
  // loop that makes two small arrays and an object per step frees about
  // five thousand): beyond it every pass would give states to the heap
  // that the next period takes from it again.
  static constexpr size_t kKept = 8192;
#endif
  std::vector<QMArrayStruct*> m_states;
};

thread_local ArrayStateCache t_arrayStates;

// Gives a state that never reached its object back to the cache.
struct GiveBackState {
  void operator()(QMArrayStruct* state) const { t_arrayStates.Give(state); }
};

// The element slot an index argument names; null, with the bounds exception
// stored, when the index is out of range.
IQMObject** SlotAt(IQuillmar* engine, QMArrayStruct& array, const IQMObject* index, IQMException*& exceptionOut) {
  const int32_t i = index->IntVal();
  if (static_cast<uint32_t>(i) >= array.elements.size()) {
    (void)RaiseError(engine, exceptionOut, "ArrayException", "array index out of bounds : %d", i);
    return nullptr;
  }
  return &array.elements[static_cast<uint32_t>(i)];
}

// Iterates by index, so additions and replacements made by the loop's body
// never invalidate it.
class QMArrayForEach final : public ContainerForEach {
 public:
  QMArrayForEach(IQuillmar* engine, QMArrayStruct& array, bool reverse)
      : ContainerForEach(engine, array.guard),
        m_array(array),
        m_index(reverse ? static_cast<int32_t>(array.elements.size()) - 1 : 0),
        m_reverse(reverse) {}

  bool Next() override {
    if (m_reverse) return m_index-- > 0;
    ++m_index;
    return InRange();
  }

  bool Del() override {
    if (!InRange()) return false;
    auto position = m_array.elements.begin() + m_index;
    m_engine->ReleaseQMObject(*position);
    m_array.elements.erase(position);
    m_array.GiveBackExcess();
    // The next element moved into this index: Next must reach it again.
    if (!m_reverse) --m_index;
    return true;
  }

  IQMObject* GetKey() override { return m_engine->CreateQMObject(m_index); }
  IQMObject* GetValue() override { return InRange() ? m_array.elements[static_cast<size_t>(m_index)] : nullptr; }

 private:
  bool InRange() const { return m_index >= 0 && static_cast<size_t>(m_index) < m_array.elements.size(); }

  QMArrayStruct& m_array;
  int32_t m_index;
  const bool m_reverse;
};

IQMObject* QMArray_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  if (StateOf(self) != nullptr) return nullptr;  // constructed once only
  std::unique_ptr<QMArrayStruct, GiveBackState> array(t_arrayStates.Take());
  const int32_t count = args.Size();
  // Room for every argument first: the appends below cannot fail. A few
  // arguments get a first buffer, as the first add makes.
  const auto room = static_cast<size_t>(count);
  array->elements.reserve(room > 0 && room < QMArrayStruct::kFirstCapacity ? QMArrayStruct::kFirstCapacity : room);
  for (int32_t i = 0; i < count; ++i) array->Append(args.GetQMObject(static_cast<uint32_t>(i)));
  self->SetUserParm(array.release());  // freed by QMArray_Release
  return nullptr;
}

// The initialiser in place: a pool handle per argument, all taken before any
// is filled (so that a failed allocation changes nothing), then each holds
// its argument cell's value and is painted black, as add does.
void QMArray_InitInPlace(ClassObject* self, QMObject* args, int32_t argc, QMObject&, HandleGC& handles) {
  if (StateOf(self) != nullptr) return;  // constructed once only
  std::unique_ptr<QMArrayStruct, GiveBackState> array(t_arrayStates.Take());
  std::vector<IQMObject*>& elements = array->elements;
  const auto room = static_cast<size_t>(argc);
  elements.reserve(room > 0 && room < QMArrayStruct::kFirstCapacity ? QMArrayStruct::kFirstCapacity : room);
  try {
    for (int32_t i = 0; i < argc; ++i) elements.push_back(handles.GetFreeHandle());
  } catch (...) {
    for (IQMObject* handle : elements) handles.FreeObjectHandle(static_cast<QMObjectHandle*>(handle));
    elements.clear();
    throw;
  }
  for (int32_t i = 0; i < argc; ++i) {
    auto* handle = static_cast<QMObjectHandle*>(elements[static_cast<size_t>(i)]);
    handle->value = args[i];
    handle->PaintBlack();
  }
  self->SetUserParm(array.release());  // freed by QMArray_Release
}

// Phase 1 releases the elements and gives the state to the cache; phase 0
// has nothing to stop.
void QMArray_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  QMArrayStruct* array = StateOf(self);
  if (phase != 1 || array == nullptr) return;
  array->ReleaseAll(engine);
  self->SetUserParm(nullptr);
  t_arrayStates.Give(array);
}
constexpr NativeForEachFunc QMArray_ForEachBegin = BeginForEach<QMArrayStruct, QMArrayForEach>;

IQMObject* QMArray_add(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMArrayStruct* array = StateOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (array != nullptr && value != nullptr) array->Append(value);
  return nullptr;
}

// add in place: a pool handle that holds the argument cell's value, as the
// argument's handle holds it for add, is painted black (its own reference)
// and taken by the array; the cell keeps its reference for the interpreter
// to release. Room is made first, so a failed allocation changes nothing.
void QMArray_addInPlace(ClassObject* self, QMObject* args, int32_t argc, QMObject&, HandleGC& handles) {
  QMArrayStruct* array = StateOf(self);
  if (array == nullptr || argc < 1) return;
  std::vector<IQMObject*>& elements = array->elements;
  if (elements.size() == elements.capacity()) {
    elements.reserve(elements.empty() ? QMArrayStruct::kFirstCapacity : elements.capacity() * 2);
  }
  QMObjectHandle* handle = handles.GetFreeHandle();
  handle->value = args[0];
  array->Append(handle);
}

IQMObject* QMArray_insert(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMArrayStruct* array = StateOf(self);
  IQMObject* index = args.GetQMObject(0);
  IQMObject* value = args.GetQMObject(1);
  if (array == nullptr || index == nullptr || value == nullptr) return nullptr;
  const uint32_t position = static_cast<uint32_t>(CoercedInt(index));
  if (position > array->elements.size()) return nullptr;
  // Painted only once it is in: a failed insert leaves it with its owner.
  array->elements.insert(array->elements.begin() + position, value);
  value->PaintBlack();
  return nullptr;
}

IQMObject* QMArray_size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMArrayStruct* array = StateOf(self);
  return engine->CreateQMObject(array != nullptr ? static_cast<int32_t>(array->elements.size()) : 0);
}

void QMArray_sizeInPlace(ClassObject* self, QMObject*, int32_t, QMObject& result, HandleGC&) {
  QMArrayStruct* array = StateOf(self);
  result.SetInt(array != nullptr ? static_cast<int32_t>(array->elements.size()) : 0);
}

IQMObject* QMArray_clear(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  QMArrayStruct* array = StateOf(self);
  if (array == nullptr || RefusedWhileLooping(engine, array->guard, "clear", exceptionOut)) return nullptr;
  array->ReleaseAll(engine);
  return nullptr;
}

IQMObject* QMArray_get(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMArrayStruct* array = StateOf(self);
  IQMObject* index = args.GetQMObject(0);
  if (array == nullptr || index == nullptr) return nullptr;
  IQMObject** slot = SlotAt(engine, *array, index, exceptionOut);
  return slot != nullptr ? *slot : nullptr;
}

IQMObject* QMArray_set(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMArrayStruct* array = StateOf(self);
  IQMObject* index = args.GetQMObject(0);
  IQMObject* value = args.GetQMObject(1);
  if (array == nullptr || index == nullptr || value == nullptr) return nullptr;
  IQMObject** slot = SlotAt(engine, *array, index, exceptionOut);
  if (slot == nullptr) return nullptr;
  value->PaintBlack();
  engine->ReleaseQMObject(*slot);
  *slot = value;
  return nullptr;
}

IQMObject* QMArray_remove(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMArrayStruct* array = StateOf(self);
  if (array == nullptr || RefusedWhileLooping(engine, array->guard, "remove", exceptionOut)) return nullptr;
  IQMObject* index = args.GetQMObject(0);
  if (index == nullptr) return nullptr;
  const uint32_t i = static_cast<uint32_t>(index->IntVal());
  if (i >= array->elements.size()) return nullptr;
  auto position = array->elements.begin() + i;
  IQMObject* removed = engine->CloneQMObject(*position);
  engine->ReleaseQMObject(*position);
  array->elements.erase(position);
  array->GiveBackExcess();
  return removed;
}

IQMObject* QMArray_resize(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMArrayStruct* array = StateOf(self);
  if (array == nullptr || RefusedWhileLooping(engine, array->guard, "resize", exceptionOut)) return nullptr;
  IQMObject* sizeArgument = args.GetQMObject(0);
  if (sizeArgument == nullptr) return nullptr;
  const int32_t requested = sizeArgument->IntVal();
  const uint32_t size = static_cast<uint32_t>(requested);
  std::vector<IQMObject*>& elements = array->elements;

  if (size < elements.size()) {
    while (elements.size() > size) {
      engine->ReleaseQMObject(elements.back());
      elements.pop_back();
    }
    array->GiveBackExcess();
    return nullptr;
  }
  if (size == elements.size()) return nullptr;

  if (size > kMaxResize) {
    return RaiseError(engine, exceptionOut, "ArrayException", "array size out of bounds : %d", requested);
  }
  // Everything the growth needs is made before the array changes: a vector
  // of the final size and one copy per new element of the fill (the second
  // argument, else a temporary null). When memory runs out part way, what
  // was made is given back and the array stays as it was.
  IQMObject* fill = args.Size() >= 2 ? args.GetQMObject(1) : nullptr;
  IQMObject* temporaryNull = nullptr;
  const size_t kept = elements.size();
  std::vector<IQMObject*> grown;
  bool outOfMemory = false;
  try {
    grown.reserve(size);
    grown.assign(elements.begin(), elements.end());
    if (fill == nullptr) temporaryNull = engine->CreateQMObject();
    IQMObject* source = fill != nullptr ? fill : temporaryNull;
    while (grown.size() < size) {
      IQMObject* copy = engine->CloneQMObject(source);
      if (copy == nullptr) break;  // the engine refused (not attached): keep what was made
      grown.push_back(copy);       // within the reserved room: cannot fail
    }
  } catch (const std::bad_alloc&) {
    for (size_t i = kept; i < grown.size(); ++i) engine->ReleaseQMObject(grown[i]);
    grown.clear();
    grown.shrink_to_fit();  // the exception below needs some of that memory back
    outOfMemory = true;
  }
  engine->ReleaseQMObject(temporaryNull);
  if (outOfMemory) {
    return RaiseError(engine, exceptionOut, "ArrayException", "no memory for array size : %d", requested);
  }
  for (size_t i = kept; i < grown.size(); ++i) grown[i]->PaintBlack();
  elements.swap(grown);
  return nullptr;
}

// The interpreter's in-place subscripts read and write the value cell of the
// element handle, under the object's lock word like get and set: the handle
// stays the array's and keeps its one reference, only its value changes.
QMObject* QMArray_element(ClassObject* self, int32_t index) {
  auto* array = static_cast<QMArrayStruct*>(self->NativeState());
  if (array == nullptr || static_cast<uint32_t>(index) >= array->elements.size()) return nullptr;
  return &static_cast<QMObjectHandle*>(array->elements[static_cast<uint32_t>(index)])->value;
}

void QMArray_gc(IGCList& out, IClassObject* self) {
  QMArrayStruct* array = StateOf(self);
  if (array == nullptr) return;
  for (IQMObject* element : array->elements) out.AddQMObject(element);
}

constexpr ContainerMethod kArrayMethods[] = {
    {"add", QMArray_add, true, QMArray_addInPlace},
    {"insert", QMArray_insert, true},
    {"size", QMArray_size, false, QMArray_sizeInPlace},
    {"clear", QMArray_clear, true},   {"get", QMArray_get, false},      {"set", QMArray_set, true},
    {"remove", QMArray_remove, true}, {"resize", QMArray_resize, true},
};

}  // namespace QM_FILE_ID
}  // namespace

void QMArrayStruct::ReleaseAll(IQuillmar* engine) {
  // One step for all the elements: the thread's interpreter is looked up
  // once.
  auto* host = AsBuiltinEngine(engine);
  host->ReleaseQMObjects(elements.data(), elements.size(), host->GetVM());
  elements.clear();
  GiveBackExcess();
}

bool QMArrayStruct::GrowForFill() {
  // A large buffer asks for huge pages before the elements move in: a large
  // fill uses all of it at once.
  try {
    ReserveOnHugePages(elements, std::max(elements.capacity() * 2, kFirstFillCapacity));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

extern const ContainerClass kArrayClass{
    "Array",
    QM_FILE_ID::QMArray_Init,
    QM_FILE_ID::QMArray_Release,
    QM_FILE_ID::QMArray_ForEachBegin,
    QM_FILE_ID::kArrayMethods,
    QM_FILE_ID::QMArray_get,
    QM_FILE_ID::QMArray_set,
    QM_FILE_ID::QMArray_gc,
    QM_FILE_ID::QMArray_element,
    true,
    QM_FILE_ID::QMArray_InitInPlace,
};
