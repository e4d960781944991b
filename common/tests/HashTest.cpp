#include "CRC.h"
#include "MD5.h"
#include "StringHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
namespace QM_FILE_ID {

// ---- CRC-32 -------------------------------------------------------------------

int32_t Crc(const std::string& bytes) {
  return CCRC::GetStrCrc(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(Crc32, PublishedCheckValues) {
  EXPECT_EQ(Crc("abc"), static_cast<int32_t>(0x352441C2u));
  EXPECT_EQ(Crc("123456789"), static_cast<int32_t>(0xCBF43926u));
  EXPECT_EQ(Crc("123456789"), -873187034);
  EXPECT_EQ(Crc(""), 0);
  // A high byte must not drag copies of the sign bit into the register.
  EXPECT_EQ(Crc("\xFF"), static_cast<int32_t>(0xFF000000u));
  EXPECT_EQ(CCRC::GetStrCrc("abc", -1), 0);
  EXPECT_EQ(CCRC::GetStrCrc(nullptr, 3), 0);
}

// One bit at a time, without a table: an independent statement of the checksum.
uint32_t BitwiseCrc(const std::string& bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

TEST(Crc32, AgreesWithTheBitwiseFormForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    ASSERT_EQ(static_cast<uint32_t>(Crc(one)), BitwiseCrc(one)) << b;
    all += one;
  }
  EXPECT_EQ(static_cast<uint32_t>(Crc(all + all)), BitwiseCrc(all + all));
}

TEST(Crc32, TableAndReflect) {
  const uint32_t* table = CCRC::Table();
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
  // Building it again (as a construction does) leaves every value as it was.
  CCRC again;
  CCRC::Init_CRC32_Table();
  EXPECT_EQ(CCRC::Table()[255], 0x2D02EF8Du);
  EXPECT_EQ(Crc("abc"), static_cast<int32_t>(0x352441C2u));

  EXPECT_EQ(CCRC::Reflect(1, 8), 0x80);
  EXPECT_EQ(CCRC::Reflect(0x6, 3), 0x3);
  EXPECT_EQ(CCRC::Reflect(0x12345678, 32), 0x1E6A2C48);
  EXPECT_EQ(CCRC::Reflect(0xFF, 4), 0xF);  // only the low bits take part
  EXPECT_EQ(CCRC::Reflect(1, 0), 0);
  EXPECT_EQ(CCRC::Reflect(1, -5), 0);
}

// ---- MD5 -----------------------------------------------------------------------

std::string Md5Of(const std::string& bytes) { return MD5(bytes).toString(); }

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Of(c.message), c.digest) << '"' << c.message << '"';
    EXPECT_EQ(MD5(c.message, static_cast<unsigned int>(std::strlen(c.message))).toString(),
              c.digest);
  }
}

TEST(Md5, DigestTakenTwiceIsTheSameAndMatchesToString) {
  MD5 md5(std::string("abc"));
  const std::string first = md5.toString();
  EXPECT_EQ(md5.toString(), first);
  const unsigned char* d = md5.digest();
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);
  EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}

// A digest never ends the message: later updates extend it.
TEST(Md5, UpdateAfterDigestContinuesTheMessage) {
  MD5 md5(std::string("abc"));
  md5.digest();
  md5.update(std::string("def"));
  EXPECT_EQ(md5.toString(), Md5Of("abcdef"));

  // Lengths whose remainder mod 64 is 56 or more make the padding spill into
  // a second block; the state must still come back whole.
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + i * 7 % 53);
  for (size_t cut : {0u, 1u, 55u, 56u, 57u, 60u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 184u}) {
    MD5 split(text.data(), static_cast<unsigned int>(cut));
    EXPECT_EQ(split.toString(), Md5Of(text.substr(0, cut))) << cut;
    split.update(text.data() + cut, static_cast<unsigned int>(text.size() - cut));
    EXPECT_EQ(split.toString(), Md5Of(text)) << cut;
  }
}

