/* quillmar_c.h: the engine's interfaces as plain C functions.
 *
 * A module that cannot call the virtual operations of the engine's
 * interfaces (a module written in C) reaches every one of them through a
 * forwarder: a function taking the interface pointer first and then the
 * operation's own arguments. QueryQuillmarFunc (handed to the module's
 * Quillmar_InitQMModule_C entry) maps an interface name and a function name
 * to the forwarder; every forwarder is also exported by the engine library
 * under its own name. Forwarders of IQuillmar carry the function name alone
 * (SetRoot); the others the interface name, "_" and the function name
 * (IQMObject_IntVal).
 *
 * The lists below are the one description of the face: the forwarders'
 * declarations, their pointer types (<forwarder>_Func), the lookup tables and the
 * slot checks are all made from them. An entry reads
 *   X(interface, name, forwarder, slot, result, (parameters), call)
 * in the order the lookup compares the names; call is the C++ operation the
 * forwarder makes on self.
 *
 * ABI facts the C forms rely on (x86-64, the Itanium C++ ABI that g++
 * follows): a C++ reference parameter is passed as a pointer, so the callback
 * types below take pointers where the C++ ones take IQMObjectList&,
 * IQMException*& and IGCList&; bool is one byte on both sides (_Bool in C);
 * the enumerations are 32-bit integers.
 *
 * Compiles as C11 and as C++.
 */
#ifndef QM_ENGINE_QUILLMAR_C_H
#define QM_ENGINE_QUILLMAR_C_H

#ifdef __cplusplus
#include <cstdint>

#include "IQuillmar.h"
#include "QMModule.h"
/* In C++ the forwarders, their pointer typedefs and the lookups declared between this pair get C
   linkage, so each is exported under its plain name (IQMObject_IntVal, not a mangled one) and a C
   module can link to it or receive it from the lookup; in C the pair expands to nothing. */
#define QMC_EXTERN_C_BEGIN extern "C" {
/* Closes the block opened by QMC_EXTERN_C_BEGIN; the only user is the QMC_EXTERN_C_END near the
   end of this header, which must stay paired with the begin. */
#define QMC_EXTERN_C_END }
#else
#include <stdbool.h>
#include <stdint.h>

#ifndef QM_EXPORT
/* The C branch includes none of the engine's headers, so it defines the export mark itself with
   the same value; the #ifndef keeps any QM_EXPORT a build has already set. */
#define QM_EXPORT __attribute__((visibility("default")))
#endif
#define QMC_EXTERN_C_BEGIN
#define QMC_EXTERN_C_END

/* The interfaces, opaque to C. */
typedef struct IQuillmar IQuillmar;
/* Each typedef lets C spell the interface pointer exactly as C++ does, so the parameter texts in
   the X lists compile unchanged in both languages; C code only holds and passes these pointers and
   never looks inside them. */
typedef struct IQMObject IQMObject;
/* Argument lists arrive in C as IQMObjectList* where the C++ callbacks take IQMObjectList&; by the
   ABI rule above both are the same pointer. */
typedef struct IQMObjectList IQMObjectList;
/* Passed to GC callbacks as a pointer where C++ takes IGCList&; its only forwarder is
   IGCList_AddQMObject. */
typedef struct IGCList IGCList;
/* The native instance that class callbacks receive as self; IQMObject_ClassObjValue and
   CreateQMClassObjectByOther move between it and a value. */
typedef struct IClassObject IClassObject;
typedef struct IQMByteArray IQMByteArray;
typedef struct IDebugProperty IDebugProperty;
/* Exceptions come back through a pointer to a pointer because the C++ callbacks take
   IQMException*&; CreateException makes one. */
typedef struct IQMException IQMException;
/* Returned by the GetLogger forwarder and written through the variadic IQMLogger_* forwarders
   declared below. */
typedef struct IQMLogger IQMLogger;
/* The argument of an ActivityCallback; it is reached only through the Reached and Keep forwarders. */
typedef struct IActivityPass IActivityPass;

/* The engine's enumerations: 32-bit integers with these values. */
typedef int32_t QMOBJECT_TYPE;
/* Values are carried as int32_t rather than as a C enum type so their width is fixed at 32 bits
   like the C++ enumeration; each constant must equal its QMDefine.h counterpart, since a type code
   crosses the boundary as a bare number. */
