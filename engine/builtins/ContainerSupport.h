// What the three built-in containers share: the foreach guard's refusals and
// messages, the iterator base that gives the guard back, the method tables
// and the per-class registration entries RegisterSTL calls.
#ifndef QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H
#define QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H

#include <cstdint>
#include <span>

#include "FunctionCode.h"
#include "IQuillmar.h"
#include "QMContainers.h"

class ClassObject;
class BuiltinEngine;
struct QMObject;

// The native state of a container object; null without one.
template <typename State>
State* ContainerState(IClassObject* self) {
  return self != nullptr ? static_cast<State*>(self->GetUserParm()) : nullptr;
}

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

// The foreach hook of a container: null for a container without state or
// elements (the loop is skipped) and when the guard refuses the loop (with
// the exception stored); otherwise a new Iterator on the state, which the
// interpreter owns and deletes after End.
template <typename State, typename Iterator>
IForEach* BeginForEach(IQuillmar* engine, IClassObject* self, bool deleting, bool reverse,
                       IQMException*& exceptionOut) {
  State* state = ContainerState<State>(self);
  if (state == nullptr || state->Empty()) return nullptr;
  if (!BeginLoop(state->guard, deleting, exceptionOut)) return nullptr;
  return new Iterator(engine, *state, reverse);
}

// The release hook of a container: phase 1 releases what the state keeps
// and frees it; phase 0 has nothing to stop.
template <typename State>
void ReleaseContainer(IQuillmar* engine, IClassObject* self, int32_t phase) {
  State* state = ContainerState<State>(self);
  if (phase != 1 || state == nullptr) return;
  state->ReleaseAll(engine);
  delete state;
  self->SetUserParm(nullptr);
}

// One method of a container class.
struct ContainerMethod {
  const char* name;
  NativeClassFunc fn;
  bool writeLock;  // true: runs under the object's exclusive lock word
  InPlaceMethodFunc inPlace = nullptr;  // its in-place form; null: always fn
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
  // The element cell the interpreter's subscripts use in place of the
  // bracket hooks for an int key (InPlaceElements); null: always the hooks.
  QMObject* (*element)(ClassObject* object, int32_t index);
  // False: only reads use element, writes always call the write hook.
  bool elementWrites = true;
  InPlaceMethodFunc initInPlace = nullptr;  // init's in-place form; null: always init
};

void RegisterContainerClass(BuiltinEngine* engine, const ContainerClass& cls);

// The classes, each defined beside its natives.
extern const ContainerClass kArrayClass;
extern const ContainerClass kListClass;
extern const ContainerClass kMapClass;

#endif  // QM_ENGINE_BUILTINS_CONTAINERSUPPORT_H
