// Eight threads attached to one engine call all eleven functions of the
// cipher and hash module at once; every result is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CipherHash.h"
#include "ModuleHost.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

// Each thread checks every module function against results it computed itself, so a wrong answer
// fails the test and not only a crash.
TEST(OpenSSLModuleThreads, EightThreadsCallEveryFunction) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink("import QMOpenSSL.code;\nfunction main() { return 0; }\n"));
  constexpr int kThreads = 8;
  // 880,000 calls; a tenth under the thread sanitizer, where each costs many times more.
  constexpr int kRounds = StressRounds(10000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // host and the counter are shared by reference; t is copied, so each thread keeps its own
    // number after the loop moves on.
    threads.emplace_back([&host, &wrong, t] {
      IQuillmar* engine = host.engine;
      // A thread the engine does not attach adds one to wrong and returns at once, making no calls
      // and no ThreadEnd.
      if (engine->ThreadBegin() <= 0) {
        ++wrong;
        return;
      }
      // Data and key carry the thread number, so each thread expects different outputs and a
      // result handed to the wrong thread is counted as wrong.
      const std::string data = "thread " + std::to_string(t) + " data";
      const std::string key = "key " + std::to_string(t);
      const std::string iv = "iv";
      std::string cipher128, cipher256, sha[5], mac1, mac256;
      qmcipher::AesCbcEncrypt(data, key, iv, 16, cipher128);
      qmcipher::AesCbcEncrypt(data, key, iv, 32, cipher256);
      const qmcipher::Digest kinds[] = {qmcipher::Digest::kSha1, qmcipher::Digest::kSha224, qmcipher::Digest::kSha256,
                                        qmcipher::Digest::kSha384, qmcipher::Digest::kSha512};
      const char* const digests[] = {"openssl_sha1", "openssl_sha224", "openssl_sha256", "openssl_sha384",
                                     "openssl_sha512"};
      for (int i = 0; i < 5; ++i) qmcipher::DigestHex(kinds[i], data, sha[i]);
      qmcipher::Hmac(qmcipher::Digest::kSha1, key, data, mac1);
      qmcipher::Hmac(qmcipher::Digest::kSha256, key, data, mac256);
      for (int round = 0; round < kRounds; ++round) {
        // Each comparison adds 0 or 1, so bad ranges from 0 to 11 per round and the shared atomic
        // is written once per round.
        int bad = 0;
        bad += host.Call("openssl_encrypt_aes_128_cbc", {data, key, iv}) != cipher128;
        bad += host.Call("openssl_decrypt_aes_128_cbc", {cipher128, key, iv}) != data;
        bad += host.Call("openssl_encrypt_aes_256_cbc", {data, key, iv}) != cipher256;
        bad += host.Call("openssl_decrypt_aes_256_cbc", {cipher256, key, iv}) != data;
        for (int i = 0; i < 5; ++i) bad += host.Call(digests[i], {data}) != sha[i];
        bad += host.Call("openssl_hmac_sha1", {key, data}) != mac1;
        bad += host.Call("openssl_hmac_sha256", {key, data}) != mac256;
        wrong += bad;
      }
      engine->ThreadEnd(0);
    });
  }
  // All threads are joined before wrong is read, so the check sees every thread's count.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
