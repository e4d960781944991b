/* quillmar_c.h on its own, as C11. */
#include "quillmar_c.h"

/* bool is one byte in C as in C++; the enumerations are 32-bit. */
_Static_assert(sizeof(bool) == 1, "bool is one byte");
_Static_assert(sizeof(QMLOGGER_LEVEL) == 4 && sizeof(QUILLMAR_STATE) == 4, "32-bit enumerations");
