/*
 * Serves scripts from one directory. DirectoryScriptSource::Open checks the name, opens the file
 * under the directory and wraps it in a FileAsset, which reports the file's size and reads it in
 * sequence. AAssetManager_fromJava asks the Java object for its directory and hands out one cached
 * source per directory, guarded by a mutex.
 */
#include "AssetSource.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Owns the FILE that Open hands it and closes it on destruction; copying is deleted so no second
// object can close the same handle.
class FileAsset final : public ScriptAsset {
 public:
  FileAsset(std::FILE* file, int64_t length) : m_file(file), m_length(length) {}
  ~FileAsset() override { std::fclose(m_file); }
  FileAsset(const FileAsset&) = delete;
  FileAsset& operator=(const FileAsset&) = delete;

  int64_t Length() override { return m_length; }

  int64_t Read(char* buffer, int64_t count) override {
    if (buffer == nullptr || count < 0) return -1;
    const size_t read = std::fread(buffer, 1, static_cast<size_t>(count), m_file);
    // Answers -1 only for a bad argument or a read error with nothing read; at end of file it
    // answers 0, and near the end a short count.
    if (read == 0 && std::ferror(m_file)) return -1;
    return static_cast<int64_t>(read);
  }

 private:
  std::FILE* m_file;  // owned
  int64_t m_length;
};

// The text of a Java string as UTF-8; empty for null.
std::string JavaText(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return std::string();
  std::string copy(chars);
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

}  // namespace

DirectoryScriptSource::DirectoryScriptSource(std::string directory) : m_directory(std::move(directory)) {
  // Appending '/' when it is missing lets Open join paths by plain concatenation: "assets" and
  // "x.qm" give "assets/x.qm". An empty directory becomes "/".
  if (m_directory.empty() || m_directory.back() != '/') m_directory += '/';
}

std::unique_ptr<ScriptAsset> DirectoryScriptSource::Open(const std::string& name) {
  if (!IsSafeName(name)) return nullptr;
  const std::string path = m_directory + name;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  struct stat status;
  // Opening can succeed on a directory, so anything that is not a regular file is closed and
  // refused here; the asset's length comes from this same fstat.
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return std::make_unique<FileAsset>(file, static_cast<int64_t>(status.st_size));
}

ScriptSource* AAssetManager_fromJava(JNIEnv* env, jobject assetManager) {
  if (env == nullptr || assetManager == nullptr) return nullptr;
  jclass type = env->GetObjectClass(assetManager);
  jmethodID getDirectory = env->GetMethodID(type, "getDirectory", "()Ljava/lang/String;");
  env->DeleteLocalRef(type);
  // A missing method leaves a Java exception pending, which is cleared so the caller can go on
  // using JNI and gets null.
  if (getDirectory == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  auto answer = static_cast<jstring>(env->CallObjectMethod(assetManager, getDirectory));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  const std::string directory = JavaText(env, answer);
  if (answer != nullptr) env->DeleteLocalRef(answer);
  if (directory.empty()) return nullptr;

  // Sources live in this map for the whole process, so the returned pointers stay valid; asking
  // twice for the same directory returns the same source.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<DirectoryScriptSource>> sources;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<DirectoryScriptSource>& source = sources[directory];
  if (!source) source = std::make_unique<DirectoryScriptSource>(directory);
  return source.get();
}
