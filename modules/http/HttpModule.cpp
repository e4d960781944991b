// The network module's entries. Initialisation installs the module's own
// platform object and MIME table before anything else of the module runs;
// the script classes register here as they are added.
#include "MIME.h"
#include "Platform.h"
#include "QMModule.h"

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* /*engine*/) {
  if (PlatformLiunx::GetPlatform() == nullptr) return false;
  MIME::Init();
  return true;
}

}  // extern "C"
