// CollectorFixture: one collector (QMObjectManager) driven by hand, a program
// with a script class "Node" (members "next", "other") and a native base
// class whose release and GC hooks are recorded, interpreters attached at
// will, a captured "quillmar.gc" log and a fake clock whose timers are only
// recorded, so that a test fires the timer entries itself.
//
//   class MyTest : public CollectorFixture {};
//   TEST_F(MyTest, ...) {
//     QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
//     vm->safePoint = 1;                    // standing at its safe point
//     ClassObject* a = NewOld(vm, node);    // count 1, on vm's old list
//     ...
//     EXPECT_TRUE(RunFullPass());
//   }
//
// The test thread stands in for the collection thread: only it calls the
// collector's thread entries (Run, OnTimer, FullGC, ...).
#ifndef QM_ENGINE_VM_TESTS_COLLECTORFIXTURE_H
#define QM_ENGINE_VM_TESTS_COLLECTORFIXTURE_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "ILogger.h"
#include "Platform.h"
#include "ProgramBuilder.h"
#include "QMObjectHandle.h"
#include "QMObjectManager.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

// A logger that keeps every line (any level) with its level.
#define QM_TEST_KEEP_LINE(level)            \
  va_list args;                   \
  va_start(args, f);              \
  Keep(level, f, args);           \
  va_end(args)
class CapturedLog final : public ILogger {
 public:
  void Debug(const char* f, ...) override { QM_TEST_KEEP_LINE(LOGGER_DEBUG); }
  void Info(const char* f, ...) override { QM_TEST_KEEP_LINE(LOGGER_INFO); }
  void Warn(const char* f, ...) override { QM_TEST_KEEP_LINE(LOGGER_WARN); }
  void Error(const char* f, ...) override { QM_TEST_KEEP_LINE(LOGGER_ERROR); }
  void Fatal(const char* f, ...) override { QM_TEST_KEEP_LINE(LOGGER_FATAL); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  std::vector<LOGGER_LEVEL> Levels() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_levels;
  }
  // Lines that start with prefix.
  int32_t Count(const std::string& prefix) {
    int32_t count = 0;
    for (const std::string& line : Lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
    m_levels.clear();
  }

 private:
  void Keep(LOGGER_LEVEL level, const char* format, va_list args) __attribute__((format(printf, 3, 0))) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.emplace_back(line);
    m_levels.push_back(level);
  }

  std::mutex m_lock;
  std::vector<std::string> m_lines;
  std::vector<LOGGER_LEVEL> m_levels;
};
#undef QM_TEST_KEEP_LINE

// Timers are recorded, never fired; time moves only when a test moves it.
class FakeClock final : public GCClock {
 public:
  struct Timer {
    int id;
    unsigned intervalMs;
    int count;
  };
  uint32_t NowMs() override { return now; }
  int AddTimer(unsigned intervalMs, int count) override {
    std::lock_guard<std::mutex> hold(m_lock);
    timers.push_back({m_nextId, intervalMs, count});
    return m_nextId++;
  }
  // The intervals of the one-shot timers armed so far, in order.
  std::vector<unsigned> OneShots() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<unsigned> delays;
    for (const Timer& timer : timers) {
      if (timer.count == 1) delays.push_back(timer.intervalMs);
    }
    return delays;
  }

  uint32_t now = 1000;
  std::vector<Timer> timers;

 private:
  std::mutex m_lock;
  int m_nextId = 100;
};

// A debugger that only holds or releases the engine.
class PauseOnlyDebugger final : public DebugHooks {
 public:
  void PushFuncLine(QuillmarVM3*, int32_t) override {}
  void PushFunc(QuillmarVM3*, FunctionCode*, ClassObject*, QMObject*) override {}
  void PopFuc(QuillmarVM3*) override {}
  void CheckBreakPoint(QuillmarVM3*, FunctionCode*, int32_t, ClassObject*) override {}
};

// The hooks of the native class "Keeper": release calls are recorded; the GC
// hook reports the handles kept for an object in Kept().
struct ReleaseRecord {
  IClassObject* object;
  int32_t phase;
  bool operator==(const ReleaseRecord&) const = default;
};
inline std::vector<ReleaseRecord>& Releases() {
  static std::vector<ReleaseRecord> records;
  return records;
}
inline std::map<IClassObject*, std::vector<IQMObject*>>& Kept() {
  static std::map<IClassObject*, std::vector<IQMObject*>> kept;
  return kept;
}
inline void RecordKeeperRelease(IQuillmar*, IClassObject* object, int32_t phase) {
  Releases().push_back({object, phase});
}
inline void ReportKept(IGCList& out, IClassObject* self) {
  auto found = Kept().find(self);
  if (found == Kept().end()) return;
  for (IQMObject* handle : found->second) out.AddQMObject(handle);
}

class CollectorFixture : public ::testing::Test {
 public:
  CollectorFixture() {
    Releases().clear();
    Kept().clear();
    keeper = AddNative("Keeper");
    node = AddScript(qmtest::ClassBuilder("Node", "Keeper").Members({"next", "other"}));
    plain = AddScript(qmtest::ClassBuilder("Plain").Members({"next"}));
    EXPECT_TRUE(m_program.Link());
    manager->SetClock(&clock);
    manager->InitLog(&log);
    manager->ArmTimers();  // the repeating timers on the fake clock
  }
  ~CollectorFixture() override {
    for (QMObjectHandle* global : gc().program.globals) {
      global->DropValue();
      manager->FreeObjectHandle(global);
    }
    gc().program.globals.clear();
    while (!m_attached.empty()) End(m_attached.back());
    manager->ThreadEnd();
  }

