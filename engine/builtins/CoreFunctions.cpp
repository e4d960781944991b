// The global core functions: each reads its arguments by the frame's
// conventions and answers bad or missing arguments with a neutral result.
//
// Conversions never invoke undefined behaviour: floats outside the target
// range (and NaN) give the value the processor's own conversion gives (the
// smallest int or long), and string numbers are read with the 32-bit
// unsigned semantics scripts rely on (beyond 32 bits: all ones).
#include "CoreFunctions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ConsoleLog.h"
#include "Operators.h"
#include "QMContainers.h"
#include "QMException.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"

namespace {
namespace QM_FILE_ID {

// The largest float below 1: the bound a random fraction stays under.
constexpr float kBelowOne = 0x1.fffffep-1f;

// strtoul with base 0 as a 32-bit unsigned long reads text: an optional sign
// negates the magnitude modulo 2^32; a magnitude beyond 32 bits gives
// 4294967295; no digits give 0.
uint32_t ReadUnsigned32(const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  const unsigned long long magnitude = strtoull(p, nullptr, 0);
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t bits = static_cast<uint32_t>(magnitude);
  return negative ? 0u - bits : bits;
}

// A value's 32-bit pattern for the conversions that treat int, uint and bool
// alike (a bool is 0 or 1).
uint32_t NarrowBits(const IQMObject* value) {
  return value->Type() == QM_TYPE_BOOL ? (value->BoolVal() ? 1u : 0u) : static_cast<uint32_t>(value->IntVal());
}

IQMObject* QMINT(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  int32_t result = 0;
  if (value != nullptr) {
    switch (value->Type()) {
      case QM_TYPE_INT:
      case QM_TYPE_UINT:
      case QM_TYPE_BOOL:
      case QM_TYPE_LONG: result = static_cast<int32_t>(NarrowBits(value)); break;
      case QM_TYPE_FLOAT: result = FloatToInt(value->FloatVal()); break;
      case QM_TYPE_STRING: result = static_cast<int32_t>(ReadUnsigned32(value->StringVal())); break;
      default: break;
    }
  }
  return engine->CreateQMObject(result);
}

IQMObject* QMUINT(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return engine->CreateQMObject(int32_t{0});
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_BOOL:
    case QM_TYPE_LONG: return engine->CreateQMObject(NarrowBits(value));
    case QM_TYPE_FLOAT:
      return engine->CreateQMObject(static_cast<uint32_t>(static_cast<uint64_t>(FloatToLong(value->FloatVal()))));
    case QM_TYPE_STRING: return engine->CreateQMObject(ReadUnsigned32(value->StringVal()));
    default: return engine->CreateQMObject(int32_t{0});  // an int, not a uint
  }
}

IQMObject* QMLONG(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return engine->CreateQMObject(int32_t{0});
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_BOOL: return engine->CreateQMObject(static_cast<int64_t>(NarrowBits(value)));  // zero-extended
    case QM_TYPE_FLOAT: return engine->CreateQMObject(FloatToLong(value->FloatVal()));
    case QM_TYPE_STRING:
      return engine->CreateQMObject(static_cast<int64_t>(strtoull(value->StringVal(), nullptr, 0)));
    case QM_TYPE_LONG: return engine->CreateQMObject(value->LongVal());
    default: return engine->CreateQMObject(int32_t{0});
  }
}

IQMObject* QMFLOAT(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* value = args.GetQMObject(0);
  float result = 0.0f;
  if (value != nullptr) {
    switch (value->Type()) {
      case QM_TYPE_INT:
      case QM_TYPE_UINT:
      case QM_TYPE_BOOL: result = static_cast<float>(NarrowBits(value)); break;
      case QM_TYPE_FLOAT: result = value->FloatVal(); break;
      case QM_TYPE_STRING: result = NarrowToFloat(strtod(value->StringVal(), nullptr)); break;
      case QM_TYPE_LONG: result = static_cast<float>(value->LongVal()); break;
      default: break;
    }
  }
  return engine->CreateQMObject(result);
}

