// ClassObject: a script or native class instance, shared by reference between
// interpreters.
//
// This is the object's reference-counted core only: what the value cells,
// function values and exception texts need of an object today. The object
// reaches the native world through IClassObject (its class name, class index,
// user parameter) and is counted through RefObj: a cell or handle that holds
// the object owns one reference, and dropping the last one frees nothing (the
// owning pool reclaims the record after two passes find it unreferenced).
//
// The rest of the record (property handles, class, user parameter, mark
// colour, pass counters, pin count, lock word, pool links) and the
// IClassObject operations are added with the object pools; until then the
// class stays abstract and only derived test objects are instantiated.
#ifndef QM_ENGINE_VM_CLASSOBJECT_H
#define QM_ENGINE_VM_CLASSOBJECT_H

#include "IQMObject.h"
#include "RefObj.h"

class ClassObject : public IClassObject, public RefObj {
 protected:
  ClassObject() = default;
  ~ClassObject() = default;
};

#endif  // QM_ENGINE_VM_CLASSOBJECT_H
