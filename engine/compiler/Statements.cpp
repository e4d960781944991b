// The statement layer: the dispatcher, blocks and bodies, and the simple
// statements (print, return, break, continue, foreach_del).
//
// A statement's tokens are first gathered into the token list (CopyExpres),
// then compiled by the reader its first token selects. Keyword statements
// (if, while, switch, ...) stop the gathering right after the keyword and
// read their own parts token by token.
//
// Jumps. A target is the index of the node BEFORE the one to run next (the
// interpreter adds 1 after every step), so a target equal to the current
// index continues with the node appended next. A break or continue that
// leaves try blocks opened since its loop or switch began says how many on
// its goto: the interpreter runs their finally parts (innermost first)
// before it lands, as a return does; from inside a finally part the jump
// ends that part, dropping a pending return or kept exception.
#include <memory>
#include <string>

#include "CodeNodes.h"
#include "QMCompile3.h"

namespace {

// Counts one level of statement nesting for as long as it lives.
class StatementDepth {
 public:
  explicit StatementDepth(int32_t& depth) : m_depth(depth) { ++m_depth; }
  ~StatementDepth() { --m_depth; }
  StatementDepth(const StatementDepth&) = delete;
  StatementDepth& operator=(const StatementDepth&) = delete;

 private:
  int32_t& m_depth;
};

// A statement of one token that must not be lost when its ";" is missing
// before a "}": each changes where control goes.
bool IsLoneStatement(int32_t code) {
  return code == CS_RETURN || code == CS_BREAK || code == CS_CONTINUE || code == CS_FOREACH_DEL;
}

}  // namespace

COMPILE_STATE QMCompile3::ReportEndOfText(const char* missing) { return ReportEndOfText(missing, m_line, m_lastToken); }

COMPILE_STATE QMCompile3::ReportEndOfText(const char* missing, int32_t line, const std::string& text) {
  SetLastErr("[%s:%d] \"%s\" : end of file, '%s' is missing!", m_displayName.c_str(), line, text.c_str(), missing);
  return CS_ERROR;
}

COMPILE_STATE QMCompile3::AnalysisExpres(bool braces) {
  if (m_tokens.empty()) return CS_DONE;  // an empty statement
  const CompileInfo& first = m_tokens.front();
  if (m_statementNesting >= kMaxStatementNesting) {
    ReportTooDeep(first.line, first.text.c_str(), kMaxStatementNesting);
    return CS_ERROR;
  }
  StatementDepth depth(m_statementNesting);

  switch (first.code) {
    case CS_VAR:
      m_tokenIndex = 1;
      return ReadVar(READ_VAR_LOCAL);
    case CS_WORD:
    case CS_LPAREN:
    case CS_INCREMENT:
    case CS_DECREMENT:
      return ReadLeftUnKnow();
    case CS_PRINT: return ReadPrint();
    case CS_LBRACE:
      if (braces && m_tokens.size() == 1) return ReadFreeBrace();
      break;
    case CS_RBRACE: return CS_RBRACE;
    case CS_SWITCH: return ReadSwitch();
    case CS_IF: return ReadIF();
    case CS_WHILE: return ReadWhile();
    case CS_DO: return ReadDoWhile();
    case CS_FOR: return ReadFor();
    case CS_BREAK: return ReadBreak();
    case CS_CONTINUE: return ReadContinue();
    case CS_FOREACH: return ReadForEach(false);
    case CS_FOREACH_REVERSE: return ReadForEach(true);
    case CS_FOREACH_DEL:
      if (m_tokens.size() == 1) return ReadForEachDel();
      break;
    case CS_RETURN: return ReadReturn();
    case CS_NEW: return ReadLeftNew();
    case CS_TRY: return ReadTry();
    case CS_SUPER: return ReadSuperFunc();
    default: break;
  }
  SetLastErr("[%s:%d] \"%s\" : the front must be ';'!", m_displayName.c_str(), first.line,
             first.text.c_str());
  return CS_ERROR;
}

