// The containers' shared parts: the foreach guard, the refusals every
// container raises, and the registration of the three classes.
#include <cstdio>

#include "ContainerSupport.h"
#include "QMException.h"
#include "Quillmar.h"

namespace {

// Container messages are cut to 127 bytes.
constexpr size_t kMessageSize = 128;

IQMObject* Raise(IQuillmar* engine, IQMException*& exceptionOut, const char* type, const char* message) {
  exceptionOut = engine->CreateException(type, message);
  return nullptr;
}

}  // namespace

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

IQMObject* RaiseIndexOutOfBounds(IQuillmar* engine, int32_t index, IQMException*& exceptionOut) {
  char message[kMessageSize];
  std::snprintf(message, sizeof(message), "array index out of bounds : %d", index);
  return Raise(engine, exceptionOut, "ArrayException", message);
}

bool RefusedWhileLooping(IQuillmar* engine, const ForEachGuard& guard, const char* method,
                         IQMException*& exceptionOut) {
  if (!guard.Busy()) return false;
  char message[kMessageSize];
  std::snprintf(message, sizeof(message), "%s() affecting 'foreach' being executed", method);
  Raise(engine, exceptionOut, "ForEachException", message);
  return true;
}

bool BeginLoop(ForEachGuard& guard, bool deleting, IQMException*& exceptionOut) {
  if (guard.TryBegin(deleting)) return true;
  exceptionOut = new QMSyncException("foreach");  // the interpreter owns and deletes it
  return false;
}

void RegisterContainerClass(Quillmar* engine, const ContainerClass& cls) {
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass(cls.name, cls.init, cls.release, nullptr);
  (void)engine->RegisterQMClassForEachFunc(cls.name, cls.forEach);
  for (const ContainerMethod& method : cls.methods) {
    (void)engine->RegisterQMClassFunc(cls.name, method.name, method.fn, method.writeLock);
  }
  if (cls.bracketGet != nullptr) (void)engine->RegisterQMClassBracketFunc(cls.name, cls.bracketGet, cls.bracketSet);
  (void)engine->RegisterQMClassGCFunc(cls.name, cls.gc);
}

void RegisterSTL(Quillmar* engine) {
  RegisterContainerClass(engine, kArrayClass);
  RegisterContainerClass(engine, kListClass);
  RegisterContainerClass(engine, kMapClass);
}
