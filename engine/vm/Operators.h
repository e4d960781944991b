// Operators: the binary and unary operators of the script language, on value
// cells.
//
// The interpreter's math, increment and compound-assignment nodes and the
// compiler's constant folding call these same functions, so a constant folded
// at compile time and the value the same expression computes at run time can
// never disagree.
//
// Contract of every operator here:
//  - it never fails and never raises: an operand pair the operator does not
//    define, and division or modulo by zero, give null; comparisons and
//    equality give the int 1 or 0;
//  - the operands are only read: no reference is added or dropped;
//  - the result is written to `out`, which must hold no reference (a fresh or
//    dead cell); `out` may be one of the operands. Only a string result holds
//    a reference, the one its string pool handed out;
//  - integer arithmetic wraps (it is computed in unsigned types); the minimum
//    value divided by -1 is the minimum value and its remainder is 0; a float
//    that is NaN or outside the target range converts to the minimum int
//    (-2147483648) or the minimum long;
//  - nothing allocates except the making of a string result.
//
// The numeric paths are inline so the dispatch loop pays no call for them;
// the string paths (concatenation, formatting) are out of line.
#ifndef QM_ENGINE_VM_OPERATORS_H
#define QM_ENGINE_VM_OPERATORS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodeType.h"
#include "QMObject.h"
#include "QMString.h"
#include "QMValue.h"

class FunctionCode;

// What the operators need beyond their operands.
struct OperatorContext {
  // Makes string results (one reference for the caller). Without a pool every
  // result that would be a string is null.
  StringGC* strings = nullptr;
  // Finds the function record a function value names (a global function by
  // its index, a method through its bound object's class chain), for the
  // text of a function value joined to a string. Absent, or answering null:
  // the record's names are written as empty texts.
  const FunctionCode* (*findFunction)(const FuncCallBack* function, void* user) = nullptr;
  void* user = nullptr;
};

// ---- conversions -------------------------------------------------------------

// int, float, bool, uint and long are numeric; null, string, object and
// function values are not.
inline bool IsNumericTag(int32_t tag) {
  return tag == QM_TYPE_INT || tag == QM_TYPE_FLOAT || tag == QM_TYPE_BOOL ||
         tag == QM_TYPE_UINT || tag == QM_TYPE_LONG;
}

// Truncation toward zero; NaN and values outside the int range give
// -2147483648 (never undefined behaviour).
inline int32_t FloatToInt(float value) {
  if (value >= -2147483648.0f && value < 2147483648.0f) return static_cast<int32_t>(value);
  return INT32_MIN;
}

// Truncation toward zero; NaN and values outside the long range give the
// minimum long.
inline int64_t FloatToLong(float value) {
  if (value >= -9223372036854775808.0f && value < 9223372036854775808.0f) {
    return static_cast<int64_t>(value);
  }
  return INT64_MIN;
}

// A numeric cell as a float: uint and long rounded to the nearest float, a
// bool 1 or 0.
inline float NumberToFloat(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_FLOAT: return cell.value.floatVal;
    case QM_TYPE_UINT: return static_cast<float>(cell.value.uintVal);
    case QM_TYPE_LONG: return static_cast<float>(cell.value.longVal);
    default: return static_cast<float>(cell.value.intVal);  // int, bool (0 or 1)
  }
}

// A numeric cell as a long: int and bool sign-extended, uint zero-extended, a
// float truncated.
inline int64_t NumberToLong(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_LONG: return cell.value.longVal;
    case QM_TYPE_UINT: return static_cast<int64_t>(cell.value.uintVal);
    case QM_TYPE_FLOAT: return FloatToLong(cell.value.floatVal);
    default: return cell.value.intVal;
  }
}

// A numeric cell as a 32-bit operand: the low 32 bits of the value, a float
// truncated to int first.
inline uint32_t NumberWord(const QMObject& cell) {
  if (cell.type == QM_TYPE_FLOAT) return static_cast<uint32_t>(FloatToInt(cell.value.floatVal));
  return static_cast<uint32_t>(static_cast<uint64_t>(cell.value.longVal));
}

