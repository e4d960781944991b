// ExpresInfo: the token and expression records the expression compiler works
// on.
//
// A statement's tokens are first gathered into a list of CompileInfo records
// (CopyExpres); the parser then builds a tree of ExpresInfo records over that
// list. The tree borrows its tokens: a record points into the list, and the
// list must outlive every tree built over it (the next gathering clears it).
//
// Shapes the parser leaves (after normalisation):
//  - an expression with binary operators: token null (or the "(" token of a
//    group), flag EXPRES_OPERATORS, children operand, operator, operand, ...
//    (an odd count); an operator child carries its token only;
//  - a chain: token null (or "("), children = the elements in source order
//    (a name, then calls, subscripts and member words on its result);
//  - an element: a token; a call (CS_FUNCTION) has one child per argument, a
//    subscript (CS_LBRACKET) exactly one child, the index; a creation (CS_NEW)
//    one child per constructor argument (key, value, ... for "Map");
//  - a record wrapping one operand only when both carry a unary "!" or "~"
//    (!!x): the wrapper has EXPRES_OPERATORS and its single child.
#ifndef QM_ENGINE_COMPILER_EXPRESINFO_H
#define QM_ENGINE_COMPILER_EXPRESINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "CompileState.h"

// One token of the statement token list.
struct CompileInfo {
  std::string text;             // the token's text as the lexer left it (rewritten in place)
  int32_t code = CS_NONE;       // COMPILE_STATE, rewritten by the parser
  int32_t line = 0;             // source line of the token
  int32_t numKind = NUM_NONE;   // CheckNum of a word, set when the parser classifies it
  int32_t unaryFlags = UNARY_NONE;  // UNARY_MARK
};

// One node of an expression tree.
struct ExpresInfo {
  // The record's text for messages: the token's text, followed (withChildren)
  // by the text of each child rendered without its own children; a record
  // without a token renders as the concatenation of its children. Nothing is
  // added between the parts ("a[1]" renders as "a1").
  std::string ExpersStr(bool withChildren) const;

  CompileInfo* token = nullptr;     // borrowed from the token list; null for a group record
  std::vector<ExpresInfo> children;  // owned sub-records
  uint32_t flags = 0;               // EXPRES_FLAG bits
};

#endif  // QM_ENGINE_COMPILER_EXPRESINFO_H
