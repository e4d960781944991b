// The native-call module's entry: registration of its classes, the record of
// class indexes per engine, the type vocabulary and the coercions.
//
// The cache index is process-wide (the engine gives the same index for the
// same name in every engine), so one static holds it; two engines may link
// at once, hence the atomic. The record itself is per engine: made by Init,
// filled when the engine is linked, freed when the engine is destroyed.
#include "CLibModule.h"

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Json.h"
#include "Platform.h"
#include "QMModule.h"

namespace {

std::atomic<int32_t> g_CLibGlobeIdx{-1};

constexpr const char* kRecordClassNames[kClassCount] = {"CLibStruct",    "CLibArray",      "CLibPointer",
                                                        "CLibArrayData", "CLibStructData", "CLibCallBack"};

CLibClassIndexes* RecordOf(IQuillmar* engine) {
  return static_cast<CLibClassIndexes*>(engine->GetGlobeCache(g_CLibGlobeIdx.load(std::memory_order_acquire)));
}

void CLib_QuillmarStateChange(IQuillmar* engine, QUILLMAR_STATE state) {
  CLibClassIndexes* record = RecordOf(engine);
  if (record == nullptr) return;
  if (state == QUILLMAR_STATE_LINKED) {
    for (int32_t i = 0; i < kClassCount; ++i) record->index[i] = engine->FindClass(kRecordClassNames[i]);
  } else if (state == QUILLMAR_STATE_DESTROY) {
    delete record;
  }
}

// Registers everything; false as soon as a registration is refused, so that a
// module whose objects could not be recognised never links.
bool Init(IQuillmar* engine) {
  CLibPlatform();
  if (!engine->RegisterStateChangeFunc(&CLib_QuillmarStateChange)) return false;
  if (!RegisterCLibFunctions(engine) || !RegisterCLibTypes(engine) || !RegisterCLibData(engine) ||
      !RegisterCLibCallBack(engine) || !RegiestQMCLibPointer(engine)) {
    return false;
  }
  auto* record = new CLibClassIndexes();
  const int32_t index = engine->RegisterGlobeCache("CLib", record);
  if (index < 0) {
    delete record;
    return false;
  }
  g_CLibGlobeIdx.store(index, std::memory_order_release);
  return true;
}

}  // namespace

Platform* CLibPlatform() {
  // A function-local static: two engines linking at once create it once.
  static Platform* platform = PlatformLiunx::GetPlatform();
  return platform;
}

bool IsModuleObject(IQuillmar* engine, IQMObject* value, CLibClass which) {
  if (value == nullptr || value->Type() != QM_TYPE_CLASS_OBJECT) return false;
  IClassObject* object = value->ClassObjValue();
  const CLibClassIndexes* record = RecordOf(engine);
  if (object == nullptr || record == nullptr || record->index[which] < 0) return false;
  return object->GetQMClassIndex() == record->index[which];
}

void* ModuleState(IQuillmar* engine, IQMObject* value, CLibClass which) {
  return IsModuleObject(engine, value, which) ? value->ClassObjValue()->GetUserParm() : nullptr;
}

// 2^63 is exact as a double; every double below it converts to int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

bool FitsInt64(double number) { return number >= -kInt64Limit && number < kInt64Limit; }

// Truncated toward zero, saturated beyond the 64-bit range, NaN 0.
int64_t SaturatedInt64(double number) {
  if (FitsInt64(number)) return static_cast<int64_t>(number);
  if (number != number) return 0;
  return number > 0 ? INT64_MAX : INT64_MIN;
}

int32_t CLibIntOf(IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG:
      return value->IntVal();
    case QM_TYPE_FLOAT: {
      const double number = value->FloatVal();
      if (FitsInt64(number)) return static_cast<int32_t>(static_cast<int64_t>(number));
      if (number != number) return 0;
      return number > 0 ? INT32_MAX : INT32_MIN;
    }
    case QM_TYPE_BOOL:
      return value->BoolVal() ? 1 : 0;
    case QM_TYPE_STRING:
      return std::atoi(value->StringVal());
    default:
      return 0;
  }
}

int64_t CLibInt64Of(IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_LONG:
      return value->LongVal();
    case QM_TYPE_UINT:
      return static_cast<int64_t>(static_cast<uint32_t>(value->IntVal()));
    case QM_TYPE_FLOAT:
      return SaturatedInt64(value->FloatVal());
    case QM_TYPE_BOOL:
      return value->BoolVal() ? 1 : 0;
    case QM_TYPE_STRING:
      return SaturatedInt64(std::strtod(value->StringVal(), nullptr));
    default:
      return 0;
  }
}

float CLibFloatOf(IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
      return static_cast<float>(value->IntVal());
    case QM_TYPE_UINT:
      return static_cast<float>(static_cast<uint32_t>(value->IntVal()));
    case QM_TYPE_LONG:
      return static_cast<float>(value->LongVal());
    case QM_TYPE_FLOAT:
      return value->FloatVal();
    case QM_TYPE_BOOL:
      return value->BoolVal() ? 1.0f : 0.0f;
    case QM_TYPE_STRING:
      return static_cast<float>(std::atof(value->StringVal()));
    default:
      return 0;
  }
}

bool CLibBoolOf(IQMObject* value) {
  if (value == nullptr) return false;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG:
      return CLibInt64Of(value) != 0;
    case QM_TYPE_FLOAT:
      return value->FloatVal() != 0.0f;
    default:
      return CLibIntOf(value) != 0;
  }
}

double CLibDoubleOf(IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
      return static_cast<double>(value->IntVal());
    case QM_TYPE_UINT:
      return static_cast<double>(static_cast<uint32_t>(value->IntVal()));
    case QM_TYPE_LONG:
      return static_cast<double>(value->LongVal());
    case QM_TYPE_FLOAT:
      return static_cast<double>(value->FloatVal());
    case QM_TYPE_BOOL:
      return value->BoolVal() ? 1.0 : 0.0;
    case QM_TYPE_STRING: {
      // The C locale whatever the host set: "0.1" always reads as a tenth.
      static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      return strtod_l(value->StringVal(), nullptr, cLocale);
    }
    default:
      return 0;
  }
}

IQMObject* CLibThrow(IQuillmar* engine, IQMException*& out, const std::string& text) {
  out = engine->CreateException("CLibException", text.c_str());
  return nullptr;
}

std::string KindListJson(const std::vector<const CCallParm*>& parms) {
  QM_CUSTOM_JSON::JsonObjectArr* kinds = QM_CUSTOM_JSON::Json::CreteEmptyArray();
  for (const CCallParm* parm : parms) kinds->PushString(Debug_GetTypeName(parm->kind));
  std::string text = QM_CUSTOM_JSON::Json::CreateString(kinds);
  kinds->Release();
  return text;
}

IQMObject* KeepHandle(IQMObject* value) {
  value->PaintBlack();
  return value;
}

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) { return Init(engine); }

}  // extern "C"
