#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "ModuleHost.h"

namespace {

// Buffers of 1 MiB (the size the module is judged on) and 16 MiB.
constexpr size_t kSize = size_t{16} << 20;
const std::string kKey(32, 'k');
const std::string kIv(16, 'i');

const std::string& Data() {
  static const std::string data(kSize, 'd');
  return data;
}

void DirectAes256(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string out(size + 32, '\0');
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0, last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(Data().data()), static_cast<int>(size));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void DirectSha256(benchmark::State& state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(Data().data(), kSize, digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The module's function called as a script calls it: the argument strings
// are made once, outside the loop, and each call makes its result string.
// Called straight from the host, a native's results are freed only by the
// collector thread's timed passes; called through a script function (aes256
// below), by the interpreter's own passes as the script runs.
void ModuleCall(benchmark::State& state, const char* function, bool withKey) {
  ModuleHost host;
  if (!host.LoadAndLink("import QMOpenSSL.code;\nfunction main() { return 0; }\n"
                        "function aes256(data, key, iv) { return openssl_encrypt_aes_256_cbc(data, key, iv); }\n")) {
    state.SkipWithError("the module did not link");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<std::string> texts = {Data().substr(0, size)};
  if (withKey) texts.insert(texts.end(), {kKey, kIv});
  std::vector<IQMObject*> args;
  for (const std::string& text : texts) {
    args.push_back(host.engine->CreateQMObject(text.data(), static_cast<int32_t>(text.size())));
  }
  for (auto _ : state) {
    IQMObject* result = host.engine->CallQMFunc(function, args.data(), static_cast<int32_t>(args.size()));
    benchmark::DoNotOptimize(result);
    host.engine->ReleaseQMObject(result);
  }
  for (IQMObject* arg : args) host.engine->ReleaseQMObject(arg);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void ModuleAes256(benchmark::State& state) { ModuleCall(state, "openssl_encrypt_aes_256_cbc", true); }
void ModuleSha256(benchmark::State& state) { ModuleCall(state, "openssl_sha256", false); }
void ScriptAes256(benchmark::State& state) { ModuleCall(state, "aes256", true); }

BENCHMARK(DirectAes256)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(ModuleAes256)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptAes256)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(ModuleSha256)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
