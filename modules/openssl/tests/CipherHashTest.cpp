// The byte functions of the cipher and hash module, against published
// vectors and the openssl command-line tool (and Python's hmac) as peers.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CipherHash.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

using qmcipher::Digest;

// Reads the hex two digits at a time, so an odd trailing digit is dropped: "0a1" gives the single
// byte 0x0a. A non-hex pair makes std::stoi throw, which fails the test rather than yielding a
// wrong byte.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Writes each byte as two lower-case digits, high nibble first, so 0xf0 becomes "f0". This is the
// form DigestHex answers, and the form the tool's -K and -iv options read.
std::string ToHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

// A folder for the peer tools' files, removed with the test.
class PeerFiles {
 public:
  std::string Path(const std::string& name) const { return m_dir.Path(name.c_str()); }
  void Write(const std::string& name, const std::string& bytes) const { m_dir.Write(name.c_str(), bytes); }
  std::string Read(const std::string& name) const { return ScratchDir::Read(Path(name)); }
  // Runs a shell command; true when it exits with 0.
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

 private:
  ScratchDir m_dir{"qm-cipher"};
};

// openssl enc over `in` with a raw key and IV and no padding of its own.
std::string OpensslEnc(const PeerFiles& files, bool decrypt, int32_t keySize, const std::string& in,
                       const std::string& key, const std::string& iv) {
  // Every call reuses the same "in" and "out" files, so each call overwrites the last one's files
  // and calls must not overlap.
  files.Write("in", in);
  // -nopad stops the tool adding its own padding. Callers pass data already padded by Padded, so
  // the tool and the module see the same final blocks.
  const std::string command = std::string("openssl enc ") + (decrypt ? "-d " : "") +
                              (keySize == 16 ? "-aes-128-cbc" : "-aes-256-cbc") + " -nopad -K " + ToHex(key) +
                              " -iv " + ToHex(iv) + " -in " + files.Path("in") + " -out " + files.Path("out");
  // EXPECT rather than ASSERT: a failed command is reported, and the output file is still read so
  // the caller's comparison also fails.
  EXPECT_TRUE(PeerFiles::Run(command)) << command;
  return files.Read("out");
}

// Reference form of the module's padding rule, with pad always between 1 and unit. With unit 16,
// 15 bytes get one 0x01 and 16 bytes get sixteen 0x10. With unit 32, 16 bytes get sixteen 0x10.
std::string Padded(const std::string& data, int32_t unit) {
  const size_t pad = unit - data.size() % unit;
  return data + std::string(pad, static_cast<char>(pad));
}

TEST(CipherHash, PaddedLengthRefusesEmptyAndOverlongData) {
  struct Row {
    int64_t length;
    int32_t unit;
    int64_t padded;
  };
  // With INT_MAX = 2147483647: INT_MAX-16 leaves 15 mod 16, so it pads by 1 to 2147483632.
  // INT_MAX-15 is a multiple of 16, so it would pad by 16 past INT_MAX and is refused. The 32 rows
  // follow the same pattern: pad by 1 to INT_MAX-31, and the next length is refused.
  const Row rows[] = {
      {0, 16, -1},
      {-5, 16, -1},
      {1, 16, 16},
      {15, 16, 16},
      {16, 16, 32},
      {1, 32, 32},
      {32, 32, 64},
      // The longest accepted data pads to at most INT_MAX bytes; one byte
      // more is refused before anything is allocated.
      {INT_MAX - 16, 16, INT_MAX - 16 + (16 - (INT_MAX - 16) % 16)},
      {INT_MAX - 16 + 1, 16, -1},
      {INT_MAX - 32, 32, INT_MAX - 32 + (32 - (INT_MAX - 32) % 32)},
      {INT_MAX - 32 + 1, 32, -1},
      {int64_t{1} << 40, 32, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qmcipher::PaddedLength(row.length, row.unit), row.padded) << row.length << " / " << row.unit;
    // Every accepted length must also fit the 32-bit length the engine uses for a byte string.
    if (row.padded > 0) {
      EXPECT_LE(row.padded, INT_MAX);
    }
  }
}

