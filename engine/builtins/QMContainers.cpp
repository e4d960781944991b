// The containers' shared parts: the foreach guard, the refusals every
// container raises, and the registration of the three classes.
#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ClassCode.h"
#include "ContainerSupport.h"
#include "QMException.h"
#include "QMExtend.h"

bool ForEachGuard::TryBegin(bool deleting) {
  if (deleting) {
    uint32_t expected = 0;
    return m_word.compare_exchange_strong(expected, kDeleting, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }
  uint32_t word = m_word.load(std::memory_order_acquire);
  for (;;) {
    if ((word & ~kReaderMask) != 0 || (word & kReaderMask) == kReaderMask) return false;
    if (m_word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

void ForEachGuard::End(bool deleting) {
  if (deleting) {
    m_word.exchange(0, std::memory_order_acq_rel);
  } else {
    m_word.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool RefusedWhileLooping(IQuillmar* engine, const ForEachGuard& guard, const char* method,
                         IQMException*& exceptionOut) {
  if (!guard.Busy()) return false;
  (void)RaiseError(engine, exceptionOut, "ForEachException", "%s() affecting 'foreach' being executed", method);
  return true;
}

bool BeginLoop(ForEachGuard& guard, bool deleting, IQMException*& exceptionOut) {
  if (guard.TryBegin(deleting)) return true;
  (void)RaiseSyncError(exceptionOut, "foreach", QMSyncException::kNamed);
  return false;
}

void RegisterContainerClass(BuiltinEngine* engine, const ContainerClass& cls) {
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass(cls.name, cls.init, cls.release, nullptr);
  if (cls.initInPlace != nullptr) (void)engine->RegisterInPlaceMethod(cls.name, nullptr, cls.init, cls.initInPlace);
  (void)engine->RegisterQMClassForEachFunc(cls.name, cls.forEach);
  for (const ContainerMethod& method : cls.methods) {
    (void)engine->RegisterQMClassFunc(cls.name, method.name, method.fn, method.writeLock);
    if (method.inPlace != nullptr) (void)engine->RegisterInPlaceMethod(cls.name, method.name, method.fn, method.inPlace);
  }
  if (cls.bracketGet != nullptr) (void)engine->RegisterQMClassBracketFunc(cls.name, cls.bracketGet, cls.bracketSet);
  if (cls.element != nullptr) {
    (void)engine->RegisterInPlaceElements(cls.name,
                                          {cls.bracketGet, cls.elementWrites ? cls.bracketSet : nullptr, cls.element});
  }
  (void)engine->RegisterQMClassGCFunc(cls.name, cls.gc);
}

// "Array", "List" and "Map" with their methods and hooks, in this order. The
// foreach hooks and the two-function bracket hooks are operations of the
// engine object outside IQuillmar.
void RegisterSTL(BuiltinEngine* engine) {
  RegisterContainerClass(engine, kArrayClass);
  RegisterContainerClass(engine, kListClass);
  RegisterContainerClass(engine, kMapClass);
}
