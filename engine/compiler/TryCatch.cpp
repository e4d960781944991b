// try, catch and finally.
//
// Layout: CodeTryCatch3, try part, goto (-> after the catch part), catch
// part, finally part (may be empty), CodeTryCatchEnd3. The try node records
// the catch variable's slot, the goto's index (catch position), the last
// node of the catch part (catch-end position) and the last node of the
// finally part (after position). The block is open at run time from its try
// node to its end node, through all three parts; the function's try depth
// counts it open for as long, so a break or continue inside knows how many
// blocks it leaves.
#include <memory>

#include "CodeNodes.h"
#include "QMCompile3.h"

COMPILE_STATE QMCompile3::ReadTry() {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  auto start = std::make_unique<CodeTryCatch3>(m_line);
  start->catchSlot = -1;
  start->catchEndPosition = -1;
  auto* node = static_cast<CodeTryCatch3*>(AddCode(std::move(start)));

  ++func->tryDepth;
  if (ReadBody(false) == CS_ERROR) return CS_ERROR;
  int32_t* tryEnd = AppendGoto(m_line);
  node->catchPosition = CurrentIndex();

  if (ReadCommandNoNotes() != CS_CATCH) {
    SetLastErr("[%s:%d] 'try' must have 'catch'!", file, TokenLine());
    return CS_ERROR;
  }
  if (!ExpectOpenParen()) return CS_ERROR;
  const COMPILE_STATE nameCode = ReadCommandNoNotes();
  const std::string name = TokenText();
  if (nameCode == CS_WORD && CheckNum(name) != NUM_NONE) {
    SetLastErr("[%s:%d] \"%s\" : excpetion name can't is num!", file, TokenLine(), name.c_str());
    return CS_ERROR;
  }
  if (nameCode != CS_WORD || name.find_first_of(".:") != std::string::npos || GetConst(name) != nullptr) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, TokenLine(), name.c_str());
    return CS_ERROR;
  }
  node->catchSlot = func->AddLocal(name);
  if (ReadCommandNoNotes() != CS_RPAREN) {
    SetLastErr("[%s:%d] \"%s\" : the front must be ')'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  if (ReadBody(false) == CS_ERROR) return CS_ERROR;

  const COMPILE_STATE next = ReadCommandNoNotes();
  *tryEnd = CurrentIndex();
  node->catchEndPosition = CurrentIndex();
  if (next == CS_FINALLY) {
    if (ReadBody(false) == CS_ERROR) return CS_ERROR;
  } else {
    PushBackToken();
  }
  node->afterPosition = CurrentIndex();
  --func->tryDepth;
  AddCode(std::make_unique<CodeTryCatchEnd3>(m_line));
  return CS_DONE;
}