enum {
  QM_TYPE_NULL = 0,
  QM_TYPE_INT = 1,
  /* A 32-bit IEEE value, which is why IQMObject_FloatVal and CreateQMObjectFloat use float and not
     double. */
  QM_TYPE_FLOAT = 2,
  QM_TYPE_BOOL = 3,
  QM_TYPE_STRING = 4,
  QM_TYPE_CLASS_OBJECT = 5,
  QM_TYPE_FUNCTION = 6,
  QM_TYPE_UINT = 7,
  /* The 64-bit code; its value is read with IQMObject_LongVal and made with CreateQMObjectInt64. */
  QM_TYPE_LONG = 8
};
/* Written here as literals because the C branch does not include ILogger.h; they must stay equal
   to the LOGGER_ values the C++ enumeration is built from. */
typedef int32_t QMLOGGER_LEVEL;
/* The same numbers appear as the last field of each IQMLogger entry below (Debug 5 down to Fatal
   1) and are the level a CustomLogCallback receives. */
enum { QMLOGGER_FATAL = 1, QMLOGGER_ERROR = 2, QMLOGGER_WARN = 3, QMLOGGER_INFO = 4, QMLOGGER_DEBUG = 5 };
/* Passed by value to a StateChangeCallback registered with RegisterStateChangeFunc. */
typedef int32_t QUILLMAR_STATE;
/* LINKED is 0, sent once linking has merged everything; DESTROY is 1, sent when destruction is
   accepted. */
enum { QUILLMAR_STATE_LINKED = 0, QUILLMAR_STATE_DESTROY = 1 };

/* The callbacks of native registration, in their C form (see above). */
typedef IQMObject* (*NativeFunc)(IQuillmar* engine, IQMObjectList* args, IQMException** exceptionOut);
/* One type serves a class's initialiser (RegisterQMClass), its methods (RegisterQMClassFunc) and
   its bracket operator (RegisterQMClassBracketFunc); it is NativeFunc with the instance added
   before the exception out-pointer. */
typedef IQMObject* (*NativeClassFunc)(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                                      IQMException** exceptionOut);
/* Registered together with the initialiser by RegisterQMClass; the phase number is passed through
   as a 32-bit integer. */
typedef void (*NativeClassRelease)(IQuillmar* engine, IClassObject* self, int32_t phase);
/* Registered per class name by RegisterQMClassGCFunc; the callback fills out with
   IGCList_AddQMObject, the only operation IGCList offers. */
typedef void (*NativeClassGCFunc)(IGCList* out, IClassObject* self);
/* Registered per class name by RegisterQMClassDebugFunc; it fills out through the
   IDebugProperty_AddProperty* forwarders and answers a bool. */
typedef bool (*NativeClassDebugFunc)(IClassObject* self, IDebugProperty* out);
/* An engine-wide counterpart of NativeClassGCFunc, registered with RegisterGCFunc and not tied to
   a class. */
typedef void (*GCCallback)(IQuillmar* engine, IGCList* out);
/* Registered with RegisterActivityFunc; the pass it receives is used only through
   IActivityPass_Reached and IActivityPass_Keep. */
typedef void (*ActivityCallback)(IQuillmar* engine, IActivityPass* pass);
typedef void (*StateChangeCallback)(IQuillmar* engine, QUILLMAR_STATE state);
/* The custom log output's callback; its userData parameter has the same type as the userData that
   CreateLoggerOutputCustom takes along with fn. */
typedef void (*CustomLogCallback)(QMLOGGER_LEVEL level, const char* text, void* userData);
/* Same shape as QueryQuillmarFunc. The void* result must be cast to the matching <forwarder>_Func
   type before calling, e.g. query("IQMObject", "IntVal") cast to IQMObject_IntVal_Func and called
   as f(obj). */
typedef void* (*QueryQuillmarFuncType)(const char* interfaceName, const char* functionName);

/* A module's entries (the C entry is used when the module has no C++ one). */
QM_EXPORT const char* Quillmar_GetVersion(void);
/* Only the C entry is declared for C because the other entry is usable only by code that makes
   virtual calls; a C module defines this one and the C++ declaration comes from QMModule.h. */
QM_EXPORT bool Quillmar_InitQMModule_C(IQuillmar* engine, QueryQuillmarFuncType query);
#endif