TEST(CipherHash, EncryptionSizesAndPaddingMatchTheOpensslTool) {
  struct Row {
    int32_t keySize;
    size_t length;
    size_t expected;
  };
  // Each row is key size, data length, ciphertext length. A full unit is added on exact multiples:
  // 16 becomes 32 under AES-128, and 32 becomes 64 under AES-256. Otherwise the length rounds up
  // to the key size: 33 becomes 64.
  const Row rows[] = {{16, 15, 16}, {16, 16, 32}, {16, 1, 16}, {32, 1, 32}, {32, 16, 32}, {32, 32, 64}, {32, 33, 64}};
  PeerFiles files;
  const std::string key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string iv = FromHex("f0e0d0c0b0a090807060504030201000");
  for (const Row& row : rows) {
    std::string data;
    for (size_t i = 0; i < row.length; ++i) data.push_back(static_cast<char>(i * 7 + 1));
    std::string cipher;
    ASSERT_TRUE(qmcipher::AesCbcEncrypt(data, key, iv, row.keySize, cipher));
    EXPECT_EQ(cipher.size(), row.expected) << row.keySize << "/" << row.length;
    // The tool takes the raw key, so it gets the same first keySize bytes the module cuts the
    // 32-byte key to.
    const std::string cutKey = key.substr(0, row.keySize);
    // Decrypting without unpadding shows the module's padding bytes exactly. The reverse direction
    // on the next line shows the CBC chaining matches byte for byte.
    EXPECT_EQ(OpensslEnc(files, true, row.keySize, cipher, cutKey, iv), Padded(data, row.keySize));
    EXPECT_EQ(OpensslEnc(files, false, row.keySize, Padded(data, row.keySize), cutKey, iv), cipher);
    std::string plain;
    ASSERT_TRUE(qmcipher::AesCbcDecrypt(cipher, key, iv, row.keySize, plain));
    EXPECT_EQ(plain, data);
  }
  // "stale" checks that a refusal clears the output instead of leaving it untouched.
  std::string out = "stale";
  EXPECT_FALSE(qmcipher::AesCbcEncrypt("", key, iv, 16, out));
  EXPECT_TRUE(out.empty());
}

// Encryption reads the whole AES blocks of the data in place and puts the
// last partial block together with the padding: every split of a length into
// whole blocks, a partial block and a pad of one or two AES blocks.
TEST(CipherHash, EncryptionOfWholeBlocksAndTailMatchesTheOpensslTool) {
  PeerFiles files;
  const std::string key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  for (const int32_t keySize : {16, 32}) {
    // Lengths straddle AES block and unit edges. For example, 48 bytes under AES-256 leaves 16 mod
    // 32 and pads 16 bytes to 64. 4097 bytes pads to 4112 under AES-128 and to 4128 under AES-256.
    for (const size_t length : {17u, 31u, 47u, 48u, 49u, 63u, 64u, 65u, 95u, 1000u, 4097u}) {
      std::string data;
      for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>(i * 13 + 5));
      std::string cipher;
      ASSERT_TRUE(qmcipher::AesCbcEncrypt(data, key, iv, keySize, cipher));
      EXPECT_EQ(cipher.size(), Padded(data, keySize).size()) << keySize << "/" << length;
      EXPECT_EQ(OpensslEnc(files, true, keySize, cipher, key.substr(0, keySize), iv), Padded(data, keySize))
          << keySize << "/" << length;
    }
  }
}

