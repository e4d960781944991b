// Native extension modules: finding a module's library, checking that it
// speaks this engine's extension interface, and calling its entry.
//
// A module N lives in "lib" + N + ".so": first under the script root's
// "ext/" folder, then wherever the system loader finds the bare file name.
// Its Quillmar_GetVersion must answer QM_EXTEND_VERSION byte for byte; then
// Quillmar_InitQMModule (preferred) or Quillmar_InitQMModule_C registers the
// module's natives on this engine. A library, once opened, stays loaded for
// the life of the process: natives it registered may be reached by any
// engine that linked it, and nothing tracks when that ends.
//
// Every refusal is one error line "[file:line] "N.code": ..." naming the
// importing file, the line of the import and the module as written.
#include <cstring>
#include <string>

#include "Platform.h"
#include "QMDefine.h"
#include "QMModule.h"
#include "Quillmar.h"

namespace {

// The platform forms "<name>.so" in a buffer of this many bytes.
constexpr size_t kLibraryPathBuffer = 1024;

// Opens name + ".so"; null when it is missing, cannot be loaded, or the
// path with its suffix and NUL would not fit the platform's buffer (a cut
// path could open some other library).
void* OpenLibrary(const std::string& name) {
  if (name.size() + sizeof(".so") > kLibraryPathBuffer) return nullptr;
  return Platform::m_pThis->LoadDll(name.c_str(), true);
}

// True when the module name is a plain name: a name with a path separator
// would let an import reach a library outside the module folders.
bool IsPlainModuleName(const char* module) {
  return module[0] != '\0' && std::strchr(module, '/') == nullptr && std::strchr(module, '\\') == nullptr;
}

}  // namespace

bool Quillmar::LoadDll(const char* module, const char* file, int32_t line) {
  if (module == nullptr) module = "";
  if (file == nullptr) file = "";
  void* library = nullptr;
  if (IsPlainModuleName(module)) {
    library = OpenLibrary(m_root + "ext/lib" + module);
    if (library == nullptr) library = OpenLibrary(std::string("lib") + module);
  }
  if (library == nullptr) {
    SetLastErr("[%s:%d] \"%s.code\": import file not find!", file, line, module);
    return false;
  }

  Platform* platform = Platform::m_pThis;
  auto getVersion = reinterpret_cast<QuillmarGetVersionFunc>(platform->GetDllFunc(library, "Quillmar_GetVersion"));
  if (getVersion == nullptr) {
    SetLastErr("[%s:%d] \"%s.code\": not Quillmar extend (version)!", file, line, module);
    return false;
  }
  // A module that answers no version at all speaks no known interface.
  const char* version = getVersion();
  if (version == nullptr || std::strcmp(version, QM_EXTEND_VERSION) != 0) {
    SetLastErr("[%s:%d] \"%s.code\": Version err!!", file, line, module);
    return false;
  }

  auto initC = reinterpret_cast<QuillmarInitQMModuleCFunc>(platform->GetDllFunc(library, "Quillmar_InitQMModule_C"));
  auto init = reinterpret_cast<QuillmarInitQMModuleFunc>(platform->GetDllFunc(library, "Quillmar_InitQMModule"));
  if (init == nullptr && initC == nullptr) {
    SetLastErr("[%s:%d] \"%s.code\": not Quillmar extend (init)!", file, line, module);
    return false;
  }
  const bool initialised = init != nullptr ? init(this) : initC(this, &QueryQuillmarFunc);
  if (!initialised) {
    SetLastErr("[%s:%d] \"%s.code\": init err!", file, line, module);
    return false;
  }
  return true;
}