COMPILE_STATE QMCompile3::ReadBlock(bool strict) {
  for (;;) {
    const COMPILE_STATE stop = CopyExpres(CS_SEMICOLON, CS_RBRACE);
    if (stop == CS_END) return ReportEndOfText("}");
    if (stop == CS_SEMICOLON && m_tokens.empty()) continue;
    if (stop == CS_RBRACE) {
      if (m_tokens.empty()) return CS_RBRACE;
      // A statement without its ";" before the "}": more than one token (or
      // any in a case block) is refused rather than dropped; a single jump
      // statement is still compiled; another single token (a name, a
      // literal) would do nothing and is dropped.
      if (strict || m_tokens.size() >= 2) {
        SetLastErr("[%s:%d] \"%s\" : the front must be ';'!", m_displayName.c_str(), TokenLine(),
                   TokenText());
        return CS_ERROR;
      }
      if (!IsLoneStatement(m_tokens.front().code)) return CS_RBRACE;
      return AnalysisExpres(true) == CS_ERROR ? CS_ERROR : CS_RBRACE;
    }
    const COMPILE_STATE result = AnalysisExpres(true);
    if (result == CS_ERROR) return CS_ERROR;
    if (result == CS_RBRACE) return CS_RBRACE;
  }
}

COMPILE_STATE QMCompile3::ReadFreeBrace() {
  return ReadBlock(false) == CS_ERROR ? CS_ERROR : CS_SEMICOLON;
}

COMPILE_STATE QMCompile3::ReadBody(bool strictBlock) {
  const COMPILE_STATE stop = CopyExpres(CS_SEMICOLON, CS_LBRACE);
  if (stop == CS_LBRACE && m_tokens.empty()) {
    return ReadBlock(strictBlock) == CS_ERROR ? CS_ERROR : CS_DONE;
  }
  if (stop == CS_END) return ReportEndOfText("}");
  if (m_tokens.empty()) return CS_DONE;  // ";" alone: an empty body
  const COMPILE_STATE result = AnalysisExpres(false);
  if (result == CS_RBRACE) {
    // A "}" where the body's statement should be.
    const CompileInfo& first = m_tokens.front();
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), first.line, first.text.c_str());
    return CS_ERROR;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Value operands and conditions, shared by the statement readers

bool QMCompile3::ReadValueOperand(ExpresInfo& record, BePushValue& operand, bool push) {
  std::optional<QMObject> constant = ReadQMObject(record);
  if (constant.has_value()) {
    operand.kind = OPERAND_NONE;
    operand.constant = constant;
    return true;
  }
  if ((record.flags & EXPRES_OPERATORS) != 0) {
    if (!ReadExpres(record)) return false;
    operand.kind = OPERAND_STACK;
    operand.consume = 1;
    return true;
  }
  return PushOneProperty(record, operand, true, push);
}

bool QMCompile3::ReadCondition(ExpresInfo& condition, int32_t& line) {
  const COMPILE_STATE stop = CopyExpres(CS_RPAREN, 0);
  if (stop == CS_END) {
    ReportEndOfText(")");
    return false;
  }
  if (stop == CS_RPAREN && m_tokens.empty()) {
    SetLastErr("[%s:%d] \"%s\" : '()' syntax error!!", m_displayName.c_str(), TokenLine(), TokenText());
    return false;
  }
  line = m_tokens.front().line;
  m_tokenIndex = 0;
  return AnalysisRight(CONTEXT_STATEMENT, condition) != CS_ERROR;
}

bool QMCompile3::EmitCondition(ExpresInfo& condition, std::optional<QMObject>& constant) {
  constant = ReadQMObject(condition);
  if (constant.has_value()) return true;
  return ReadExpres(condition);
}

bool QMCompile3::ReadAndEmitCondition(int32_t& line, std::optional<QMObject>& constant) {
  ExpresInfo condition;
  return ReadCondition(condition, line) && EmitCondition(condition, constant);
}