// The value a comparison uses: int, float and uint by value, bool 1 or 0, a
// long rounded to the nearest double; every other tag 0. Computed in double,
// so two longs that round to the same double compare equal.
inline double CanCompaer(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_INT:
    case QM_TYPE_BOOL: return cell.value.intVal;
    case QM_TYPE_FLOAT: return cell.value.floatVal;
    case QM_TYPE_UINT: return cell.value.uintVal;
    case QM_TYPE_LONG: return static_cast<double>(cell.value.longVal);
    default: return 0.0;
  }
}

// ---- internals of the numeric operators ------------------------------------------

namespace operator_detail {

enum class Arith { kAdd, kSub, kMul };

template <Arith op>
inline uint32_t Apply(uint32_t a, uint32_t b) {
  if constexpr (op == Arith::kAdd) return a + b;
  if constexpr (op == Arith::kSub) return a - b;
  return a * b;
}

template <Arith op>
inline uint64_t Apply(uint64_t a, uint64_t b) {
  if constexpr (op == Arith::kAdd) return a + b;
  if constexpr (op == Arith::kSub) return a - b;
  return a * b;
}

template <Arith op>
inline float Apply(float a, float b) {
  if constexpr (op == Arith::kAdd) return a + b;
  if constexpr (op == Arith::kSub) return a - b;
  return a * b;
}

// +, - and * on two numeric cells.
template <Arith op>
inline void Arithmetic(const QMObject& left, const QMObject& right, QMObject& out) {
  if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT) [[likely]] {
    // The common case first: the result of the general rules, int with wrap.
    out.SetInt(static_cast<int32_t>(Apply<op>(left.value.uintVal, right.value.uintVal)));
    return;
  }
  QMObject result;
  if (left.type == QM_TYPE_FLOAT || right.type == QM_TYPE_FLOAT) {
    result.SetFloat(Apply<op>(NumberToFloat(left), NumberToFloat(right)));
  } else if (left.type == QM_TYPE_LONG) {
    result.SetLong(static_cast<int64_t>(Apply<op>(static_cast<uint64_t>(left.value.longVal),
                                                  static_cast<uint64_t>(NumberToLong(right)))));
  } else if (right.type == QM_TYPE_LONG) {
    if constexpr (op == Arith::kSub) {
      // A 32-bit left minus a long subtracts the low words.
      result.SetInt(static_cast<int32_t>(Apply<op>(NumberWord(left), NumberWord(right))));
    } else {
      result.SetLong(static_cast<int64_t>(Apply<op>(static_cast<uint64_t>(NumberToLong(left)),
                                                    static_cast<uint64_t>(right.value.longVal))));
    }
  } else {
    const uint32_t value = Apply<op>(NumberWord(left), NumberWord(right));
    // A uint left stays uint with a uint right, and for "-" with any 32-bit
    // right; every other 32-bit pair gives an int.
    const bool unsignedResult =
        left.type == QM_TYPE_UINT && (right.type == QM_TYPE_UINT || op == Arith::kSub);
    if (unsignedResult) {
      result.SetUInt(value);
    } else {
      result.SetInt(static_cast<int32_t>(value));
    }
  }
  out = result;
}

inline int32_t DivInt(int32_t a, int32_t b) {
  return b == -1 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a / b;
}
inline int64_t DivLong(int64_t a, int64_t b) {
  return b == -1 ? static_cast<int64_t>(0u - static_cast<uint64_t>(a)) : a / b;
}
inline int32_t ModInt(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
inline int64_t ModLong(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }
inline int32_t Low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// True for a divisor that makes "/" and "%" give null: null, or a numeric
// zero (a long with all 64 bits 0, a float equal to 0.0 of either sign).
inline bool IsZeroDivisor(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_NULL: return true;
    case QM_TYPE_FLOAT: return cell.value.floatVal == 0.0f;
    case QM_TYPE_LONG: return cell.value.longVal == 0;
    case QM_TYPE_INT:
    case QM_TYPE_BOOL:
    case QM_TYPE_UINT: return cell.value.uintVal == 0;
    default: return false;
  }
}