/* Slots are given per entry and are neither in ascending order nor gapless: SetAassetManager and
   GetAassetManager (6 and 7) come last, and 10, 21, 23, 25 and 42 have no entry, so a new entry
   needs its slot written out. C++ overloads get distinct forwarder names: CreateQMObject appears
   as CreateQMObjectNull through CreateQMObjectByteString, and CallQMFunc as CallQMFunc and
   CallQMFuncObject. */
#define QMC_IQUILLMAR_FUNCS(X) \
  X(IQuillmar, SetDebugPort, SetDebugPort, 0, void, (IQuillmar* self, int32_t port), SetDebugPort(port)) \
  X(IQuillmar, SetRoot, SetRoot, 1, void, (IQuillmar* self, const char* path), SetRoot(path)) \
  X(IQuillmar, SetYoungGcTime, SetYoungGcTime, 2, void, (IQuillmar* self, uint32_t seconds), SetYoungGcTime(seconds)) \
  X(IQuillmar, SetFullGCTime, SetFullGCTime, 3, void, (IQuillmar* self, uint32_t seconds), SetFullGCTime(seconds)) \
  X(IQuillmar, SetSmallGCTime, SetSmallGCTime, 4, void, (IQuillmar* self, uint32_t seconds), SetSmallGCTime(seconds)) \
  X(IQuillmar, SetMemeryOptimizeLevel, SetMemeryOptimizeLevel, 5, void, (IQuillmar* self, uint32_t level), SetMemeryOptimizeLevel(level)) \
  X(IQuillmar, GetRoot, GetRoot, 8, const char*, (IQuillmar* self), GetRoot()) \
  X(IQuillmar, GetVersion, GetVersion, 9, const char*, (IQuillmar* self), GetVersion()) \
  X(IQuillmar, LoadScript, LoadScript, 11, bool, (IQuillmar* self, const char* path), LoadScript(path)) \
  X(IQuillmar, LinkScript, LinkScript, 12, bool, (IQuillmar* self), LinkScript()) \
  X(IQuillmar, RegisterFunction, RegisterFunction, 13, bool, (IQuillmar* self, const char* name, NativeFunc fn, const char* module), RegisterFunction(name, fn, module)) \
  X(IQuillmar, RegisterGCFunc, RegisterGCFunc, 14, bool, (IQuillmar* self, GCCallback fn), RegisterGCFunc(fn)) \
  X(IQuillmar, RegisterStateChangeFunc, RegisterStateChangeFunc, 15, bool, (IQuillmar* self, StateChangeCallback fn), RegisterStateChangeFunc(fn)) \
  X(IQuillmar, RegisterQMClass, RegisterQMClass, 16, bool, (IQuillmar* self, const char* name, NativeClassFunc init, NativeClassRelease release, const char* module), RegisterQMClass(name, init, release, module)) \
  X(IQuillmar, RegisterQMClassFunc, RegisterQMClassFunc, 17, bool, (IQuillmar* self, const char* className, const char* name, NativeClassFunc fn, bool writeLock), RegisterQMClassFunc(className, name, fn, writeLock)) \
  X(IQuillmar, RegisterQMClassBracketFunc, RegisterQMClassBracketFunc, 18, bool, (IQuillmar* self, const char* className, NativeClassFunc fn), RegisterQMClassBracketFunc(className, fn)) \
  X(IQuillmar, RegisterQMClassGCFunc, RegisterQMClassGCFunc, 19, bool, (IQuillmar* self, const char* className, NativeClassGCFunc fn), RegisterQMClassGCFunc(className, fn)) \
  X(IQuillmar, RegisterQMClassDebugFunc, RegisterQMClassDebugFunc, 20, bool, (IQuillmar* self, const char* className, NativeClassDebugFunc fn), RegisterQMClassDebugFunc(className, fn)) \
  X(IQuillmar, CallQMFunc, CallQMFunc, 22, IQMObject*, (IQuillmar* self, const char* name, IQMObject** args, int32_t count), CallQMFunc(name, args, count)) \
  X(IQuillmar, CallQMFuncObject, CallQMFuncObject, 24, IQMObject*, (IQuillmar* self, IQMObject* function, IQMObject** args, int32_t count), CallQMFunc(function, args, count)) \
  X(IQuillmar, CallQMClassFunc, CallQMClassFunc, 26, IQMObject*, (IQuillmar* self, IQMObject* object, const char* method, IQMObject** args, int32_t count), CallQMClassFunc(object, method, args, count)) \
  X(IQuillmar, SetQMClassProperty, SetQMClassProperty, 27, bool, (IQuillmar* self, IQMObject* object, const char* name, IQMObject* value, int32_t level), SetQMClassProperty(object, name, value, level)) \
  X(IQuillmar, GetQMClassProperty, GetQMClassProperty, 28, IQMObject*, (IQuillmar* self, IQMObject* object, const char* name, int32_t level), GetQMClassProperty(object, name, level)) \
  X(IQuillmar, ThreadBegin, ThreadBegin, 29, int32_t, (IQuillmar* self), ThreadBegin()) \
  X(IQuillmar, ThreadEnd, ThreadEnd, 30, void, (IQuillmar* self, int32_t index), ThreadEnd(index)) \
  X(IQuillmar, ThreadBlockingModeBegin, ThreadBlockingModeBegin, 31, int32_t, (IQuillmar* self), ThreadBlockingModeBegin()) \
  X(IQuillmar, ThreadKernelModeBegin, ThreadKernelModeBegin, 32, int32_t, (IQuillmar* self), ThreadKernelModeBegin()) \
  X(IQuillmar, ThreadModeEnd, ThreadModeEnd, 33, void, (IQuillmar* self, int32_t mode), ThreadModeEnd(mode)) \
  X(IQuillmar, CreateQMObjectNull, CreateQMObjectNull, 34, IQMObject*, (IQuillmar* self), CreateQMObject()) \
  X(IQuillmar, CreateQMObjectInt, CreateQMObjectInt, 35, IQMObject*, (IQuillmar* self, int32_t value), CreateQMObject(value)) \
  X(IQuillmar, CreateQMObjectUInt, CreateQMObjectUInt, 36, IQMObject*, (IQuillmar* self, uint32_t value), CreateQMObject(value)) \
  X(IQuillmar, CreateQMObjectInt64, CreateQMObjectInt64, 37, IQMObject*, (IQuillmar* self, int64_t value), CreateQMObject(value)) \
  X(IQuillmar, CreateQMObjectFloat, CreateQMObjectFloat, 38, IQMObject*, (IQuillmar* self, float value), CreateQMObject(value)) \
  X(IQuillmar, CreateQMObjectString, CreateQMObjectString, 39, IQMObject*, (IQuillmar* self, const char* text), CreateQMObject(text)) \
  X(IQuillmar, CreateQMObjectBool, CreateQMObjectBool, 40, IQMObject*, (IQuillmar* self, bool value), CreateQMObject(value)) \
  X(IQuillmar, CreateQMObjectByteString, CreateQMObjectByteString, 41, IQMObject*, (IQuillmar* self, const char* bytes, int32_t length), CreateQMObject(bytes, length)) \
  X(IQuillmar, CreateQMClassObject, CreateQMClassObject, 43, IQMObject*, (IQuillmar* self, const char* className, IQMObject** args, int32_t count), CreateQMClassObject(className, args, count)) \
  X(IQuillmar, CreateQMClassObjectByOther, CreateQMClassObjectByOther, 44, IQMObject*, (IQuillmar* self, IClassObject* other), CreateQMClassObject(other)) \
  X(IQuillmar, CloneQMObject, CloneQMObject, 45, IQMObject*, (IQuillmar* self, IQMObject* object), CloneQMObject(object)) \
  X(IQuillmar, ReleaseQMObject, ReleaseQMObject, 46, void, (IQuillmar* self, IQMObject* object), ReleaseQMObject(object)) \
  X(IQuillmar, FindClass, FindClass, 47, int32_t, (IQuillmar* self, const char* name), FindClass(name)) \
  X(IQuillmar, ReadLockQMClsObject, ReadLockQMClsObject, 48, int32_t, (IQuillmar* self, IClassObject* object), ReadLockQMClsObject(object)) \
  X(IQuillmar, ReadUnlockQMClsObject, ReadUnlockQMClsObject, 49, void, (IQuillmar* self, IClassObject* object, int32_t lockResult), ReadUnlockQMClsObject(object, lockResult)) \
  X(IQuillmar, WriteLockQMClsObject, WriteLockQMClsObject, 50, bool, (IQuillmar* self, IClassObject* object), WriteLockQMClsObject(object)) \
  X(IQuillmar, WriteUnlockQMClsObject, WriteUnlockQMClsObject, 51, void, (IQuillmar* self, IClassObject* object), WriteUnlockQMClsObject(object)) \
  X(IQuillmar, CreateException, CreateException, 52, IQMException*, (IQuillmar* self, const char* type, const char* message), CreateException(type, message)) \
  X(IQuillmar, RegisterGlobeCache, RegisterGlobeCache, 53, int32_t, (IQuillmar* self, const char* name, void* data), RegisterGlobeCache(name, data)) \
  X(IQuillmar, GetGlobeCache, GetGlobeCache, 54, void*, (IQuillmar* self, int32_t index), GetGlobeCache(index)) \
  X(IQuillmar, GetLogger, GetLogger, 55, IQMLogger*, (IQuillmar* self, const char* name, bool merge), GetLogger(name, merge)) \
  X(IQuillmar, CreateLoggerOutputFile, CreateLoggerOutputFile, 56, void*, (IQuillmar* self, const char* path, const char* name, const char* datePattern), CreateLoggerOutputFile(path, name, datePattern)) \
  X(IQuillmar, CreateLoggerOutputConsole, CreateLoggerOutputConsole, 57, void*, (IQuillmar* self), CreateLoggerOutputConsole()) \
  X(IQuillmar, CreateLoggerOutputCustom, CreateLoggerOutputCustom, 58, void*, (IQuillmar* self, CustomLogCallback fn, void* userData), CreateLoggerOutputCustom(fn, userData)) \
  X(IQuillmar, AddLoggerOutput, AddLoggerOutput, 59, bool, (IQuillmar* self, const char* logger, void* output, const char* pattern), AddLoggerOutput(logger, output, pattern)) \
  X(IQuillmar, SetLoggerLevel, SetLoggerLevel, 60, bool, (IQuillmar* self, const char* logger, QMLOGGER_LEVEL level), SetLoggerLevel(logger, level)) \
  X(IQuillmar, RegisterActivityFunc, RegisterActivityFunc, 61, bool, (IQuillmar* self, ActivityCallback fn), RegisterActivityFunc(fn)) \
  X(IQuillmar, SetAassetManager, SetAassetManager, 6, void, (IQuillmar* self, void* manager), SetAassetManager(manager)) \
  X(IQuillmar, GetAassetManager, GetAassetManager, 7, void*, (IQuillmar* self), GetAassetManager())

