// Emission and constant folding of expressions.
//
// Evaluation order. Every operand that is not a constant is emitted as soon
// as it is read, in source order; a constant operand is only remembered. An
// operator is reduced when its right operand is complete (by precedence,
// left-associative): two constants are folded, otherwise one CodeMath3 is
// emitted whose constant slots hold the constant operands. The run-time
// operand stack therefore always holds the emitted operands in source order,
// and each node pops exactly its own right and left operands.
//
// Precedence, highest first: * / %; + -; << >>; & | ^; the comparisons;
// &&; ||. "&&" and "||" short-circuit: an "&&" whose operand is false jumps
// to just before the next "||" test of its level (which then tests that same
// false value), or to the end when none follows; an "||" whose operand is true
// jumps to the end. The value left is the deciding operand, at run time and
// when a chain is decided at compile time alike.
//
// Folding uses the interpreter's own operators (Operators.h), so a folded
// constant equals what the same expression computes at run time. A folded
// string is entered among the engine's constant strings.
#include <charconv>
#include <cfloat>
#include <cmath>

#include "CodeNodes.h"
#include "Operators.h"
#include "QMCompile3.h"
#include "StringUtil.h"

namespace {

// The level of a binary operator token (1 binds tightest); 0 for any other
// token.
int32_t OperatorLevel(int32_t code) {
  switch (code) {
    case CS_MUL: case CS_DIV: case CS_MOD: return 1;
    case CS_ADD: case CS_SUB: return 2;
    case CS_SHIFT_LEFT: case CS_SHIFT_RIGHT: return 3;
    case CS_BIT_AND: case CS_BIT_OR: case CS_BIT_XOR: return 4;
    case CS_GREATER: case CS_LESS: case CS_GREATER_EQUAL: case CS_LESS_EQUAL: case CS_EQUAL:
    case CS_NOT_EQUAL: return 5;
    case CS_AND: return 6;
    case CS_OR: return 7;
    default: return 0;
  }
}

// The math node type of each operator token from CS_ADD to CS_SHIFT_RIGHT;
// entries without an operator hold CODE_MUL.
constexpr int32_t kMathNodeTypes[32] = {
    CODE_ADD, CODE_SUB, CODE_MUL, CODE_DIV, CODE_MOD,                       // 19-23
    CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL,             // 24-29
    CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL, CODE_MUL,             // 30-35
    CODE_GT, CODE_LT, CODE_GE, CODE_LE, CODE_EQ, CODE_NE,                   // 36-41
    CODE_MUL, CODE_AND, CODE_OR, CODE_BIT_AND, CODE_BIT_OR, CODE_BIT_XOR,   // 42-47
    CODE_MUL, CODE_SHL, CODE_SHR,                                           // 48-50
};

int32_t MathNodeType(int32_t token) {
  return token >= CS_ADD && token <= CS_SHIFT_RIGHT ? kMathNodeTypes[token - CS_ADD] : CODE_MUL;
}

bool IsShortCircuit(const ExpresInfo& item) {
  return item.token != nullptr && (item.token->code == CS_AND || item.token->code == CS_OR);
}

bool IsOperatorItem(const ExpresInfo& item) {
  return item.token != nullptr && item.children.empty() && OperatorLevel(item.token->code) != 0;
}

// A literal or named-constant element: its value is known now.
bool IsConstantElement(const ExpresInfo& record) {
  if (record.token == nullptr || !record.children.empty()) return false;
  switch (record.token->code) {
    case CS_CONST: case CS_STRING: case CS_CHAR: return true;
    case CS_WORD: return record.token->numKind != NUM_NONE;
    default: return false;
  }
}

// True when nothing in the record needs code: only literals, named
// constants and operators.
bool IsConstantRecord(const ExpresInfo& record) {
  if ((record.flags & EXPRES_OPERATORS) == 0) return IsConstantElement(record);
  for (size_t i = 0; i < record.children.size(); i += 2) {
    if (!IsConstantRecord(record.children[i])) return false;
  }
  return true;
}

// Negates a numeric value in its own width.
void Negate(QMObject& value) {
  switch (value.type) {
    case QM_TYPE_INT: value.SetInt(static_cast<int32_t>(0u - value.value.uintVal)); break;
    case QM_TYPE_LONG:
      value.SetLong(static_cast<int64_t>(0u - static_cast<uint64_t>(value.value.longVal)));
      break;
    case QM_TYPE_FLOAT: value.SetFloat(-value.value.floatVal); break;
    default: break;
  }
}

// A float from the text of a decimal fraction (independent of the locale);
// values beyond the float range become infinities.
float ReadFloat(std::string_view text) {
  double value = 0.0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const std::from_chars_result parsed = std::from_chars(begin, end, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    value = HUGE_VAL;  // only magnitudes far beyond the float range overflow a double
  }
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

}  // namespace

int32_t QMCompile3::RecordLine(const ExpresInfo& record) const {
  const ExpresInfo* first = &record;
  while (first->token == nullptr && !first->children.empty()) first = &first->children.front();
  return first->token != nullptr ? first->token->line : m_line;
}

void QMCompile3::PushConstant(const QMObject& value, int32_t line) {
  auto node = std::make_unique<CodePush3>(CODE_PUSH_CONST, line);
  node->constant = value;
  AddCode(std::move(node));
}

// "~" applies before "!": the parser never puts both on one record (!~x is
// a wrapper), and for one record this is the order of !(~x).
void QMCompile3::AppendUnaryNodes(uint32_t flags, int32_t line) {
  if ((flags & EXPRES_BIT_NOT) != 0) AddCode(std::make_unique<CodeBNot>(line));
  if ((flags & EXPRES_LOGICAL_NOT) != 0) AddCode(std::make_unique<CodeNotIs3>(line));
}

void QMCompile3::ApplyUnaryFlags(QMObject& value, uint32_t flags) {
  if ((flags & EXPRES_BIT_NOT) != 0) ValueBitNot(value, value);
  if ((flags & EXPRES_LOGICAL_NOT) != 0) ValueNot(value, value);
}

QMObject QMCompile3::InternString(QMObject value) {
  if (value.type != QM_TYPE_STRING) return value;
  QMString* made = value.value.stringVal;
  QMString* pooled = GetConstString(made->View());
  made->Release();  // the scratch pool frees it
  value.SetString(pooled);
  return value;
}

bool QMCompile3::ReadExpres(ExpresInfo& record) {
  CaclExpersInfo result;
  if (!EvaluateOperand(record, result)) return false;
  if (result.constant.has_value()) PushConstant(*result.constant, result.line);
  return true;
}

std::optional<QMObject> QMCompile3::ReadQMObject(ExpresInfo& record) {
  if (!IsConstantRecord(record)) return std::nullopt;
  CaclExpersInfo result;
  if (!EvaluateOperand(record, result)) return std::nullopt;
  return result.constant;
}

bool QMCompile3::EvaluateOperand(ExpresInfo& record, CaclExpersInfo& result) {
  result.line = RecordLine(record);
  if ((record.flags & EXPRES_OPERATORS) != 0) {
    if (!EvaluateChain(record, result)) return false;
    if (result.constant.has_value()) {
      ApplyUnaryFlags(*result.constant, record.flags);
    } else {
      AppendUnaryNodes(record.flags, result.line);
    }
    return true;
  }
  if (IsConstantElement(record)) {
    result.constant = ExperInfoToQMObject(record);
    return true;
  }
  BePushValue report;
  result.constant.reset();
  return PushOneProperty(record, report, true, true);
}

bool QMCompile3::EvaluateChain(ExpresInfo& record, CaclExpersInfo& result) {
  std::vector<ExpresInfo>& items = record.children;
  const size_t count = items.size();
  // Operands and operators alternate, starting and ending with an operand.
  for (size_t i = 0; i <= count; ++i) {
    const bool bad = i == count ? count % 2 == 0 : (i % 2 == 1) != IsOperatorItem(items[i]);
    if (bad) {
      const ExpresInfo& at = i < count ? items[i] : record;
      SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), RecordLine(at),
                 at.ExpersStr(true).c_str());
      return false;
    }
  }

  CompileFuncCode* func = CurrentFunc();
  std::vector<CodeEAndEOr3*> endJumps;  // jump to the end of the whole expression
  CaclExpersInfo value;
  bool done = false;
  size_t begin = 0;
  while (!done) {
    // One chain of "&&" terms, up to the next "||" or the end.
    std::vector<CodeEAndEOr3*> andJumps;
    CaclExpersInfo andValue;
    bool andDecided = false;
    size_t stop = count;
    for (;;) {
      size_t end = begin + 1;
      while (end < count && !IsShortCircuit(items[end])) end += 2;
      if (!andDecided) {
        CaclExpersInfo term;
        if (!CaclExpers(items, begin, end, term)) return false;
        const bool andFollows = end < count && items[end].token->code == CS_AND;
        if (!andFollows) {
          andValue = std::move(term);
        } else if (term.constant.has_value()) {
          // A true constant before "&&" drops out; a false one decides the
          // chain, and the terms after it are not compiled.
          if (!IsTrue(*term.constant)) {
            andValue = std::move(term);
            andDecided = true;
          }
        } else {
          func->MergeAfterCode();
          andJumps.push_back(
              static_cast<CodeEAndEOr3*>(AddCode(std::make_unique<CodeEAndEOr3>(CODE_AND, term.line))));
        }
      }
      begin = end + 1;
      if (end >= count || items[end].token->code == CS_OR) {
        stop = end;
        break;
      }
    }
    // Where "&&" jumps reach the end of their chain, its value must be on
    // the stack on the other path too.
    if (!andJumps.empty() && andValue.constant.has_value()) {
      PushConstant(*andValue.constant, andValue.line);
      andValue.constant.reset();
    }
    if (stop >= count) {
      value = std::move(andValue);
      endJumps.insert(endJumps.end(), andJumps.begin(), andJumps.end());
      done = true;
    } else if (andValue.constant.has_value()) {
      // A true constant before "||" decides the whole expression; a false
      // one drops out.
      if (IsTrue(*andValue.constant)) {
        value = std::move(andValue);
        done = true;
      }
    } else {
      func->MergeAfterCode();
      CodeEAndEOr3* orJump =
          static_cast<CodeEAndEOr3*>(AddCode(std::make_unique<CodeEAndEOr3>(CODE_OR, andValue.line)));
      // A false "&&" operand resumes at this "||", which tests it again.
      const int32_t beforeOr = func->EmitPosition() - 1;
      for (CodeEAndEOr3* jump : andJumps) func->SetJumpTarget(jump->target, beforeOr);
      endJumps.push_back(orJump);
    }
  }

  if (!endJumps.empty()) {
    if (value.constant.has_value()) {
      PushConstant(*value.constant, value.line);
      value.constant.reset();
    }
    func->MergeAfterCode();
    const int32_t end = func->EmitPosition();
    // In a for condition (side code) the targets move with the code.
    for (CodeEAndEOr3* jump : endJumps) func->SetJumpTarget(jump->target, end);
  }
  result.constant = std::move(value.constant);
  return true;
}

