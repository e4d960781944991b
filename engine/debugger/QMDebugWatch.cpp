// The debugger's answers to evaluate and stack requests: resolving a watch
// expression against one frame of the stopped interpreter, and describing
// its call stack. Each request sends exactly one frame.
//
// Everything runs on the connection thread under the debugger's lock, and
// an evaluation reads only once every interpreter in kernel mode stands
// still in the break (AwaitStandstill): no store is in flight while it
// reads, and none starts before it has read, so its holds never refuse the
// program's own stores. A container that the walk looks into is held
// shared (on its lock word) until the answer is written, as a native method
// that holds it across a script callback may be changing it; a global or
// member variable is read under a shared hold of its own word; a refused
// hold is answered with the error frame.
#include <chrono>
#include <thread>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "ContainerWalk.h"
#include "DebugCompile.h"
#include "DebugTarget.h"
#include "DebugValue.h"
#include "FunctionCode.h"
#include "ProgramTables.h"
#include "QMDebug.h"
#include "QMObjectHandle.h"

namespace {

// Shared holds taken during one walk, given back when it ends.
class WalkHolds {
 public:
  explicit WalkHolds(int32_t readerIndex) : m_readerIndex(readerIndex) {}
  ~WalkHolds() {
    for (auto& [word, hold] : m_held) word->ReleaseShared(hold);
  }
  WalkHolds(const WalkHolds&) = delete;
  WalkHolds& operator=(const WalkHolds&) = delete;
  bool Hold(ClassObject* object) { return HoldWord(object->lockWord); }
  // The value of a global or member variable, read under a shared hold of
  // its handle: another interpreter stores into it only while holding it
  // exclusively, so the read is ordered after that store (and none runs
  // while it is read). Null for no handle or a refused hold.
  const QMObject* HeldValue(QMObjectHandle* handle) {
    if (handle == nullptr || !HoldWord(handle->lockWord)) return nullptr;
    return &handle->value;
  }

 private:
  bool HoldWord(LockWord& word) {
    if (m_readerIndex <= 0) return false;
    const SharedHold hold = word.TryShared(m_readerIndex);
    if (hold == SharedHold::kRefused) return false;
    m_held.emplace_back(&word, hold);
    return true;
  }

  int32_t m_readerIndex;
  std::vector<std::pair<LockWord*, SharedHold>> m_held;
};

// Counts a watch request among the debugger's readers for its whole
// length: interpreters entering kernel mode meanwhile stand until it ends.
class ReadingProgram {
 public:
  explicit ReadingProgram(DebugHooks& hooks) : m_hooks(hooks) {
    m_hooks.readers.fetch_add(1, std::memory_order_seq_cst);
  }
  ~ReadingProgram() { m_hooks.readers.fetch_sub(1, std::memory_order_seq_cst); }
  ReadingProgram(const ReadingProgram&) = delete;
  ReadingProgram& operator=(const ReadingProgram&) = delete;

 private:
  DebugHooks& m_hooks;
};

// cls raised by count parent levels; null when the chain runs out.
ClassCode* Raised(ClassCode* cls, int32_t count) {
  for (int32_t i = 0; i < count && cls != nullptr; ++i) cls = cls->parent;
  return cls;
}

// The member name of object, looked up from cls (a level of its chain)
// upwards and read under its hold; null when none or refused.
const QMObject* MemberOf(WalkHolds& holds, ClassObject* object, ClassCode* cls, const std::string& name) {
  if (cls == nullptr) return nullptr;
  return holds.HeldValue(object->GetProperty(cls->FindProperty(name)));
}

// The frame's local cell name; null when the function has no such local.
const QMObject* LocalOf(const DebugFrameRecord& frame, const std::string& name) {
  if (frame.locals == nullptr || frame.function == nullptr) return nullptr;  // a native frame has none
  auto found = frame.function->localNames.find(name);
  if (found == frame.function->localNames.end() || found->second < 0) return nullptr;
  return &frame.locals[found->second];
}

// The walk of a container shown as shape; null for other shapes.
const ContainerWalk* WalkOfShape(BuiltinShape shape) {
  switch (shape) {
    case BuiltinShape::kArray: return &ContainerWalkOf(ContainerKind::kArray);
    case BuiltinShape::kList: return &ContainerWalkOf(ContainerKind::kList);
    case BuiltinShape::kMap: return &ContainerWalkOf(ContainerKind::kMap);
    default: return nullptr;
  }
}

// The element a watch subscript names in a container of kind. A Map takes
// a string or int subscript by its value (texts can share a key number), a
// float by its key number, and one in angle brackets as the key number
// itself; a sequence takes the number as a position.
ContainerSubscript SubscriptOf(ContainerKind kind, int32_t pathKind, int32_t subscriptClass, const std::string& text,
                               int64_t number) {
  ContainerSubscript subscript;
  subscript.text = text;
  subscript.number = number;
  if (kind != ContainerKind::kMap) return subscript;
  if (pathKind == DEBUG_PATH_ANGLE && subscriptClass != DEBUG_SUBSCRIPT_STRING) {
    subscript.form = ContainerSubscript::kKeyNumber;
  } else if (subscriptClass == DEBUG_SUBSCRIPT_STRING) {
    subscript.form = ContainerSubscript::kText;
  } else if (subscriptClass == DEBUG_SUBSCRIPT_INTEGER) {
    subscript.form = ContainerSubscript::kIntBits;
  } else {
    subscript.form = ContainerSubscript::kFloatBits;
  }
  return subscript;
}

}  // namespace