enum class Bits { kAnd, kOr, kXor };

template <Bits op, typename T>
inline T ApplyBits(T a, T b) {
  if constexpr (op == Bits::kAnd) return a & b;
  if constexpr (op == Bits::kOr) return a | b;
  return a ^ b;
}

// &, | and ^.
template <Bits op>
inline void Bitwise(const QMObject& left, const QMObject& right, QMObject& out) {
  QMObject result;
  if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    if (left.type == QM_TYPE_LONG) {
      // Any right side widens to a long: a float by truncation, a 32-bit value
      // (also a uint) by sign extension.
      int64_t wide = right.type == QM_TYPE_FLOAT ? FloatToLong(right.value.floatVal)
                                                 : right.type == QM_TYPE_LONG
                                                       ? right.value.longVal
                                                       : static_cast<int32_t>(NumberWord(right));
      result.SetLong(ApplyBits<op>(left.value.longVal, wide));
    } else if (right.type == QM_TYPE_LONG) {
      if constexpr (op == Bits::kAnd) {
        result.SetInt(static_cast<int32_t>(NumberWord(left) & NumberWord(right)));
      } else {
        int64_t wide = left.type == QM_TYPE_FLOAT ? FloatToLong(left.value.floatVal)
                                                  : static_cast<int32_t>(NumberWord(left));
        result.SetLong(ApplyBits<op>(wide, right.value.longVal));
      }
    } else {
      result.SetInt(static_cast<int32_t>(ApplyBits<op>(NumberWord(left), NumberWord(right))));
    }
  }
  out = result;
}

enum class Order { kGreater, kGreaterEqual, kLess, kLessEqual };

template <Order op>
inline void Compare(const QMObject& left, const QMObject& right, QMObject& out) {
  bool holds = false;
  if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT) [[likely]] {
    // Two ints compare exactly as their doubles would.
    const int32_t a = left.value.intVal;
    const int32_t b = right.value.intVal;
    if constexpr (op == Order::kGreater) holds = a > b;
    if constexpr (op == Order::kGreaterEqual) holds = a >= b;
    if constexpr (op == Order::kLess) holds = a < b;
    if constexpr (op == Order::kLessEqual) holds = a <= b;
  } else if (left.type == QM_TYPE_STRING && right.type == QM_TYPE_STRING) {
    int cmp = left.value.stringVal == right.value.stringVal
                  ? 0
                  : std::strcmp(left.value.stringVal->GetText(), right.value.stringVal->GetText());
    if constexpr (op == Order::kGreater) holds = cmp > 0;
    if constexpr (op == Order::kGreaterEqual) holds = cmp >= 0;
    if constexpr (op == Order::kLess) holds = cmp < 0;
    if constexpr (op == Order::kLessEqual) holds = cmp <= 0;
  } else {
    // NaN makes every ordering false.
    const double a = CanCompaer(left);
    const double b = CanCompaer(right);
    if constexpr (op == Order::kGreater) holds = a > b;
    if constexpr (op == Order::kGreaterEqual) holds = a >= b;
    if constexpr (op == Order::kLess) holds = a < b;
    if constexpr (op == Order::kLessEqual) holds = a <= b;
  }
  out.SetInt(holds ? 1 : 0);
}

// The count of a shift: the low byte of the right operand (a float truncated
// first), masked to the width of the left operand.
inline uint32_t ShiftCount(const QMObject& right, uint32_t mask) {
  return (NumberWord(right) & 0xFFu) & mask;
}

inline bool IsShiftable(const QMObject& left, const QMObject& right) {
  return IsNumericTag(left.type) && IsNumericTag(right.type) && left.type != QM_TYPE_BOOL &&
         right.type != QM_TYPE_BOOL;
}

