// The decoders of the encoding built-ins on arbitrary bytes: base64_decode,
// url_decode and str_convert between any two of its encodings (or a name of
// the input's own). The first byte picks the encodings, the rest is the
// text. Nothing may crash or read past the input, and the results keep the
// bounds their rules promise.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "FuzzEntry.h"
#include "QMStringFunctions.h"
#include "UrlCoding.h"

namespace {

const char* const kNames[] = {"utf-8", "GBK", "ascii", "WString"};

}  // namespace

QM_FUZZ_ENTRY(DecodeFuzz) {
  FuzzInput input{data, size};
  const uint8_t pick = input.Byte();
  const std::string bytes = input.Rest();
  const std::string text(bytes.c_str());  // what the text-reading decoders see

  const std::string decoded = DecodeBase64Text(text.c_str());
  QM_FUZZ_CHECK(decoded.size() <= (text.size() + 3) / 4 * 3);
  QM_FUZZ_CHECK(urldecode(text.c_str()).size() <= text.size());

  // Names from the table, or (pick's top bit) the text's first bytes.
  std::string own = text.substr(0, 8);
  const char* from = pick & 0x80 ? own.c_str() : kNames[pick & 3];
  const char* to = kNames[(pick >> 2) & 3];
  const std::optional<std::string> converted = ConvertStringEncoding(bytes.data(), bytes.size(), from, to);
  if (converted && std::strcmp(to, "WString") == 0) QM_FUZZ_CHECK(converted->size() % 4 == 0 && converted->size() >= 4);
  return 0;
}
