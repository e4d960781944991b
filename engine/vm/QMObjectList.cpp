#include "QMObjectList.h"

#include "ClassObject.h"
#include "HandleGC.h"
#include "QMObjectHandle.h"
#include "QMValue.h"

void QMObjectList::EndLate() { End(); }

void QMObjectList::ReleaseTaken() {
  for (int32_t i = 0; i < m_takenCount; ++i) Taken(i)->Release();
  m_takenCount = 0;
  delete m_takenMore;
  m_takenMore = nullptr;
}

void QMObjectList::KeepTaken(const QMObject& value) {
  ClassObject* object = PinTargetOf(value);
  if (object == nullptr) return;
  object->AddRef();
  if (m_takenCount < kInlineTaken) {
    m_takenInline[m_takenCount] = object;
  } else {
    if (m_takenMore == nullptr) m_takenMore = new std::vector<ClassObject*>();
    m_takenMore->push_back(object);
  }
  ++m_takenCount;
}

QMObjectHandle* QMObjectList::Lookup(uint32_t index) const {
  if (index >= static_cast<uint32_t>(m_count < 0 ? 0 : m_count)) return nullptr;
  return m_handles[index];
}

IQMObject* QMObjectList::GetQMObject(uint32_t index) { return Lookup(index); }

IQMObject* QMObjectList::GetBlackQMObject(uint32_t index) {
  QMObjectHandle* handle = Lookup(index);
  if (handle == nullptr) return nullptr;
  m_handles[index] = nullptr;
  KeepTaken(handle->value);
  m_pool.CountKept();  // kept, whether painted before or not
  if (handle->state == HANDLE_TEMPORARY) {
    handle->state = HANDLE_BLACK;  // the list's reference passes to the caller
  } else {
    // Painted black earlier: it already holds a reference of its own, and
    // the list, which will not see it again, gives up its reference now.
    ValueDropRef(handle->value);
  }
  return handle;
}