bool QMCompile3::ExpectOpenParen() {
  if (ReadCommandNoNotes() == CS_LPAREN) return true;
  SetLastErr("[%s:%d] \"%s\" : the front must be '('!", m_displayName.c_str(), TokenLine(),
             TokenText());
  return false;
}

int32_t* QMCompile3::AppendConditionJump(int32_t type, int32_t line) {
  auto jump = std::make_unique<CodeJump3>(type, line);
  jump->condition.kind = OPERAND_STACK;
  jump->condition.consume = 1;
  return &static_cast<CodeJump3*>(AddCode(std::move(jump)))->target;
}

int32_t* QMCompile3::AppendGoto(int32_t line) {
  return &static_cast<CodeGoto3*>(AddCode(std::make_unique<CodeGoto3>(line)))->target;
}

// ---------------------------------------------------------------------------
// Simple statements

COMPILE_STATE QMCompile3::ReadPrint() {
  if (m_tokens.size() < 2) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), m_tokens.front().line,
               m_tokens.front().text.c_str());
    return CS_ERROR;
  }
  m_tokenIndex = 1;
  ExpresInfo value;
  if (AnalysisRight(CONTEXT_STATEMENT, value) == CS_ERROR) return CS_ERROR;
  auto node = std::make_unique<CodePrint3>(m_tokens[1].line);
  // The print node reads a constant of its own or the value on the operand
  // stack, so every other value is pushed first.
  if (!ReadValueOperand(value, node->value, true)) return CS_ERROR;
  AddCode(std::move(node));
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadReturn() {
  CompileFuncCode* func = CurrentFunc();
  func->function->returnsValue = 1;
  if (m_tokens.size() < 2) {
    AddCode(std::make_unique<CodeReturn3>(m_tokens.front().line));
    return CS_DONE;
  }
  m_tokenIndex = 1;
  ExpresInfo value;
  if (AnalysisRight(CONTEXT_STATEMENT, value) == CS_ERROR) return CS_ERROR;
  if (!ReadExpres(value)) return CS_ERROR;  // a constant is pushed by a node of its own
  func->MergeAfterCode();
  auto node = std::make_unique<CodeReturn3>(m_tokens[1].line);
  node->valueCount = 1;
  AddCode(std::move(node));
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadJump(bool isBreak) {
  CompileFuncCode* func = CurrentFunc();
  std::vector<CompileFuncCode::JumpList>& lists = isBreak ? func->breakLists : func->continueLists;
  const int32_t line = m_tokens.front().line;
  if (lists.empty()) {
    SetLastErr(isBreak ? "[%s:%d] \"break\" : syntax error!" : "[%s:%d] \"continue\" : syntax error!",
               m_displayName.c_str(), line);
    return CS_ERROR;
  }
  CompileFuncCode::JumpList& list = lists.back();
  auto jump = std::make_unique<CodeGoto3>(line);
  jump->leaves = func->tryDepth - list.tryDepth;
  list.gotos.push_back(static_cast<CodeGoto3*>(AddCode(std::move(jump))));
  return isBreak ? CS_BREAK : CS_DONE;
}

COMPILE_STATE QMCompile3::ReadBreak() { return ReadJump(true); }

COMPILE_STATE QMCompile3::ReadContinue() { return ReadJump(false); }

COMPILE_STATE QMCompile3::ReadForEachDel() {
  CompileFuncCode* func = CurrentFunc();
  const int32_t line = m_tokens.front().line;
  // Outside a foreach there is no iterator of this frame to delete from; the
  // node would act on whatever iteration is innermost at run time.
  if (func->foreachDelFlags.empty()) {
    SetLastErr("[%s:%d] \"foreach_del\" : syntax error!", m_displayName.c_str(), line);
    return CS_ERROR;
  }
  AddCode(std::make_unique<CodeForEachDel3>(line));
  func->foreachDelFlags.back() = 1;
  return CS_FOREACH_DEL;
}
