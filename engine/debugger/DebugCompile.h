// DebugCompile: the parser of the client's watch expressions.
//
// An expression names a variable and walks from it through properties and
// subscripts: list[2].name, this.count, super.size, m<12345>, mod::cfg.port.
// It is split once into path elements, each a name (kind 0) or the text of
// a subscript in square (1) or angle (2) brackets. The subscript text is
// classified later (PathIsContainer): a quoted string, an integer, a float,
// or anything else, which the walk passes over.
//
// The text comes from the network: it is copied into a fixed buffer (at
// most kMaxExpression characters, longer ones parse to nothing) and every
// scan stays within that copy.
#ifndef QM_ENGINE_DEBUGGER_DEBUGCOMPILE_H
#define QM_ENGINE_DEBUGGER_DEBUGCOMPILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Element kinds.
enum DebugPathKind : int32_t {
  DEBUG_PATH_NAME = 0,
  DEBUG_PATH_SQUARE = 1,  // [ ... ]
  DEBUG_PATH_ANGLE = 2,   // < ... >
};

// Subscript classes (PathIsContainer).
enum DebugSubscriptClass : int32_t {
  DEBUG_SUBSCRIPT_OTHER = 0,
  DEBUG_SUBSCRIPT_STRING = 1,
  DEBUG_SUBSCRIPT_INTEGER = 2,
  DEBUG_SUBSCRIPT_FLOAT = 3,
};

class DebugCompile {
 public:
  static constexpr size_t kMaxExpression = 1022;

  // Parses expression (null reads as empty). No names: empty, too long or
  // malformed.
  explicit DebugCompile(const char* expression);

  // Splits the copied text into elements; false on a syntax error (names
  // may then hold a part, which the constructor drops).
  bool CheckObjPath(std::vector<std::string>& out);

  std::vector<std::string> names;
  std::vector<int32_t> kinds;  // DebugPathKind, one per name
  bool hasModule = false;
  std::string module;          // the prefix before "::" of the first name

 private:
  char m_text[1024] = {};
  size_t m_length = 0;
};

// What text is as a number: 6 "false", 7 "true", 8 "null"; 4, 3, 2 for
// hexadecimal (0x), octal (0o), binary (0b) text of at least three
// characters whose digits all fit the base; 1 for a decimal integer
// (optional leading '-', not alone; an empty text counts as 0), 5 for a
// decimal with one '.' that is not its first character; 0 otherwise.
int32_t CheckNum(const char* text);

// The class of a subscript's text, with its value: a quoted string (the
// text between the quotes; a lone quote gives ""), an integer (64 bits; a
// leading '-' gives the two's complement, a leading 0 makes decimal text
// octal), a float (its single-precision bits sign-extended to 64), or
// anything else.
int32_t PathIsContainer(const std::string& text, std::string& textOut, int64_t& numberOut);

#endif  // QM_ENGINE_DEBUGGER_DEBUGCOMPILE_H
