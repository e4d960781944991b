// PlatformLock: RAII holders for the platform's recursive locks.
//
// PlatformLock owns one lock made by Platform::NewLock and frees it when it
// goes; PlatformLockGuard holds a lock for one scope. Both go through
// Platform::m_pThis, which must be installed before the first one is made.
#ifndef QM_COMMON_PLATFORM_LOCK_H
#define QM_COMMON_PLATFORM_LOCK_H

#include "Platform.h"

class PlatformLock {
 public:
  PlatformLock() : m_lock(Platform::m_pThis->NewLock()) {}
  ~PlatformLock() { Platform::m_pThis->FreeLock(m_lock); }
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;

  void Lock() { Platform::m_pThis->Lock(m_lock); }
  void UnLock() { Platform::m_pThis->UnLock(m_lock); }

 private:
  void* m_lock;  // owned; freed by the destructor
};

class PlatformLockGuard {
 public:
  explicit PlatformLockGuard(PlatformLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~PlatformLockGuard() { m_lock.UnLock(); }
  PlatformLockGuard(const PlatformLockGuard&) = delete;
  PlatformLockGuard& operator=(const PlatformLockGuard&) = delete;

 private:
  PlatformLock& m_lock;
};

#endif  // QM_COMMON_PLATFORM_LOCK_H