// "+" where an operand is not numeric: the joins with strings and null.
void AddText(const QMObject& left, const QMObject& right, QMObject& out,
             const OperatorContext& context);

// The most values AddChain takes.
inline constexpr size_t kMaxChain = 16;

// ((values[0] + values[1]) + values[2]) + ... for 2 to kMaxChain values,
// with the result of the separate operators (out gets one reference); once
// the running value is a string, the rest is joined into one string made
// once.
void AddChain(const QMObject* const* values, size_t count, QMObject& out, const OperatorContext& context);

}  // namespace operator_detail

// ---- binary operators ----------------------------------------------------------

inline void ValueAdd(const QMObject& left, const QMObject& right, QMObject& out,
                     const OperatorContext& context) {
  if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    operator_detail::Arithmetic<operator_detail::Arith::kAdd>(left, right, out);
  } else {
    operator_detail::AddText(left, right, out, context);
  }
}

inline void ValueSub(const QMObject& left, const QMObject& right, QMObject& out) {
  if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    operator_detail::Arithmetic<operator_detail::Arith::kSub>(left, right, out);
  } else {
    out.SetNull();
  }
}

inline void ValueMul(const QMObject& left, const QMObject& right, QMObject& out) {
  if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    operator_detail::Arithmetic<operator_detail::Arith::kMul>(left, right, out);
  } else {
    out.SetNull();
  }
}

inline void ValueDiv(const QMObject& left, const QMObject& right, QMObject& out) {
  using namespace operator_detail;
  QMObject result;
  if (IsNumericTag(left.type) && IsNumericTag(right.type) && !IsZeroDivisor(right)) {
    if (left.type == QM_TYPE_FLOAT || right.type == QM_TYPE_FLOAT) {
      result.SetFloat(NumberToFloat(left) / NumberToFloat(right));
    } else if (left.type == QM_TYPE_LONG) {
      result.SetLong(DivLong(left.value.longVal, NumberToLong(right)));
    } else if (right.type == QM_TYPE_LONG) {
      // The 64-bit quotient (a uint left zero-extended), cut to its low word.
      result.SetInt(Low32(DivLong(NumberToLong(left), right.value.longVal)));
    } else if (left.type == QM_TYPE_UINT && right.type == QM_TYPE_UINT) {
      result.SetUInt(left.value.uintVal / right.value.uintVal);
    } else if (left.type == QM_TYPE_UINT || right.type == QM_TYPE_UINT) {
      result.SetInt(static_cast<int32_t>(NumberWord(left) / NumberWord(right)));
    } else {
      result.SetInt(DivInt(left.value.intVal, right.value.intVal));
    }
  }
  out = result;
}

inline void ValueMod(const QMObject& left, const QMObject& right, QMObject& out) {
  using namespace operator_detail;
  QMObject result;
  if (IsNumericTag(left.type) && IsNumericTag(right.type) && !IsZeroDivisor(right)) {
    // Floats take part as truncated ints.
    QMObject a = left;
    QMObject b = right;
    if (a.type == QM_TYPE_FLOAT) a.SetInt(FloatToInt(a.value.floatVal));
    if (b.type == QM_TYPE_FLOAT) b.SetInt(FloatToInt(b.value.floatVal));
    if (!IsZeroDivisor(b)) {
      if (a.type == QM_TYPE_LONG || b.type == QM_TYPE_LONG) {
        result.SetInt(Low32(ModLong(NumberToLong(a), NumberToLong(b))));
      } else if (a.type == QM_TYPE_UINT || b.type == QM_TYPE_UINT) {
        result.SetInt(static_cast<int32_t>(NumberWord(a) % NumberWord(b)));
      } else {
        result.SetInt(ModInt(a.value.intVal, b.value.intVal));
      }
    }
  }
  out = result;
}

