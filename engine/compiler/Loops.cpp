// while, do, for and foreach (foreach_reverse).
//
// Layouts (a target is the index of the node before the one to run next):
//   while:   [condition, exit jump] body, back goto (-> before the condition)
//   do:      body, [condition, jump-if-true (-> before the body)]
//   for:     init, entry goto, step, [condition, exit jump], body, back goto
//            (-> before the step); the entry goto skips the step on the
//            first pass. The condition is compiled before the step but
//            placed after it: its nodes wait in the function's side code.
//   foreach: container, CodeForEach3, CodeForEachNext3, body, back goto
//            (-> before the next node), CodeForEachEnd3.
// A condition that folds to a constant is decided now: true emits no test,
// false a goto out of the loop (or, for do, nothing).
#include <memory>

#include "CodeNodes.h"
#include "QMCompile3.h"

namespace {

// Points every goto of a jump list at target.
void Patch(const CompileFuncCode::JumpList& list, int32_t target) {
  for (CodeGoto3* jump : list.gotos) jump->target = target;
}

}  // namespace

COMPILE_STATE QMCompile3::ReadWhile() {
  CompileFuncCode* func = CurrentFunc();
  if (!ExpectOpenParen()) return CS_ERROR;
  const int32_t loopStart = CurrentIndex();
  auto backGoto = std::make_unique<CodeGoto3>(m_line);
  backGoto->target = loopStart;

  int32_t line = 0;
  std::optional<QMObject> constant;
  if (!ReadAndEmitCondition(line, constant)) return CS_ERROR;
  int32_t* exitJump = nullptr;
  if (!constant.has_value()) {
    func->MergeAfterCode();
    exitJump = AppendConditionJump(CODE_JUMP_FALSE, line);
  } else if (!IsTrue(*constant)) {
    exitJump = AppendGoto(line);
  }

  func->breakLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  func->continueLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  if (ReadBody(false) == CS_ERROR) return CS_ERROR;
  AddCode(std::move(backGoto));
  const int32_t end = CurrentIndex();
  if (exitJump != nullptr) *exitJump = end;
  Patch(func->breakLists.back(), end);
  Patch(func->continueLists.back(), loopStart);
  func->breakLists.pop_back();
  func->continueLists.pop_back();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadDoWhile() {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  const int32_t loopStart = CurrentIndex();
  func->breakLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  func->continueLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  if (ReadBody(false) == CS_ERROR) return CS_ERROR;
  Patch(func->continueLists.back(), CurrentIndex());  // continue runs the condition
  func->continueLists.pop_back();

  if (ReadCommandNoNotes() != CS_WHILE) {
    SetLastErr("[%s:%d] \"%s\" : the front must be 'while'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  if (!ExpectOpenParen()) return CS_ERROR;
  int32_t line = 0;
  std::optional<QMObject> constant;
  if (!ReadAndEmitCondition(line, constant)) return CS_ERROR;
  if (!constant.has_value()) {
    func->MergeAfterCode();
    *AppendConditionJump(CODE_JUMP_TRUE, m_line) = loopStart;
  } else if (IsTrue(*constant)) {
    *AppendGoto(line) = loopStart;
  }
  Patch(func->breakLists.back(), CurrentIndex());
  func->breakLists.pop_back();

  if (ReadCommandNoNotes() != CS_SEMICOLON) {
    SetLastErr("[%s:%d] \"%s\" : the front must be ';'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadFor() {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  if (!ExpectOpenParen()) return CS_ERROR;
  // A header piece is one statement: a keyword statement cannot stand there.
  auto headerPiece = [&](COMPILE_STATE stop, int32_t end1, int32_t end2) -> bool {
    if (stop == CS_END) {
      ReportEndOfText(")");
      return false;
    }
    if (stop != end1 && stop != end2) {
      const CompileInfo& last = m_tokens.back();
      SetLastErr("[%s:%d] \"%s\" : syntax error!", file, last.line, last.text.c_str());
      return false;
    }
    return m_tokens.empty() || AnalysisExpres(false) != CS_ERROR;
  };

  // Init pieces, separated by ",", up to ";".
  for (;;) {
    const COMPILE_STATE stop = CopyExpres(CS_SEMICOLON, CS_COMMA);
    if (!headerPiece(stop, CS_SEMICOLON, CS_COMMA)) return CS_ERROR;
    if (stop == CS_SEMICOLON) break;
  }
  int32_t* entryGoto = AppendGoto(m_line);
  const int32_t stepStart = CurrentIndex();

  // The condition, compiled now into the side code; its jump targets are
  // side positions that MergeCode moves with it.
  int32_t* exitJump = nullptr;
  const COMPILE_STATE conditionStop = CopyExpres(CS_SEMICOLON, 0);
  if (conditionStop == CS_END) return ReportEndOfText(")");
  if (conditionStop != CS_SEMICOLON) {
    const CompileInfo& last = m_tokens.back();
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, last.line, last.text.c_str());
    return CS_ERROR;
  }
  if (!m_tokens.empty()) {
    const int32_t line = m_tokens.front().line;
    m_tokenIndex = 0;
    ExpresInfo condition;
    if (AnalysisRight(CONTEXT_STATEMENT, condition) == CS_ERROR) return CS_ERROR;
    func->sideFlag = 1;
    std::optional<QMObject> constant;
    const bool emitted = EmitCondition(condition, constant);
    if (emitted) {
      func->MergeAfterCode();
      if (!constant.has_value()) {
        exitJump = AppendConditionJump(CODE_JUMP_FALSE, line);
      } else if (!IsTrue(*constant)) {
        exitJump = AppendGoto(line);
      }
    }
    func->sideFlag = 0;
    if (!emitted) return CS_ERROR;
  }

  // Step pieces, separated by ",", up to ")".
  for (;;) {
    const COMPILE_STATE stop = CopyExpres(CS_RPAREN, CS_COMMA);
    if (!headerPiece(stop, CS_RPAREN, CS_COMMA)) return CS_ERROR;
    if (stop == CS_RPAREN) break;
  }
  *entryGoto = CurrentIndex();  // the first pass enters at the condition
  func->MergeCode();

  func->breakLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  func->continueLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  if (ReadBody(false) == CS_ERROR) return CS_ERROR;
  *AppendGoto(m_line) = stepStart;
  const int32_t end = CurrentIndex();
  if (exitJump != nullptr) *exitJump = end;
  Patch(func->breakLists.back(), end);
  Patch(func->continueLists.back(), stepStart);
  func->breakLists.pop_back();
  func->continueLists.pop_back();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadForEach(bool reverse) {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  auto expect = [&](COMPILE_STATE code, const char* format) {
    if (ReadCommandNoNotes() == code) return true;
    SetLastErr(format, file, TokenLine(), TokenText());
    return false;
  };
  // A loop variable: a name a local can have; found or added.
  auto variable = [&](int32_t& slot) {
    const COMPILE_STATE code = ReadCommandNoNotes();
    const std::string name = TokenText();
    if (code != CS_WORD || CheckNum(name) != NUM_NONE || name.find_first_of(".:") != std::string::npos ||
        GetConst(name) != nullptr) {
      SetLastErr("[%s:%d] \"%s\" : syntax error!", file, TokenLine(), name.c_str());
      return false;
    }
    slot = func->AddLocal(name);
    return true;
  };

  if (!expect(CS_LPAREN, "[%s:%d] \"%s\" : the front must be '('!")) return CS_ERROR;
  int32_t keySlot = 0;
  int32_t valueSlot = 0;
  if (!variable(keySlot)) return CS_ERROR;
  if (!expect(CS_COMMA, "[%s:%d] \"%s\" : the front must be ','!")) return CS_ERROR;
  if (!variable(valueSlot)) return CS_ERROR;
  if (valueSlot == keySlot) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  if (!expect(CS_COLON, "[%s:%d] \"%s\" : the front must be ':'!")) return CS_ERROR;

  const COMPILE_STATE stop = CopyExpres(CS_RPAREN, 0);
  if (stop == CS_END) return ReportEndOfText(")");
  if (m_tokens.empty() || stop != CS_RPAREN) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  m_tokenIndex = 0;
  ExpresInfo container;
  if (AnalysisRight(CONTEXT_STATEMENT, container) == CS_ERROR) return CS_ERROR;
  const int32_t line = RecordLine(container);
  if (ReadQMObject(container).has_value()) {
    SetLastErr("[%s:%d] \"%s\" : can't 'foreach'!", file, line, container.ExpersStr(true).c_str());
    return CS_ERROR;
  }
  // The container is always pushed: the loop node takes it from the stack.
  if (!ReadExpres(container)) return CS_ERROR;
  func->MergeAfterCode();
  auto start = std::make_unique<CodeForEach3>(line);
  start->source.kind = OPERAND_STACK;
  start->source.consume = 1;
  start->keySlot = keySlot;
  start->valueSlot = valueSlot;
  start->reverse = reverse ? 1 : 0;
  auto* loop = static_cast<CodeForEach3*>(AddCode(std::move(start)));

  const int32_t head = CurrentIndex();
  auto next = std::make_unique<CodeForEachNext3>(line);
  next->keySlot = keySlot;
  next->valueSlot = valueSlot;
  auto* step = static_cast<CodeForEachNext3*>(AddCode(std::move(next)));
  loop->bodyPosition = CurrentIndex();

  func->breakLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  func->continueLists.push_back(CompileFuncCode::JumpList{{}, func->tryDepth});
  func->foreachDelFlags.push_back(0);
  const COMPILE_STATE body = ReadBody(false);
  if (body == CS_ERROR) return CS_ERROR;
  if (body == CS_BREAK) {
    SetLastErr("[%s:%d] \"break\" : useless code!", file, m_tokens.front().line);
    return CS_ERROR;
  }
  *AppendGoto(m_line) = head;
  AddCode(std::make_unique<CodeForEachEnd3>(m_line));
  const int32_t exit = CurrentIndex();
  loop->exitPosition = exit;
  step->exitPosition = exit;
  Patch(func->breakLists.back(), exit - 1);  // break ends the iteration at the end node
  Patch(func->continueLists.back(), head);
  loop->deleting = func->foreachDelFlags.back();
  func->breakLists.pop_back();
  func->continueLists.pop_back();
  func->foreachDelFlags.pop_back();
  return CS_DONE;
}
