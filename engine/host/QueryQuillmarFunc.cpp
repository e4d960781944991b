// The engine's C-function face as modules with the C entry receive it.
//
// The face maps an interface name and an operation name to a plain C
// function. None is offered yet: every name answers null, which a module
// must treat as "not available" (and fail its entry if it needs it).
#include "IQuillmar.h"

extern "C" QM_EXPORT void* QueryQuillmarFunc(const char*, const char*) { return nullptr; }