bool QMDebug::AwaitStandstill() {
  if (m_target == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStandstillMs);
  // Interpreters stand at their next node: a few yields, then short sleeps.
  for (int32_t round = 0;; ++round) {
    if (!AtBreak()) return false;
    if (m_target->KernelInterpretersStand()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

bool QMDebug::SelectFrame(int32_t f, DebugFrameRecord& out) {
  QuillmarVM3* stopped = m_stopped.load(std::memory_order_relaxed);
  if (!Paused() || stopped == nullptr) return false;
  auto stack = m_stacks.find(stopped);
  if (stack == m_stacks.end()) return false;
  const std::vector<DebugFrameRecord> frames = stack->second->Frames();
  if (frames.empty()) return false;
  const auto depth = static_cast<int32_t>(frames.size());
  out = f >= 0 && f < depth ? frames[static_cast<size_t>(depth - 1 - f)] : frames.back();
  return true;
}

void QMDebug::SendValue(const QMObject& value) {
  SendMsg payload;
  QMObjectToSendMsg(*m_target, m_readerIndex, value, payload, true);
  m_connection.SendFrame(DEBUG_MSG_VALUE, payload);
}

void QMDebug::DebugPrint(const char* expression, int32_t f) {
  const DebugCompile parsed(expression);
  const ReadingProgram reading(*this);
  const uint64_t releases = m_releases.load(std::memory_order_relaxed);
  const bool stood = !parsed.names.empty() && AwaitStandstill();
  PlatformLockGuard hold(m_lock);
  DebugFrameRecord frame;
  if (!StillStanding(stood, releases) || !SelectFrame(f, frame)) {
    m_connection.PropertyErr();
    return;
  }
  const ProgramTables& program = m_target->Program();
  const ModuleCode* module = parsed.hasModule ? program.FindModule(parsed.module) : nullptr;
  WalkHolds holds(m_readerIndex);
  const QMObject* current = nullptr;
  int32_t superCount = 0;
  for (size_t i = 0; i < parsed.names.size(); ++i) {
    const std::string& name = parsed.names[i];
    const int32_t kind = parsed.kinds[i];
    const bool onObject = current != nullptr && current->type == QM_TYPE_CLASS_OBJECT;
    if (kind == DEBUG_PATH_NAME && name == "super") {
      if (frame.self == nullptr && !onObject) return m_connection.PropertyErr();
      ++superCount;
      continue;
    }
    if (kind != DEBUG_PATH_NAME) {
      std::string text;
      int64_t number = 0;
      const int32_t subscriptClass = PathIsContainer(name, text, number);
      if (subscriptClass == DEBUG_SUBSCRIPT_OTHER) continue;
      if (!onObject) return m_connection.PropertyErr();
      ClassObject* object = current->value.objectVal;
      const ContainerWalk* walk = WalkOfShape(m_target->ShapeOfClass(object->GetQMClassIndex()));
      if (walk == nullptr) return m_connection.PropertyErr();
      if (!holds.Hold(object)) return m_connection.PropertyErr();
      const ContainerKind container = walk->Kind();
      // An Array has no element by a string.
      if (container == ContainerKind::kArray && subscriptClass == DEBUG_SUBSCRIPT_STRING) {
        return m_connection.PropertyErr();
      }
      void* state = object->GetUserParm();
      const IQMObject* element =
          state != nullptr ? walk->Find(state, SubscriptOf(container, kind, subscriptClass, text, number)) : nullptr;
      if (element != nullptr) {
        current = &static_cast<const QMObjectHandle*>(element)->value;
      } else if (container != ContainerKind::kList) {
        return m_connection.PropertyErr();
      }  // a List past its ends: the List itself
      continue;
    }
    const QMObject* found = nullptr;
    if (current != nullptr) {
      if (!onObject) return m_connection.PropertyErr();
      ClassObject* object = current->value.objectVal;
      found = MemberOf(holds, object, Raised(object->GetClass(), superCount), name);
    } else if (module != nullptr) {
      auto variable = module->variables.find(name);
      if (variable != module->variables.end()) found = holds.HeldValue(program.GlobalAt(variable->second));
    } else {
      found = LocalOf(frame, name);
      if (found == nullptr && frame.self != nullptr) {
        found = MemberOf(holds, frame.self, Raised(frame.self->GetClass(), superCount), name);
      }
      const ModuleCode* own = frame.function != nullptr ? frame.function->ownerModule : nullptr;
      if (found == nullptr && own != nullptr) {
        auto variable = own->variables.find(name);
        if (variable != own->variables.end()) found = holds.HeldValue(program.GlobalAt(variable->second));
      }
      if (found == nullptr) found = holds.HeldValue(program.GlobalAt(program.FindGlobal(name)));
    }
    if (found == nullptr) return m_connection.PropertyErr();
    current = found;
  }
  if (current == nullptr) return m_connection.PropertyErr();
  SendValue(*current);
}

void QMDebug::DebugProperty(const char* expression, int32_t f) {
  const DebugCompile parsed(expression);
  const ReadingProgram reading(*this);
  const uint64_t releases = m_releases.load(std::memory_order_relaxed);
  const bool stood = !parsed.names.empty() && AwaitStandstill();
  PlatformLockGuard hold(m_lock);
  DebugFrameRecord frame;
  if (!StillStanding(stood, releases) || !SelectFrame(f, frame)) return m_connection.PropertyErr();
  size_t first = 0;
  int32_t superCount = 0;
  for (; first < parsed.names.size() && parsed.names[first] == "super"; ++first) {
    if (frame.self == nullptr) return m_connection.PropertyErr();
    ++superCount;
  }
  if (first == parsed.names.size()) return m_connection.PropertyErr();
  const std::string& name = parsed.names[first];
  WalkHolds holds(m_readerIndex);
  const QMObject* found = LocalOf(frame, name);
  if (found == nullptr) {
    if (frame.self == nullptr) return m_connection.PropertyErr();
    found = MemberOf(holds, frame.self, Raised(frame.self->GetClass(), superCount), name);
    if (found == nullptr) return m_connection.PropertyErr();
  }
  SendValue(*found);
}

void QMDebug::DebugStack() {
  PlatformLockGuard hold(m_lock);
  QuillmarVM3* stopped = m_stopped.load(std::memory_order_relaxed);
  auto stack = stopped != nullptr ? m_stacks.find(stopped) : m_stacks.end();
  auto record = stopped != nullptr ? m_stepping.find(stopped) : m_stepping.end();
  if (!Paused() || stack == m_stacks.end() || record == m_stepping.end()) return m_connection.PropertyErr();
  const std::vector<DebugFrameRecord> frames = stack->second->Frames();
  SendMsg payload;
  payload.AddInt(static_cast<int32_t>(frames.size()));
  for (size_t k = frames.size(); k-- > 0;) {
    const FunctionCode* function = frames[k].function;
    // The innermost frame stands at the stop's line; each outer one at the
    // line where it called the frame inside it.
    const int32_t line = k + 1 == frames.size() ? record->second.lastLine : frames[k + 1].callLine;
    payload.AddString(function != nullptr ? function->file.c_str() : "");
    payload.AddString(function != nullptr ? function->name.c_str() : "");
    payload.AddInt(line);
    payload.AddString(function != nullptr ? function->debugPath.c_str() : "");
  }
  m_connection.SendData(DEBUG_MSG_STACK, payload.GetData(), static_cast<int32_t>(payload.GetSize()));
}