/* BytesVal's call dereferences length to fill the C++ reference, so a C caller passes a non-null
   int32_t*, e.g. IQMObject_BytesVal(obj, &n), and gets the length back in n. */
#define QMC_IQMOBJECT_FUNCS(X) \
  X(IQMObject, Type, IQMObject_Type, 0, int32_t, (IQMObject* self), Type()) \
  X(IQMObject, BoolVal, IQMObject_BoolVal, 1, bool, (IQMObject* self), BoolVal()) \
  X(IQMObject, IntVal, IQMObject_IntVal, 2, int32_t, (IQMObject* self), IntVal()) \
  X(IQMObject, LongVal, IQMObject_LongVal, 3, int64_t, (IQMObject* self), LongVal()) \
  X(IQMObject, FloatVal, IQMObject_FloatVal, 4, float, (IQMObject* self), FloatVal()) \
  X(IQMObject, StringVal, IQMObject_StringVal, 5, const char*, (IQMObject* self), StringVal()) \
  X(IQMObject, BytesVal, IQMObject_BytesVal, 6, const char*, (IQMObject* self, int32_t* length), BytesVal(*length)) \
  X(IQMObject, ClassObjValue, IQMObject_ClassObjValue, 7, IClassObject*, (IQMObject* self), ClassObjValue()) \
  X(IQMObject, PaintBlack, IQMObject_PaintBlack, 8, void, (IQMObject* self), PaintBlack())