bool QMCompile3::CaclExpers(std::vector<ExpresInfo>& items, size_t begin, size_t end,
                            CaclExpersInfo& result) {
  std::vector<CaclExpersInfo> values;
  std::vector<int32_t> ops;
  for (size_t k = begin; k < end; ++k) {
    if ((k - begin) % 2 == 1) {
      const int32_t op = items[k].token->code;
      while (!ops.empty() && OperatorLevel(ops.back()) <= OperatorLevel(op)) {
        RunMulDivModExpers(values, ops);
      }
      ops.push_back(op);
    } else {
      values.emplace_back();
      if (!EvaluateOperand(items[k], values.back())) return false;
    }
  }
  while (!ops.empty()) RunMulDivModExpers(values, ops);
  result = std::move(values.front());
  FinishJoin(result);
  return true;
}

void QMCompile3::RunMulDivModExpers(std::vector<CaclExpersInfo>& values, std::vector<int32_t>& ops) {
  CaclExpersInfo right = std::move(values.back());
  values.pop_back();
  CaclExpersInfo& left = values.back();
  const int32_t op = ops.back();
  ops.pop_back();
  FinishJoin(right);
  if (left.constant.has_value() && right.constant.has_value()) {
    if (op == CS_ADD && JoinFolded(left, *right.constant)) return;
    FinishJoin(left);
    RunCaclObject(*left.constant, *right.constant, op);
    return;
  }
  FinishJoin(left);
  auto node = std::make_unique<CodeMath3>(MathNodeType(op), left.line);
  node->left = left.constant;
  node->right = right.constant;
  AddCode(std::move(node));
  left.constant.reset();
}

