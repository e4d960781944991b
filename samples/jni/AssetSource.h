// AssetSource: the application's packaged assets as the engine's script
// source.
//
// On the platform the JNI entry was made for, an application hands its asset
// manager to native code, which turns it into a native handle with
// AAssetManager_fromJava and installs it in the engine. Here the Java side
// passes an org.quillmar.sample.AssetManager, which names a directory that
// holds the assets; AAssetManager_fromJava answers a script source over that
// directory, and the compiler reads every "./" script path through it.
#ifndef QM_SAMPLES_JNI_ASSET_SOURCE_H
#define QM_SAMPLES_JNI_ASSET_SOURCE_H

#include <jni.h>

#include <memory>
#include <string>

#include "ScriptSource.h"

// Scripts read from the files under one directory. Names are checked with
// ScriptSource::IsSafeName, so nothing outside the directory can be opened;
// only regular files open.
class DirectoryScriptSource final : public ScriptSource {
 public:
  // directory: the assets' directory, with or without a trailing '/'.
  explicit DirectoryScriptSource(std::string directory);
  std::unique_ptr<ScriptAsset> Open(const std::string& name) override;

 private:
  std::string m_directory;  // ends with '/'
};

// The script source for a Java-side asset manager: the source over the
// directory its getDirectory() answers. Sources are kept for the life of
// the process, one per directory, because the engines they are installed in
// are never destroyed by the JNI entry. Null when assetManager is null or
// answers no directory (a pending Java exception is cleared).
ScriptSource* AAssetManager_fromJava(JNIEnv* env, jobject assetManager);

#endif  // QM_SAMPLES_JNI_ASSET_SOURCE_H
