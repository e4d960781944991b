/*
 * Keeps a call stack per interpreter, the break points and the stepping records, all read and
 * written under m_lock, and decides when an interpreter stops. On entry an interpreter calls
 * PushFuncLine then PushFunc, on return PopFuc, and CheckBreakPoint for each line it reports. A
 * stop writes the stepping record and sends a break frame through the connection. Client commands
 * edit the break-point table or set a step mode, and each run command lowers the pause flag
 * through Release while it still holds the lock. InterpreterEnded drops an interpreter's records,
 * so a later interpreter at the same address starts clean.
 */
#include "QMDebug.h"

#include <algorithm>
#include <cstring>

#include "FunctionCode.h"

namespace {

// A client path with '\' read as '/'. A client frame holds at most 1024
// payload bytes, so no real path is longer than this.
constexpr size_t kMaxPath = 4096;

// Null reads as empty, and strnlen caps the text at kMaxPath - 1 bytes, so a path without a NUL is
// never read further; "a\\b.qm" becomes "a/b.qm".
std::string ClientPath(const char* path) {
  std::string converted(path != nullptr ? path : "", path != nullptr ? strnlen(path, kMaxPath - 1) : 0);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return converted;
}

}  // namespace

// ---- VMDebugInfo --------------------------------------------------------------------

void VMDebugInfo::Push(FunctionCode* function, ClassObject* self, QMObject* locals) {
  // The pending line is consumed even when the frame is only counted, so it never attaches to a
  // later push.
  const int32_t line = m_pendingLine;
  m_pendingLine = 0;
  // After one overflow every further push is counted too, so pops undo counted frames before
  // stored ones and the stored records keep their push order.
  if (m_overflow > 0 || m_top == kMaxFrames) {
    ++m_overflow;
    return;
  }
  m_frames[static_cast<size_t>(m_top++)] = DebugFrameRecord{line, function, self, locals};
}

void VMDebugInfo::Pop() {
  if (m_overflow > 0) {
    --m_overflow;
  } else if (m_top > 0) {
    m_frames[static_cast<size_t>(--m_top)] = DebugFrameRecord{};
  }
}

// Only the m_top stored frames are copied; overflowed frames count in Depth but never appear here.
std::vector<DebugFrameRecord> VMDebugInfo::Frames() const {
  return std::vector<DebugFrameRecord>(m_frames.begin(), m_frames.begin() + m_top);
}

// ---- QMDebug ------------------------------------------------------------------------------

QMDebug::QMDebug(int32_t port, std::unique_ptr<DebugTarget> target)
    : m_target(std::move(target)), m_connection(this, m_target.get()), m_port(port) {}

QMDebug::~QMDebug() {
  // The connection's threads call into the tables below: they end first.
  m_connection.Stop();
}

void QMDebug::Start() {
  // The flag is raised before the socket listens, so a client that connects at once finds the
  // program already held.
  Pause();
  m_connection.StartListen(m_port);
}

void QMDebug::ClientGone() {
  PlatformLockGuard hold(m_lock);
  m_breakPoints.clear();
  m_stepping.clear();
  Release();
}

VMDebugInfo& QMDebug::StackOf(QuillmarVM3* vm) {
  std::unique_ptr<VMDebugInfo>& stack = m_stacks[vm];
  if (stack == nullptr) stack = std::make_unique<VMDebugInfo>();
  return *stack;
}

void QMDebug::PushFuncLine(QuillmarVM3* vm, int32_t line) {
  PlatformLockGuard hold(m_lock);
  StackOf(vm).SetPendingLine(line);
}

void QMDebug::PushFunc(QuillmarVM3* vm, FunctionCode* function, ClassObject* self, QMObject* locals) {
  PlatformLockGuard hold(m_lock);
  StackOf(vm).Push(function, self, locals);
}

void QMDebug::PopFuc(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  auto found = m_stacks.find(vm);
  if (found != m_stacks.end()) found->second->Pop();
}

// A break point stops whatever the stepping state. Otherwise a stepping record is required: with
// savedDepth 3, kStepOut stops only at depth 2 or less, kNext at 3 or less, and kStepInto at any
// depth. Without a call stack the depth rules are skipped, and in every mode the line in lastLine
// never stops.
void QMDebug::CheckBreakPoint(QuillmarVM3* vm, FunctionCode* function, int32_t line, ClassObject*) {
  PlatformLockGuard hold(m_lock);
  auto points = m_breakPoints.find(function->debugPath);
  const bool breakPoint = points != m_breakPoints.end() &&
                          std::find(points->second.begin(), points->second.end(), line) != points->second.end();
  if (!breakPoint) {
    auto record = m_stepping.find(vm);
    if (record == m_stepping.end()) return;
    BreakIngInfo& step = record->second;
    auto stack = m_stacks.find(vm);
    if (stack != m_stacks.end()) {
      const int32_t depth = stack->second->Depth();
      if (step.mode == BreakIngInfo::kStepOut && depth >= step.savedDepth) return;
      if (step.mode == BreakIngInfo::kNext && depth > step.savedDepth) return;
    }
    if (line == step.lastLine) return;
  }
  Stop(vm, function, line);
}

