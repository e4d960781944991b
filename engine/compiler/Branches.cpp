// if/else and switch.
//
// An if whose condition folds to a constant is decided now: a true one
// emits no test, a false one a goto past the then-part (both parts are still
// compiled, so their errors are reported). A switch always compiles to a
// switch node on the run-time value, also when the key is a constant: the
// entry point and the fall-through from one case body into the next are then
// exactly those of a variable key with the same value.
//
// Case bodies. A case's target is the node before its body, so the key
// enters at the body's first node; stacked labels (case 1: case 2: ...)
// share the body of the last one. A case whose body is a lone break keeps
// its label: its target is that break, which leaves the switch.
#include <memory>
#include <vector>

#include "CodeNodes.h"
#include "QMCompile3.h"

COMPILE_STATE QMCompile3::ReadIF() {
  CompileFuncCode* func = CurrentFunc();
  // An "else if" chain is read here branch after branch, not as an if
  // nested in the else part: a chain of any length nests no deeper than one
  // if. Every branch's end goto leaves the whole chain.
  std::vector<int32_t*> endGotos;
  for (;;) {
    if (!ExpectOpenParen()) return CS_ERROR;
    int32_t line = 0;
    std::optional<QMObject> constant;
    if (!ReadAndEmitCondition(line, constant)) return CS_ERROR;
    int32_t* falseJump = nullptr;
    if (!constant.has_value()) {
      func->MergeAfterCode();  // the condition's increments run before the test
      falseJump = AppendConditionJump(CODE_JUMP_FALSE, line);
    } else if (!IsTrue(*constant)) {
      falseJump = AppendGoto(line);
    }

    if (ReadBody(false) == CS_ERROR) return CS_ERROR;
    endGotos.push_back(AppendGoto(m_line));
    if (falseJump != nullptr) *falseJump = CurrentIndex();  // past the end goto

    if (ReadCommandNoNotes() != CS_ELSE) {
      PushBackToken();
      break;
    }
    if (ReadCommandNoNotes() == CS_IF) continue;  // the next branch of the chain
    PushBackToken();
    if (ReadBody(false) == CS_ERROR) return CS_ERROR;
    break;
  }
  const int32_t end = CurrentIndex();
  for (int32_t* target : endGotos) *target = end;
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadSwitch() {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  if (!ExpectOpenParen()) return CS_ERROR;
  ExpresInfo key;
  int32_t line = 0;
  if (!ReadCondition(key, line)) return CS_ERROR;
  func->breakLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  if (!ReadExpres(key)) return CS_ERROR;  // a constant key is pushed like any other
  func->MergeAfterCode();
  auto* node = static_cast<CodeSwitch3*>(AddCode(std::make_unique<CodeSwitch3>(line)));

  if (ReadCommandNoNotes() != CS_LBRACE) {
    SetLastErr("[%s:%d] \"%s\" : the front must be '{'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  for (;;) {
    const COMPILE_STATE code = ReadCommandNoNotes();
    COMPILE_STATE result;
    if (code == CS_CASE) {
      result = ReadCase(*node);
    } else if (code == CS_DEFAULT) {
      result = ReadDefault(*node);
    } else if (code == CS_RBRACE) {
      break;
    } else {
      SetLastErr("[%s:%d] \"%s\" : the front must be 'case' or 'default'!", file, TokenLine(), TokenText());
      return CS_ERROR;
    }
    if (result == CS_ERROR) return CS_ERROR;
  }

  const int32_t end = CurrentIndex();
  if (node->defaultTarget == -1) node->defaultTarget = end;  // a key without a case leaves the switch
  for (CodeGoto3* jump : func->breakLists.back().gotos) jump->target = end;
  func->breakLists.pop_back();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadCase(CodeSwitch3& node) {
  const char* file = m_displayName.c_str();
  const COMPILE_STATE stop = CopyExpres(CS_COLON, 0);
  if (stop == CS_END) return ReportEndOfText("}");
  if (m_tokens.empty() || stop != CS_COLON) {
    SetLastErr("[%s:%d] \"%s\" : case only is a const,number,string or bool!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  m_tokenIndex = 0;
  ExpresInfo label;
  if (AnalysisRight(CONTEXT_STATEMENT, label) == CS_ERROR) return CS_ERROR;
  const std::string text = label.ExpersStr(true);
  const int32_t line = RecordLine(label);
  std::optional<QMObject> value = ReadQMObject(label);
  if (!value.has_value()) {
    SetLastErr("[%s:%d] \"%s\" : case only is a const,number,string or bool!", file, line, text.c_str());
    return CS_ERROR;
  }
  const int32_t target = CurrentIndex();
  const int32_t added = value->type == QM_TYPE_STRING
                            ? node.AddTextCase(value->value.stringVal->GetText(), target)
                            : node.AddCase(value->type, CodeSwitch3::WordKey(*value), target);
  if (added == CodeSwitch3::CASE_DUPLICATE) {
    SetLastErr("[%s:%d] \"%s\" : case mul repeat!", file, line, text.c_str());
    return CS_ERROR;
  }
  if (added == CodeSwitch3::CASE_TYPE_ERROR) {
    SetLastErr("[%s:%d] \"%s\" : case type err!", file, line, text.c_str());
    return CS_ERROR;
  }
  // Stacked labels share the body after the last of them.
  const COMPILE_STATE next = ReadCommandNoNotes();
  PushBackToken();
  if (next == CS_CASE) return CS_DONE;
  return ReadBody(true) == CS_ERROR ? CS_ERROR : CS_DONE;
}

COMPILE_STATE QMCompile3::ReadDefault(CodeSwitch3& node) {
  if (ReadCommandNoNotes() != CS_COLON) {
    SetLastErr("[%s:%d] \"%s\" : the front must be ':'!", m_displayName.c_str(), TokenLine(), TokenText());
    return CS_ERROR;
  }
  node.defaultTarget = CurrentIndex();  // a later default replaces it
  return ReadBody(true) == CS_ERROR ? CS_ERROR : CS_DONE;
}