inline void ValueShiftLeft(const QMObject& left, const QMObject& right, QMObject& out) {
  using namespace operator_detail;
  QMObject result;
  if (IsShiftable(left, right)) {
    switch (left.type) {
      case QM_TYPE_LONG:
        result.SetLong(static_cast<int64_t>(static_cast<uint64_t>(left.value.longVal)
                                            << ShiftCount(right, 63)));
        break;
      case QM_TYPE_UINT: result.SetUInt(left.value.uintVal << ShiftCount(right, 31)); break;
      default:  // int, or a float shifted as its truncated int
        result.SetInt(static_cast<int32_t>(NumberWord(left) << ShiftCount(right, 31)));
        break;
    }
  }
  out = result;
}

inline void ValueShiftRight(const QMObject& left, const QMObject& right, QMObject& out) {
  using namespace operator_detail;
  QMObject result;
  if (IsShiftable(left, right)) {
    switch (left.type) {
      case QM_TYPE_LONG: result.SetLong(left.value.longVal >> ShiftCount(right, 63)); break;
      case QM_TYPE_UINT: result.SetUInt(left.value.uintVal >> ShiftCount(right, 31)); break;
      default:  // arithmetic shift of the int (or truncated float)
        result.SetInt(static_cast<int32_t>(NumberWord(left)) >> ShiftCount(right, 31));
        break;
    }
  }
  out = result;
}

inline void ValueGreater(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Compare<operator_detail::Order::kGreater>(left, right, out);
}
inline void ValueGreaterEqual(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Compare<operator_detail::Order::kGreaterEqual>(left, right, out);
}
inline void ValueLess(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Compare<operator_detail::Order::kLess>(left, right, out);
}
inline void ValueLessEqual(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Compare<operator_detail::Order::kLessEqual>(left, right, out);
}

// True when "==" holds: null equals only null; two strings are the same
// string or have equal texts up to the first NUL; two objects are the same
// object; two function values have the same bound object (or none) and the
// same function index; two numbers have equal doubles (NaN equals nothing).
inline bool ValuesEqual(const QMObject& left, const QMObject& right) {
  if (left.type == QM_TYPE_NULL) return right.type == QM_TYPE_NULL;
  if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    return CanCompaer(left) == CanCompaer(right);
  }
  if (left.type != right.type) return false;
  switch (left.type) {
    case QM_TYPE_STRING:
      return left.value.stringVal == right.value.stringVal ||
             std::strcmp(left.value.stringVal->GetText(), right.value.stringVal->GetText()) == 0;
    case QM_TYPE_CLASS_OBJECT: return left.value.objectVal == right.value.objectVal;
    case QM_TYPE_FUNCTION:
      return left.value.funcVal == right.value.funcVal ||
             (left.value.funcVal->boundObject == right.value.funcVal->boundObject &&
              left.value.funcVal->functionIndex == right.value.funcVal->functionIndex);
    default: return false;
  }
}

inline void ValueEqual(const QMObject& left, const QMObject& right, QMObject& out) {
  out.SetInt(ValuesEqual(left, right) ? 1 : 0);
}
inline void ValueNotEqual(const QMObject& left, const QMObject& right, QMObject& out) {
  out.SetInt(ValuesEqual(left, right) ? 0 : 1);
}

inline void ValueBitOr(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Bitwise<operator_detail::Bits::kOr>(left, right, out);
}
inline void ValueBitAnd(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Bitwise<operator_detail::Bits::kAnd>(left, right, out);
}
inline void ValueBitXor(const QMObject& left, const QMObject& right, QMObject& out) {
  operator_detail::Bitwise<operator_detail::Bits::kXor>(left, right, out);
}

