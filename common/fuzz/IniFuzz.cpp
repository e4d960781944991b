// Fuzzes the INI loader through a real file: whatever loads must save, and
// the saved file must load again as the same document, every section, key
// and value in place.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ini.h"

namespace {

std::string g_workDir;

void RemoveWorkDir() {
  for (const char* name : {"/in.ini", "/out.ini"}) unlink((g_workDir + name).c_str());
  rmdir(g_workDir.c_str());
}

// A private directory for the fuzzer's files, made on first use and removed
// when the run ends.
const std::string& WorkDir() {
  if (g_workDir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qm-ini-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    g_workDir = pattern;
    std::atexit(RemoveWorkDir);
  }
  return g_workDir;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = WorkDir() + "/in.ini", out = WorkDir() + "/out.ini";
  WriteBytes(in, data, size);
  CIni ini(in.c_str());
  if (!ini.LoadIniFile()) std::abort();
  if (ini.GetSectionCount() == 0) return 0;
  ini.SetFileName(out.c_str());
  if (!ini.SaveIniFile()) std::abort();
  CIni again(out.c_str());
  if (!again.LoadIniFile() || again.GetSectionCount() != ini.GetSectionCount()) std::abort();
  for (int s = 0; s < ini.GetSectionCount(); ++s) {
    if (std::strcmp(again.GetSectionName(s), ini.GetSectionName(s)) != 0) std::abort();
    if (again.GetKeyCount(s) != ini.GetKeyCount(s)) std::abort();
    for (int k = 0; k < ini.GetKeyCount(s); ++k) {
      if (std::strcmp(again.GetKeyName(s, k, ""), ini.GetKeyName(s, k, "")) != 0) std::abort();
      if (std::strcmp(again.GetKeyValue(s, k, ""), ini.GetKeyValue(s, k, "")) != 0) std::abort();
    }
  }
  return 0;
}