bool QMCompile3::JoinFolded(CaclExpersInfo& left, const QMObject& right) {
  OperatorContext context;
  context.strings = &m_foldStrings;
  // The text the operator gives for left + right, made in the scratch pool
  // and dropped once copied.
  auto joinText = [&](const QMObject& a, const QMObject& b, std::string& out) {
    QMObject sum;
    RunBinaryOperator(CODE_ADD, a, b, sum, context);
    if (sum.type != QM_TYPE_STRING) return false;
    out.append(sum.value.stringVal->GetText());
    sum.value.stringVal->Release();
    return true;
  };
  if (!left.joined.has_value()) {
    const QMObject& start = *left.constant;
    if (start.type != QM_TYPE_STRING && right.type != QM_TYPE_STRING) return false;
    std::string text;
    if (joinText(start, right, text)) {
      left.joined = std::move(text);
    } else {
      left.constant = QMObject{};  // no sum defined: null, as the operator gives
    }
    return true;
  }
  // A string on the left: the sum is its text followed by the text the
  // operator gives for the right operand.
  std::string& text = *left.joined;
  if (right.type == QM_TYPE_STRING) {
    text.append(right.value.stringVal->GetText());
  } else {
    QMString* empty = m_foldStrings.NewQMString("", 0);
    QMObject none;
    none.SetString(empty);
    const bool joined = joinText(none, right, text);
    empty->Release();
    if (!joined) {
      left.joined.reset();
      left.constant = QMObject{};
      return true;
    }
  }
  if (text.size() > kQMStringMaxLength) {  // the operator gives null for a string it cannot make
    left.joined.reset();
    left.constant = QMObject{};
  }
  return true;
}