// The vector is four 16-byte blocks. CBC output for those blocks does not depend on what follows,
// so only the first 64 cipher bytes are compared, ahead of the module's padding unit.
TEST(CipherHash, PublishedCbcVectors) {
  const std::string plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  struct Row {
    int32_t keySize;
    const char* key;
    const char* cipher;
  };
  const Row rows[] = {
      {16, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {32, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Row& row : rows) {
    std::string cipher;
    ASSERT_TRUE(qmcipher::AesCbcEncrypt(plain, FromHex(row.key), iv, row.keySize, cipher));
    // 64 is a multiple of both 16 and 32, so the module appends a whole unit: 80 bytes under
    // AES-128, 96 under AES-256.
    ASSERT_EQ(cipher.size(), plain.size() + row.keySize);  // a whole unit of padding follows
    EXPECT_EQ(ToHex(cipher.substr(0, 64)), row.cipher);
  }
}

TEST(CipherHash, KeysAndIvsAreCutOrFilledWithZeroBytes) {
  PeerFiles files;
  // 29 bytes: 13 mod 16 and 29 mod 32, so both key sizes pad by 3 bytes to 32.
  const std::string data = "sixteen bytes!!!and some more";
  const std::string longKey(40, 'k');
  const std::string longIv = "0123456789abcdefGHIJ";
  struct Row {
    int32_t keySize;
    std::string key;
    std::string iv;
    std::string toolKey;
    std::string toolIv;
  };
  // The 20-byte IV is cut to 16 bytes under both key sizes, so the IV length does not follow the
  // key size. "short" is filled with 27 zero bytes to reach 32.
  const Row rows[] = {
      {16, longKey, longIv, longKey.substr(0, 16), longIv.substr(0, 16)},
      {32, longKey, longIv, longKey.substr(0, 32), longIv.substr(0, 16)},
      {16, "", "", std::string(16, '\0'), std::string(16, '\0')},
      {32, "", "", std::string(32, '\0'), std::string(16, '\0')},
      {32, "short", "iv", std::string("short") + std::string(27, '\0'), std::string("iv") + std::string(14, '\0')},
  };
  for (const Row& row : rows) {
    std::string cipher;
    ASSERT_TRUE(qmcipher::AesCbcEncrypt(data, row.key, row.iv, row.keySize, cipher));
    // The tool is given the explicitly cut or zero-filled key and IV. Equal ciphertexts show that
    // the module's fill bytes are zeros.
    EXPECT_EQ(OpensslEnc(files, false, row.keySize, Padded(data, row.keySize), row.toolKey, row.toolIv), cipher)
        << "key of " << row.key.size() << " bytes";
    std::string plain;
    ASSERT_TRUE(qmcipher::AesCbcDecrypt(cipher, row.key, row.iv, row.keySize, plain));
    EXPECT_EQ(plain, data);
  }
}

TEST(CipherHash, DecryptionRefusalsAndAcceptedPads) {
  const std::string key(32, 'K');
  const std::string iv(16, 'I');
  PeerFiles files;
  // Cipher text of a chosen final plaintext block, made by the tool.
  auto cipherOf = [&](int32_t keySize, const std::string& plain) {
    // Because the tool adds no padding, the test chooses every plaintext byte of the final block,
    // including the pad byte decryption reads.
    return OpensslEnc(files, false, keySize, plain, key.substr(0, keySize), iv);
  };
  std::string out = "stale";
  // 48 bytes is a whole number of AES blocks but not of the 32-byte unit, so AES-256 decryption
  // refuses it.
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(std::string(48, 'x'), key, iv, 32, out));
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(std::string(15, 'x'), key, iv, 16, out));
  EXPECT_FALSE(qmcipher::AesCbcDecrypt("", key, iv, 16, out));
  // Last-byte refusals: 0x00 is zero, 0x11 (17) exceeds 16, and 0x21 (33) exceeds 32.
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(cipherOf(16, std::string(15, 'a') + '\0'), key, iv, 16, out));
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(cipherOf(16, std::string(15, 'a') + '\x11'), key, iv, 16, out));
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(cipherOf(32, std::string(31, 'a') + '\x21'), key, iv, 32, out));
  // A pad as long as the data leaves nothing: refused.
  EXPECT_FALSE(qmcipher::AesCbcDecrypt(cipherOf(16, std::string(16, '\x10')), key, iv, 16, out));
  // out was "stale" before the first refusal. Empty here shows that each refusal left it empty.
  EXPECT_TRUE(out.empty());
  // Only the last byte counts: other pad bytes may differ.
  ASSERT_TRUE(qmcipher::AesCbcDecrypt(cipherOf(16, std::string("abcdefghijkl") + "zzz\x04"), key, iv, 16, out));
  EXPECT_EQ(out, "abcdefghijkl");
  // 64 bytes ending in 0x20 (32): the 31 'c' bytes and the pad byte go, leaving the first unit of
  // 'b'.
  ASSERT_TRUE(qmcipher::AesCbcDecrypt(cipherOf(32, std::string(32, 'b') + std::string(31, 'c') + '\x20'), key, iv,
                                      32, out));
  EXPECT_EQ(out, std::string(32, 'b'));
}

TEST(CipherHash, RoundTripsKeepEveryByte) {
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 random(7);
  for (int32_t keySize : {16, 32}) {
    for (size_t length : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4096u}) {
      std::string data(length, '\0');
      for (char& c : data) c = static_cast<char>(random());
      // A NUL in the middle of the data checks that encryption and decryption read byte-exact
      // lengths, not C strings.
      data[length / 2] = '\0';
      std::string cipher, plain;
      ASSERT_TRUE(qmcipher::AesCbcEncrypt(data, "k\0y", std::string("\0\0iv", 4), keySize, cipher));
      ASSERT_TRUE(qmcipher::AesCbcDecrypt(cipher, "k\0y", std::string("\0\0iv", 4), keySize, plain));
      EXPECT_EQ(plain, data) << keySize << "/" << length;
    }
  }
}

