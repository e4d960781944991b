// CodeType: the integer type codes of the instruction nodes and the operand
// kinds of their operand blocks.
//
// The type code is the contract between the compiler, which emits nodes, and
// the dispatch loop, which switches on the code and never calls a node
// virtually. Every value below is fixed: the compiler, the linker's index
// relocation and the interpreter all agree on these numbers, and a node of a
// name-resolving form rewrites its own code to another value of the same
// family the first time it runs, so one node object moves between codes.
//
// Root forms in the names: L local slot; GN global by name; GI global by
// index; MQ module-qualified name ("module::name"); MC name looked up in the
// running function's module; TN class-scope name (member or method of this);
// TI member index of this; S1 value popped from the operand stack; S2 value
// popped from the result stack; _P followed by a property path; _SUPER the
// variant that honours the path's super counts.
//
// Codes without a name (36-40, 64, 66-69, 71-80, 100-110, 131-140, 162-165,
// 182-189, 199, 202-204, 223-229, 234-239, 251, 253-259) and codes outside
// 2..261 are no-ops: the loop accepts them and proceeds to the next node.
// The exception are the fused codes 270-286, which the compiler never emits:
// linking gives them to the run form of a body (FusedSteps.h).
#ifndef QM_ENGINE_VM_CODETYPE_H
#define QM_ENGINE_VM_CODETYPE_H

#include <cstdint>

enum CODE_TYPE : int32_t {
  // A compiler-internal record of an assignment; never executed.
  CODE_MOV = 1,

  // Stores into a local slot: the popped value, or the node's constant.
  CODE_MOVE_L = 2,
  CODE_MOVE_CONST_L = 3,

  // Stores of the popped value (4, 5, 8, 9, 12, 13) or of the node's
  // constant (6, 7, 10, 11, 14, 15) into a variable or member.
  CODE_MOVE_GN = 4,
  CODE_MOVE_GI = 5,
  CODE_MOVE_CONST_GN = 6,
  CODE_MOVE_CONST_GI = 7,
  CODE_MOVE_MQ = 8,
  CODE_MOVE_MC = 9,
  CODE_MOVE_CONST_MQ = 10,
  CODE_MOVE_CONST_MC = 11,
  CODE_MOVE_TN = 12,
  CODE_MOVE_TI = 13,
  CODE_MOVE_CONST_TN = 14,
  CODE_MOVE_CONST_TI = 15,

  // Stores through a property path.
  CODE_MOVE_L_P = 16,
  CODE_MOVE_L_P_SUPER = 17,
  CODE_MOVE_CONST_L_P = 18,
  CODE_MOVE_CONST_L_P_SUPER = 19,
  CODE_MOVE_GN_P = 20,
  CODE_MOVE_GI_P = 21,
  CODE_MOVE_CONST_GN_P = 22,
  CODE_MOVE_CONST_GI_P = 23,
  CODE_MOVE_MQ_P = 24,
  CODE_MOVE_MC_P = 25,
  CODE_MOVE_CONST_MQ_P = 26,
  CODE_MOVE_CONST_MC_P = 27,
  CODE_MOVE_TN_P = 28,
  CODE_MOVE_TI_P = 29,
  CODE_MOVE_CONST_TN_P = 30,
  CODE_MOVE_CONST_TI_P = 31,
  CODE_MOVE_S1_P = 32,
  CODE_MOVE_S1_P_SUPER = 33,
  CODE_MOVE_CONST_S1_P = 34,
  CODE_MOVE_CONST_S1_P_SUPER = 35,

  // Pushes onto the operand stack.
  CODE_PUSH_CONST = 41,
  CODE_PUSH_THIS = 42,
  CODE_PUSH_L = 43,
  CODE_PUSH_GN = 44,
  CODE_PUSH_GI = 45,
  CODE_PUSH_FUNC = 46,    // function value of a function index
  CODE_PUSH_MQ = 47,
  CODE_PUSH_MC = 48,
  CODE_PUSH_TN = 49,
  CODE_PUSH_TI = 50,
  CODE_PUSH_METHOD = 51,  // function value of this and a method index
  CODE_PUSH_L_P = 52,
  CODE_PUSH_L_P_SUPER = 53,
  CODE_PUSH_GN_P = 54,
  CODE_PUSH_GI_P = 55,
  CODE_PUSH_GI_P_SUPER = 56,
  CODE_PUSH_MQ_P = 57,
  CODE_PUSH_MC_P = 58,
  CODE_PUSH_TN_P = 59,
  CODE_PUSH_TI_P = 60,
  CODE_PUSH_TI_P_SUPER = 61,
  CODE_PUSH_S1_P = 62,
  CODE_PUSH_S1_P_SUPER = 63,

  // Capture of an assignable place on the CatchInfo stack.
  CODE_CATCH = 65,
  CODE_PRINT = 70,

