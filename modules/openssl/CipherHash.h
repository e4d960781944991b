// CipherHash: the computations of the cipher and hash module as plain
// functions over bytes, with no knowledge of the engine.
//
// AES-CBC here pads to the key size K (16 bytes for AES-128, 32 for AES-256),
// not to AES's 16-byte block: n = K - (L mod K) bytes of value n are appended,
// so data whose length is a multiple of K gets a whole unit of K bytes.
// Ciphertexts exchanged with other programs rest on this rule, and decryption
// checks only the last byte. Keys and IVs of any length are cut to K (16) bytes
// or filled up with zero bytes: an empty or short key is weak, but it is the
// caller's key, and the cut-and-fill rule is part of the output format.
//
// Every buffer that held key material, an IV or plaintext is wiped before it
// is released. No function throws: a failure (an input refused by the rules
// below, a length the result cannot hold, memory that cannot be had, a
// library failure) answers false and leaves the output empty.
#ifndef QM_MODULES_OPENSSL_CIPHERHASH_H
#define QM_MODULES_OPENSSL_CIPHERHASH_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qmcipher {

// The key sizes in bytes of the two AES variants.
constexpr int32_t kAes128 = 16;
constexpr int32_t kAes256 = 32;

// The length of data of `length` bytes after padding to `unit` bytes, or -1
// when such data is not encrypted: empty data, or data so long that the
// padded length would not fit the engine's 32-bit byte-string length.
int64_t PaddedLength(int64_t length, int32_t unit);

// AES-CBC encryption with key size keySize (kAes128 or kAes256): out gets the
// L + n cipher bytes (without the IV). False for empty or over-long data.
bool AesCbcEncrypt(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                   std::string& out);
// The same into out, which has room for PaddedLength(data.size(), keySize)
// bytes (not filled first); what was written is wiped on failure.
bool AesCbcEncryptInto(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                       unsigned char* out);

// AES-CBC decryption: out gets the plaintext without its padding. False when
// the length is not a positive multiple of keySize, or when the last plaintext
// byte p is 0, greater than keySize, or not less than the data length.
bool AesCbcDecrypt(std::string_view data, std::string_view key, std::string_view iv, int32_t keySize,
                   std::string& out);

enum class Digest { kSha1, kSha224, kSha256, kSha384, kSha512 };

// The digest of text as lower-case hex (2 characters per digest byte).
bool DigestHex(Digest kind, std::string_view text, std::string& out);

// HMAC with SHA-1 (20 bytes) or SHA-256 (32 bytes) over data under key; an
// empty key is allowed. Other digests are refused.
bool Hmac(Digest kind, std::string_view key, std::string_view data, std::string& out);

}  // namespace qmcipher

#endif  // QM_MODULES_OPENSSL_CIPHERHASH_H