void QMCompile3::FinishJoin(CaclExpersInfo& value) {
  if (!value.joined.has_value()) return;
  QMObject text;
  text.SetString(GetConstString(*value.joined));
  value.constant = text;
  value.joined.reset();
}

void QMCompile3::RunCaclObject(QMObject& left, const QMObject& right, int32_t op) {
  // "&&" and "||" never get here: EvaluateChain decides them as short circuits.
  if (OperatorLevel(op) == 0 || op == CS_AND || op == CS_OR) return;
  OperatorContext context;
  context.strings = &m_foldStrings;
  QMObject folded;
  RunBinaryOperator(MathNodeType(op), left, right, folded, context);
  left = InternString(folded);
}

QMObject QMCompile3::ExperInfoToQMObject(const ExpresInfo& element) {
  QMObject value;
  const CompileInfo* token = element.token;
  if (token == nullptr) return value;
  const bool negated = token->unaryFlags == UNARY_NEGATED;
  switch (token->code) {
    case CS_CONST: {
      const QMObject* constant = GetConst(token->text);
      if (constant != nullptr) value = *constant;
      if (negated) Negate(value);
      break;
    }
    case CS_STRING:
      value.SetString(GetConstString(token->text));
      break;
    case CS_CHAR: {
      const std::string& text = token->text;
      if (text.size() < 2) {
        value.SetInt(text.empty() ? 0 : static_cast<signed char>(text[0]));
        break;
      }
      int32_t code = 0;
      switch (text[1]) {
        case '\\': code = 92; break;
        case 'b': code = 8; break;
        case 'f': code = 12; break;
        case 'n': code = 10; break;
        case 'r': code = 13; break;
        case 't': code = 9; break;
        default: break;
      }
      value.SetInt(code);
      break;
    }
    case CS_WORD: {
      std::string_view text = token->text;
      switch (token->numKind) {
        case NUM_DECIMAL:
        case NUM_BINARY:
        case NUM_OCTAL:
        case NUM_HEX: {
          bool negate = negated;
          if (!text.empty() && text.front() == '-') {
            negate = !negate;
            text.remove_prefix(1);
          }
          // The lexer refused a literal beyond 64 bits.
          uint64_t number;
          ReadIntegerLiteral(text, token->numKind, number);
          if ((number >> 32) == 0) {
            value.SetInt(static_cast<int32_t>(static_cast<uint32_t>(number)));
          } else {
            value.SetLong(static_cast<int64_t>(number));
          }
          if (negate) Negate(value);
          break;
        }
        case NUM_FLOAT:
          value.SetFloat(negated ? -ReadFloat(text) : ReadFloat(text));
          break;
        case NUM_TRUE: value.SetBool(true); break;
        case NUM_FALSE: value.SetBool(false); break;
        default: break;  // null, or a name (no value)
      }
      break;
    }
    default:
      break;
  }
  ApplyUnaryFlags(value, element.flags);
  return value;
}

bool QMCompile3::IsTrue(const QMObject& value) { return ValueIsTrue(value); }
