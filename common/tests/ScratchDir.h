// ScratchDir: a fresh temporary directory for one test, removed with
// everything in it when the object goes.
#ifndef QM_COMMON_TESTS_SCRATCH_DIR_H
#define QM_COMMON_TESTS_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the directory could not be made.
  bool Made() const { return !path_.empty(); }
  const std::filesystem::path& Dir() const { return path_; }
  std::string Path(const char* name) const { return (path_ / name).string(); }

  // Writes bytes to name in the directory and answers the path.
  std::string Write(const char* name, const std::string& bytes) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  size_t EntryCount() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;  // empty when mkdtemp failed
};

#endif  // QM_COMMON_TESTS_SCRATCH_DIR_H
