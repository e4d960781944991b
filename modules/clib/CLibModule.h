// CLibModule: what the script classes of the native-call module share: the
// type-name vocabulary, the per-engine record of the module's class indexes,
// the number coercions and the one exception type.
//
// Recognising the module's own objects: every engine gives each class its own
// index, so the module keeps one record of indexes per engine in that
// engine's globe cache, under one process-wide cache index. The record is
// filled when the engine reports that it is linked; before that every entry
// is -1 and no argument counts as a module object.
#ifndef QM_MODULES_CLIB_CLIBMODULE_H
#define QM_MODULES_CLIB_CLIBMODULE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCallBack.h"
#include "CCallParm.h"
#include "IQuillmar.h"

// The code of a type name in a script signature.
enum CLibType : int32_t {
  kCLibVoid = 0,
  kCLibInt = 1,  // also "wchar": a 4-byte integer, as Linux's wchar_t
  kCLibByte = 2,
  kCLibBool = 3,
  kCLibShort = 4,
  kCLibInt64 = 5,
  kCLibFloat = 6,
  kCLibDouble = 7,
  kCLibString = 8,
  kCLibWString = 9,
  kCLibPointer = 10,
  kCLibCallback = 11,
  kCLibError = 12,  // an unknown name; also the declared type of a structure
};

// The exact, case-sensitive code of a name; kCLibError for any other text.
CLibType GetCLibType(const char* name);
// The shared descriptor a type code travels as; CCALL_PARM_VOID for void,
// the error code and anything out of range.
const CCallParm* GetCCallParm(int32_t type);
// Names shown by the debug hooks: of a type code (other values: "pointer")
// and of a descriptor kind (other kinds: "pointer").
const char* Debug_GetCLibTypeName(int32_t type);
const char* Debug_GetTypeName(int32_t kind);

// The classes whose objects handlers recognise, in the record's order.
enum CLibClass : int32_t {
  kClassStruct = 0,
  kClassArray,
  kClassPointer,
  kClassArrayData,
  kClassStructData,
  kClassCallBack,
  kClassCount,
};

// One engine's class indexes, -1 until the engine is linked.
struct CLibClassIndexes {
  int32_t index[kClassCount] = {-1, -1, -1, -1, -1, -1};
};

// The native state of a module object of class `which` held by value, or
// null when value is not such an object (or has no native state).
void* ModuleState(IQuillmar* engine, IQMObject* value, CLibClass which);
// Whether value is an object of class `which`, native state or not.
bool IsModuleObject(IQuillmar* engine, IQMObject* value, CLibClass which);

// Number coercions of arguments. Absent values (null) give 0. A float that
// no 64-bit integer holds saturates (NaN gives 0), never an undefined cast.
// 32-bit: int and uint as they are, float truncated (within the 64-bit
// range by its low 32 bits, beyond it saturated to the 32-bit range), bool
// 0 or 1, string through atoi, long by its low 32 bits.
int32_t CLibIntOf(IQMObject* value);
// 64-bit: int sign-extended, uint as its unsigned value, float truncated,
// bool 0 or 1, string through strtod truncated, long as it is.
int64_t CLibInt64Of(IQMObject* value);
// 32-bit float: int from its signed and uint from its unsigned value, float
// as it is, bool 0 or 1, string through atof narrowed, long converted.
float CLibFloatOf(IQMObject* value);
// A C bool, always 0 or 1 (the ABI allows no other byte): true for any
// number that is not zero (a long or float in full, not its low bits), a
// true bool, a string whose integer coercion is not zero.
bool CLibBoolOf(IQMObject* value);
// A C double: int and uint exactly, long to the nearest double, float
// widened, bool 0 or 1, string through strtod in the C locale.
double CLibDoubleOf(IQMObject* value);

// Stores a "CLibException" with text in out and answers null.
IQMObject* CLibThrow(IQuillmar* engine, IQMException*& out, const std::string& text);

// Keeps an argument's handle beyond the call: painted black, owned by the
// caller's record, reported by its GC hook and released in its phase 1.
IQMObject* KeepHandle(IQMObject* value);

// Native state of a "CLibStruct": the laid-out descriptor and the member
// type objects it borrows descriptors from (black handles, released with it).
struct CLibStructInfo {
  CCallParmStruct* parm = nullptr;  // owned
  std::vector<IQMObject*> kept;
};

// Native state of a "CLibArray": the descriptor and, for a structure
// element, the element's type object (black handle) or null.
struct CLibArrayInfo {
  CCallParmArray* parm = nullptr;  // owned
  IQMObject* kept = nullptr;
};

// Native state of a "CLibStructData": a block laid out as its "CLibStruct".
// The engine admits several method calls on one object at once (shared
// lock), so `lock` guards the block and the kept list. It is never held
// across an engine call that may wait for a collection (the GC hook takes
// it): handles are made and painted black outside it, from copied bytes.
struct CLibStructDataInfo {
  std::mutex lock;
  std::unique_ptr<char[]> data;           // the block: size rounded up to 8, owned
  const CCallParmStruct* parm = nullptr;  // the type's descriptor, kept alive by `type`
  std::vector<int32_t> offsets;           // member offsets in the block
  IQMObject* type = nullptr;              // the "CLibStruct", black, owned
  std::vector<IQMObject*> kept;           // values the block points at, black, owned
};

// Native state of a "CLibArrayData": a block of the array's total size;
// guarded as a structure's.
struct CLibArrayDataInfo {
  std::mutex lock;
  std::unique_ptr<char[]> data;
  const CCallParmArray* parm = nullptr;
  IQMObject* type = nullptr;     // the "CLibArray", black, owned
  std::vector<IQMObject*> kept;  // black, owned
};

// New data objects (handles owned by the caller) whose block is a copy of
// `bytes` (the type's size; zero-filled when bytes is null). The type is a
// structure or array type object with native state; the object keeps a
// handle of its own to it. Null when the engine cannot make the object.
IQMObject* NewStructData(IQuillmar* engine, IQMObject* structType, const char* bytes);
IQMObject* NewArrayData(IQuillmar* engine, IQMObject* arrayType, const char* bytes);

// A wide string (4-byte characters) at text as a new string handle: its
// characters and the 4-byte terminator. Null for a null pointer or when
// the characters exceed `limit`.
IQMObject* NewWideString(IQuillmar* engine, const char* text, int64_t limit);

// The dispatcher every generated callback calls (see CLibCallBack.cpp).
char* QMClib_Callback(CCallBack* callback, const char* slots, char* returnArea);

// The debug hooks' JSON array of descriptor kind names, e.g. ["int","pointer"].
std::string KindListJson(const std::vector<const CCallParm*>& parms);

// The generated entry of a "CLibCallBack" object's callback, or null when
// value is no such object (or its callback could not be made).
const CCallBack* CallBackOf(IQuillmar* engine, IQMObject* value);

// A new "CLibPointer" holding address (a handle owned by the caller); null
// when the engine cannot make one.
IQMObject* NewCLibPointer(IQuillmar* engine, void* address);

// Registration of each script class; false when any registration fails.
bool RegiestQMCLibPointer(IQuillmar* engine);
bool RegisterCLibTypes(IQuillmar* engine);
bool RegisterCLibFunctions(IQuillmar* engine);
bool RegisterCLibData(IQuillmar* engine);
bool RegisterCLibCallBack(IQuillmar* engine);

// Opens, resolves and closes libraries: the module's own platform layer.
class Platform;
Platform* CLibPlatform();

#endif  // QM_MODULES_CLIB_CLIBMODULE_H
