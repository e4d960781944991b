// The network module's entries. Initialisation first initialises OpenSSL
// without its exit-time cleanup (OpenSSLInit.h), before anything of the
// module can call it; it installs the module's own platform object, makes a write to a closed peer fail instead of ending the
// process (once per process), loads the MIME table and registers every
// script class of the module. An engine being destroyed first has its
// servers and WebSocket modules that still run stopped, and waits for the
// threads that finish them (Finishers.h): no script runs by then.
#include "HttpModule.h"

#include "Finishers.h"
#include "SigPipe.h"
#include "MIME.h"
#include "OpenSSLInit.h"
#include "Platform.h"
#include "QMCookie.h"
#include "QMFormData.h"
#include "QMHttpServer.h"
#include "QMModule.h"
#include "QMServerRequest.h"

namespace {

void OnStateChange(IQuillmar* engine, QUILLMAR_STATE state) {
  if (state != QUILLMAR_STATE_DESTROY) return;
  QMHttpServer::StopAllOf(engine);
  StopWebSocketModulesOf(engine);
  qmhttp::AwaitFinishers(engine);
}

bool Init(IQuillmar* engine) {
  if (!InitOpenSSLWithoutExitCleanup()) return false;
  if (PlatformLiunx::GetPlatform() == nullptr) return false;
  IgnoreSigPipeOnce();
  MIME::Init();
  InitHttpServerExtend(engine);
  InitServerRequestExtend(engine);
  InitServerResponseExtend(engine);
  InitCookieExtend(engine);
  InitHttpClientRequestExtend(engine);
  InitHttpClientResponseExtend(engine);
  InitWebSocketModule(engine);
  InitQMFormDataExtend(engine);
  engine->RegisterStateChangeFunc(&OnStateChange);
  return true;
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) { return Init(engine); }

}  // extern "C"
