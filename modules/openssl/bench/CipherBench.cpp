#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "ModuleHost.h"

namespace {

constexpr size_t kSize = size_t{16} << 20;
const std::string kKey(32, 'k');
const std::string kIv(16, 'i');

const std::string& Data() {
  static const std::string data(kSize, 'd');
  return data;
}

void DirectAes256(benchmark::State& state) {
  std::string out(kSize + 32, '\0');
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0, last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(Data().data()), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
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

void ModuleCall(benchmark::State& state, const char* function, bool withKey) {
  ModuleHost host;
  if (!host.LoadAndLink("import QMOpenSSL.code;\nfunction main() { return 0; }\n")) {
    state.SkipWithError("the module did not link");
    return;
  }
  for (auto _ : state) {
    const std::string result = withKey ? host.Call(function, {Data(), kKey, kIv}) : host.Call(function, {Data()});
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void ModuleAes256(benchmark::State& state) { ModuleCall(state, "openssl_encrypt_aes_256_cbc", true); }
void ModuleSha256(benchmark::State& state) { ModuleCall(state, "openssl_sha256", false); }

BENCHMARK(DirectAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(ModuleAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(ModuleSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