IQMObject* QMSTRING(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return engine->CreateQMObject("null");
  char buffer[kHandleTextBuffer];
  int32_t length = 0;
  // Every handle native code receives is the engine's own.
  const char* text = QMObjectHandleToString(engine, static_cast<QMObjectHandle*>(value), buffer, length);
  if (length == 0) return engine->CreateQMObject("");  // a zero length would read up to a NUL
  return engine->CreateQMObject(text, length);
}

IQMObject* QMType(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  static constexpr const char* kTypeNames[] = {"null", "int", "float", "bool", "string", nullptr, "func", "uint", "long"};
  const IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return engine->CreateQMObject("null");
  if (IClassObject* object = value->ClassObjValue(); object != nullptr) {
    return engine->CreateQMObject(object->GetQMClassName());
  }
  const uint32_t type = static_cast<uint32_t>(value->Type());
  const char* name = type < std::size(kTypeNames) ? kTypeNames[type] : nullptr;
  return engine->CreateQMObject(name != nullptr ? name : "null");
}

IQMObject* QMThrow(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  const char* type = ArgText(args, 0);
  const char* message = ArgText(args, 1);
  if (type == nullptr || message == nullptr || exceptionOut != nullptr) return nullptr;
  exceptionOut = engine->CreateException(type, message);
  return nullptr;
}

IQMObject* QMGetRoot(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(engine->GetRoot());
}

IQMObject* QMGetQuillmarHome(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(AsBuiltinEngine(engine)->GetHomePath());
}

IQMObject* QuillmarVersion(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(engine->GetVersion());
}

// The pointer width this library was built with.
IQMObject* QuillmarBit(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(static_cast<int32_t>(sizeof(void*) * 8));
}

// The processor this library was built for.
IQMObject* QuillmarInstruction(IQuillmar* engine, IQMObjectList&, IQMException*&) {
#if defined(__x86_64__)
  constexpr const char* kProcessor = "x86_64";
#elif defined(__i386__)
  constexpr const char* kProcessor = "x86";
#elif defined(__aarch64__)
  constexpr const char* kProcessor = "aarch64";
#elif defined(__arm__)
  constexpr const char* kProcessor = "arm";
#else
  constexpr const char* kProcessor = "unknown";
#endif
  return engine->CreateQMObject(kProcessor);
}

// The argument handles of a call by name: copies of the elements of an
// "Array" argument (exact class), taken under the array's read lock so that
// another thread's add or resize cannot move them while they are copied;
// none for any other value. The copies are this call's own, so the called
// function may change the array; they are released when the call is over.
class CallArguments {
 public:
  CallArguments(IQuillmar* engine, IQMObject* value) : m_engine(engine) {
    if (!IsObjectOfClass(value, BuiltinClasses(engine).array)) return;
    IClassObject* object = value->ClassObjValue();
    const int32_t lock = engine->ReadLockQMClsObject(object);
    if (lock == 0) {
      m_refused = true;
      return;
    }
    if (const auto* array = static_cast<QMArrayStruct*>(object->GetUserParm()); array != nullptr) {
      m_handles.reserve(array->elements.size());
      for (IQMObject* element : array->elements) m_handles.push_back(engine->CloneQMObject(element));
    }
    engine->ReadUnlockQMClsObject(object, lock);
  }
  ~CallArguments() {
    for (IQMObject* handle : m_handles) m_engine->ReleaseQMObject(handle);
  }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  // True when another thread held the array exclusively.
  bool Refused() const { return m_refused; }
  IQMObject** Handles() { return m_handles.data(); }
  int32_t Count() const { return static_cast<int32_t>(m_handles.size()); }

 private:
  IQuillmar* m_engine;
  std::vector<IQMObject*> m_handles;
  bool m_refused = false;
};

// A call by name answers null for a missing function without failing the
// calling statement: the not-found exception the engine's array form leaves
// pending is dropped. Exceptions of the called function itself were logged
// and cleared by the engine already.
IQMObject* WithoutPendingException(IQMObject* result, IQMException*& exceptionOut) {
  if (exceptionOut != nullptr) {
    delete exceptionOut;
    exceptionOut = nullptr;
  }
  return result;
}