  // Calls.
  CODE_CALL_GN = 81,
  CODE_CALL_FUNC = 82,     // global or module function by function index
  CODE_CALL_MQ = 83,
  CODE_CALL_MC = 84,
  CODE_CALL_TN = 85,
  CODE_CALL_METHOD = 86,   // method by index, direct
  CODE_CALL_VIRTUAL = 87,  // method by index through the receiver's virtual cache
  CODE_CALL_L_P = 88,
  CODE_CALL_L_P_SUPER = 89,
  CODE_CALL_GN_P = 90,
  CODE_CALL_GI_P = 91,
  CODE_CALL_GI_P_SUPER = 92,
  CODE_CALL_MQ_P = 93,
  CODE_CALL_MC_P = 94,
  CODE_CALL_TN_P = 95,
  CODE_CALL_TI_P = 96,
  CODE_CALL_TI_P_SUPER = 97,
  CODE_CALL_S2_P = 98,
  CODE_CALL_S2_P_SUPER = 99,

  // Bracket reads (obj[key]).
  CODE_BRACKET_L = 111,
  CODE_BRACKET_GN = 112,
  CODE_BRACKET_GI = 113,
  CODE_BRACKET_MQ = 114,
  CODE_BRACKET_MC = 115,
  CODE_BRACKET_TN = 116,
  CODE_BRACKET_TI = 117,
  CODE_BRACKET_S2 = 118,
  CODE_BRACKET_L_P = 119,
  CODE_BRACKET_L_P_SUPER = 120,
  CODE_BRACKET_GN_P = 121,
  CODE_BRACKET_GI_P = 122,
  CODE_BRACKET_GI_P_SUPER = 123,
  CODE_BRACKET_MQ_P = 124,
  CODE_BRACKET_MC_P = 125,
  CODE_BRACKET_TN_P = 126,
  CODE_BRACKET_TI_P = 127,
  CODE_BRACKET_TI_P_SUPER = 128,
  CODE_BRACKET_S2_P = 129,
  CODE_BRACKET_S2_P_SUPER = 130,

  // Bracket writes (obj[key] = value): 141 writes back into the target kept
  // by the preceding bracket read; 142-161 are the read roots + 31.
  CODE_BRACKET_SET_CATCH = 141,
  CODE_BRACKET_SET_L = 142,
  CODE_BRACKET_SET_GN = 143,
  CODE_BRACKET_SET_GI = 144,
  CODE_BRACKET_SET_MQ = 145,
  CODE_BRACKET_SET_MC = 146,
  CODE_BRACKET_SET_TN = 147,
  CODE_BRACKET_SET_TI = 148,
  CODE_BRACKET_SET_S2 = 149,
  CODE_BRACKET_SET_L_P = 150,
  CODE_BRACKET_SET_L_P_SUPER = 151,
  CODE_BRACKET_SET_GN_P = 152,
  CODE_BRACKET_SET_GI_P = 153,
  CODE_BRACKET_SET_GI_P_SUPER = 154,
  CODE_BRACKET_SET_MQ_P = 155,
  CODE_BRACKET_SET_MC_P = 156,
  CODE_BRACKET_SET_TN_P = 157,
  CODE_BRACKET_SET_TI_P = 158,
  CODE_BRACKET_SET_TI_P_SUPER = 159,
  CODE_BRACKET_SET_S2_P = 160,
  CODE_BRACKET_SET_S2_P_SUPER = 161,

  // ".invoke" on a function value.
  CODE_INVOKE_L = 166,
  CODE_INVOKE_GN = 167,
  CODE_INVOKE_GI = 168,
  CODE_INVOKE_MQ = 169,
  CODE_INVOKE_MC = 170,
  CODE_INVOKE_TN = 171,
  CODE_INVOKE_TI = 172,
  CODE_INVOKE_S2 = 173,
  CODE_INVOKE_L_P = 174,
  CODE_INVOKE_GN_P = 175,
  CODE_INVOKE_GI_P = 176,
  CODE_INVOKE_MQ_P = 177,
  CODE_INVOKE_MC_P = 178,
  CODE_INVOKE_TN_P = 179,
  CODE_INVOKE_TI_P = 180,
  CODE_INVOKE_S2_P = 181,

  // Control flow.
  CODE_JUMP_FALSE = 190,
  CODE_JUMP_TRUE = 191,
  CODE_GOTO = 192,
  CODE_SWITCH = 193,
  CODE_RETURN = 194,
  CODE_FOREACH = 195,
  CODE_FOREACH_DEL = 196,
  CODE_FOREACH_NEXT = 197,
  CODE_FOREACH_END = 198,

  // Unary operators on the operand-stack top.
  CODE_BNOT = 200,  // ~
  CODE_NOT = 201,   // !

  // Binary operators.
  CODE_MUL = 205,
  CODE_DIV = 206,
  CODE_MOD = 207,
  CODE_ADD = 208,
  CODE_SUB = 209,
  CODE_SHL = 210,
  CODE_SHR = 211,
  CODE_GT = 212,
  CODE_GE = 213,
  CODE_LT = 214,
  CODE_LE = 215,
  CODE_EQ = 216,
  CODE_NE = 217,
  CODE_BIT_OR = 218,
  CODE_BIT_AND = 219,
  CODE_BIT_XOR = 220,

