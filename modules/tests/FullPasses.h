// FullPasses: full collection passes run back to back (torture) on a real
// engine while a test runs, and a way to wait for two more to complete.
#ifndef QM_MODULES_CLIB_TESTS_FULLPASSES_H
#define QM_MODULES_CLIB_TESTS_FULLPASSES_H

#include "Eventually.h"
#include "Platform.h"
#include "Quillmar.h"

// The engine's classes are reached through their headers only: their type
// information stays inside libquillmar, so files including this are built
// without the sanitizer's vptr checks.
class FullPasses {
 public:
  explicit FullPasses(IQuillmar* engine) : m_manager(static_cast<Quillmar*>(engine)->ObjectManager()) {
    // A request goes through this binary's copy of the message-queue code,
    // which locks through its own platform object.
    PlatformLiunx::GetPlatform();
    m_manager.SetTorture(true);
  }
  ~FullPasses() { m_manager.SetTorture(false); }
  // Makes every interpreter run its small pool passes (strings whose count
  // fell to zero are reclaimed) at its next step.
  void PoolPassesDue() { m_manager.Shared().smallEpoch.fetch_add(1); }
  bool TwoMore() {
    const int32_t before = m_manager.CompletedPasses();
    m_manager.RequestGC();
    return Eventually([&] { return m_manager.CompletedPasses() >= before + 2; });
  }

 private:
  QMObjectManager& m_manager;
};

#endif  // QM_MODULES_CLIB_TESTS_FULLPASSES_H
