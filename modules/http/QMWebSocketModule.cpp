// The script class "WebSocketModule"; its registrar registers nothing yet.
#include "HttpModule.h"

bool InitWebSocketModule(IQuillmar*) { return true; }
