// The JNI entry of the sample application: MainActivity.stringFromJNI runs
// the application's script "./clibs/clibs.qm" from its assets.
//
// It configures a fresh engine with the asset manager and the root the
// application hands in, sends the kernel logger's lines and the script
// loggers' lines to the console, loads and links the script and calls its
// "main". The engine is deliberately not destroyed: whatever the script
// started (servers, threads) keeps running in the application's process.
#include <jni.h>

#include <cstdio>
#include <memory>

#include "AssetSource.h"
#include "IQuillmar.h"

namespace {

constexpr char kScript[] = "./clibs/clibs.qm";
constexpr char kGreeting[] = "Hello from quillmar";

// The bytes of a Java string in UTF-8, through String.getBytes("utf-8"), as
// a NUL-terminated copy; null for a null or empty string or when Java fails
// (its exception is cleared).
std::unique_ptr<char[]> jstringTostring(JNIEnv* env, jstring text) {
  if (text == nullptr) return nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID getBytes = env->GetMethodID(stringClass, "getBytes", "(Ljava/lang/String;)[B");
  env->DeleteLocalRef(stringClass);
  if (getBytes == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jstring charset = env->NewStringUTF("utf-8");
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, getBytes, charset));
  env->DeleteLocalRef(charset);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  std::unique_ptr<char[]> copy;
  const jsize length = bytes == nullptr ? 0 : env->GetArrayLength(bytes);
  if (length > 0) {
    copy = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(copy.get()));
    copy[static_cast<size_t>(length)] = '\0';
  }
  if (bytes != nullptr) env->DeleteLocalRef(bytes);
  return copy;
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_org_quillmar_sample_MainActivity_stringFromJNI(JNIEnv* env, jobject,
                                                                                         jobject assetManager,
                                                                                         jstring root) {
  IQuillmar* engine = CreateQuillmar();
  engine->SetAassetManager(AAssetManager_fromJava(env, assetManager));
  const std::unique_ptr<char[]> rootText = jstringTostring(env, root);
  if (rootText) engine->SetRoot(rootText.get());

  void* console = engine->CreateLoggerOutputConsole();
  engine->AddLoggerOutput("quillmar.kernel", console, "[%p] %m");
  engine->AddLoggerOutput(nullptr, console, "%m");

  // The calling Java thread is detached again on every path: the engine
  // outlives this call, and a thread left attached to it would hold an
  // interpreter that nothing ever ends.
  engine->ThreadBegin();
  const char* failure = nullptr;
  if (!engine->LoadScript(kScript)) {
    failure = "Load Err!";
  } else if (!engine->LinkScript()) {
    failure = "Link Err!";
  } else {
    IQMObject* result = engine->CallQMFunc("main", 0);
    if (result != nullptr) engine->ReleaseQMObject(result);
  }
  engine->ThreadEnd(0);
  if (failure != nullptr) {
    std::printf("%s\n", failure);
    std::fflush(stdout);
    return env->NewStringUTF(failure);
  }
  return env->NewStringUTF(kGreeting);
}