IQMObject* Quillmar_CallQMFunc(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  const char* name = ArgText(args, 0);
  if (name == nullptr) return nullptr;
  CallArguments call(engine, args.GetQMObject(1));
  if (call.Refused()) return RaiseSyncError(exceptionOut, "Array", QMSyncException::kObjectMethod);
  return WithoutPendingException(engine->CallQMFunc(name, call.Handles(), call.Count()), exceptionOut);
}

IQMObject* Quillmar_CallQMObjFunc(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  IQMObject* object = args.GetQMObject(0);
  const char* method = ArgText(args, 1);
  if (object == nullptr || object->ClassObjValue() == nullptr || method == nullptr) return nullptr;
  CallArguments call(engine, args.GetQMObject(2));
  if (call.Refused()) return RaiseSyncError(exceptionOut, "Array", QMSyncException::kObjectMethod);
  return WithoutPendingException(engine->CallQMClassFunc(object, method, call.Handles(), call.Count()),
                                 exceptionOut);
}

IQMObject* Quillmar_FindQMObjFunc(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IClassObject* object = ArgObject(args, 0);
  const char* method = ArgText(args, 1);
  if (object == nullptr || method == nullptr) return nullptr;
  return engine->CreateQMObject(object->FindFunc(method));
}

IQMObject* QuillmarGetInput(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  if (const IQMObject* prompt = args.GetQMObject(0); prompt != nullptr) {
    char text[64];
    ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", prompt->AnyTypeToString(text));
  }
  char word[1024] = {};
  {
    BlockingModeScope blocking(engine);
    if (scanf("%1023s", word) != 1) word[0] = '\0';
  }
  return engine->CreateQMObject(static_cast<const char*>(word));
}

// One bound of Rand: int and uint as they are, a long's low 32 bits, a float
// truncated; false for any other type.
bool ReadRandBound(const IQMObject* value, int32_t& bound) {
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG: bound = value->IntVal(); return true;
    case QM_TYPE_FLOAT: bound = FloatToInt(value->FloatVal()); return true;
    default: return false;
  }
}

}  // namespace QM_FILE_ID
}  // namespace

float RandFraction(int32_t drawn) {
  // Draws near 2^31 - 1 round to exactly 1 in float: the fraction is kept
  // below 1 so that every range stays half-open.
  return std::fmin(static_cast<float>(drawn) * 0x1p-31f, QM_FILE_ID::kBelowOne);
}

IQMObject* QMRand(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const float r = RandFraction(rand());
  IQMObject* lowArg = args.GetQMObject(0);
  IQMObject* highArg = args.GetQMObject(1);
  int32_t low = 0;
  int32_t high = 0;
  if (highArg == nullptr || !QM_FILE_ID::ReadRandBound(lowArg, low)) return engine->CreateQMObject(r);
  if (!QM_FILE_ID::ReadRandBound(highArg, high)) return engine->CreateQMObject(low);
  const int64_t range = static_cast<int64_t>(high) - low;
  if (range <= 0) return engine->CreateQMObject(low);
  // Float rounding of a wide range can still reach high: the draw is held
  // inside [low, high).
  const int64_t drawn = FloatToLong(static_cast<float>(low) + r * static_cast<float>(range));
  return engine->CreateQMObject(static_cast<int32_t>(std::clamp<int64_t>(drawn, low, int64_t{high} - 1)));
}

void RegisterCoreFunctions(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  static constexpr NativeFunctionEntry kFunctions[] = {
      {"INT", QMINT},
      {"UINT", QMUINT},
      {"LONG", QMLONG},
      {"FLOAT", QMFLOAT},
      {"STRING", QMSTRING},
      {"QMType", QMType},
      {"throw", QMThrow},
      {"GetRoot", QMGetRoot},
      {"Rand", QMRand},
      {"QuillmarHome", QMGetQuillmarHome},
      {"QuillmarVersion", QuillmarVersion},
      {"QuillmarBit", QuillmarBit},
      {"QuillmarInstruction", QuillmarInstruction},
      {"CallQMFunc", Quillmar_CallQMFunc},
      {"CallQMObjFunc", Quillmar_CallQMObjFunc},
      {"FindQMObjFunc", Quillmar_FindQMObjFunc},
      {"GetInput", QuillmarGetInput},
  };
  RegisterFunctions(engine, kFunctions, nullptr);
}
