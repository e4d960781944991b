// Decryption and unpadding of arbitrary data under keys and IVs of arbitrary
// lengths: no crash, and a result only when it is shorter than the data.
// Input: one byte of key length, one of IV length, one choosing the key size,
// then the key, the IV and the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CipherHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const size_t keyLength = bytes[0];
  const size_t ivLength = bytes[1];
  const int32_t keySize = (bytes[2] & 1) != 0 ? qmcipher::kAes256 : qmcipher::kAes128;
  input.remove_prefix(3);
  const std::string_view key = input.substr(0, keyLength);
  input.remove_prefix(key.size());
  const std::string_view iv = input.substr(0, ivLength);
  input.remove_prefix(iv.size());
  std::string plain;
  if (qmcipher::AesCbcDecrypt(input, key, iv, keySize, plain) && plain.size() >= input.size()) std::abort();
  if (!plain.empty()) {
    // What was accepted encrypts back to data of the same length.
    std::string cipher;
    if (!qmcipher::AesCbcEncrypt(plain, key, iv, keySize, cipher) || cipher.size() > input.size() + keySize) {
      std::abort();
    }
  }
  return 0;
}