  GCShared& gc() { return manager->Shared(); }

  // ---- program ----
  CustomClassCode* AddNative(const char* name) {
    auto cls = std::make_unique<CustomClassCode>(name);
    cls->releaseFunc = &RecordKeeperRelease;
    cls->gcFunc = &ReportKept;
    return static_cast<CustomClassCode*>(Enter(std::move(cls)));
  }
  ClassCode* AddScript(qmtest::ClassBuilder& builder) { return Enter(builder.Build()); }
  ClassCode* Enter(std::unique_ptr<ClassCode> cls) {
    ClassCode* registered = m_program.AddClass(std::move(cls));
    gc().program.classes.push_back(registered);
    gc().program.classIndexes[registered->name] = registered->classIndex;
    return registered;
  }
  FunctionCode* AddFunction(std::unique_ptr<FunctionCode> fn) {
    FunctionCode* registered = m_program.AddFunction(std::move(fn));
    gc().program.functions.push_back(registered);
    gc().program.functionNames[registered->name] = registered;
    return registered;
  }
  FunctionCode* AddNativeFunction(const char* name, NativeFunc native) {
    auto fn = std::make_unique<FunctionCode>("native", nullptr, nullptr, name);
    fn->kind = FUNCTION_NATIVE;
    fn->parmCount = PARM_COUNT_NATIVE_SHARED;
    fn->returnsValue = 1;
    fn->nativeFunc = native;
    return AddFunction(std::move(fn));
  }
  // A global variable handle from the collector's free handles, holding value
  // (a reference is added).
  QMObjectHandle* AddGlobal(const QMObject& value) {
    QMObjectHandle* handle = manager->GetFreeHandle();
    ValueCopy(handle->value, value);
    gc().program.globals.push_back(handle);
    return handle;
  }

  // ---- interpreters ----
  QuillmarVM3* Attach(int32_t index, int32_t mode) {
    auto* vm = new QuillmarVM3(gc());
    vm->index = index;
    vm->threadId = 1000 + index;
    vm->mode.store(mode);
    manager->AddThreadVM(vm);
    m_attached.push_back(vm);
    return vm;
  }
  // Forgets vm, which the test ended another way (EndOutsideVM).
  void Detached(QuillmarVM3* vm) { std::erase(m_attached, vm); }
  // Unregisters vm and hands it to the collector, as ThreadEnd does.
  void End(QuillmarVM3* vm) {
    std::erase(m_attached, vm);
    vm->safePoint.store(0);
    vm->mode.store(THREAD_MODE_KERNEL);
    manager->DelThreadVM(vm);
    manager->Run(vm);
  }

  // ---- objects ----
  static ClassObject* NewObject(QuillmarVM3* vm, ClassCode* cls) {
    ClassObject* object = vm->objectPool.NewClassObject();
    object->InitClassObject(cls, vm);
    object->SetRefCount(1);
    vm->objectPool.AddYoungClsObjList(object);
    return object;
  }
  // An object moved to vm's old list at once (count 1).
  static ClassObject* NewOld(QuillmarVM3* vm, ClassCode* cls) {
    ClassObject* object = NewObject(vm, cls);
    vm->objectPool.RemoveYoungClsObjList(object);
    vm->objectPool.AddOldClsObjList(object);
    return object;
  }
  // A cell holding a new reference of object.
  static QMObject Cell(ClassObject* object) {
    object->AddRef();
    QMObject cell;
    cell.SetClassObject(object);
    return cell;
  }
  // from.member = to (a reference added; the previous value released).
  static void Link(ClassObject* from, int32_t member, ClassObject* to) {
    QMObject cell = Cell(to);
    QMObjectHandle* handle = from->GetProperty(member);
    ValueRelease(handle->value);
    handle->value = cell;
  }
  static void Unlink(ClassObject* from, int32_t member) { ValueRelease(from->GetProperty(member)->value); }

  // Raises the flag (a request) and fires the one-shot: true when the pass
  // got past its safe-point check.
  bool RunFullPass() {
    manager->Run(nullptr);
    return FireOneShot();
  }
  bool FireOneShot() {
    const int32_t before = manager->CompletedPasses();
    manager->OnTimer(manager->Timers().oneShot, 1);
    return manager->CompletedPasses() == before + 1;
  }
  int32_t Deleted() { return gc().objectsDeleted.load(); }

  // The platform must exist before the collector (a member) is built.
  struct PlatformReady {
    PlatformReady() { PlatformLiunx::GetPlatform(); }
  } platformReady;
  QMParm parm;
  int m_engineTag = 0;
  IQuillmar* const engine = reinterpret_cast<IQuillmar*>(&m_engineTag);

 private:
  qmtest::ProgramBuilder m_program;  // outlives every object of its classes
  std::vector<QuillmarVM3*> m_attached;

 public:
  FakeClock clock;
  CapturedLog log;
  std::unique_ptr<QMObjectManager> manager = std::make_unique<QMObjectManager>(engine, parm);
  CustomClassCode* keeper = nullptr;
  ClassCode* node = nullptr;   // script class "Node" extends "Keeper": members next (0), other (1)
  ClassCode* plain = nullptr;  // script class "Plain": member next (0)
};

#endif  // QM_ENGINE_VM_TESTS_COLLECTORFIXTURE_H
