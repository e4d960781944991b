// ByteArrayArgument: how every built-in takes a "ByteArray" passed to it
// (File, ByteArray's own copies and searches, and the pipes, sockets and zip
// archives that move bytes in and out of one).
//
// Only an object of exactly the class "ByteArray" counts (an object of a
// script class derived from it does not). Its buffer is reached only under
// the object's write lock, held for the helper's scope and released on every
// path out of it; a refused lock (another thread inside the object, or the
// receiving object passed to itself) stores the kind-1 sync exception and
// leaves no buffer, never waiting for the holder.
#ifndef QM_ENGINE_BUILTINS_BYTEARRAYARGUMENT_H
#define QM_ENGINE_BUILTINS_BYTEARRAYARGUMENT_H

#include <cstdint>
#include <optional>

#include "BuiltinFrame.h"
#include "IQuillmar.h"
#include "QMByteBuffer.h"

// The buffer of a ByteArray object (its native state); null for no object
// and for an object whose initialiser made no state.
inline QMByteBuffer* ByteBufferOf(IClassObject* object) {
  return object != nullptr ? static_cast<QMByteBuffer*>(static_cast<IQMByteArray*>(object->GetUserParm())) : nullptr;
}

class ByteArrayArgument {
 public:
  // Reads argument index. When it is a ByteArray, takes its write lock;
  // alreadyHeld names an object whose lock the caller holds already (the
  // receiving object of a ByteArray method that may work within its own
  // buffer), which is used without a second lock.
  ByteArrayArgument(IQuillmar* engine, IQMObjectList& args, uint32_t index, IQMException*& exceptionOut,
                    IClassObject* alreadyHeld = nullptr);
  ByteArrayArgument(const ByteArrayArgument&) = delete;
  ByteArrayArgument& operator=(const ByteArrayArgument&) = delete;

  // Whether the argument is a ByteArray object (whether or not it could be
  // locked).
  bool IsByteArray() const { return m_object != nullptr; }
  // The argument's buffer while its lock is held; null when the argument is
  // no ByteArray, when the lock was refused (the sync exception is stored,
  // the native returns null) or when the object has no state.
  QMByteBuffer* Buffer() const { return m_buffer; }

 private:
  IClassObject* m_object = nullptr;
  QMByteBuffer* m_buffer = nullptr;
  std::optional<ObjectWriteLock> m_lock;  // engaged when a lock was tried
};

#endif  // QM_ENGINE_BUILTINS_BYTEARRAYARGUMENT_H
