// Base64 over the standard alphabet and chosen ones, and the bounds of the
// buffer form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Base64.h"

namespace {
namespace QM_FILE_ID {

TEST(Base64Test, EncodesAndDecodesTheTable) {
  struct Row {
    const char* plain;
    size_t plainLength;
    const char* text;
    bool encodes;  // the text is what encoding the plain bytes gives
  };
  const Row rows[] = {
      {"abc", 3, "YWJj", true},
      {"ab", 2, "YWI=", true},
      {"a", 1, "YQ==", true},
      {"\0\0\0", 3, "AAAA", true},
      {"a", 1, "YQ", false},     // unpadded: the missing characters count as '='
      {"ab", 2, "YWI", false},
      {"\x60", 1, "Y!==", false},  // outside the alphabet: the value 0
      {"a\0\0", 3, "YQ.?", false},
  };
  for (const Row& row : rows) {
    const std::string plain(row.plain, row.plainLength);
    if (row.encodes) {
      EXPECT_EQ(Base64Encode(plain.data(), static_cast<int>(plain.size())), row.text) << row.text;
    }
    EXPECT_EQ(Base64Decode(row.text), plain) << row.text;
  }
  // Length 0 reads the text up to its NUL.
  EXPECT_EQ(Base64Encode("abc", 0), "YWJj");
}

TEST(Base64Test, AnAlphabetOfAnotherLengthGivesNothing) {
  const std::string shortAlphabet(kBase64Standard, 64);
  EXPECT_EQ(CustomEncode("abc", shortAlphabet.c_str(), 3), "");
  EXPECT_EQ(CustomDecode("YWJj", shortAlphabet.c_str()), "");
  unsigned char out[16];
  EXPECT_EQ(CustomDecode("YWJj", shortAlphabet.c_str(), out, sizeof out), 0);
  // The built-in alphabet (no alphabet given) round-trips and differs from the standard one.
  const std::string scrambled = CustomEncode("hello", nullptr, 0);
  EXPECT_NE(scrambled, Base64Encode("hello", 0));
  EXPECT_EQ(CustomDecode(scrambled.c_str(), nullptr), "hello");
}

TEST(Base64Test, RandomAlphabetsRoundTrip) {
  std::mt19937 random(20261215);
  std::string symbols;
  for (int c = 1; c < 256; ++c) {
    if (c != '=') symbols += static_cast<char>(c);
  }
  for (int round = 0; round < 1000; ++round) {
    std::shuffle(symbols.begin(), symbols.end(), random);
    std::string alphabet = symbols.substr(0, 64);
    alphabet += round % 2 == 0 ? '=' : symbols[64];
    std::string bytes(1 + random() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string text = CustomEncode(bytes.data(), alphabet.c_str(), static_cast<int>(bytes.size()));
    ASSERT_EQ(CustomDecode(text.c_str(), alphabet.c_str()), bytes) << round;
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    const int count = CustomDecode(text.c_str(), alphabet.c_str(), out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(std::string(out.begin(), out.begin() + count), bytes) << round;
  }
}

TEST(Base64Test, BufferFormKeepsToItsBound) {
  const char* text = "YWJjZGVm";  // "abcdef": bound 8 / 4 * 3 + 3 = 9
  for (int room : {9, 8, 0, -1}) {
    unsigned char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), 0xA5);
    const int count = CustomDecode(text, nullptr, buffer + 8, room);
    if (room == 9) {
      EXPECT_EQ(count, 6);
      EXPECT_EQ(std::string(buffer + 8, buffer + 14), "abcdef");
      EXPECT_EQ(buffer[14], 0xA5);
    } else {
      EXPECT_EQ(count, 0) << room;
      for (unsigned char b : buffer) EXPECT_EQ(b, 0xA5) << room;
    }
  }
  unsigned char buffer[8];
  EXPECT_EQ(CustomDecode("", nullptr, buffer, sizeof buffer), 0);
  // A padded group whose byte is not 0 still writes it (the buffer form's rule).
  EXPECT_EQ(CustomDecode("YR==", nullptr, buffer, sizeof buffer), 2);
  EXPECT_EQ(Base64Decode("YR=="), "a");
}

TEST(Base64Test, FindsPositions) {
  EXPECT_EQ(findinarr('A', kBase64Standard, 65), 0);
  EXPECT_EQ(findinarr('/', kBase64Standard, 65), 63);
  EXPECT_EQ(findinarr('=', kBase64Standard, 65), 0);
  EXPECT_EQ(findinarr('!', kBase64Standard, 65), 0);
  EXPECT_EQ(findinarr('z', kBase64Standard, 26), 0);  // only the first 26 are searched
}

}  // namespace QM_FILE_ID
}  // namespace
