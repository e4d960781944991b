/*
 * Gives the built-ins their shared plumbing: registering native functions and methods, reading
 * positional arguments by the plain, coerced or 64-bit rules, building string results and array
 * elements, storing exceptions, and turning any value into text. RaiseError and RaisePathError go
 * through RaiseFormatted, which keeps an exception already pending in the out-parameter, so the
 * first failure of a call is the one reported. ObjectWriteLock pairs a write lock with its
 * release. QMObjectHandleToString is the common text path, and ValueWriteText trims its output for
 * stream writes; formatted texts land in the caller's kHandleTextBuffer-sized buffer.
 */
#include "BuiltinFrame.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "BuiltinEngine.h"
#include "ClassObject.h"
#include "FunctionCode.h"
#include "ProgramTables.h"
#include "QMContainers.h"
#include "QMException.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QMString.h"
#include "QMValue.h"

namespace {
namespace QM_FILE_ID {

// Truncation toward zero; NaN and values outside the int range give the
// smallest int.
int32_t TruncateToInt(float value) {
  // Both bounds are exact floats, so every value that passes converts without overflow: 3.9f gives
  // 3, -3.9f gives -3, and 2147483648.0f fails the upper test. NaN fails both comparisons and
  // falls through to INT32_MIN.
  if (value >= -2147483648.0f && value < 2147483648.0f) return static_cast<int32_t>(value);
  return INT32_MIN;
}

// Formats the message (cut to limit bytes) and stores the exception.
IQMObject* RaiseFormatted(IQuillmar* engine, IQMException*& exceptionOut, const char* type, size_t limit,
                          const char* format, va_list list) {
  // A pending exception wins, and the new message is not even formatted.
  if (exceptionOut != nullptr) return nullptr;
  char message[kPathMessageLimit + 1];
  // The count passed to vsnprintf includes the terminating NUL, so kMessageLimit 127 passes 128
  // and keeps at most 127 text bytes; the 1024-byte buffer caps both limits.
  vsnprintf(message, std::min(limit + 1, sizeof(message)), format, list);
  exceptionOut = engine->CreateException(type, message);
  return nullptr;
}

// Formats into the caller's text buffer; length is the written text's, cut
// to the buffer.
const char* FormatInto(char* buffer, int32_t& length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
const char* FormatInto(char* buffer, int32_t& length, const char* format, ...) {
  va_list list;
  va_start(list, format);
  // vsnprintf returns the length the full text would have had, which can exceed what fits in the
  // buffer.
  const int written = vsnprintf(buffer, kHandleTextBuffer, format, list);
  va_end(list);
  // The clamp turns that into the stored length: a 300-byte text gives 255, and the negative
  // result of a formatting error gives 0.
  length = std::clamp<int32_t>(written, 0, static_cast<int32_t>(kHandleTextBuffer) - 1);
  return buffer;
}

}  // namespace QM_FILE_ID
}  // namespace

void RegisterFunctions(IQuillmar* engine, std::span<const NativeFunctionEntry> functions, const char* module) {
  for (const NativeFunctionEntry& entry : functions) engine->RegisterFunction(entry.name, entry.fn, module);
}

void RegisterInPlaceFunction(IQuillmar* engine, const char* name, NativeFunc fn, InPlaceMethodFunc call) {
  FunctionCode* record = AsBuiltinEngine(engine)->Program().FindFunction(name);
  // Only a function still bound to this very native gets the in-place form, so a host's same-named
  // function keeps running its own code.
  if (record != nullptr && record->nativeFunc == fn) record->inPlaceCall = call;
}

void RegisterMethods(IQuillmar* engine, const char* className, std::span<const NativeMethodEntry> methods) {
  for (const NativeMethodEntry& entry : methods) {
    (void)engine->RegisterQMClassFunc(className, entry.name, entry.fn, entry.exclusive);
  }
}

int32_t ArgInt(IQMObjectList& args, uint32_t index) {
  const IQMObject* value = args.GetQMObject(index);
  return value != nullptr ? value->IntVal() : 0;
}

int32_t CoercedInt(const IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    // A long also goes through IntVal here, not through a 64-bit conversion.
    case QM_TYPE_LONG: return value->IntVal();
    case QM_TYPE_FLOAT: return QM_FILE_ID::TruncateToInt(value->FloatVal());
    case QM_TYPE_BOOL: return value->BoolVal() ? 1 : 0;
    // atoi reads only the leading digits: "12abc" gives 12 and "abc" gives 0.
    case QM_TYPE_STRING: return atoi(value->StringVal());
    default: return 0;
  }
}

