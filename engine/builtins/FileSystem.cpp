/*
 * Creates the directories along a path and removes a directory tree, all through the platform
 * singleton. CreateDirectoriesOf is the shared loop: it rewrites each separator as '/' and makes
 * the prefix that ends there. MakeDir adds a closing separator so the last component is made too,
 * then checks the result with stat. QMRmDir empties a directory depth first, then removes it.
 */
#include "FileSystem.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform.h"

namespace {
namespace QM_FILE_ID {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The loop itself, without the length limit (MakeDir applies the limit to
// the path it was given, before its closing separator is added). Leaves
// work with every separator written as '/'.
void CreateDirectoriesOf(std::string& work) {
  Platform& platform = *Platform::m_pThis;
  size_t componentStart = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    if (!IsSeparator(work[i])) continue;
    work[i] = '/';
    const std::string_view component(work.data() + componentStart, i - componentStart);
    componentStart = i + 1;
    // i == 0 skips the root of an absolute path: "/a/b/" makes "/a", then "/a/b".
    if (i == 0 || component.empty() || component == ".") continue;
    // The NUL ends c_str() here, so access and mkdir see only this prefix.
    work[i] = '\0';
    if (platform.access(work.c_str()) == -1) (void)platform.mkdir(work.c_str());
    work[i] = '/';
  }
}

}  // namespace QM_FILE_ID
}  // namespace

bool CreateDirectoriesBefore(std::string_view path) {
  if (path.size() >= kDirPathLimit) return false;
  std::string work(path);
  QM_FILE_ID::CreateDirectoriesOf(work);
  return true;
}

bool MakeDir(const char* path, int32_t length) {
  if (path == nullptr || length <= 0 || static_cast<size_t>(length) >= kDirPathLimit) return false;
  std::string work(path, static_cast<size_t>(length));
  // An inner NUL would cut c_str() short, so such a path is refused.
  if (work.find('\0') != std::string::npos) return false;
  // "x/y" becomes "x/y/", so the loop also makes "y".
  if (!QM_FILE_ID::IsSeparator(work.back())) work.push_back('/');
  QM_FILE_ID::CreateDirectoriesOf(work);
  struct stat status {};
  return stat(work.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool QMRmDir(const char* path) {
  Platform& platform = *Platform::m_pThis;
  std::vector<Platform::DirFile> entries;
  if (platform.GetDirList(path, entries)) {
    std::string prefix(path);
    if (prefix.empty() || !QM_FILE_ID::IsSeparator(prefix.back())) prefix.push_back('/');
    for (const Platform::DirFile& entry : entries) {
      const std::string full = prefix + entry.name;
      if (entry.isDir) {
        (void)QMRmDir(full.c_str());
      } else {
        (void)std::remove(full.c_str());
      }
    }
  }
  return platform.rmdir(path);
}
