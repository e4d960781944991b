// The built-in script library, registered by every engine at construction.
#ifndef QM_ENGINE_BUILTINS_QMEXTEND_H
#define QM_ENGINE_BUILTINS_QMEXTEND_H

class Quillmar;

// Registers every built-in function and class with engine, in the fixed order.
void InitQMExtend(Quillmar* engine);

#endif  // QM_ENGINE_BUILTINS_QMEXTEND_H
