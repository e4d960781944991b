#include "GCMark.h"

#include <algorithm>

#include "ClassCode.h"
#include "ClassObject.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// The GC hook of the nearest native class of cls's chain that has one, cls
// itself first; null when none has.
NativeClassGCFunc NearestGCHook(ClassCode* cls) {
  for (; cls != nullptr; cls = cls->parent) {
    CustomClassCode* native = CustomClassCode::FromClass(cls);
    if (native != nullptr && native->gcFunc != nullptr) return native->gcFunc;
  }
  return nullptr;
}

// The list a GC hook reports to while a marker walks its object: each
// handle goes to the visit as it is reported, so a container's report costs
// no list of its elements. A visit never calls a hook itself.
template <typename VisitValue>
class ReportSink final : public IGCList {
 public:
  explicit ReportSink(VisitValue& visit) : m_visit(visit) {}
  void AddQMObject(IQMObject* object) override {
    // Every handle native code can hold is a QMObjectHandle.
    if (object != nullptr) m_visit(static_cast<QMObjectHandle*>(object)->value);
  }

 private:
  VisitValue& m_visit;
};

}  // namespace

bool GCMarker::Paint(ClassObject* object) {
  if (object == nullptr || object->markColour == m_colour) return false;
  object->markColour = m_colour;
  return true;
}

void GCMarker::NotePeak() { m_workPeak = std::max(m_workPeak, m_work.size() + m_plain.size()); }

void GCMarker::Push(ClassObject* object) {
  if (!Paint(object)) return;
  // Hooks run only from Drain, since this call may come from a hook's
  // report; everything else reached from here is visited before returning.
  const auto settle = [this](ClassObject* painted) {
    (NearestGCHook(painted->GetClass()) != nullptr ? m_work : m_plain).push_back(painted);
    NotePeak();
  };
  settle(object);
  while (!m_plain.empty()) {
    ClassObject* plain = m_plain.back();
    m_plain.pop_back();
    const int32_t members = plain->PropertyCount();
    for (int32_t i = 0; i < members; ++i) {
      ClassObject* held = PinTargetOf(plain->GetProperty(i)->value);
      if (Paint(held)) settle(held);
    }
  }
}

void GCMarker::PushValue(const QMObject& value) { Push(PinTargetOf(value)); }

void GCMarker::Drain() {
  while (!m_work.empty()) {
    ClassObject* object = m_work.back();
    m_work.pop_back();
    Visit(object);
  }
}

void GCMarker::Finish() {
  if (m_work.capacity() > kKeptWork) std::vector<ClassObject*>().swap(m_work);
  if (m_plain.capacity() > kKeptWork) std::vector<ClassObject*>().swap(m_plain);
}

template <typename VisitValue>
void GCMarker::ForEachHeld(ClassObject* object, VisitValue&& visit) {
  // Every member of the object, also while it is viewed as one level of its
  // chain during construction (the class view then has fewer members).
  const int32_t members = object->PropertyCount();
  for (int32_t i = 0; i < members; ++i) {
    const QMObjectHandle* member = object->GetProperty(i);
    if (member != nullptr) visit(member->value);
  }
  NativeClassGCFunc hook = NearestGCHook(object->GetClass());
  if (hook == nullptr) return;
  ReportSink<VisitValue> reports(visit);
  hook(reports, object);
}

void GCMarker::Visit(ClassObject* object) {
  ForEachHeld(object, [this](const QMObject& value) { PushValue(value); });
}

void GCMarker::ClearHeld(ClassObject* object) { object->heldByListed = 0; }

void GCMarker::CountHeld(ClassObject* object) {
  ForEachHeld(object, [this](const QMObject& value) {
    if (value.type == QM_TYPE_CLASS_OBJECT) {
      ++value.value.objectVal->heldByListed;
    } else if (value.type == QM_TYPE_FUNCTION && value.value.funcVal->boundObject != nullptr) {
      ++m_functions[value.value.funcVal];
    }
  });
}

void GCMarker::SettleFunctions() {
  for (const auto& [function, held] : m_functions) {
    if (function->GetRefCount() == held) ++function->boundObject->heldByListed;
  }
  m_functions.clear();
}

bool GCMarker::HeldFromOutside(const ClassObject* object) {
  const int32_t count = object->GetRefCount();
  return count <= 0 || count != object->heldByListed;
}

void GCMarker::MarkValue(const QMObject& value) {
  PushValue(value);
  Drain();
}

void GCMarker::MarkHandle(const QMObjectHandle* handle) {
  if (handle == nullptr) return;
  MarkValue(handle->value);
}

void GCMarker::MarkReported(const IQMObject* reported) {
  // Every handle native code can hold is a QMObjectHandle: the engine's only
  // value handle.
  MarkHandle(static_cast<const QMObjectHandle*>(reported));
}

void GCMarker::MarkObject(ClassObject* object) {
  Push(object);
  Drain();
}

void GCMarker::MarkInterpreterRoots(QuillmarVM3& vm) {
  for (int32_t frame = 0; frame < vm.frameCellStack.Depth(); ++frame) {
    const FrameCells& locals = vm.frameCellStack.At(frame);
    for (int32_t i = 0; i < locals.count; ++i) PushValue(locals.cells[i]);
  }
  for (int32_t i = 0; i < vm.argumentStack.Depth(); ++i) {
    const QMObjectList* list = vm.argumentStack.At(i);
    for (int32_t k = 0; k < list->Count(); ++k) {
      if (const QMObjectHandle* entry = list->Entry(k)) PushValue(entry->value);
    }
    for (int32_t k = 0; k < list->TakenCount(); ++k) Push(list->Taken(k));
  }
  for (int32_t i = 0; i < vm.thisStack.Depth(); ++i) Push(vm.thisStack.At(i));
  for (int32_t i = 0; i < vm.operandStack.Depth(); ++i) PushValue(vm.operandStack.At(i));
  for (int32_t i = 0; i < vm.resultStack.Depth(); ++i) PushValue(vm.resultStack.At(i));
  for (int32_t i = 0; i < vm.catchInfoStack.Depth(); ++i) {
    const CatchInfo& held = vm.catchInfoStack.At(i);
    Push(held.owner);
    if (held.handle != nullptr) PushValue(held.handle->value);
  }
  for (int32_t i = 0; i < vm.bracketStack.Depth(); ++i) {
    const BracketCatch& pending = vm.bracketStack.At(i);
    Push(pending.object);
    PushValue(pending.key);
    PushValue(pending.value);
  }
  for (int32_t i = 0; i < vm.forEachStack.Depth(); ++i) Push(vm.forEachStack.At(i).object);
  if (vm.localStore != nullptr) PushValue(vm.localStore->value);
  Drain();
}
