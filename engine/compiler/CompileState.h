// CompileState: the token codes of the lexer, which are also the result codes
// of every parse step, the literal classes of words, and the flag bits of
// expression records.
//
// A parse step answers CS_ERROR (after it has reported a message) or CS_DONE
// (item complete), or hands back the token that ended it (a closer or a
// statement keyword), so one enumeration serves tokens and results alike.
// Every value is fixed: the parser stores codes in its token records and
// rewrites some of them in place (a word that names a constant becomes
// CS_CONST, a called word CS_FUNCTION, a subscripted word CS_LBRACKET, a
// created class name CS_NEW).
#ifndef QM_ENGINE_COMPILER_COMPILESTATE_H
#define QM_ENGINE_COMPILER_COMPILESTATE_H

#include <cstdint>

enum COMPILE_STATE : int32_t {
  CS_NONE = 0,  // the parser's initial state
  CS_END = 1,   // end of the text
  CS_IMPORT = 2,
  CS_FUNCTION = 3,  // keyword; in a token record also: a called word
  CS_LINE_COMMENT = 4,
  CS_BLOCK_COMMENT = 5,
  CS_VAR = 6,
  CS_CONST = 7,  // keyword; in a token record also: a word naming a constant
  CS_CLASS = 8,
  CS_STRING = 9,
  CS_CHAR = 10,
  CS_ERROR = 11,  // lexical error; the failure result of parse steps
  CS_WORD = 12,
  CS_DONE = 13,  // parse result: item complete
  CS_ASSIGN = 15,
  CS_SEMICOLON = 18,
  CS_ADD = 19,
  CS_SUB = 20,
  CS_MUL = 21,
  CS_DIV = 22,
  CS_MOD = 23,
  CS_PRINT = 24,
  CS_LPAREN = 25,  // also: a parenthesised group record
  CS_RPAREN = 26,
  CS_LBRACE = 27,
  CS_RBRACE = 28,
  CS_LBRACKET = 29,  // also: a subscripted word, or a subscript of a result
  CS_RBRACKET = 30,
  CS_SWITCH = 31,
  CS_CASE = 32,
  CS_DEFAULT = 33,
  CS_IF = 34,
  CS_ELSE = 35,
  CS_GREATER = 36,
  CS_LESS = 37,
  CS_GREATER_EQUAL = 38,
  CS_LESS_EQUAL = 39,
  CS_EQUAL = 40,
  CS_NOT_EQUAL = 41,
  CS_NOT = 42,
  CS_AND = 43,
  CS_OR = 44,
  CS_BIT_AND = 45,
  CS_BIT_OR = 46,
  CS_BIT_XOR = 47,
  CS_BIT_NOT = 48,
  CS_SHIFT_LEFT = 49,
  CS_SHIFT_RIGHT = 50,
  CS_COMMA = 51,
  CS_COLON = 52,
  CS_WHILE = 53,
  CS_DO = 54,
  CS_FOR = 55,
  CS_BREAK = 56,
  CS_CONTINUE = 57,
  CS_FOREACH = 58,
  CS_FOREACH_REVERSE = 59,
  CS_FOREACH_DEL = 60,
  CS_RETURN = 61,
  CS_INCREMENT = 62,
  CS_DECREMENT = 63,
  CS_ADD_ASSIGN = 64,
  CS_SUB_ASSIGN = 65,
  CS_MUL_ASSIGN = 66,
  CS_DIV_ASSIGN = 67,
  CS_MOD_ASSIGN = 68,
  CS_SHL_ASSIGN = 69,
  CS_SHR_ASSIGN = 70,
  CS_OR_ASSIGN = 71,
  CS_AND_ASSIGN = 72,
  CS_XOR_ASSIGN = 73,
  CS_NEW = 74,  // keyword; in a token record also: a created class ("Map", "Array" for literals)
  CS_TRY = 75,
  CS_CATCH = 76,
  CS_FINALLY = 77,
  CS_EXTENDS = 78,
  CS_SUPER = 79,
  CS_VIRTUAL = 80,
  CS_MODULE = 81,
  CS_JIT = 83,
  CS_LOGGER = 84,
};

// What CheckNum makes of a word.
enum NUM_KIND : int32_t {
  NUM_NONE = 0,  // not a literal: a name
  NUM_DECIMAL = 1,
  NUM_BINARY = 2,  // "0b" prefix
  NUM_OCTAL = 3,   // "0o" prefix
  NUM_HEX = 4,     // "0x" prefix
  NUM_FLOAT = 5,   // decimal with one '.'
  NUM_FALSE = 6,
  NUM_TRUE = 7,
  NUM_NULL = 8,
};

// The unary marks of a token record: a negated number literal, or an
// increment written before or after a name or subscript.
enum UNARY_MARK : int32_t {
  UNARY_NONE = 0,
  UNARY_NEGATED = 1,
  UNARY_PRE_INCREMENT = 2,
  UNARY_PRE_DECREMENT = 3,
  UNARY_POST_INCREMENT = 4,
  UNARY_POST_DECREMENT = 5,
};

// Contexts of AnalysisRight: which closing tokens end the parse.
enum EXPRES_CONTEXT : int32_t {
  CONTEXT_STATEMENT = CS_NONE,     // a whole expression: no closer is allowed
  CONTEXT_VAR = CS_VAR,            // a var initialiser: ends before "," or after ")"/"]"
  CONTEXT_ARGUMENT = CS_FUNCTION,  // one argument or element: ends after ",", ")" or "]"
  CONTEXT_MAP_ENTRY = CS_LBRACE,   // a map key or value: ends after ",", ":", ")", "]" or "}"
  CONTEXT_GROUP = CS_LPAREN,       // inside "(...)": ends after ")" or "]"
  CONTEXT_NEGATE = CS_SUB,         // the literal after a unary "-"
  CONTEXT_NOT = CS_NOT,            // the operand of "!", "~", "++", "--": ends before a
  CONTEXT_BIT_NOT = CS_BIT_NOT,    // binary operator, ")" or "]"
  CONTEXT_INCREMENT = CS_INCREMENT,
  CONTEXT_DECREMENT = CS_DECREMENT,
};

// Flag bits of an expression record.
enum EXPRES_FLAG : uint32_t {
  EXPRES_NOT_CONST = 0x1,      // holds a name, call, creation or literal map/array
  EXPRES_OPERATORS = 0x2,      // holds binary operators (operand, operator, operand, ...)
  EXPRES_SUBSCRIPT_OF = 0x8,   // a subscript applied to the previous element's value
  EXPRES_LOGICAL_NOT = 0x10,   // "!" applies to the record's value
  EXPRES_INVOKE = 0x20,        // an assignment target ending in ".invoke"
  EXPRES_BIT_NOT = 0x40,       // "~" applies to the record's value
  EXPRES_TO_RESULT = 0x80,     // the next chain element is a call or subscript of this result
  EXPRES_LITERAL = 0x200,      // a creation written as a map or array literal
};

inline constexpr uint32_t EXPRES_UNARY = EXPRES_LOGICAL_NOT | EXPRES_BIT_NOT;

#endif  // QM_ENGINE_COMPILER_COMPILESTATE_H
