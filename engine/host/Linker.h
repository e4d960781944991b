// Linker: the index relocation that linking applies to initialisers.
//
// The compiler numbers the global variables of each file, and the variables
// of each module block, from 0 inside that file's or block's initialiser,
// and the members of a class from 0 inside its member initialiser. Linking
// knows the final numbers only once every file is merged (globals) and
// every parent is joined (members); these routines then add the final base
// to each operand that addresses such a slot by index. A node keeps its type
// code: only the index moves.
//
// An operand whose index is still -1 addresses its variable by name (a
// variable of another file or block, an inherited member) and is resolved
// when it first runs; it is left alone.
#ifndef QM_ENGINE_HOST_LINKER_H
#define QM_ENGINE_HOST_LINKER_H

#include <cstdint>

class FunctionCode;

// Adds base to the global-index operands of fn: stores into a global by
// index (5, 7), the pushes, calls, bracket reads and invokes through a global
// by index (45, 55, 56, 91, 92, 113, 122, 123, 168, 176) and captures of a
// global (65 with operand kind 2).
void ChangeGlobeFunc(FunctionCode* fn, int32_t base);

// Adds base to the member-index operands of a member initialiser fn: stores
// into a member of this by index (13, 15), the pushes, calls, bracket reads
// and invokes through a member by index (50, 60, 61, 96, 97, 117, 127, 128,
// 172, 180) and captures of a member (65 with operand kind 4).
void ChangeClassGlobeFunc(FunctionCode* fn, int32_t base);

#endif  // QM_ENGINE_HOST_LINKER_H