int32_t ArgCoercedInt(IQMObjectList& args, uint32_t index) { return CoercedInt(args.GetQMObject(index)); }

int64_t ArgLong(IQMObjectList& args, uint32_t index) {
  const IQMObject* value = args.GetQMObject(index);
  return value != nullptr ? value->AnyTypeToLong() : 0;
}

const char* ArgText(IQMObjectList& args, uint32_t index) {
  const IQMObject* value = args.GetQMObject(index);
  // Any other type, numbers included, yields null rather than a converted text.
  return value != nullptr && value->Type() == QM_TYPE_STRING ? value->StringVal() : nullptr;
}

const char* ArgBytes(IQMObjectList& args, uint32_t index, int32_t& length) {
  const IQMObject* value = args.GetQMObject(index);
  return value != nullptr && value->Type() == QM_TYPE_STRING ? value->BytesVal(length) : nullptr;
}

IClassObject* ArgObject(IQMObjectList& args, uint32_t index) {
  const IQMObject* value = args.GetQMObject(index);
  return value != nullptr ? value->ClassObjValue() : nullptr;
}

bool IsObjectOfClass(const IQMObject* value, int32_t classIndex) {
  if (value == nullptr || classIndex < 0) return false;
  IClassObject* object = value->ClassObjValue();
  return object != nullptr && object->GetQMClassIndex() == classIndex;
}

IClassObject* ArgObjectOfClass(IQMObjectList& args, uint32_t index, int32_t classIndex) {
  const IQMObject* value = args.GetQMObject(index);
  return IsObjectOfClass(value, classIndex) ? value->ClassObjValue() : nullptr;
}

