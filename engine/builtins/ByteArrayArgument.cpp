/*
 * Resolves a ByteArray argument to its buffer under the object's write lock, skipping the lock for
 * an object the caller already holds.
 */
#include "ByteArrayArgument.h"

#include "BuiltinEngine.h"
#include "QMExtend.h"

ByteArrayArgument::ByteArrayArgument(IQuillmar* engine, IQMObjectList& args, uint32_t index,
                                     IQMException*& exceptionOut, IClassObject* alreadyHeld)
    : m_object(ArgObjectOfClass(args, index, BuiltinClasses(engine).byteArray)) {
  if (m_object == nullptr) return;
  if (m_object != alreadyHeld) {
    m_lock.emplace(engine, m_object, exceptionOut);
    // A refused lock returns with m_buffer still null, which is how Buffer() reports the failure.
    if (!m_lock->Held()) return;
  }
  m_buffer = ByteBufferOf(m_object);
}