/* Indexes are uint32_t while Size answers int32_t, so a C loop comparing them has to cast one
   side. */
#define QMC_IQMOBJECTLIST_FUNCS(X) \
  X(IQMObjectList, GetQMObject, IQMObjectList_GetQMObject, 0, IQMObject*, (IQMObjectList* self, uint32_t index), GetQMObject(index)) \
  X(IQMObjectList, GetBlackQMObject, IQMObjectList_GetBlackQMObject, 1, IQMObject*, (IQMObjectList* self, uint32_t index), GetBlackQMObject(index)) \
  X(IQMObjectList, Size, IQMObjectList_Size, 2, int32_t, (IQMObjectList* self), Size())

/* The single entry a GC callback needs: each call adds one value to the list it was given. */
#define QMC_IGCLIST_FUNCS(X) \
  X(IGCList, AddQMObject, IGCList_AddQMObject, 0, void, (IGCList* self, IQMObject* object), AddQMObject(object))

/* SetUserParm and GetUserParm carry one void* of the module's own per instance; nothing in this
   face frees it. */
#define QMC_ICLASSOBJECT_FUNCS(X) \
  X(IClassObject, SetUserParm, IClassObject_SetUserParm, 0, void, (IClassObject* self, void* parm), SetUserParm(parm)) \
  X(IClassObject, GetUserParm, IClassObject_GetUserParm, 1, void*, (IClassObject* self), GetUserParm()) \
  X(IClassObject, GetQMClassName, IClassObject_GetQMClassName, 2, const char*, (IClassObject* self), GetQMClassName()) \
  X(IClassObject, GetQMClassIndex, IClassObject_GetQMClassIndex, 3, int32_t, (IClassObject* self), GetQMClassIndex()) \
  X(IClassObject, FindFunc, IClassObject_FindFunc, 4, bool, (IClassObject* self, const char* name), FindFunc(name))