IQMObject* NewStringResult(IQuillmar* engine, std::string_view bytes) {
  // The length is checked before the narrowing cast to int32_t, and the throw reaches the native
  // call as a memory failure.
  if (bytes.size() > kQMStringMaxLength) ThrowTextTooLong();
  return engine->CreateQMObject(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void ThrowTextTooLong() { throw std::bad_alloc(); }

void AddToArray(IQuillmar* engine, IQMObject* array, IQMObject* element) {
  // The add call's own result is released at once, and element's handle is released after it, so
  // the caller must not use element afterwards.
  engine->ReleaseQMObject(engine->CallQMClassFunc(array, "add", 1, element));
  engine->ReleaseQMObject(element);
}

void AddToNewArray(IQuillmar* engine, IQMObject* array, IQMObject* element) {
  // A null element is dropped without touching the array.
  if (element == nullptr) return;
  // Only the built-in Array with native state takes the direct path; a derived class or an object
  // without state goes through the locked add.
  if (!IsObjectOfClass(array, BuiltinClasses(engine).array) || array->ClassObjValue()->GetUserParm() == nullptr) {
    AddToArray(engine, array, element);
    return;
  }
  try {
    // No lock is taken, so this path relies on the array still being private to the calling
    // native.
    static_cast<QMArrayStruct*>(array->ClassObjValue()->GetUserParm())->Append(element);
  } catch (const std::bad_alloc&) {
    // When Append runs out of memory, the element is released and the failure is not passed on;
    // the array keeps its earlier contents.
    engine->ReleaseQMObject(element);
  }
}

IQMObject* RaiseError(IQuillmar* engine, IQMException*& exceptionOut, const char* type, const char* format, ...) {
  va_list list;
  va_start(list, format);
  // The helper's null return is discarded, and this function returns null itself for the native to
  // pass on.
  QM_FILE_ID::RaiseFormatted(engine, exceptionOut, type, kMessageLimit, format, list);
  va_end(list);
  return nullptr;
}

IQMObject* RaisePathError(IQuillmar* engine, IQMException*& exceptionOut, const char* type, const char* format,
                          ...) {
  va_list list;
  va_start(list, format);
  // This is the same path as RaiseError, with the 1023-byte limit for messages that carry file
  // paths.
  QM_FILE_ID::RaiseFormatted(engine, exceptionOut, type, kPathMessageLimit, format, list);
  va_end(list);
  return nullptr;
}

float FloatCoerced(const IQMObject* value) {
  if (value == nullptr) return 0.0f;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT: return static_cast<float>(value->IntVal());
    case QM_TYPE_FLOAT: return value->FloatVal();
    case QM_TYPE_BOOL: return value->BoolVal() ? 1.0f : 0.0f;
    // atof gives a double, and NarrowToFloat maps values beyond the float range to infinities, so
    // "1e40" yields positive infinity.
    case QM_TYPE_STRING: return NarrowToFloat(std::atof(value->StringVal()));
    // The conversion rounds once a long needs more than the 24 significant bits a float holds.
    case QM_TYPE_LONG: return static_cast<float>(value->LongVal());
    default: return 0.0f;
  }
}

IQMObject* RaiseSyncError(IQMException*& exceptionOut, const char* name, uint8_t kind) {
  // The exception is allocated directly rather than through CreateException, and only when the
  // slot is empty.
  if (exceptionOut == nullptr) exceptionOut = new QMSyncException(name, kind);
  return nullptr;
}

ObjectWriteLock::ObjectWriteLock(IQuillmar* engine, IClassObject* object, IQMException*& exceptionOut)
    : m_engine(engine), m_object(object), m_held(engine->WriteLockQMClsObject(object)) {
  if (!m_held) RaiseSyncError(exceptionOut, object->GetQMClassName(), QMSyncException::kObjectMethod);
}

ObjectWriteLock::~ObjectWriteLock() {
  // Unlocking only when m_held is true keeps a refused attempt from issuing an unlock for a lock
  // it never got.
  if (m_held) m_engine->WriteUnlockQMClsObject(m_object);
}

const char* QMObjectHandleToString(IQuillmar* engine, QMObjectHandle* handle, char* buffer, int32_t& length) {
  using namespace QM_FILE_ID;
  // Reads the handle's stored value directly rather than through the IQMObject accessors.
  const QMObject& value = handle->value;
  switch (value.type) {
    case QM_TYPE_STRING:
      // The string's own storage is returned and buffer stays untouched, so the text is tied to
      // the handle's string, not to buffer.
      length = static_cast<int32_t>(value.value.stringVal->GetLength());
      return value.value.stringVal->GetText();
    case QM_TYPE_CLASS_OBJECT: {
      ClassObject* object = value.value.objectVal;
      return FormatInto(buffer, length, "[%s]Object %p\n", object->GetQMClassName(), static_cast<void*>(object));
    }
    case QM_TYPE_FUNCTION: {
      FuncCallBack* function = value.value.funcVal;
      // When no function record matches the value, file and name print as empty strings.
      const FunctionCode* code = FunctionOfValue(function, AsBuiltinEngine(engine)->Program());
      const char* file = code != nullptr ? code->file.c_str() : "";
      const char* name = code != nullptr ? code->name.c_str() : "";
      if (function->boundObject != nullptr) {
        // For a bound method, the address printed is the function value's, not the bound object's.
        return FormatInto(buffer, length, "[%s]Object %p [function] %s %s\n",
                          function->boundObject->GetQMClassName(), static_cast<void*>(function), file, name);
      }
      return FormatInto(buffer, length, "[function] %s %s\n", file, name);
    }
    default:
      // Type codes outside the range QM_TYPE_NULL to QM_TYPE_LONG read as "null" with length 4.
      if (value.type < QM_TYPE_NULL || value.type > QM_TYPE_LONG) {
        length = 4;
        return "null";
      } else {
        const char* text = handle->AnyTypeToString(buffer);
        // The length is measured with strlen on whatever pointer AnyTypeToString returned.
        length = static_cast<int32_t>(strlen(text));
        return text;
      }
  }
}

const char* ValueWriteText(IQuillmar* engine, IQMObject* value, char* buffer, int32_t& length) {
  // The cast requires value to be a QMObjectHandle.
  const char* text = QMObjectHandleToString(engine, static_cast<QMObjectHandle*>(value), buffer, length);
  const int32_t type = value->Type();
  // Only object and function texts lose their trailing line end; a string value such as "ab\n" is
  // written unchanged as 3 bytes.
  if ((type == QM_TYPE_CLASS_OBJECT || type == QM_TYPE_FUNCTION) && length > 0 && text[length - 1] == '\n') {
    --length;
  }
  return text;
}
