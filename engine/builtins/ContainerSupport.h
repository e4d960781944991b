// What the three built-in containers share: the foreach guard's refusals and
// messages, the iterator base that gives the guard back, the method tables
// and the per-class registration entries RegisterSTL calls.
#ifndef QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H
#define QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H

#include <cstdint>
#include <span>

#include "IQuillmar.h"
#include "QMContainers.h"

class Quillmar;

// The native state of a container object; null without one.
template <typename State>
State* ContainerState(IClassObject* self) {
  return self != nullptr ? static_cast<State*>(self->GetUserParm()) : nullptr;
}

// Stores "ArrayException: array index out of bounds : <index>" in
// exceptionOut; answers null for the caller to return.
IQMObject* RaiseIndexOutOfBounds(IQuillmar* engine, int32_t index, IQMException*& exceptionOut);

// True, with "ForEachException: <method>() affecting 'foreach' being
// executed" stored in exceptionOut, while a loop runs over the container.
bool RefusedWhileLooping(IQuillmar* engine, const ForEachGuard& guard, const char* method,
                         IQMException*& exceptionOut);

// A foreach starts over a container: true when the guard admits the loop;
// false with the "foreach" sync exception stored in exceptionOut.
bool BeginLoop(ForEachGuard& guard, bool deleting, IQMException*& exceptionOut);

// The iterator base of the three containers. The interpreter owns an
// iterator from the hook's return until it deletes it after End.
class ContainerForEach : public IForEach {
 public:
  ContainerForEach(IQuillmar* engine, ForEachGuard& guard) : m_engine(engine), m_guard(guard) {}
  ~ContainerForEach() override = default;
  ContainerForEach(const ContainerForEach&) = delete;
  ContainerForEach& operator=(const ContainerForEach&) = delete;

  // Gives the guard back as the loop took it.
  bool End(bool deleting) final {
    m_guard.End(deleting);
    return true;
  }

 protected:
  IQuillmar* const m_engine;

 private:
  ForEachGuard& m_guard;
};

// One method of a container class.
struct ContainerMethod {
  const char* name;
  NativeClassFunc fn;
  bool writeLock;  // true: runs under the object's exclusive lock word
};

// The hooks and methods of one container class, registered in this order:
// the class, the foreach hook, the methods, the bracket hooks (when both are
// given) and the GC hook.
struct ContainerClass {
  const char* name;
  NativeClassFunc init;
  NativeClassRelease release;
  NativeForEachFunc forEach;
  std::span<const ContainerMethod> methods;
  NativeClassFunc bracketGet;  // null: no subscripts
  NativeClassFunc bracketSet;
  NativeClassGCFunc gc;
};

void RegisterContainerClass(Quillmar* engine, const ContainerClass& cls);

// The classes, each defined beside its natives.
extern const ContainerClass kArrayClass;
extern const ContainerClass kListClass;
extern const ContainerClass kMapClass;

#endif  // QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H
