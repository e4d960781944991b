#include "UrlCoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace QM_FILE_ID {

TEST(UrlEncode, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(urlencode("a b+c/\xC3\xA9"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(urlencode("a-z_.~"), "a-z_.~");
  EXPECT_EQ(urlencode("AZaz09"), "AZaz09");
  EXPECT_EQ(urlencode("%\x01\x7F\xFF"), "%25%01%7F%FF");
  EXPECT_EQ(urlencode(""), "");
  EXPECT_EQ(urlencode(nullptr), "");
}

TEST(UrlDecode, DecodesValidEscapesAndCopiesTheRest) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b%41%4a%zz%", "a bAJ%zz%"},
      {"%4", "%4"},             // fewer than two characters after the percent
      {"%", "%"},
      {"+", " "},               // a plus at the very end too
      {"%4g1", "%4g1"},         // the second character is no hex digit
      {"%%41", "%A"},           // a bad escape is copied and the walk goes on
      {"%c3%A9", "\xC3\xA9"},   // either case
      {"ab%00cd", "ab"},        // a decoded zero byte ends the answer
      {"%00x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urldecode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(urldecode(nullptr), "");
}

TEST(UrlCoding, EveryNonZeroByteSurvivesARoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    ASSERT_EQ(urldecode(urlencode(one.c_str()).c_str()), one) << b;
    all += one;
  }
  const std::string encoded = urlencode(all.c_str());
  EXPECT_EQ(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  EXPECT_EQ(urldecode(encoded.c_str()), all);
}

}  // namespace QM_FILE_ID
}  // namespace