/* Slots run 0 to 30 with no gap, in list order. ReadInt, ReadFloat, ReadBool, ReadByte and GetByte
   dereference their out pointer to fill the C++ reference, so out must be non-null; the bool
   result tells whether it was written. */
#define QMC_IQMBYTEARRAY_FUNCS(X) \
  X(IQMByteArray, SetWritePos, IQMByteArray_SetWritePos, 0, bool, (IQMByteArray* self, uint32_t pos), SetWritePos(pos)) \
  X(IQMByteArray, GetWritePos, IQMByteArray_GetWritePos, 1, uint32_t, (IQMByteArray* self), GetWritePos()) \
  X(IQMByteArray, SetReadPos, IQMByteArray_SetReadPos, 2, bool, (IQMByteArray* self, uint32_t pos), SetReadPos(pos)) \
  X(IQMByteArray, GetReadPos, IQMByteArray_GetReadPos, 3, uint32_t, (IQMByteArray* self), GetReadPos()) \
  X(IQMByteArray, GetSize, IQMByteArray_GetSize, 4, uint32_t, (IQMByteArray* self), GetSize()) \
  X(IQMByteArray, GetDataSize, IQMByteArray_GetDataSize, 5, uint32_t, (IQMByteArray* self), GetDataSize()) \
  X(IQMByteArray, GetData, IQMByteArray_GetData, 6, char*, (IQMByteArray* self), GetData()) \
  X(IQMByteArray, Clear, IQMByteArray_Clear, 7, void, (IQMByteArray* self), Clear()) \
  X(IQMByteArray, Expand, IQMByteArray_Expand, 8, bool, (IQMByteArray* self, uint32_t size), Expand(size)) \
  X(IQMByteArray, GetBuf, IQMByteArray_GetBuf, 9, char*, (IQMByteArray* self), GetBuf()) \
  X(IQMByteArray, Copy, IQMByteArray_Copy, 10, bool, (IQMByteArray* self, IQMByteArray* src, uint32_t pos, uint32_t srcPos, uint32_t len), Copy(src, pos, srcPos, len)) \
  X(IQMByteArray, SetLittleEndian, IQMByteArray_SetLittleEndian, 11, void, (IQMByteArray* self, bool littleEndian), SetLittleEndian(littleEndian)) \
  X(IQMByteArray, IsLittleEndian, IQMByteArray_IsLittleEndian, 12, bool, (IQMByteArray* self), IsLittleEndian()) \
  X(IQMByteArray, WriteBytes, IQMByteArray_WriteBytes, 13, bool, (IQMByteArray* self, const char* data, uint32_t len), WriteBytes(data, len)) \
  X(IQMByteArray, WriteInt, IQMByteArray_WriteInt, 14, bool, (IQMByteArray* self, int32_t value), WriteInt(value)) \
  X(IQMByteArray, WriteFloat, IQMByteArray_WriteFloat, 15, bool, (IQMByteArray* self, float value), WriteFloat(value)) \
  X(IQMByteArray, WriteBool, IQMByteArray_WriteBool, 16, bool, (IQMByteArray* self, bool value), WriteBool(value)) \
  X(IQMByteArray, WriteByte, IQMByteArray_WriteByte, 17, bool, (IQMByteArray* self, char value), WriteByte(value)) \
  X(IQMByteArray, WriteString, IQMByteArray_WriteString, 18, bool, (IQMByteArray* self, const char* text), WriteString(text)) \
  X(IQMByteArray, ReadBytes, IQMByteArray_ReadBytes, 19, const char*, (IQMByteArray* self, uint32_t len), ReadBytes(len)) \
  X(IQMByteArray, ReadInt, IQMByteArray_ReadInt, 20, bool, (IQMByteArray* self, int32_t* out), ReadInt(*out)) \
  X(IQMByteArray, ReadFloat, IQMByteArray_ReadFloat, 21, bool, (IQMByteArray* self, float* out), ReadFloat(*out)) \
  X(IQMByteArray, ReadBool, IQMByteArray_ReadBool, 22, bool, (IQMByteArray* self, bool* out), ReadBool(*out)) \
  X(IQMByteArray, ReadByte, IQMByteArray_ReadByte, 23, bool, (IQMByteArray* self, char* out), ReadByte(*out)) \
  X(IQMByteArray, ReadString, IQMByteArray_ReadString, 24, const char*, (IQMByteArray* self), ReadString()) \
  X(IQMByteArray, GetByte, IQMByteArray_GetByte, 25, bool, (IQMByteArray* self, uint32_t pos, char* out), GetByte(pos, *out)) \
  X(IQMByteArray, SetByte, IQMByteArray_SetByte, 26, bool, (IQMByteArray* self, uint32_t pos, char value), SetByte(pos, value)) \
  X(IQMByteArray, IsAutoWritePos, IQMByteArray_IsAutoWritePos, 27, bool, (IQMByteArray* self), IsAutoWritePos()) \
  X(IQMByteArray, SetAutoWritePos, IQMByteArray_SetAutoWritePos, 28, void, (IQMByteArray* self, bool autoWritePos), SetAutoWritePos(autoWritePos)) \
  X(IQMByteArray, IsAutoReadPos, IQMByteArray_IsAutoReadPos, 29, bool, (IQMByteArray* self), IsAutoReadPos()) \
  X(IQMByteArray, SetAutoReadPos, IQMByteArray_SetAutoReadPos, 30, void, (IQMByteArray* self, bool autoReadPos), SetAutoReadPos(autoReadPos))

