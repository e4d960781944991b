// Expression parsing: gathering a statement's tokens, building the expression
// tree over them, and the list parsers under it (argument lists, subscripts,
// map and array literals).
//
// The parser walks the token list from the token index with one current
// operand (a chain of elements) and a flag telling whether it stands after an
// operand. Unary operators and groups parse their operand by a nested call
// into the current operand; every nested call goes through AnalysisRight,
// which counts the depth and refuses text nested deeper than kMaxNesting.
//
// The left side of a statement is parsed by the same parser (AnalysisTarget):
// it reads one suffixed operand, stops at an assignment operator and refuses
// on the spot what can never be a place (operators, literals, constants), so
// the statement reader only decides what the parsed operand becomes.
#include "QMCompile3.h"

namespace {

bool IsBinaryOperator(int32_t code) {
  return (code >= CS_ADD && code <= CS_MOD) || (code >= CS_GREATER && code <= CS_NOT_EQUAL) ||
         (code >= CS_AND && code <= CS_BIT_XOR) || code == CS_SHIFT_LEFT ||
         code == CS_SHIFT_RIGHT;
}

bool IsStatementKeyword(int32_t code) {
  switch (code) {
    case CS_SWITCH: case CS_IF: case CS_WHILE: case CS_DO: case CS_FOR: case CS_FOREACH:
    case CS_FOREACH_REVERSE: case CS_TRY:
      return true;
    default:
      return false;
  }
}

// Tokens that can begin an argument, element, key or value.
bool IsExpressionStart(int32_t code) {
  switch (code) {
    case CS_STRING: case CS_CHAR: case CS_WORD: case CS_SUB: case CS_LPAREN: case CS_LBRACE:
    case CS_LBRACKET: case CS_NOT: case CS_BIT_NOT: case CS_INCREMENT: case CS_DECREMENT:
    case CS_NEW:
      return true;
    default:
      return false;
  }
}

// The results by which AnalysisRight says that the token list ran out.
bool EndedWithList(COMPILE_STATE result) {
  return result == CS_DONE || result == CS_SUB || result == CS_CONST;
}

bool IsUnaryContext(int32_t context) {
  return context == CONTEXT_NOT || context == CONTEXT_BIT_NOT || context == CONTEXT_INCREMENT ||
         context == CONTEXT_DECREMENT;
}

bool IsCallOrSubscript(const ExpresInfo& element) {
  return element.token != nullptr &&
         (element.token->code == CS_FUNCTION || element.token->code == CS_LBRACKET);
}

bool IsName(const CompileInfo& token) {
  return token.code == CS_WORD && token.numKind == NUM_NONE;
}

bool IsAssignOperator(int32_t code) {
  return code == CS_ASSIGN || (code >= CS_ADD_ASSIGN && code <= CS_XOR_ASSIGN);
}

// A name that carries no step: what "(" calls and "[" subscripts.
bool IsPlainName(const CompileInfo& token) { return IsName(token) && token.unaryFlags == UNARY_NONE; }

// What "++" and "--" may step: a plain name or a subscript, each at most once.
bool IsSteppable(const ExpresInfo& element) {
  return element.token != nullptr && element.token->unaryFlags == UNARY_NONE &&
         (element.token->code == CS_LBRACKET || IsName(*element.token));
}

// The tokens the left side of a statement is made of; anything else there
// is no place to assign to or step.
bool IsTargetToken(int32_t code) {
  switch (code) {
    case CS_WORD: case CS_SUPER: case CS_CONST: case CS_LPAREN: case CS_RPAREN: case CS_LBRACKET:
    case CS_RBRACKET: case CS_INCREMENT: case CS_DECREMENT: case CS_NEW:
      return true;
    default:
      return IsAssignOperator(code);
  }
}

// The element that a following "(", "[", "++" or member word attaches to:
// the last child of the current operand (for a group, its last item). A group
// holding operators, or a last item that is itself a chain, offers none.
ExpresInfo* LastElement(ExpresInfo& operand) {
  if (operand.token != nullptr &&
      (operand.token->code != CS_LPAREN || (operand.flags & EXPRES_OPERATORS) != 0)) {
    return nullptr;
  }
  if (operand.children.empty() || operand.children.back().token == nullptr) return nullptr;
  return &operand.children.back();
}

// The element an assignment or a prefix step of a statement applies to: the
// operand itself when it is one element, else its last element.
ExpresInfo* TargetElement(ExpresInfo& operand) {
  if (operand.token != nullptr && operand.token->code != CS_LPAREN) return &operand;
  return LastElement(operand);
}

// Whether two records may be folded into one: never when both carry a unary
// "!" or "~", which would lose one of them (!!x is not !x).
bool Mergeable(const ExpresInfo& outer, const ExpresInfo& inner) {
  return (outer.flags & EXPRES_UNARY) == 0 || (inner.flags & EXPRES_UNARY) == 0;
}

// Replaces record by its only child: token and children taken, flags added.
void TakeOnlyChild(ExpresInfo& record) {
  ExpresInfo child = std::move(record.children.front());
  record.token = child.token;
  record.flags |= child.flags;
  record.children = std::move(child.children);
}

// Keeps the nesting depth of the parser's recursion.
class NestingScope {
 public:
  explicit NestingScope(int32_t& depth) : m_depth(depth) { ++m_depth; }
  ~NestingScope() { --m_depth; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  int32_t& m_depth;
};

// Sets a flag for as long as it lives, then puts the old value back.
class FlagScope {
 public:
  FlagScope(bool& flag, bool value) : m_flag(flag), m_old(flag) { m_flag = value; }
  ~FlagScope() { m_flag = m_old; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& m_flag;
  bool m_old;
};

}  // namespace

void QMCompile3::ReportSyntax(const CompileInfo& token) {
  SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", m_displayName.c_str(), token.line,
             token.text.c_str());
}

// ---------------------------------------------------------------------------
// Token gathering

COMPILE_STATE QMCompile3::CopyExpres(int32_t end1, int32_t end2) {
  m_tokens.clear();
  int32_t parens = 0;
  int32_t braces = 0;
  for (;;) {
    const COMPILE_STATE code = ReadCommandNoNotes();
    if (code == CS_END) return CS_END;
    if (code == end1 || (end2 != 0 && code == end2)) {
      bool stop = true;
      if (code == CS_RPAREN || code == CS_COMMA) {
        stop = parens == 0;  // not while a parenthesis opened meanwhile is open
      } else if (code == CS_RBRACE) {
        stop = braces == 0;
      } else if (code == CS_LBRACE) {
        // A body is a block only when "{" is its first token; after other
        // tokens it opens a map literal of the one statement.
        stop = m_tokens.empty();
      }
      if (stop) return code;
    }
    m_tokens.push_back(CompileInfo{m_token, code, m_tokenLine});
    if (code == CS_LPAREN) ++parens;
    if (code == CS_RPAREN && parens > 0) --parens;
    if (IsStatementKeyword(code)) return code;
    if (code == CS_LBRACE) {
      if (end2 == CS_RBRACE && m_tokens.size() == 1) return CS_LBRACE;
      ++braces;
    }
    if (code == CS_RBRACE && braces > 0) --braces;
  }
}

// ---------------------------------------------------------------------------
// The expression grammar

COMPILE_STATE QMCompile3::AnalysisRight(int32_t context, ExpresInfo& out) {
  std::vector<CompileInfo>& list = m_tokens;
  const int32_t count = static_cast<int32_t>(list.size());
  // The token a message about the current position names: the current one,
  // else the last of the list.
  auto here = [&]() -> const CompileInfo* {
    if (m_tokenIndex < count) return &list[m_tokenIndex];
    return count > 0 ? &list[count - 1] : nullptr;
  };

  if (m_nesting >= kMaxNesting) {
    const CompileInfo* token = here();
    ReportTooDeep(token != nullptr ? token->line : m_line, token != nullptr ? token->text.c_str() : "", kMaxNesting);
    return CS_ERROR;
  }
  NestingScope nesting(m_nesting);

  // The operand of a unary "-", "~", "++" or "--" must start with a word
  // (a statement may step a group: "++(a.b);").
  const bool step = context == CONTEXT_INCREMENT || context == CONTEXT_DECREMENT;
  if (context == CONTEXT_NEGATE || context == CONTEXT_BIT_NOT || (step && !m_target)) {
    if (m_tokenIndex >= count || list[m_tokenIndex].code != CS_WORD) {
      const char* op = context == CONTEXT_NEGATE    ? "-"
                       : context == CONTEXT_BIT_NOT ? "~"
                       : context == CONTEXT_INCREMENT ? "++"
                                                      : "--";
      // The line of the operator itself, just before the index.
      const int32_t at = m_tokenIndex - 1;
      const int32_t line = at >= 0 && at < count ? list[at].line : m_line;
      SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", m_displayName.c_str(), line, op);
      return CS_ERROR;
    }
  }

  ExpresInfo current;
  bool afterOperand = false;
  COMPILE_STATE endResult = CS_DONE;  // what the end of the list answers

  auto closeOperand = [&]() {
    if (current.token != nullptr || !current.children.empty()) {
      out.children.push_back(std::move(current));
    }
    current = ExpresInfo{};
  };
  auto finish = [&](COMPILE_STATE result) {
    closeOperand();
    OptimizeExpres(out);
    return result;
  };
  auto fail = [&](const CompileInfo& token) {
    ReportSyntax(token);
    return CS_ERROR;
  };

  while (m_tokenIndex < count) {
    CompileInfo& token = list[m_tokenIndex];
    const int32_t code = token.code;

    if (m_target) {
      if (!IsTargetToken(code)) return fail(token);
      if (IsAssignOperator(code)) {
        // A group must close before it: "(a = 1)" is no statement.
        if (context == CONTEXT_GROUP) return finish(static_cast<COMPILE_STATE>(code));
        if (!afterOperand) return fail(token);
        if (context != CONTEXT_STATEMENT) return finish(CS_DONE);  // a prefix step's operand ends
        if (m_tokenIndex == count - 1) {
          SetLastErr("[%s:%d] \"=\" : syntax error!", m_displayName.c_str(), token.line);
          return CS_ERROR;
        }
        const ExpresInfo* target = TargetElement(current);
        if (target == nullptr || !(target->token->code == CS_LBRACKET || IsName(*target->token))) {
          return fail(token);
        }
        const int32_t mark = target->token->unaryFlags;
        if (mark == UNARY_POST_INCREMENT || mark == UNARY_POST_DECREMENT) {
          SetLastErr("[%s:%d] \"%s\" : left value can't change!", m_displayName.c_str(), token.line,
                     mark == UNARY_POST_INCREMENT ? "++" : "--");
          return CS_ERROR;
        }
        return finish(static_cast<COMPILE_STATE>(code));  // the index stays on the operator
      }
    }

    if (IsBinaryOperator(code) && (afterOperand || code != CS_SUB)) {
      if (afterOperand && IsUnaryContext(context)) return finish(CS_DONE);  // stays for the caller
      if (!afterOperand || m_tokenIndex == count - 1) return fail(token);
      closeOperand();
      out.flags |= EXPRES_OPERATORS;
      out.children.push_back(ExpresInfo{&token, {}, 0});
      ++m_tokenIndex;
      afterOperand = false;
      endResult = CS_DONE;
      continue;
    }

    switch (code) {
      case CS_SUPER:
        // The parent-constructor call is read as a call of the name "super".
        if (!m_target) return fail(token);
        token.code = CS_WORD;
        continue;

      case CS_WORD: {
        if (GetConst(token.text) != nullptr) {
          token.code = CS_CONST;  // read again as a named constant
          continue;
        }
        token.numKind = CheckNum(token.text);
        if (m_target && !afterOperand && token.numKind != NUM_NONE) {
          SetLastErr("[%s:%d] \"%s\" : left value can't is a num!", m_displayName.c_str(), token.line,
                     token.text.c_str());
          return CS_ERROR;
        }
        if (afterOperand) {
          // Only a member of a call, subscript or creation result: ".name"
          // (a member of a new object is read, never assigned or stepped).
          ExpresInfo* last = LastElement(current);
          if (last == nullptr || token.numKind != NUM_NONE || token.text.size() < 2 ||
              token.text[0] != '.' ||
              !(IsCallOrSubscript(*last) || (last->token->code == CS_NEW && !m_target))) {
            return fail(token);
          }
          token.text.erase(0, 1);
          current.children.push_back(ExpresInfo{&token, {}, 0});
          ++m_tokenIndex;
          continue;
        }
        if (token.numKind != NUM_NONE) {
          if (context == CONTEXT_INCREMENT || context == CONTEXT_DECREMENT) {
            SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", m_displayName.c_str(),
                       token.line, context == CONTEXT_INCREMENT ? "++" : "--");
            return CS_ERROR;
          }
          if ((token.numKind == NUM_TRUE || token.numKind == NUM_FALSE) &&
              (context == CONTEXT_NEGATE || context == CONTEXT_BIT_NOT)) {
            return fail(token);
          }
          if (context == CONTEXT_NEGATE) token.unaryFlags = UNARY_NEGATED;
        } else {
          if (context == CONTEXT_NEGATE) {
            SetLastErr("[%s:%d] \"-\" : syntax error! is missing ';'?", m_displayName.c_str(),
                       token.line);
            return CS_ERROR;
          }
          current.flags |= EXPRES_NOT_CONST;
          out.flags |= EXPRES_NOT_CONST;
        }
        current.children.push_back(ExpresInfo{&token, {}, 0});
        ++m_tokenIndex;
        if (context == CONTEXT_NEGATE) return finish(CS_SUB);
        afterOperand = true;
        continue;
      }

      case CS_CONST:
      case CS_STRING:
      case CS_CHAR: {
        if (code == CS_CONST && m_target) {
          SetLastErr("[%s:%d] \"%s\" : is const value!", m_displayName.c_str(), token.line, token.text.c_str());
          return CS_ERROR;
        }
        if (afterOperand) return fail(token);
        if (code == CS_CONST && context == CONTEXT_NEGATE) {
          // "-" negates a numeric constant; any other constant is refused
          // like a name.
          const QMObject* value = GetConst(token.text);
          if (value == nullptr || (value->type != QM_TYPE_INT && value->type != QM_TYPE_LONG &&
                                   value->type != QM_TYPE_FLOAT)) {
            SetLastErr("[%s:%d] \"-\" : syntax error! is missing ';'?", m_displayName.c_str(),
                       token.line);
            return CS_ERROR;
          }
          token.unaryFlags = UNARY_NEGATED;
          current.children.push_back(ExpresInfo{&token, {}, 0});
          ++m_tokenIndex;
          return finish(CS_SUB);
        }
        current.children.push_back(ExpresInfo{&token, {}, 0});
        ++m_tokenIndex;
        afterOperand = true;
        if (code == CS_CONST && context == CONTEXT_BIT_NOT) return finish(CS_CONST);
        continue;
      }

      case CS_SUB: {  // a unary minus: only before a number literal
        ++m_tokenIndex;
        const COMPILE_STATE result = AnalysisRight(CONTEXT_NEGATE, current);
        if (result == CS_ERROR) return CS_ERROR;
        afterOperand = true;
        endResult = result;
        continue;
      }

      case CS_LPAREN: {
        if (afterOperand) {
          // An argument list of the word before it, or of the creation
          // whose class name it follows (a creation takes one list).
          ExpresInfo* last = LastElement(current);
          if (last == nullptr ||
              !(IsPlainName(*last->token) ||
                (last->token->code == CS_NEW && last->token == &list[m_tokenIndex - 1]))) {
            return fail(token);
          }
          if (last->token->code == CS_WORD) {
            const size_t position = static_cast<size_t>(last - current.children.data());
            if (position > 0) {
              ExpresInfo& previous = current.children[position - 1];
              // A creation leaves its object on the operand stack, where no
              // call form can take its receiver from.
              if (previous.token != nullptr && previous.token->code == CS_NEW) {
                SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(),
                           last->token->line, last->token->text.c_str());
                return CS_ERROR;
              }
              if (IsCallOrSubscript(previous)) previous.flags |= EXPRES_TO_RESULT;
            }
            last->token->code = CS_FUNCTION;
          }
          ++m_tokenIndex;
          if (AnalysisFuncParm(last->children, CS_LPAREN) == CS_ERROR) return CS_ERROR;
          continue;
        }
        // A group: parsed into the current operand, which takes the "(".
        current.token = &token;
        ++m_tokenIndex;
        const COMPILE_STATE closer = AnalysisRight(CONTEXT_GROUP, current);
        if (closer == CS_ERROR) return CS_ERROR;
        // A group must close before the list runs out (a place's with ")").
        const bool closed = closer == CS_RPAREN || (!m_target && closer == CS_RBRACKET);
        if (current.children.empty() || !closed) {
          SetLastErr("[%s:%d] \")\" : syntax error! is missing ';'?", m_displayName.c_str(),
                     token.line);
          return CS_ERROR;
        }
        // The group's own "!" and "~" stay on the group: given to out they
        // would apply once more to everything out holds (!(!(a == b))).
        out.flags |= current.flags & ~EXPRES_UNARY;
        afterOperand = true;
        continue;
      }

      case CS_LBRACE: {
        if (afterOperand) return fail(token);
        ++m_tokenIndex;
        if (AnalysisNewMap(current) == CS_ERROR) return CS_ERROR;
        out.flags |= EXPRES_NOT_CONST;
        afterOperand = true;
        continue;
      }

      case CS_LBRACKET: {
        if (!afterOperand) {
          ++m_tokenIndex;
          if (AnalysisNewArray(current) == CS_ERROR) return CS_ERROR;
          out.flags |= EXPRES_NOT_CONST;
          afterOperand = true;
          continue;
        }
        ExpresInfo* last = LastElement(current);
        ExpresInfo* subscript = nullptr;
        if (last != nullptr && IsCallOrSubscript(*last)) {
          // A subscript of the previous result.
          last->flags |= EXPRES_TO_RESULT;
          current.children.push_back(ExpresInfo{&token, {}, EXPRES_SUBSCRIPT_OF});
          subscript = &current.children.back();
        } else if (last != nullptr && IsPlainName(*last->token)) {
          const size_t position = static_cast<size_t>(last - current.children.data());
          if (position > 0) {
            ExpresInfo& previous = current.children[position - 1];
            if (previous.token != nullptr && previous.token->code == CS_NEW) return fail(token);
            if (IsCallOrSubscript(previous)) previous.flags |= EXPRES_TO_RESULT;
          }
          last->token->code = CS_LBRACKET;
          subscript = last;
        } else {
          return fail(token);
        }
        ++m_tokenIndex;
        if (AnalysisFuncParm(subscript->children, CS_LBRACKET) == CS_ERROR) return CS_ERROR;
        continue;
      }

      case CS_NOT:
      case CS_BIT_NOT: {
        if (afterOperand) return fail(token);
        const CompileInfo& op = token;
        ++m_tokenIndex;
        const COMPILE_STATE result =
            AnalysisRight(code == CS_NOT ? CONTEXT_NOT : CONTEXT_BIT_NOT, current);
        if (result == CS_ERROR) return CS_ERROR;
        if (current.token == nullptr && current.children.empty()) return fail(op);
        if ((current.flags & EXPRES_UNARY) != 0) {
          // The operand carries a unary operator of its own (!!x, !~x): keep
          // it as the single operand of a wrapper, so each applies in turn.
          ExpresInfo wrapper;
          wrapper.flags = EXPRES_OPERATORS | (current.flags & EXPRES_NOT_CONST);
          wrapper.children.push_back(std::move(current));
          current = std::move(wrapper);
        }
        current.flags |= code == CS_NOT ? EXPRES_LOGICAL_NOT : EXPRES_BIT_NOT;
        if ((current.flags & EXPRES_NOT_CONST) != 0) out.flags |= EXPRES_NOT_CONST;
        afterOperand = true;
        endResult = result;
        continue;
      }

      case CS_INCREMENT:
      case CS_DECREMENT: {
        const bool increment = code == CS_INCREMENT;
        if (afterOperand) {
          // Postfix: on a subscript or a plain name.
          ExpresInfo* last = LastElement(current);
          if (last == nullptr || !IsSteppable(*last)) return fail(token);
          last->token->unaryFlags = increment ? UNARY_POST_INCREMENT : UNARY_POST_DECREMENT;
          ++m_tokenIndex;
          continue;
        }
        const CompileInfo& op = token;
        ++m_tokenIndex;
        if (AnalysisRight(increment ? CONTEXT_INCREMENT : CONTEXT_DECREMENT, current) == CS_ERROR) {
          return CS_ERROR;
        }
        // In a value the step applies to one element; a statement may step
        // the last element of a chain ("++f().n;").
        ExpresInfo* target = m_target ? TargetElement(current) : current.token != nullptr ? &current : nullptr;
        if (target == nullptr || (current.flags & EXPRES_UNARY) != 0 || !IsSteppable(*target)) return fail(op);
        target->token->unaryFlags = increment ? UNARY_PRE_INCREMENT : UNARY_PRE_DECREMENT;
        afterOperand = true;
        continue;
      }

      case CS_NEW: {
        if (afterOperand) return fail(token);
        if (m_tokenIndex == count - 1) {
          SetLastErr("[%s:%d] \"new\" : syntax error!", m_displayName.c_str(), token.line);
          return CS_ERROR;
        }
        CompileInfo& className = list[m_tokenIndex + 1];
        if (className.code != CS_WORD || CheckNum(className.text) != NUM_NONE) {
          return fail(className);
        }
        className.code = CS_NEW;
        current.children.push_back(ExpresInfo{&className, {}, 0});
        current.flags |= EXPRES_NOT_CONST;
        out.flags |= EXPRES_NOT_CONST;
        m_tokenIndex += 2;
        afterOperand = true;
        continue;
      }

      case CS_RPAREN:
      case CS_RBRACKET:
      case CS_RBRACE:
      case CS_COMMA:
      case CS_COLON: {
        const bool bracket = code == CS_RPAREN || code == CS_RBRACKET;
        switch (context) {
          case CONTEXT_VAR:
            if (code == CS_COMMA) return finish(CS_COMMA);
            if (bracket) {
              ++m_tokenIndex;
              return finish(static_cast<COMPILE_STATE>(code));
            }
            break;
          case CONTEXT_ARGUMENT:
            if (code == CS_COMMA || bracket) {
              ++m_tokenIndex;
              return finish(static_cast<COMPILE_STATE>(code));
            }
            break;
          case CONTEXT_MAP_ENTRY:
            ++m_tokenIndex;
            return finish(static_cast<COMPILE_STATE>(code));
          case CONTEXT_GROUP:
            if (bracket) {
              ++m_tokenIndex;
              return finish(static_cast<COMPILE_STATE>(code));
            }
            break;
          case CONTEXT_NOT:
          case CONTEXT_BIT_NOT:
          case CONTEXT_INCREMENT:
          case CONTEXT_DECREMENT:
            // The unary operand ends; the enclosing parse judges the closer
            // (so f(!x, y) and {k: !v} read as they look).
            return finish(static_cast<COMPILE_STATE>(code));
          default:
            break;
        }
        return fail(token);
      }

      default:
        return fail(token);
    }
  }
  return finish(endResult);
}

