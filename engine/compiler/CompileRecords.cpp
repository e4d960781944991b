/*
 * Implements the operations of the compile records. Module adds keep each short-name list, its
 * record list and its hash set in step. CompileFuncCode gives locals dense slots and routes every
 * emitted node by sideFlag, either to the output body or to the side lists. MergeCode later
 * splices the side lists into the body and shifts the jump targets registered while in side mode
 * by the body length at that moment. QMCompileCatch frees its records before its constant strings,
 * because linked nodes point at those strings.
 */
#include "CompileRecords.h"

#include <algorithm>

#include "CodeBase.h"

// Keeps entry i of functionNames naming functions[i]; there is no duplicate check here, so callers
// test FindFunction before adding.
void CompileModuleCode::AddFunction(const std::string& shortName, std::unique_ptr<FunctionCode> fn) {
  functionNameSet.insert(shortName);
  functionNames.push_back(shortName);
  functions.push_back(std::move(fn));
}

void CompileModuleCode::AddClass(const std::string& shortName, std::unique_ptr<ClassCode> cls) {
  classNameSet.insert(shortName);
  classNames.push_back(shortName);
  classes.push_back(std::move(cls));
}

// ---------------------------------------------------------------------------
// CompileFuncCode

CompileFuncCode::CompileFuncCode(const char* fileName, const char* debugPath, const char* owner,
                                 const char* functionName)
    : function(std::make_unique<FunctionCode>(fileName, debugPath, owner, functionName)) {}

// Out of line: the node lists delete CodeBase objects.
CompileFuncCode::~CompileFuncCode() = default;

bool CompileFuncCode::AddParm(const char* parmName) {
  const std::string parm = parmName != nullptr ? parmName : "";
  // Parameters are read before any body var, so a name already present here can only be an earlier
  // parameter.
  if (localNames.count(parm) != 0) return false;
  parmNames.push_back(parm);
  AddLocal(parm);
  return true;
}

int32_t CompileFuncCode::AddLocal(const std::string& localName) {
  auto found = localNames.find(localName);
  if (found != localNames.end()) return found->second;
  // Slots follow declaration order: for function f(a, b) the parameters take 0 and 1, and the
  // first var in the body takes 2.
  const int32_t slot = localCount++;
  localNames.emplace(localName, slot);
  if (function != nullptr) function->localNames[localName] = slot;
  return slot;
}

int32_t CompileFuncCode::FindLocal(const std::string& localName) const {
  auto found = localNames.find(localName);
  return found == localNames.end() ? -1 : found->second;
}

CodeBase* CompileFuncCode::AddCode(std::unique_ptr<CodeBase> node) {
  // The returned pointer stays valid as the list grows, because the vector holds unique_ptrs and
  // not the nodes themselves.
  if (sideFlag != 0) {
    sideCode.push_back(std::move(node));
    return sideCode.back().get();
  }
  return function->AddCode(std::move(node));
}

void CompileFuncCode::AddAfterCode(std::unique_ptr<CodeBase> node) {
  (sideFlag != 0 ? sideDeferredCode : deferredCode).push_back(std::move(node));
}

void CompileFuncCode::MergeAfterCode() {
  std::vector<std::unique_ptr<CodeBase>>& pending = sideFlag != 0 ? sideDeferredCode : deferredCode;
  std::vector<std::unique_ptr<CodeBase>> taken;
  // Moving the queue out leaves it empty for the next statement; replaying it backwards turns a
  // queue of x++ then y++ into the order y++ then x++.
  taken.swap(pending);
  for (auto node = taken.rbegin(); node != taken.rend(); ++node) AddCode(std::move(*node));
}

void CompileFuncCode::MergeCode() {
  // Side code starts at index base; a side target holding 3, merged into a 10-node body, becomes
  // 13.
  const int32_t base = static_cast<int32_t>(function->codes.size());
  for (int32_t* target : m_sideTargets) *target += base;
  m_sideTargets.clear();
  for (auto& node : sideCode) function->AddCode(std::move(node));
  sideCode.clear();
  for (auto& node : sideDeferredCode) function->AddCode(std::move(node));
  sideDeferredCode.clear();
}

int32_t CompileFuncCode::EmitPosition() const {
  const size_t size = sideFlag != 0 ? sideCode.size() : function->codes.size();
  return static_cast<int32_t>(size) - 1;
}

void CompileFuncCode::SetJumpTarget(int32_t& target, int32_t position) {
  target = position;
  // Each target is registered only once, so MergeCode shifts it once even when it is set again.
  if (sideFlag != 0 && std::find(m_sideTargets.begin(), m_sideTargets.end(), &target) ==
                           m_sideTargets.end()) {
    m_sideTargets.push_back(&target);
  }
}

// ---------------------------------------------------------------------------
// QMCompileCatch

QMCompileCatch::~QMCompileCatch() {
  // Records first (their nodes point at constant strings), the strings last.
  DeleteCompileRecords();
  // These run after the records are gone, so no node is left pointing at a freed string.
  constants.clear();
  constStrings.clear();
}

bool QMCompileCatch::HasFailedFile() const {
  for (const auto& entry : files) {
    if (entry.second->failed) return true;
  }
  return false;
}

// Named constants, constant strings and loggerFunction are left in place.
void QMCompileCatch::DeleteCompileRecords() {
  imports.clear();
  files.clear();
  modules.clear();
}