// The operator of math node type Code (CODE_MUL .. CODE_BIT_XOR), chosen at
// compile time: the dispatch loop instantiates one step per node type.
template <int32_t Code>
inline void BinaryOperator(const QMObject& left, const QMObject& right, QMObject& out,
                           const OperatorContext& context) {
  if constexpr (Code == CODE_MUL) ValueMul(left, right, out);
  else if constexpr (Code == CODE_DIV) ValueDiv(left, right, out);
  else if constexpr (Code == CODE_MOD) ValueMod(left, right, out);
  else if constexpr (Code == CODE_ADD) ValueAdd(left, right, out, context);
  else if constexpr (Code == CODE_SUB) ValueSub(left, right, out);
  else if constexpr (Code == CODE_SHL) ValueShiftLeft(left, right, out);
  else if constexpr (Code == CODE_SHR) ValueShiftRight(left, right, out);
  else if constexpr (Code == CODE_GT) ValueGreater(left, right, out);
  else if constexpr (Code == CODE_GE) ValueGreaterEqual(left, right, out);
  else if constexpr (Code == CODE_LT) ValueLess(left, right, out);
  else if constexpr (Code == CODE_LE) ValueLessEqual(left, right, out);
  else if constexpr (Code == CODE_EQ) ValueEqual(left, right, out);
  else if constexpr (Code == CODE_NE) ValueNotEqual(left, right, out);
  else if constexpr (Code == CODE_BIT_OR) ValueBitOr(left, right, out);
  else if constexpr (Code == CODE_BIT_AND) ValueBitAnd(left, right, out);
  else if constexpr (Code == CODE_BIT_XOR) ValueBitXor(left, right, out);
  else static_assert(Code == CODE_MUL, "not a math node type");
}

// BinaryOperator<Code> for two int operands, the interpreter's inline path:
// writes the int result and answers true; answers false, writing nothing,
// where the result is not an int (a division or modulo by zero gives null).
template <int32_t Code>
inline bool IntBinaryOperator(int32_t left, int32_t right, QMObject& out) {
  using namespace operator_detail;
  const auto a = static_cast<uint32_t>(left);
  const auto b = static_cast<uint32_t>(right);
  int32_t result;
  if constexpr (Code == CODE_MUL) result = static_cast<int32_t>(a * b);
  else if constexpr (Code == CODE_ADD) result = static_cast<int32_t>(a + b);
  else if constexpr (Code == CODE_SUB) result = static_cast<int32_t>(a - b);
  else if constexpr (Code == CODE_DIV || Code == CODE_MOD) {
    if (right == 0) return false;
    result = Code == CODE_DIV ? DivInt(left, right) : ModInt(left, right);
  }
  else if constexpr (Code == CODE_SHL) result = static_cast<int32_t>(a << (b & 31u));
  else if constexpr (Code == CODE_SHR) result = left >> (b & 31u);
  else if constexpr (Code == CODE_GT) result = left > right;
  else if constexpr (Code == CODE_GE) result = left >= right;
  else if constexpr (Code == CODE_LT) result = left < right;
  else if constexpr (Code == CODE_LE) result = left <= right;
  else if constexpr (Code == CODE_EQ) result = left == right;
  else if constexpr (Code == CODE_NE) result = left != right;
  else if constexpr (Code == CODE_BIT_OR) result = static_cast<int32_t>(a | b);
  else if constexpr (Code == CODE_BIT_AND) result = static_cast<int32_t>(a & b);
  else if constexpr (Code == CODE_BIT_XOR) result = static_cast<int32_t>(a ^ b);
  else static_assert(Code == CODE_MUL, "not a math node type");
  out.SetInt(result);
  return true;
}