void QMCompile3::OptimizeExpres(ExpresInfo& record) {
  // A record whose only child is a group or chain takes that child's place;
  // its own unary flags stay.
  if (record.children.size() == 1) {
    ExpresInfo& child = record.children.front();
    if ((child.token == nullptr || child.token->code == CS_LPAREN) && Mergeable(record, child)) {
      const uint32_t kept = record.flags & EXPRES_UNARY;
      ExpresInfo taken = std::move(child);
      record.children = std::move(taken.children);
      record.flags = taken.flags | kept;
    }
  }
  // A record without a token and with one child becomes that child.
  if (record.token == nullptr && record.children.size() == 1 &&
      Mergeable(record, record.children.front())) {
    TakeOnlyChild(record);
  }
  // Children that only wrap one record are replaced by it.
  for (ExpresInfo& child : record.children) {
    if ((child.token == nullptr || child.token->code == CS_LPAREN) && child.children.size() == 1 &&
        Mergeable(child, child.children.front())) {
      TakeOnlyChild(child);
    }
  }
}

// ---------------------------------------------------------------------------
// Lists

COMPILE_STATE QMCompile3::AnalysisTarget(ExpresInfo& out) {
  m_tokenIndex = 0;
  const FlagScope target(m_target, true);
  return AnalysisRight(CONTEXT_STATEMENT, out);
}

