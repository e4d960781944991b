#include "CipherHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace qmcipher {
namespace {

constexpr int32_t kIvSize = 16;

// Wipes a buffer when it goes out of scope, on every path.
class Wipe {
 public:
  Wipe(void* data, size_t size) : m_data(data), m_size(size) {}
  ~Wipe() { OPENSSL_cleanse(m_data, m_size); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* m_data;
  size_t m_size;
};

// The first `size` bytes of `source`, filled up with zero bytes.
void CutOrFill(std::string_view source, unsigned char* buffer, size_t size) {
  const size_t taken = source.size() < size ? source.size() : size;
  for (size_t i = 0; i < size; ++i) buffer[i] = i < taken ? static_cast<unsigned char>(source[i]) : 0;
}

// The two ciphers, looked up in the library's providers once for the life of
// the process: a cipher named by its legacy accessor is looked up again at
// every initialisation, which costs more than encrypting a few kilobytes.
// Should a lookup fail, the legacy accessor is used.
const EVP_CIPHER* CipherFor(int32_t keySize) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (keySize == kAes128) return aes128 != nullptr ? aes128 : EVP_aes_128_cbc();
  if (keySize == kAes256) return aes256 != nullptr ? aes256 : EVP_aes_256_cbc();
  return nullptr;
}

const EVP_MD* DigestFor(Digest kind) {
  switch (kind) {
    case Digest::kSha1: return EVP_sha1();
    case Digest::kSha224: return EVP_sha224();
    case Digest::kSha256: return EVP_sha256();
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
  }
  return nullptr;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One AES-CBC run without the library's padding: the key and IV buffers are
// cut or filled from the caller's and wiped as soon as the run is set up.
class CbcRun {
 public:
  CbcRun(bool encrypt, std::string_view key, std::string_view iv, int32_t keySize) {
    const EVP_CIPHER* cipher = CipherFor(keySize);
    if (cipher == nullptr) return;
    unsigned char keyBuffer[kAes256];
    unsigned char ivBuffer[kIvSize];
    Wipe keyWipe(keyBuffer, sizeof keyBuffer);
    Wipe ivWipe(ivBuffer, sizeof ivBuffer);
    CutOrFill(key, keyBuffer, sizeof keyBuffer);
    CutOrFill(iv, ivBuffer, sizeof ivBuffer);
    m_context.reset(EVP_CIPHER_CTX_new());
    m_ready = m_context &&
              EVP_CipherInit_ex(m_context.get(), cipher, nullptr, keyBuffer, ivBuffer, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(m_context.get(), 0) == 1;
  }

  // Runs length bytes (a multiple of 16) from in into out, which has room for
  // them; in and out may be the same. False on any library failure.
  bool Update(const unsigned char* in, size_t length, unsigned char* out) {
    if (!m_ready || length > static_cast<size_t>(INT_MAX)) return false;
    int written = 0;
    m_ready = length == 0 || (EVP_CipherUpdate(m_context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
                              static_cast<size_t>(written) == length);
    return m_ready;
  }

  // Ends the run; nothing is left over without padding.
  bool Finish() {
    unsigned char rest[EVP_MAX_BLOCK_LENGTH];
    int last = 0;
    return m_ready && EVP_CipherFinal_ex(m_context.get(), rest, &last) == 1 && last == 0;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> m_context;
  bool m_ready = false;
};

}  // namespace

int64_t PaddedLength(int64_t length, int32_t unit) {
  if (length < 1 || unit <= 0) return -1;
  if (length > static_cast<int64_t>(INT_MAX) - unit) return -1;
  return length + (unit - length % unit);
}

bool AesCbcEncryptInto(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                       unsigned char* out) {
  const int64_t padded = PaddedLength(static_cast<int64_t>(data.size()), keySize);
  if (padded < 0 || CipherFor(keySize) == nullptr) return false;
  // The whole AES blocks of the data are read where they are; only the tail
  // (the last partial block and the padding, at most 16 + 32 bytes) is put
  // together in a buffer, which is wiped. No copy of the plaintext is made.
  const size_t whole = data.size() - data.size() % kIvSize;
  unsigned char tail[kIvSize + kAes256];
  Wipe tailWipe(tail, sizeof tail);
  const size_t tailSize = static_cast<size_t>(padded) - whole;
  const size_t tailData = data.size() - whole;
  std::memcpy(tail, data.data() + whole, tailData);
  std::memset(tail + tailData, static_cast<int>(padded - static_cast<int64_t>(data.size())), tailSize - tailData);
  CbcRun run(true, key, iv, keySize);
  if (!run.Update(reinterpret_cast<const unsigned char*>(data.data()), whole, out) ||
      !run.Update(tail, tailSize, out + whole) || !run.Finish()) {
    OPENSSL_cleanse(out, static_cast<size_t>(padded));
    return false;
  }
  return true;
}

bool AesCbcEncrypt(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                   std::string& out) {
  out.clear();
  const int64_t padded = PaddedLength(static_cast<int64_t>(data.size()), keySize);
  if (padded < 0 || CipherFor(keySize) == nullptr) return false;
  try {
    out.resize(static_cast<size_t>(padded));
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  if (!AesCbcEncryptInto(data, key, iv, keySize, reinterpret_cast<unsigned char*>(out.data()))) {
    out.clear();
    return false;
  }
  return true;
}

bool AesCbcDecrypt(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                   std::string& out) {
  out.clear();
  if (CipherFor(keySize) == nullptr || data.size() < static_cast<size_t>(keySize) ||
      data.size() % static_cast<size_t>(keySize) != 0 || data.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  try {
    out.resize(data.size());
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  // Decrypted in place in out; what is refused or cut off is wiped first.
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  size_t pad = 0;
  CbcRun run(false, key, iv, keySize);
  const bool done =
      run.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size(), bytes) && run.Finish();
  if (done) pad = bytes[out.size() - 1];
  if (!done || pad == 0 || pad > static_cast<size_t>(keySize) || pad >= out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  OPENSSL_cleanse(out.data() + out.size() - pad, pad);
  out.resize(out.size() - pad);
  return true;
}

bool DigestHex(Digest kind, std::string_view text, std::string& out) {
  out.clear();
  const EVP_MD* md = DigestFor(kind);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  try {
    out.resize(size * 2u);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return true;
}

bool Hmac(Digest kind, std::string_view key, std::string_view data, std::string& out) {
  out.clear();
  if (kind != Digest::kSha1 && kind != Digest::kSha256) return false;
  if (key.size() > static_cast<size_t>(INT_MAX)) return false;
  // Some MAC paths refuse a null key even with length 0.
  static const unsigned char kNoKey = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(DigestFor(kind), keyBytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size) == nullptr) {
    return false;
  }
  try {
    out.assign(reinterpret_cast<const char*>(mac), size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace qmcipher
