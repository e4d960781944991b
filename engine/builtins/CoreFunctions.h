// The core global functions (conversions, type names, throw, engine facts,
// calls by name, console input, random numbers) and the module "math".
// Neither keeps state; only "throw" raises an exception.
#ifndef QM_ENGINE_BUILTINS_COREFUNCTIONS_H
#define QM_ENGINE_BUILTINS_COREFUNCTIONS_H

#include <cstdint>

#include "IQuillmar.h"

// The random fraction of one draw of the C generator (0 to RAND_MAX): the
// draw times 2^-31 in float, kept below 1 (the largest draws round to 1).
float RandFraction(int32_t drawn);

// "Rand" and "math::rand": a float in [0, 1) without two integer bounds,
// else an int in [low, high) (the low bound when the range is empty).
IQMObject* QMRand(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);

#endif  // QM_ENGINE_BUILTINS_COREFUNCTIONS_H
