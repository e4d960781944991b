// Process and file-system functions ("os" and the six globals, registered by
// RegisterSystem): what tests reach of them.
#ifndef QM_ENGINE_BUILTINS_QMSYSTEM_H
#define QM_ENGINE_BUILTINS_QMSYSTEM_H

#include <cstdint>

// How killProcessByID signals a process: true when the signal was delivered.
// Tests replace it with a recorder, so no pid of theirs reaches a real kill
// unless they mean it; null puts the platform's kill back.
using ProcessKill = bool (*)(uint32_t pid);
void SetProcessKillForTests(ProcessKill kill);

#endif  // QM_ENGINE_BUILTINS_QMSYSTEM_H
