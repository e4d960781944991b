// The cipher and hash module: eleven global script functions over the byte
// functions of CipherHash.h.
//
// Arguments are read by position, strictly: as soon as one is absent or is
// not a string, the function answers null without reading the rest; no other
// type is converted. The AES and HMAC functions read their strings byte-exact
// and answer byte strings; the digests read text up to its first NUL and
// answer lower-case hex. Every refusal is a null result: the module raises no
// script exception, writes no log line, keeps nothing between calls and
// shares nothing between threads.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "CipherHash.h"
#include "OpenSSLInit.h"
#include "QMModule.h"

namespace {

// The string argument at index, or false when it is absent or not a string.
bool BytesArg(IQMObjectList& args, uint32_t index, std::string_view& out) {
  IQMObject* value = args.GetQMObject(index);
  if (value == nullptr || value->Type() != QM_TYPE_STRING) return false;
  int32_t length = 0;
  const char* bytes = value->BytesVal(length);
  out = std::string_view(bytes, length > 0 ? static_cast<size_t>(length) : 0);
  return true;
}

bool TextArg(IQMObjectList& args, uint32_t index, std::string_view& out) {
  IQMObject* value = args.GetQMObject(index);
  if (value == nullptr || value->Type() != QM_TYPE_STRING) return false;
  const char* text = value->StringVal();
  out = std::string_view(text, std::strlen(text));
  return true;
}

// A byte string result; the native copy is wiped once the engine has its own.
IQMObject* BytesResult(IQuillmar* engine, std::string& bytes) {
  IQMObject* result = engine->CreateQMObject(bytes.data(), static_cast<int32_t>(bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

// A ciphertext is no secret: it is written into a block that is not filled
// first and not wiped after the copy.
template <int32_t kKeySize>
IQMObject* Encrypt(IQuillmar* engine, std::string_view data, std::string_view key, std::string_view iv) {
  const int64_t padded = qmcipher::PaddedLength(static_cast<int64_t>(data.size()), kKeySize);
  if (padded < 0) return nullptr;
  std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[static_cast<size_t>(padded)]);
  if (out == nullptr || !qmcipher::AesCbcEncryptInto(data, key, iv, kKeySize, out.get())) return nullptr;
  return engine->CreateQMObject(reinterpret_cast<const char*>(out.get()), static_cast<int32_t>(padded));
}

template <bool kEncrypt, int32_t kKeySize>
IQMObject* Aes(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  std::string_view data, key, iv;
  if (!BytesArg(args, 0, data) || !BytesArg(args, 1, key) || !BytesArg(args, 2, iv)) return nullptr;
  if (kEncrypt) return Encrypt<kKeySize>(engine, data, key, iv);
  std::string out;
  if (!qmcipher::AesCbcDecrypt(data, key, iv, kKeySize, out)) return nullptr;
  return BytesResult(engine, out);
}

template <qmcipher::Digest kKind>
IQMObject* DigestText(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  std::string_view text;
  std::string hex;
  if (!TextArg(args, 0, text) || !qmcipher::DigestHex(kKind, text, hex)) return nullptr;
  return engine->CreateQMObject(hex.c_str());
}

template <qmcipher::Digest kKind>
IQMObject* HmacBytes(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  std::string_view key, data;
  std::string mac;
  if (!BytesArg(args, 0, key) || !BytesArg(args, 1, data) || !qmcipher::Hmac(kKind, key, data, mac)) {
    return nullptr;
  }
  return BytesResult(engine, mac);
}

struct Function {
  const char* name;
  NativeFunc handler;
};

constexpr Function kFunctions[] = {
    {"openssl_encrypt_aes_128_cbc", &Aes<true, qmcipher::kAes128>},
    {"openssl_decrypt_aes_128_cbc", &Aes<false, qmcipher::kAes128>},
    {"openssl_encrypt_aes_256_cbc", &Aes<true, qmcipher::kAes256>},
    {"openssl_decrypt_aes_256_cbc", &Aes<false, qmcipher::kAes256>},
    {"openssl_sha1", &DigestText<qmcipher::Digest::kSha1>},
    {"openssl_sha224", &DigestText<qmcipher::Digest::kSha224>},
    {"openssl_sha256", &DigestText<qmcipher::Digest::kSha256>},
    {"openssl_sha384", &DigestText<qmcipher::Digest::kSha384>},
    {"openssl_sha512", &DigestText<qmcipher::Digest::kSha512>},
    {"openssl_hmac_sha1", &HmacBytes<qmcipher::Digest::kSha1>},
    {"openssl_hmac_sha256", &HmacBytes<qmcipher::Digest::kSha256>},
};

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

// Initialises OpenSSL without its exit-time cleanup (OpenSSLInit.h), before
// any function can call it, and registers the eleven functions as globals,
// in their fixed order. A refused registration (a name already taken)
// answers false, so the link fails visibly instead of leaving a script
// calling someone else's function.
QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) {
  if (!InitOpenSSLWithoutExitCleanup()) return false;
  for (const Function& function : kFunctions) {
    if (!engine->RegisterFunction(function.name, function.handler, nullptr)) return false;
  }
  return true;
}

}  // extern "C"