COMPILE_STATE QMCompile3::AnalysisFuncParm(std::vector<ExpresInfo>& args, int32_t closer) {
  // Arguments and indexes are values, also inside a statement's target.
  const FlagScope values(m_target, false);
  const int32_t count = static_cast<int32_t>(m_tokens.size());
  const int32_t close = closer == CS_LPAREN ? CS_RPAREN : CS_RBRACKET;
  const int32_t openerLine =
      m_tokenIndex > 0 && m_tokenIndex <= count ? m_tokens[m_tokenIndex - 1].line : m_line;
  for (;;) {
    if (m_tokenIndex >= count) {
      // The list ran out before its closer.
      SetLastErr(closer == CS_LPAREN ? "[%s:%d] \"(\" : syntax error!" : "[%s:%d] \"[\" : syntax error!",
                 m_displayName.c_str(), openerLine);
      return CS_ERROR;
    }
    const CompileInfo& token = m_tokens[m_tokenIndex];
    if (IsExpressionStart(token.code)) {
      const int32_t firstLine = token.line;
      args.emplace_back();
      const COMPILE_STATE result = AnalysisRight(CONTEXT_ARGUMENT, args.back());
      if (result == CS_ERROR) return CS_ERROR;
      if (result == close) return static_cast<COMPILE_STATE>(close);
      if (result == CS_COMMA && closer != CS_LBRACKET) continue;
      if (EndedWithList(result)) continue;  // ran out of tokens: reported above
      SetLastErr("[%s:%d] \",\" : syntax error!", m_displayName.c_str(), firstLine);
      return CS_ERROR;
    }
    if (token.code == close) {  // f() or a trailing ","
      ++m_tokenIndex;
      return static_cast<COMPILE_STATE>(close);
    }
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), token.line,
               token.text.c_str());
    return CS_ERROR;
  }
}

