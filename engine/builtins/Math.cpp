// The module "math": single-precision functions of one or two arguments.
// Arguments are read as floats; a missing argument gives null.
#include <cmath>
#include <cstdlib>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "CoreFunctions.h"
#include "Operators.h"
#include "QMExtend.h"

namespace {
namespace QM_FILE_ID {

// The float reading of the math functions: int and uint through IntVal (a
// uint above 2147483647 counts as negative), a float as it is, a bool 0 or 1,
// a string through atof (beyond the float range: an infinity), a long
// rounded; anything else 0.
float ReadFloat(const IQMObject* value) {
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT: return static_cast<float>(value->IntVal());
    case QM_TYPE_FLOAT: return value->FloatVal();
    case QM_TYPE_BOOL: return value->BoolVal() ? 1.0f : 0.0f;
    case QM_TYPE_STRING: return NarrowToFloat(atof(value->StringVal()));
    case QM_TYPE_LONG: return static_cast<float>(value->LongVal());
    default: return 0.0f;
  }
}

bool IsIntegerType(const IQMObject* value) {
  const int32_t type = value->Type();
  return type == QM_TYPE_INT || type == QM_TYPE_UINT || type == QM_TYPE_LONG;
}

// One-argument float functions share one native shape.
template <float (*Fn)(float)>
IQMObject* UnaryMath(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return nullptr;
  return engine->CreateQMObject(Fn(ReadFloat(value)));
}

// The cube root the way scripts see it: negative arguments give NaN.
float CubeRoot(float x) { return powf(x, 0.33333334f); }

IQMObject* QMAbs(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return nullptr;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT: {
      // Negated through unsigned arithmetic: the smallest int stays itself.
      const int32_t v = value->IntVal();
      return engine->CreateQMObject(v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v);
    }
    case QM_TYPE_FLOAT: return engine->CreateQMObject(fabsf(value->FloatVal()));
    case QM_TYPE_LONG: {
      const int64_t v = value->LongVal();
      return engine->CreateQMObject(v < 0 ? static_cast<int64_t>(0u - static_cast<uint64_t>(v)) : v);
    }
    default: return nullptr;
  }
}

IQMObject* QMPow(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* base = args.GetQMObject(0);
  const IQMObject* exponent = args.GetQMObject(1);
  if (base == nullptr || exponent == nullptr) return nullptr;
  const float result = powf(ReadFloat(base), ReadFloat(exponent));
  if (IsIntegerType(base) && IsIntegerType(exponent)) return engine->CreateQMObject(FloatToLong(result));
  return engine->CreateQMObject(result);
}

}  // namespace QM_FILE_ID
}  // namespace

void RegisterMath(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  static constexpr NativeFunctionEntry kFunctions[] = {
      {"rand", QMRand},
      {"abs", QMAbs},
      {"pow", QMPow},
      {"sqrt", UnaryMath<sqrtf>},
      {"cbrt", UnaryMath<CubeRoot>},
      {"sin", UnaryMath<sinf>},
      {"cos", UnaryMath<cosf>},
      {"tan", UnaryMath<tanf>},
      {"acos", UnaryMath<acosf>},
      {"asin", UnaryMath<asinf>},
      {"atan", UnaryMath<atanf>},
  };
  RegisterFunctions(engine, kFunctions, "math");
}