// Runs under CheckBreakPoint's lock, so the record is written and the break frame sent before any
// client command, which takes the same lock, can read the record or release the flag.
void QMDebug::Stop(QuillmarVM3* vm, FunctionCode* function, int32_t line) {
  m_stopped.store(vm, std::memory_order_release);
  pauseFlag.store(kPauseBreak, std::memory_order_seq_cst);
  BreakIngInfo& record = m_stepping[vm];
  record.file = function->file;
  record.function = function->name;
  record.lastLine = line;
  record.threadId = ThreadIdOf(*vm);
  // The step is over: until a new step command, only the lastLine rule holds back a stop.
  record.mode = BreakIngInfo::kNone;
  m_connection.BreakIng(record.file.c_str(), function->debugPath.c_str(), record.function.c_str(), line,
                        record.threadId);
}

void QMDebug::InterpreterEnded(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  m_stepping.erase(vm);
  m_stacks.erase(vm);
  QuillmarVM3* expected = vm;
  // m_stopped is cleared only while it still names this interpreter; another interpreter that
  // stopped later stays stopped.
  m_stopped.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// ---- client commands ----------------------------------------------------------------------

void QMDebug::AddBreakPoint(const char* path, int32_t line) {
  // The path is converted before the lock is taken; a line already listed for the path is not
  // added twice.
  std::string key = ClientPath(path);
  PlatformLockGuard hold(m_lock);
  std::vector<int32_t>& lines = m_breakPoints[std::move(key)];
  if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
}

void QMDebug::ClearBreakPoint(const char* path) {
  const std::string key = ClientPath(path);
  PlatformLockGuard hold(m_lock);
  // Null, "" and one-character paths such as "/" clear every break point.
  if (key.size() < 2) {
    m_breakPoints.clear();
  } else {
    m_breakPoints.erase(key);
  }
}

void QMDebug::BreakGo() {
  PlatformLockGuard hold(m_lock);
  // A relaxed load is enough: m_stopped is written only under the lock held here.
  if (QuillmarVM3* stopped = m_stopped.load(std::memory_order_relaxed)) m_stepping.erase(stopped);
  Release();
}

void QMDebug::SetStepMode(int32_t mode) {
  PlatformLockGuard hold(m_lock);
  QuillmarVM3* stopped = m_stopped.load(std::memory_order_relaxed);
  // With no stopped interpreter, or no record because continue erased it, the mode is dropped but
  // the flag still comes down.
  auto record = stopped != nullptr ? m_stepping.find(stopped) : m_stepping.end();
  if (record != m_stepping.end()) {
    auto stack = m_stacks.find(stopped);
    record->second.mode = mode;
    record->second.savedDepth = stack != m_stacks.end() ? stack->second->Depth() : 0;
  }
  Release();
}

void QMDebug::BreakNext() { SetStepMode(BreakIngInfo::kNext); }
void QMDebug::BreakStep() { SetStepMode(BreakIngInfo::kStepInto); }
void QMDebug::BreakStepOut() { SetStepMode(BreakIngInfo::kStepOut); }

// ---- inspection ---------------------------------------------------------------------------

std::vector<DebugFrameRecord> QMDebug::Frames(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  auto stack = m_stacks.find(vm);
  return stack != m_stacks.end() ? stack->second->Frames() : std::vector<DebugFrameRecord>();
}

int32_t QMDebug::Depth(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  auto stack = m_stacks.find(vm);
  return stack != m_stacks.end() ? stack->second->Depth() : 0;
}

bool QMDebug::HasStack(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  return m_stacks.count(vm) != 0;
}

bool QMDebug::HasSteppingRecord(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_lock);
  return m_stepping.count(vm) != 0;
}

std::map<std::string, std::vector<int32_t>> QMDebug::BreakPoints() {
  PlatformLockGuard hold(m_lock);
  // The table's transparent comparator differs from std::map's default, so the entries are copied
  // into a new map.
  return {m_breakPoints.begin(), m_breakPoints.end()};
}