/* The five C++ AddProperty overloads become five names by value type (Int, UInt, Float, Bool,
   String); AddPropertyJson keeps its own name and takes the JSON as text. */
#define QMC_IDEBUGPROPERTY_FUNCS(X) \
  X(IDebugProperty, AddPropertyInt, IDebugProperty_AddPropertyInt, 0, void, (IDebugProperty* self, const char* name, int32_t value), AddProperty(name, value)) \
  X(IDebugProperty, AddPropertyUInt, IDebugProperty_AddPropertyUInt, 1, void, (IDebugProperty* self, const char* name, uint32_t value), AddProperty(name, value)) \
  X(IDebugProperty, AddPropertyFloat, IDebugProperty_AddPropertyFloat, 2, void, (IDebugProperty* self, const char* name, float value), AddProperty(name, value)) \
  X(IDebugProperty, AddPropertyBool, IDebugProperty_AddPropertyBool, 3, void, (IDebugProperty* self, const char* name, bool value), AddProperty(name, value)) \
  X(IDebugProperty, AddPropertyString, IDebugProperty_AddPropertyString, 4, void, (IDebugProperty* self, const char* name, const char* text), AddProperty(name, text)) \
  X(IDebugProperty, AddPropertyJson, IDebugProperty_AddPropertyJson, 5, void, (IDebugProperty* self, const char* name, const char* json), AddPropertyJson(name, json))

/* Both operations take a class instance, not a value; a value's instance comes from
   IQMObject_ClassObjValue. */
#define QMC_IACTIVITYPASS_FUNCS(X) \
  X(IActivityPass, Reached, IActivityPass_Reached, 0, bool, (IActivityPass* self, IClassObject* object), Reached(object)) \
  X(IActivityPass, Keep, IActivityPass_Keep, 1, void, (IActivityPass* self, IClassObject* object), Keep(object))

/* Every list, in the order QueryQuillmarFunc compares the interface names
 * (the logger's forwarders are variadic and declared on their own below). */
