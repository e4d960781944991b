// The cipher and hash module loaded by a real engine: every function through
// the engine's calls, the argument rule, the module's exports and a link that
// fails when a name is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CipherHash.h"
#include "ModuleHost.h"

namespace {
namespace QM_FILE_ID {

const char* const kFunctions[] = {
    "openssl_encrypt_aes_128_cbc", "openssl_decrypt_aes_128_cbc", "openssl_encrypt_aes_256_cbc",
    "openssl_decrypt_aes_256_cbc", "openssl_sha1",                "openssl_sha224",
    "openssl_sha256",              "openssl_sha384",              "openssl_sha512",
    "openssl_hmac_sha1",           "openssl_hmac_sha256",
};

// Script wrappers that pass odd arguments; each answers the module's result.
constexpr const char* kScript = R"(import QMOpenSSL.code;
class Thing { var x = 1; }
function withNumber(name) { return CallQMFunc(name, [1, "b", "c"]); }
function withBool(name) { return CallQMFunc(name, [true, "b", "c"]); }
function withNull(name) { return CallQMFunc(name, [null, "b", "c"]); }
function withObject(name) { return CallQMFunc(name, [new Thing(), "b", "c"]); }
function secondNumber(name) { return CallQMFunc(name, ["a", 2, "c"]); }
function noArguments(name) { return CallQMFunc(name, []); }
function main() { return 0; }
)";

TEST(OpenSSLModule, EveryFunctionThroughTheEngineEqualsTheByteFunctions) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  const std::string data("plain\0text with a NUL", 21);
  const std::string key("a key\0", 6);
  const std::string iv("iv", 2);
  std::string expected;
  for (int32_t keySize : {qmcipher::kAes128, qmcipher::kAes256}) {
    const char* encrypt = keySize == 16 ? "openssl_encrypt_aes_128_cbc" : "openssl_encrypt_aes_256_cbc";
    const char* decrypt = keySize == 16 ? "openssl_decrypt_aes_128_cbc" : "openssl_decrypt_aes_256_cbc";
    ASSERT_TRUE(qmcipher::AesCbcEncrypt(data, key, iv, keySize, expected));
    const std::string cipher = host.Call(encrypt, {data, key, iv});
    EXPECT_EQ(cipher, expected);
    EXPECT_EQ(host.Call(decrypt, {cipher, key, iv}), data);
    // Extra arguments are ignored.
    EXPECT_EQ(host.Call(decrypt, {cipher, key, iv, "extra"}), data);
    EXPECT_EQ(host.Call(encrypt, {"", key, iv}), "<null>");
    EXPECT_EQ(host.Call(decrypt, {cipher.substr(1), key, iv}), "<null>");
  }
  // Digests read text up to its first NUL and answer lower-case hex.
  EXPECT_EQ(host.Call("openssl_sha1", {std::string("abc\0def", 7)}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(host.Call("openssl_sha256", {""}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::pair<const char*, size_t> lengths[] = {
      {"openssl_sha1", 40}, {"openssl_sha224", 56}, {"openssl_sha256", 64}, {"openssl_sha384", 96}, {"openssl_sha512", 128}};
  for (const auto& [name, length] : lengths) EXPECT_EQ(host.Call(name, {"x"}).size(), length) << name;
  // HMAC: key first, data second, raw bytes.
  ASSERT_TRUE(qmcipher::Hmac(qmcipher::Digest::kSha256, "Jefe", "what do ya want for nothing?", expected));
  EXPECT_EQ(host.Call("openssl_hmac_sha256", {"Jefe", "what do ya want for nothing?"}), expected);
  EXPECT_EQ(host.Call("openssl_hmac_sha1", {"", "data"}).size(), 20u);
  EXPECT_EQ(host.Call("openssl_hmac_sha256", {"key"}), "<null>");
}

TEST(OpenSSLModule, AnyArgumentThatIsNotAStringGivesNull) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  const char* const wrappers[] = {"withNumber", "withBool", "withNull", "withObject", "noArguments"};
  for (const char* function : kFunctions) {
    for (const char* wrapper : wrappers) {
      EXPECT_EQ(host.Call(wrapper, {function}), "<null>") << wrapper << " " << function;
    }
    // Functions with a second argument stop at it; the digests never read it.
    const std::string second = host.Call("secondNumber", {function});
    const bool digest = std::string(function).find("_sha") != std::string::npos &&
                        std::string(function).find("hmac") == std::string::npos;
    if (digest) {
      EXPECT_NE(second, "<null>") << function;
    } else {
      EXPECT_EQ(second, "<null>") << function;
    }
  }
}

TEST(OpenSSLModule, ALinkFailsWhenANameOfTheModuleIsTaken) {
  ModuleHost host;
  ASSERT_TRUE(host.engine->RegisterFunction(
      "openssl_sha1", [](IQuillmar*, IQMObjectList&, IQMException*&) -> IQMObject* { return nullptr; }, nullptr));
  EXPECT_FALSE(host.LoadAndLink(kScript));
}

}  // namespace QM_FILE_ID
}  // namespace
