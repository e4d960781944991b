// IQMObject::AnyTypeToString and IQMObject::AnyTypeToLong: the value-to-text
// and value-to-integer conversions that every deliverable converting values
// compiles in. They read the value only through the handle's slots and use
// nothing but the C library, so an extension module builds this file
// unchanged without linking against the engine.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "IQMObject.h"

namespace {
namespace QM_FILE_ID {

// Truncation toward zero; NaN and values outside the 64-bit range give the
// smallest long (what the processor's own conversion answers), never
// undefined behaviour.
int64_t TruncateToLong(double value) {
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) return static_cast<int64_t>(value);
  return INT64_MIN;
}

}  // namespace QM_FILE_ID
}  // namespace

const char* IQMObject::AnyTypeToString(char* buffer) const {
  constexpr size_t kBufferSize = 64;  // the size every caller provides
  switch (Type()) {
    case QM_TYPE_NULL: return "null";
    case QM_TYPE_INT: snprintf(buffer, kBufferSize, "%d", IntVal()); return buffer;
    case QM_TYPE_UINT: snprintf(buffer, kBufferSize, "%u", static_cast<uint32_t>(IntVal())); return buffer;
    case QM_TYPE_FLOAT: snprintf(buffer, kBufferSize, "%f", static_cast<double>(FloatVal())); return buffer;
    case QM_TYPE_BOOL: return BoolVal() ? "true" : "false";
    case QM_TYPE_LONG: snprintf(buffer, kBufferSize, "%" PRId64, LongVal()); return buffer;
    case QM_TYPE_STRING: return StringVal();
    default: return "errStringType";  // objects, function values, unknown codes
  }
}

int64_t IQMObject::AnyTypeToLong() const {
  switch (Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT: return IntVal();  // sign-extended: the largest uint gives -1
    case QM_TYPE_FLOAT: return QM_FILE_ID::TruncateToLong(FloatVal());
    case QM_TYPE_BOOL: return BoolVal() ? 1 : 0;
    case QM_TYPE_STRING: return QM_FILE_ID::TruncateToLong(strtod(StringVal(), nullptr));
    case QM_TYPE_LONG: return LongVal();
    default: return 0;
  }
}