TEST(CipherHash, DigestVectors) {
  // 56 bytes fill a 64-byte SHA-1/SHA-256 block too far for the 0x80 byte and the 8-byte length,
  // forcing a second block. The 112-byte text does the same for the 128-byte SHA-384/512 block.
  const std::string two448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
      "nopqrstu";
  struct Row {
    Digest kind;
    std::string text;
    const char* hex;
  };
  const Row rows[] = {
      {Digest::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Digest::kSha1, two448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Digest::kSha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {Digest::kSha224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {Digest::kSha224, two448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {Digest::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Digest::kSha256, two448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Digest::kSha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Digest::kSha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {Digest::kSha384, two896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {Digest::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
       "e80e2a9ac94fa54ca49f"},
      {Digest::kSha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
       "7a81a538327af927da3e"},
      {Digest::kSha512, two896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd"
       "26545e96e55b874be909"},
  };
  for (const Row& row : rows) {
    std::string hex;
    ASSERT_TRUE(qmcipher::DigestHex(row.kind, row.text, hex));
    EXPECT_EQ(hex, row.hex) << row.text;
  }
}

TEST(CipherHash, DigestsMatchTheOpensslToolOnRandomInput) {
  PeerFiles files;
  std::mt19937 random(11);
  const std::pair<Digest, const char*> kinds[] = {{Digest::kSha1, "sha1"},
                                                  {Digest::kSha224, "sha224"},
                                                  {Digest::kSha256, "sha256"},
                                                  {Digest::kSha384, "sha384"},
                                                  {Digest::kSha512, "sha512"}};
  // 55 and 111 are the longest lengths whose padding still fits in one block; 56 and 112 are the
  // first that need another.
  for (size_t length : {1u, 55u, 56u, 64u, 111u, 112u, 128u, 1000u}) {
    std::string text(length, 'x');
    // Characters run from '!' to 'z', so the file holds no NUL or whitespace and both sides hash
    // the same bytes.
    for (char& c : text) c = static_cast<char>('!' + random() % 90);
    files.Write("text", text);
    for (const auto& [kind, name] : kinds) {
      // With -r the tool writes the hex, a space and the file name; only the text before the first
      // space is compared.
      ASSERT_TRUE(PeerFiles::Run(std::string("openssl dgst -") + name + " -r -out " + files.Path("digest") + " " +
                                 files.Path("text")));
      const std::string tool = files.Read("digest").substr(0, files.Read("digest").find(' '));
      std::string hex;
      ASSERT_TRUE(qmcipher::DigestHex(kind, text, hex));
      EXPECT_EQ(hex, tool) << name << " of " << length << " bytes";
    }
  }
}

TEST(CipherHash, HmacVectors) {
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Row {
    Digest kind;
    std::string key;
    std::string data;
    const char* mac;
  };
  // The 80-byte and 131-byte keys are longer than the 64-byte block of SHA-1 and SHA-256, so HMAC
  // hashes the key first.
  const Row rows[] = {
      {Digest::kSha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Digest::kSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Digest::kSha1, std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Digest::kSha1, std::string(80, '\xaa'), large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Digest::kSha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Digest::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Digest::kSha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Digest::kSha256, std::string(131, '\xaa'), large,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Row& row : rows) {
    std::string mac;
    ASSERT_TRUE(qmcipher::Hmac(row.kind, row.key, row.data, mac));
    EXPECT_EQ(ToHex(mac), row.mac) << row.data;
  }
  std::string mac;
  // HMAC accepts only SHA-1 and SHA-256, so SHA-512 is refused.
  EXPECT_FALSE(qmcipher::Hmac(Digest::kSha512, "k", "d", mac));
}

TEST(CipherHash, HmacWithAnEmptyKeyMatchesPython) {
  PeerFiles files;
  // The explicit length 18 keeps the embedded NUL and everything after it in the file.
  files.Write("data", std::string("payload\0with a NUL", 18));
  for (const auto& [kind, name] : {std::pair{Digest::kSha1, "sha1"}, std::pair{Digest::kSha256, "sha256"}}) {
    const std::string command = std::string("python3 -c \"import hmac,hashlib,sys; sys.stdout.write(hmac.new(b'', "
                                            "open(sys.argv[1],'rb').read(), hashlib.") +
                                name + ").hexdigest())\" " + files.Path("data") + " > " + files.Path("mac");
    ASSERT_TRUE(PeerFiles::Run(command));
    std::string mac;
    ASSERT_TRUE(qmcipher::Hmac(kind, "", std::string("payload\0with a NUL", 18), mac));
    EXPECT_EQ(mac.size(), kind == Digest::kSha1 ? 20u : 32u);
    // Python's hexdigest is lower-case, the same form ToHex writes, so the strings compare
    // directly.
    EXPECT_EQ(ToHex(mac), files.Read("mac"));
  }
}

}  // namespace QM_FILE_ID
}  // namespace