  // Short-circuit && and ||.
  CODE_AND = 221,
  CODE_OR = 222,

  // Increments and decrements.
  CODE_INC = 230,
  CODE_INC_LOCAL = 231,
  CODE_DEC = 232,
  CODE_DEC_LOCAL = 233,

  // Compound assignments.
  CODE_MUL_ASSIGN = 240,
  CODE_DIV_ASSIGN = 241,
  CODE_MOD_ASSIGN = 242,
  CODE_ADD_ASSIGN = 243,
  CODE_SUB_ASSIGN = 244,
  CODE_SHL_ASSIGN = 245,
  CODE_SHR_ASSIGN = 246,
  CODE_BIT_OR_ASSIGN = 247,
  CODE_BIT_AND_ASSIGN = 248,
  CODE_BIT_XOR_ASSIGN = 249,

  CODE_NEW = 250,
  CODE_SUPER_INIT = 252,

  CODE_TRY = 260,
  CODE_TRY_END = 261,

  // Fused operator steps, one per binary operator in the order of
  // CODE_MUL..CODE_BIT_XOR (FusedSteps.h).
  CODE_FUSED_MATH_FIRST = 270,
  CODE_FUSED_MATH_LAST = CODE_FUSED_MATH_FIRST + (CODE_BIT_XOR - CODE_MUL),
  // Fused operator steps on members of objects held in locals, in the same
  // order (FusedSteps.h).
  CODE_FUSED_MEMBER_FIRST = CODE_FUSED_MATH_LAST + 1,
  CODE_FUSED_MEMBER_LAST = CODE_FUSED_MEMBER_FIRST + (CODE_BIT_XOR - CODE_MUL),
  // A fused subscript on a local container by a local key (ElementSteps.h).
  CODE_FUSED_ELEMENT = CODE_FUSED_MEMBER_LAST + 1,
  // A fused run of several operators (FusedSteps.h).
  CODE_FUSED_EXPRESSION = CODE_FUSED_ELEMENT + 1,
  // A fused chain of + that joins texts (FusedSteps.h).
  CODE_FUSED_CONCAT = CODE_FUSED_EXPRESSION + 1,
};

// The range of codes the loop can have a step for; every other code is a no-op.
inline constexpr int32_t CODE_FIRST_STEP = 2;
inline constexpr int32_t CODE_LAST_STEP = 261;
// The last code the loop's label table holds (the fused codes included).
inline constexpr int32_t CODE_LAST_RUN_STEP = CODE_FUSED_CONCAT;

// True for a code that has a step: every named code above except CODE_MOV.
// The others (the unnamed codes listed at the top, and codes outside
// 2..261) run as empty steps.
constexpr bool CodeHasStep(int32_t code) {
  return (code >= CODE_MOVE_L && code <= CODE_MOVE_CONST_S1_P_SUPER) ||
         (code >= CODE_PUSH_CONST && code <= CODE_PUSH_S1_P_SUPER) || code == CODE_CATCH ||
         code == CODE_PRINT || (code >= CODE_CALL_GN && code <= CODE_CALL_S2_P_SUPER) ||
         (code >= CODE_BRACKET_L && code <= CODE_BRACKET_S2_P_SUPER) ||
         (code >= CODE_BRACKET_SET_CATCH && code <= CODE_BRACKET_SET_S2_P_SUPER) ||
         (code >= CODE_INVOKE_L && code <= CODE_INVOKE_S2_P) ||
         (code >= CODE_JUMP_FALSE && code <= CODE_FOREACH_END) || code == CODE_BNOT ||
         code == CODE_NOT || (code >= CODE_MUL && code <= CODE_OR) ||
         (code >= CODE_INC && code <= CODE_DEC_LOCAL) ||
         (code >= CODE_MUL_ASSIGN && code <= CODE_NEW) || code == CODE_SUPER_INIT ||
         code == CODE_TRY || code == CODE_TRY_END;
}

// How a PropertyBase or BePushValue operand is addressed by the nodes that do
// not encode it in their type code. The name-resolving kinds (4, 10, 11, and
// 2 while the index is -1) are rewritten to 2 or 4 with a resolved index.
enum OPERAND_KIND : int32_t {
  OPERAND_NONE = 0,
  OPERAND_LOCAL = 1,           // local slot
  OPERAND_GLOBAL = 2,          // global variable: by name while the index is -1, then by index
  OPERAND_MEMBER = 4,          // member of this: by index, or by name at the super depth
  OPERAND_MEMBER_ASSIGN = 5,   // as 4, used by compound assignments
  OPERAND_STACK = 6,           // value on the operand stack
  OPERAND_CATCH = 7,           // top entry of the CatchInfo stack
  OPERAND_BRACKET = 8,         // top entry of the BracketCatch stack
  OPERAND_MODULE = 10,         // module-qualified variable
  OPERAND_OWN_MODULE = 11,     // name looked up first in the running function's module
};

#endif  // QM_ENGINE_VM_CODETYPE_H
