// The registrars that the network module's entry calls, one per group of
// script classes, in the order the classes are registered.
#ifndef QM_MODULES_HTTP_HTTP_MODULE_H
#define QM_MODULES_HTTP_HTTP_MODULE_H

#include "IQuillmar.h"

bool InitHttpClientRequestExtend(IQuillmar* engine);
bool InitHttpClientResponseExtend(IQuillmar* engine);
bool InitWebSocketModule(IQuillmar* engine);
// An engine being destroyed: every WebSocket module of it still running is
// shut down by its finisher.
void StopWebSocketModulesOf(IQuillmar* engine);

#endif  // QM_MODULES_HTTP_HTTP_MODULE_H