TEST(Md5, PiecewiseFeedingEqualsOneUpdate) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>(i * 131 % 256);
  MD5 piecewise;
  size_t at = 0;
  for (unsigned int step = 1; at < text.size(); step = step % 97 + 1) {
    const unsigned int n = static_cast<unsigned int>(std::min<size_t>(step, text.size() - at));
    piecewise.update(text.data() + at, n);
    at += n;
  }
  EXPECT_EQ(piecewise.toString(), Md5Of(text));

  piecewise.reset();
  EXPECT_EQ(piecewise.toString(), "d41d8cd98f00b204e9800998ecf8427e");
  piecewise.update(nullptr, 10);
  EXPECT_EQ(piecewise.toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

// Past 2^32 bits the length's low half wraps and must carry into the high
// half, both when many updates add up (the carry) and when one update is that
// long by itself (the length's top bits). Half a gigabyte of zero bytes.
TEST(Md5, BitLengthCarriesPastFourGigabits) {
#if defined(__SANITIZE_THREAD__)
  // Nothing here is threaded, and a gigabyte of instrumented hashing outlasts
  // the test timeout under ThreadSanitizer; the other builds run it.
  GTEST_SKIP() << "a gigabyte of hashing, no threads";
#endif
  constexpr size_t kLength = (size_t{1} << 29) + 3;
  constexpr const char* kDigest = "f477dd2300ffb741b990c4eac208d915";
  // calloc: untouched pages read as zero without filling them first.
  std::unique_ptr<char, decltype(&std::free)> zeros(
      static_cast<char*>(std::calloc(kLength, 1)), &std::free);
  ASSERT_NE(zeros, nullptr);
  MD5 whole(zeros.get(), static_cast<unsigned int>(kLength));
  EXPECT_EQ(whole.toString(), kDigest);

  constexpr size_t kChunk = size_t{1} << 20;  // the same first megabyte, read again and again
  MD5 chunked;
  for (size_t at = 0; at < kLength; at += kChunk) {
    chunked.update(zeros.get(), static_cast<unsigned int>(std::min(kChunk, kLength - at)));
  }
  EXPECT_EQ(chunked.toString(), kDigest);
}

// A temporary file that is removed when the test ends.
class Md5FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "md5_stream_" + std::to_string(::getpid()) + ".bin";
    for (int i = 0; i < 3000; ++i) content_ += static_cast<char>(i * 37 % 256);  // 2 blocks and a part
    std::ofstream out(path_, std::ios::binary);
    out.write(content_.data(), static_cast<std::streamsize>(content_.size()));
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
  std::string content_;
};

TEST_F(Md5FileTest, StreamFormFeedsTheWholeFileAndClosesIt) {
  std::ifstream in(path_, std::ios::binary);
  ASSERT_TRUE(in.is_open());
  MD5 md5(in);
  EXPECT_FALSE(in.is_open());
  EXPECT_EQ(md5.toString(), Md5Of(content_));

  std::ifstream again(path_, std::ios::binary);
  MD5 prefixed(std::string("head"));
  prefixed.update(again);
  EXPECT_EQ(prefixed.toString(), Md5Of("head" + content_));
}

TEST_F(Md5FileTest, FailedStreamFeedsNothing) {
  std::ifstream missing(path_ + ".absent", std::ios::binary);
  MD5 md5(std::string("abc"));
  md5.update(missing);
  EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");

  std::ifstream failed(path_, std::ios::binary);
  failed.setstate(std::ios::failbit);
  md5.update(failed);
  EXPECT_TRUE(failed.is_open());  // left untouched, not closed
  EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}

// ---- x31 hashes ------------------------------------------------------------------

TEST(BkdrHash, SignedBytesAndWrappingArithmetic) {
  EXPECT_EQ(BKDRHash("abc", 3), 96354);
  EXPECT_EQ(BKDRHash("\xE4", 1), -28);  // a high byte counts as negative
  EXPECT_EQ(BKDRHash("", 0), 0);
  EXPECT_EQ(BKDRHash("hello world, a longer text", 26), -692938419);  // wraps at 32 bits
  EXPECT_EQ(BKDRHash("abc", 2), BKDRHash("ab", 2));
  EXPECT_EQ(BKDRHash("abc", -1), 0);
  EXPECT_EQ(BKDRHash(nullptr, 3), 0);
}

TEST(BkdrHashExt, PacksHashFirstSecondToLastAndLength) {
  EXPECT_EQ(BKDRHashExt("abc", 3), 0x0001786262610003ull);
  // Below three bytes the byte fields stay zero.
  const uint64_t ab = BKDRHashExt("ab", 2);
  EXPECT_EQ(ab & 0xFFFF0000ull, 0u);
  EXPECT_EQ(ab & 0xFFFFull, 2u);
  EXPECT_EQ(ab >> 32, 3105u);
  EXPECT_EQ(BKDRHashExt("", 0), 0u);
  // Byte fields take the bytes unsigned; the hash half keeps the signed rule.
  EXPECT_EQ(BKDRHashExt("\xE4x\xF5z", 4), 0xFFF50739F5E40004ull);
  // A negative len hashes nothing and keeps only its length bits.
  EXPECT_EQ(BKDRHashExt("abc", -1), 0xFFFFull);
  EXPECT_EQ(BKDRHashExt("abc", -65536), 0u);
}

}  // namespace QM_FILE_ID
}  // namespace
