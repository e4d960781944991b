// IQMObject and its companions: the value interfaces through which native
// code (hosts, the built-in library, extension modules) sees script values.
//
// Native code never touches the interpreter's value cells. It gets:
//   IQMObject      a handle to one script value;
//   IQMObjectList  the argument list of one native call;
//   IClassObject   a script or native class instance;
//   IGCList        the collector's list for reporting kept values;
//   IQMException   a script exception, passed back through an out-parameter;
//   IForEach       the iterator a container hands the interpreter;
//   IDebugProperty the sink a native class's debug hook lists fields into.
//
// Modules are separate shared libraries that call these operations by vtable
// slot, so the declaration order below IS the binary contract: never reorder,
// never insert; a new operation is appended after the last one. Interfaces
// without a destructor slot are never deleted through the interface (their
// destructor is protected and not virtual); the two that are deleted through
// it (IQMException, IForEach) declare their virtual destructor first, which
// gives them two leading slots (complete and deleting destructor).
//
// Texts cross the boundary only as const char*, never as C++ library types,
// so a module built with another standard library can use them safely.
#ifndef QM_ENGINE_IQMOBJECT_H
#define QM_ENGINE_IQMOBJECT_H

#include <cstdint>

#include "QMDefine.h"

class IClassObject;

// A handle to one script value.
//
// Ownership: a handle an engine operation returns belongs to the caller until
// it gives it to IQuillmar::ReleaseQMObject or returns it from a native
// callback; an argument handle belongs to its argument list. A handle that
// native code keeps beyond a call must be painted black and reported from a
// GC hook while kept. A handle is used by one thread at a time.
class IQMObject {
 public:
  // slot 0: the value's type code (QMOBJECT_TYPE).
  virtual int32_t Type() const = 0;
  // slot 1: the first value byte, whatever the type (an int 256 gives false).
  virtual bool BoolVal() const = 0;
  // slot 2: int, uint and long: the low 32 bits as a signed int; else 0.
  virtual int32_t IntVal() const = 0;
  // slot 3: int and uint sign-extended from 32 bits; long as it is; else 0.
  virtual int64_t LongVal() const = 0;
  // slot 4: a float's value; else 0.
  virtual float FloatVal() const = 0;
  // slot 5: a string's characters, NUL-terminated; "" for any other type.
  // The text belongs to the value and stays valid while the handle holds it.
  virtual const char* StringVal() const = 0;
  // slot 6: a string's bytes (NUL bytes included) with their count stored in
  // length; "" for any other type, length left untouched.
  virtual const char* BytesVal(int32_t& length) const = 0;
  // slot 7: the object of a class-object value; null for any other type.
  virtual IClassObject* ClassObjValue() const = 0;
  // slot 8: turns the handle black: it holds a reference of its own and no
  // longer pins its object as a collection root. Idempotent.
  virtual void PaintBlack() = 0;

  // Not slots: conversions every deliverable that converts values compiles in
  // (they read the value only through the slots above).
  //
  // The text of the value: a string's own characters (buffer untouched);
  // null, numbers and bools formatted into buffer, which must hold 64 bytes;
  // "errStringType" for objects and function values.
  const char* AnyTypeToString(char* buffer) const;
  // The value as a 64-bit integer: int and uint sign-extended, float
  // truncated, bool 0 or 1, string read as a floating-point number and
  // truncated, long as it is, anything else 0.
  int64_t AnyTypeToLong() const;

 protected:
  ~IQMObject() = default;
};

// The argument list of one native call. Argument handles stay owned by the
// list unless taken with GetBlackQMObject.
class IQMObjectList {
 public:
  // slot 0: the argument at index; null when index is not below Size().
  virtual IQMObject* GetQMObject(uint32_t index) = 0;
  // slot 1: takes the argument out of the list and paints it black; the
  // caller then owns it and gives it back with IQuillmar::ReleaseQMObject.
  // Null past the end and for an argument already taken.
  virtual IQMObject* GetBlackQMObject(uint32_t index) = 0;
  // slot 2: the number of arguments.
  virtual int32_t Size() = 0;