#define QMC_ALL_FUNCS(X)        \
  QMC_IQUILLMAR_FUNCS(X)        \
  QMC_IQMOBJECT_FUNCS(X)        \
  QMC_IQMOBJECTLIST_FUNCS(X)    \
  QMC_IGCLIST_FUNCS(X)          \
  QMC_ICLASSOBJECT_FUNCS(X)     \
  QMC_IQMBYTEARRAY_FUNCS(X)     \
  QMC_IDEBUGPROPERTY_FUNCS(X)   \
  QMC_IACTIVITYPASS_FUNCS(X)

/* "IQMLogger": the logger's WriteLog with levels 5 to 1. */
#define QMC_IQMLOGGER_FUNCS(X)  \
  X(IQMLogger, Debug, IQMLogger_Debug, 5) \
  X(IQMLogger, Info, IQMLogger_Info, 4)   \
  X(IQMLogger, Warn, IQMLogger_Warn, 3)   \
  X(IQMLogger, Error, IQMLogger_Error, 2) \
  X(IQMLogger, Fatal, IQMLogger_Fatal, 1)

/* Everything from here to QMC_EXTERN_C_END is declared with C linkage in C++; in C the macro is
   empty. */
QMC_EXTERN_C_BEGIN

#define QMC_DECLARE(interface, name, forwarder, slot, result, parameters, call) \
  QM_EXPORT result forwarder parameters;                                        \
  typedef result(*forwarder##_Func) parameters;
QMC_ALL_FUNCS(QMC_DECLARE)
#undef QMC_DECLARE

#define QMC_DECLARE_LOG(interface, name, forwarder, level)                                         \
  QM_EXPORT void forwarder(IQMLogger* self, const char* format, ...)                               \
      __attribute__((format(printf, 2, 3)));                                                       \
  typedef void (*forwarder##_Func)(IQMLogger * self, const char* format, ...);
QMC_IQMLOGGER_FUNCS(QMC_DECLARE_LOG)
#undef QMC_DECLARE_LOG

#ifndef __cplusplus
/* The engine's life and the call check (IQuillmar.h declares them for C++):
 * a C host makes and frees its engines with these. */
QM_EXPORT IQuillmar* CreateQuillmar(void);
/* Declared here only for C, since IQuillmar.h declares these for C++; a C host pairs each
   CreateQuillmar with one DestroyQuillmar and reads the bool it returns. */
QM_EXPORT bool DestroyQuillmar(IQuillmar* engine);
/* Takes the engine and answers a bool; this is the call check named above, made available to C
   hosts. */
QM_EXPORT bool QuillmarCallFailed(IQuillmar* engine);
#endif

/* CompileScript has a forwarder but no entry in the tables. */
QM_EXPORT bool CompileScript(IQuillmar* self, const char* a, const char* b, const char* c);

/* The lookup: null when either name is not in the tables. Names compare
 * exactly, letter case included. Each table is also a function of its own. */
QM_EXPORT void* QueryQuillmarFunc(const char* interfaceName, const char* functionName);
/* Takes the X list's function name, not the forwarder name:
   QueryIQuillmarFunc("CreateQMObjectInt") gives the same pointer as QueryQuillmarFunc("IQuillmar",
   "CreateQMObjectInt"). */
QM_EXPORT void* QueryIQuillmarFunc(const char* functionName);
/* Names here lack the prefix: QueryIQMObjectFunc("IntVal") finds IQMObject_IntVal, while
   "IQMObject_IntVal" is not in the table and gives null. */
QM_EXPORT void* QueryIQMObjectFunc(const char* functionName);
QM_EXPORT void* QueryIQMObjectListFunc(const char* functionName);
QM_EXPORT void* QueryIGCListFunc(const char* functionName);
QM_EXPORT void* QueryIClassObjectFunc(const char* functionName);
QM_EXPORT void* QueryIQMByteArrayFunc(const char* functionName);
QM_EXPORT void* QueryIDebugPropertyFunc(const char* functionName);
/* Knows Debug, Info, Warn, Error and Fatal; the pointers it returns are variadic and must be cast
   to the matching variadic _Func type. */
QM_EXPORT void* QueryIQMLoggerFunc(const char* functionName);
/* Knows Reached and Keep, the only two entries of the IActivityPass list. */
QM_EXPORT void* QueryIActivityPassFunc(const char* functionName);

/* Ends the C-linkage region opened at QMC_EXTERN_C_BEGIN; in C the macro is empty. */
QMC_EXTERN_C_END

#endif /* QM_ENGINE_QUILLMAR_C_H */
