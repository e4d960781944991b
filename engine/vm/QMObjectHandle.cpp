#include "QMObjectHandle.h"

#include "ClassObject.h"
#include "ConsoleLog.h"
#include "QMValue.h"
#include "RecordArena.h"

namespace {

// Pins the value's object of a handle that becomes handed out.
void AddPinOf(const QMObject& value) {
  ClassObject* object = PinTargetOf(value);
  if (object != nullptr && object->AddPin() <= 0) {
    ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", "no gc add err!!!\n");
  }
}

// Removes the pin of a handle that stops being handed out.
void RemovePinOf(const QMObject& value) {
  ClassObject* object = PinTargetOf(value);
  if (object != nullptr && object->RemovePin() < 0) {
    ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", "no gc dec err!!!\n");
  }
}

}  // namespace

ClassObject* PinTargetOf(const QMObject& value) {
  switch (value.type) {
    case QM_TYPE_CLASS_OBJECT: return value.value.objectVal;
    case QM_TYPE_FUNCTION: return value.value.funcVal->boundObject;
    default: return nullptr;
  }
}

void* QMObjectHandle::operator new(size_t size) { return RecordArenaOf<QMObjectHandle>::New(size); }

void QMObjectHandle::operator delete(void* handle, size_t size) { RecordArenaOf<QMObjectHandle>::Delete(handle, size); }

int32_t QMObjectHandle::Type() const { return value.type; }

bool QMObjectHandle::BoolVal() const {
  // The first byte of the value word, whatever the type.
  return reinterpret_cast<const unsigned char*>(&value.value)[0] != 0;
}

int32_t QMObjectHandle::IntVal() const {
  switch (value.type) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG: return static_cast<int32_t>(static_cast<uint32_t>(value.value.longVal));
    default: return 0;
  }
}

int64_t QMObjectHandle::LongVal() const {
  switch (value.type) {
    case QM_TYPE_INT: return value.value.intVal;
    case QM_TYPE_UINT: return static_cast<int32_t>(value.value.uintVal);  // sign-extended
    case QM_TYPE_LONG: return value.value.longVal;
    default: return 0;
  }
}

float QMObjectHandle::FloatVal() const { return value.type == QM_TYPE_FLOAT ? value.value.floatVal : 0.0f; }

const char* QMObjectHandle::StringVal() const {
  return value.type == QM_TYPE_STRING ? value.value.stringVal->GetText() : "";
}

const char* QMObjectHandle::BytesVal(int32_t& length) const {
  if (value.type != QM_TYPE_STRING) return "";
  length = static_cast<int32_t>(value.value.stringVal->GetLength());
  return value.value.stringVal->GetText();
}

IClassObject* QMObjectHandle::ClassObjValue() const {
  return value.type == QM_TYPE_CLASS_OBJECT ? value.value.objectVal : nullptr;
}

void QMObjectHandle::PaintBlack() {
  switch (state) {
    case HANDLE_TEMPORARY:
      // The holder (an argument list, a variable) keeps its reference; the
      // black handle needs one of its own.
      ValueAddRef(value);
      break;
    case HANDLE_HANDED_OUT:
      // The holder's single reference becomes the black handle's: only the
      // pin goes, so the holder's one release balances it.
      RemovePinOf(value);
      break;
    default: return;  // black already
  }
  state = HANDLE_BLACK;
}

void QMObjectHandle::HandOut() {
  if (state != HANDLE_TEMPORARY) return;
  state = HANDLE_HANDED_OUT;
  AddPinOf(value);
}

void QMObjectHandle::DropValue() {
  if (state == HANDLE_HANDED_OUT) RemovePinOf(value);
  ValueRelease(value);
}