 protected:
  ~IQMObjectList() = default;
};

// A script or native class instance.
class IClassObject {
 public:
  // slot 0: stores the native state pointer (null clears it). The engine
  // never interprets it; the class's release hook frees it.
  virtual void SetUserParm(void* parm) = 0;
  // slot 1: the stored native state, null until one is stored.
  virtual void* GetUserParm() = 0;
  // slot 2: the class name; module classes as module name, "::", class name.
  virtual const char* GetQMClassName() = 0;
  // slot 3: the class index, comparable with IQuillmar::FindClass.
  virtual int32_t GetQMClassIndex() = 0;
  // slot 4: whether the class or one of its parents has a method of that name.
  virtual bool FindFunc(const char* name) = 0;

 protected:
  ~IClassObject() = default;
};

// The collector's list, handed to GC hooks and GC callbacks during the
// marking of a full pass.
class IGCList {
 public:
  // slot 0: reports one handle whose value must stay alive; null is skipped.
  virtual void AddQMObject(IQMObject* object) = 0;

 protected:
  ~IGCList() = default;
};

// A script exception. Native code makes one with IQuillmar::CreateException
// and stores it in its exception out-parameter; the interpreter then owns it
// and deletes it through the virtual destructor.
class IQMException {
 public:
  // slots 0 and 1: complete and deleting destructor.
  virtual ~IQMException() = default;
  // slot 2: appends one stack frame (innermost function first).
  virtual void AddExceptionStack(const char* file, const char* function, int32_t line) = 0;
  // slot 3: the message text without frames; valid for the exception's life.
  virtual const char* GetException() = 0;
  // slot 4: the message followed by one "\nat %s [%s:%d]" line per frame
  // (function, file, line); valid until the next AddExceptionStack or the
  // exception's destruction.
  virtual const char* GetAllException() = 0;
};

// The iterator a container's for-each hook gives the interpreter. It lives
// until the loop ends; the interpreter calls End exactly once and then
// deletes it through the virtual destructor.
class IForEach {
 public:
  // slots 0 and 1: complete and deleting destructor (frees the iterator only).
  virtual ~IForEach() = default;
  // slot 2: advances to the next element; false when there is none.
  virtual bool Next() = 0;
  // slot 3: removes the current element; the following Next continues with
  // the element after it. True when an element was removed; the interpreter
  // does not depend on the answer.
  virtual bool Del() = 0;
  // slot 4: the loop is over (normally or by unwinding); deleting is the flag
  // the iterator was created with. Gives the container's guard back; the
  // interpreter does not depend on the answer.
  virtual bool End(bool deleting) = 0;
  // slot 5: the current key: a handle owned by the container, a new handle
  // (state 1, released by the interpreter after copying), or null.
  virtual IQMObject* GetKey() = 0;
  // slot 6: the current value, with the same ownership as GetKey.
  virtual IQMObject* GetValue() = 0;
};

// The sink a native class's debug hook lists an object's fields into. Each
// call appends one named field; the texts are copied.
class IDebugProperty {
 public:
  virtual void AddProperty(const char* name, int32_t value) = 0;       // slot 0, shown as int
  virtual void AddProperty(const char* name, uint32_t value) = 0;      // slot 1, shown as uint
  virtual void AddProperty(const char* name, float value) = 0;         // slot 2, shown as float
  virtual void AddProperty(const char* name, bool value) = 0;          // slot 3, shown as bool
  virtual void AddProperty(const char* name, const char* text) = 0;    // slot 4, shown as text
  virtual void AddPropertyJson(const char* name, const char* json) = 0;  // slot 5, JSON text

 protected:
  ~IDebugProperty() = default;
};

#endif  // QM_ENGINE_IQMOBJECT_H