COMPILE_STATE QMCompile3::AnalysisNewMap(ExpresInfo& operand) {
  const int32_t count = static_cast<int32_t>(m_tokens.size());
  CompileInfo& open = m_tokens[m_tokenIndex - 1];
  open.code = CS_NEW;
  open.text = "Map";
  ExpresInfo creation{&open, {}, EXPRES_NOT_CONST | EXPRES_LITERAL};
  operand.flags |= EXPRES_NOT_CONST;
  bool expectKey = true;
  for (;;) {
    if (m_tokenIndex >= count) {
      SetLastErr("[%s:%d] \"{\" : syntax error!", m_displayName.c_str(), open.line);
      return CS_ERROR;
    }
    const CompileInfo& token = m_tokens[m_tokenIndex];
    if (IsExpressionStart(token.code)) {
      const int32_t firstLine = token.line;
      creation.children.emplace_back();
      const COMPILE_STATE result = AnalysisRight(CONTEXT_MAP_ENTRY, creation.children.back());
      if (result == CS_ERROR) return CS_ERROR;
      if (result == CS_RBRACE) break;
      if (result == CS_COLON) {
        if (!expectKey) {
          SetLastErr("[%s:%d] \":\" : syntax error!", m_displayName.c_str(), firstLine);
          return CS_ERROR;
        }
        expectKey = false;
        continue;
      }
      if (result == CS_COMMA) {
        if (expectKey) {
          SetLastErr("[%s:%d] \",\" : syntax error!", m_displayName.c_str(), firstLine);
          return CS_ERROR;
        }
        expectKey = true;
        continue;
      }
      if (EndedWithList(result)) continue;  // ran out of tokens: reported above
      SetLastErr("[%s:%d] \"{\" : syntax error!", m_displayName.c_str(), firstLine);
      return CS_ERROR;
    }
    // A key with ":" must get its value before the literal ends ({1: }).
    if (token.code == CS_RBRACE && expectKey) {
      ++m_tokenIndex;
      break;
    }
    if (!expectKey && (token.code == CS_COMMA || token.code == CS_COLON)) {
      ++m_tokenIndex;  // a separator where a value should start is skipped
      continue;
    }
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), token.line,
               token.text.c_str());
    return CS_ERROR;
  }
  operand.children.push_back(std::move(creation));
  return CS_DONE;
}

COMPILE_STATE QMCompile3::AnalysisNewArray(ExpresInfo& operand) {
  const int32_t count = static_cast<int32_t>(m_tokens.size());
  CompileInfo& open = m_tokens[m_tokenIndex - 1];
  open.code = CS_NEW;
  open.text = "Array";
  ExpresInfo creation{&open, {}, EXPRES_NOT_CONST | EXPRES_LITERAL};
  operand.flags |= EXPRES_NOT_CONST;
  if (m_tokenIndex >= count) {
    SetLastErr("[%s:%d] \"[\" : syntax error!", m_displayName.c_str(), open.line);
    return CS_ERROR;
  }
  const CompileInfo& token = m_tokens[m_tokenIndex];
  if (token.code == CS_RBRACKET) {
    ++m_tokenIndex;
  } else if (IsExpressionStart(token.code)) {
    if (AnalysisFuncParm(creation.children, CS_NEW) == CS_ERROR) return CS_ERROR;
  } else {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), token.line,
               token.text.c_str());
    return CS_ERROR;
  }
  operand.children.push_back(std::move(creation));
  return CS_DONE;
}