// The operator of a math node type chosen at run time; any other code gives
// null.
inline void RunBinaryOperator(int32_t code, const QMObject& left, const QMObject& right,
                              QMObject& out, const OperatorContext& context) {
  switch (code) {
    case CODE_MUL: BinaryOperator<CODE_MUL>(left, right, out, context); break;
    case CODE_DIV: BinaryOperator<CODE_DIV>(left, right, out, context); break;
    case CODE_MOD: BinaryOperator<CODE_MOD>(left, right, out, context); break;
    case CODE_ADD: BinaryOperator<CODE_ADD>(left, right, out, context); break;
    case CODE_SUB: BinaryOperator<CODE_SUB>(left, right, out, context); break;
    case CODE_SHL: BinaryOperator<CODE_SHL>(left, right, out, context); break;
    case CODE_SHR: BinaryOperator<CODE_SHR>(left, right, out, context); break;
    case CODE_GT: BinaryOperator<CODE_GT>(left, right, out, context); break;
    case CODE_GE: BinaryOperator<CODE_GE>(left, right, out, context); break;
    case CODE_LT: BinaryOperator<CODE_LT>(left, right, out, context); break;
    case CODE_LE: BinaryOperator<CODE_LE>(left, right, out, context); break;
    case CODE_EQ: BinaryOperator<CODE_EQ>(left, right, out, context); break;
    case CODE_NE: BinaryOperator<CODE_NE>(left, right, out, context); break;
    case CODE_BIT_OR: BinaryOperator<CODE_BIT_OR>(left, right, out, context); break;
    case CODE_BIT_AND: BinaryOperator<CODE_BIT_AND>(left, right, out, context); break;
    case CODE_BIT_XOR: BinaryOperator<CODE_BIT_XOR>(left, right, out, context); break;
    default: out.SetNull(); break;
  }
}

// The math node type a compound assignment type applies (CODE_MUL_ASSIGN ..
// CODE_BIT_XOR_ASSIGN: *, /, %, +, -, <<, >>, |, &, ^); 0 for any other code.
inline int32_t MathAssignOperator(int32_t assignCode) {
  static constexpr int32_t kOperators[] = {CODE_MUL, CODE_DIV, CODE_MOD,    CODE_ADD,     CODE_SUB,
                                           CODE_SHL, CODE_SHR, CODE_BIT_OR, CODE_BIT_AND, CODE_BIT_XOR};
  if (assignCode < CODE_MUL_ASSIGN || assignCode > CODE_BIT_XOR_ASSIGN) return 0;
  return kOperators[assignCode - CODE_MUL_ASSIGN];
}

// ---- unary operators ------------------------------------------------------------
// They read `in` and write `out` (which may be `in`); the caller drops the
// operand's reference where the operand was a consumed stack value.

// "~": int and uint invert their 32 bits, a long its 64 bits, a float is
// truncated to int, inverted and converted back; any bool gives true; null
// stays null; string, object and function values give null.
inline void ValueBitNot(const QMObject& in, QMObject& out) {
  QMObject result;
  switch (in.type) {
    case QM_TYPE_INT: result.SetInt(~in.value.intVal); break;
    case QM_TYPE_UINT: result.SetUInt(~in.value.uintVal); break;
    case QM_TYPE_LONG: result.SetLong(~in.value.longVal); break;
    case QM_TYPE_FLOAT: result.SetFloat(static_cast<float>(~FloatToInt(in.value.floatVal))); break;
    case QM_TYPE_BOOL: result.SetBool(true); break;
    default: break;
  }
  out = result;
}

// "!": the bool that is true exactly when the operand's truth value is false.
inline void ValueNot(const QMObject& in, QMObject& out) { out.SetBool(!ValueIsTrue(in)); }

// "++" (delta 1) and "--" (delta -1) on one cell: int and uint wrap in 32
// bits, a long in 64 bits, a float adds ±1.0; every other value is left as it
// is.
inline void ValueStep(QMObject& cell, int32_t delta) {
  switch (cell.type) {
    case QM_TYPE_INT:
      cell.SetInt(static_cast<int32_t>(cell.value.uintVal + static_cast<uint32_t>(delta)));
      break;
    case QM_TYPE_UINT: cell.SetUInt(cell.value.uintVal + static_cast<uint32_t>(delta)); break;
    case QM_TYPE_FLOAT: cell.SetFloat(cell.value.floatVal + static_cast<float>(delta)); break;
    case QM_TYPE_LONG:
      cell.SetLong(static_cast<int64_t>(static_cast<uint64_t>(cell.value.longVal) +
                                        static_cast<uint64_t>(static_cast<int64_t>(delta))));
      break;
    default: break;
  }
}

#endif  // QM_ENGINE_VM_OPERATORS_H
