// The encoding functions: Base64, CRC-32, MD5, URL coding and conversions
// between UTF-8, GBK, the process's multibyte form and the wide form. Each is
// a thin native over the support library's routine; a missing or non-string
// argument gives null. The only exception is MemoryException, for a result
// longer than the longest string.
//
// The wide form is a string of 32-bit little-endian code units ending in one
// zero unit. Units are written and read byte by byte, so neither the
// alignment of a script string nor the width of wchar_t matters.
#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "Base64.h"
#include "BuiltinFrame.h"
#include "CRC.h"
#include "Charset.h"
#include "MD5.h"
#include "QMStringFunctions.h"
#include "UrlCoding.h"

namespace {
namespace QM_FILE_ID {

// A result as text (up to its first NUL byte) or as all its bytes; one
// longer than the longest string raises MemoryException.
IQMObject* Text(IQuillmar* engine, const std::string& text) {
  return NewStringResult(engine, std::string_view(text.c_str()));
}
IQMObject* Bytes(IQuillmar* engine, const std::string& bytes) { return NewStringResult(engine, bytes); }

constexpr int kAlphabetLength = 65;

// The wide form of units: each as four little-endian bytes, then a zero unit.
std::string WideForm(const std::wstring& units) {
  std::string out;
  out.reserve((units.size() + 1) * 4);
  auto put = [&out](uint32_t unit) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(unit >> shift & 0xFF);
  };
  for (wchar_t unit : units) put(static_cast<uint32_t>(unit));
  put(0);
  return out;
}

// The units of a wide-form source, up to its first zero unit; a trailing
// partial unit is dropped, and nothing past the last byte is read.
std::wstring UnitsOf(const char* bytes, size_t length) {
  std::wstring units;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  for (size_t at = 0; at + 4 <= length; at += 4) {
    const uint32_t unit = static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
                          static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
    if (unit == 0) break;
    units += static_cast<wchar_t>(unit);
  }
  return units;
}

enum class Encoding { kUtf8, kGbk, kAscii, kWide, kUnknown };

Encoding EncodingNamed(const char* name) {
  struct Named {
    const char* name;
    Encoding encoding;
  };
  static constexpr std::array<Named, 4> kNames{{
      {"utf-8", Encoding::kUtf8},
      {"gbk", Encoding::kGbk},
      {"ascii", Encoding::kAscii},
      {"wstring", Encoding::kWide},
  }};
  for (const Named& named : kNames) {
    if (strcasecmp(name, named.name) == 0) return named.encoding;
  }
  return Encoding::kUnknown;
}

}  // namespace QM_FILE_ID
}  // namespace

std::string DecodeBase64Text(const char* text) {
  using namespace QM_FILE_ID;
  std::string out;
  const size_t length = strlen(text);
  out.reserve(length / 4 * 3 + 3);
  for (size_t at = 0; at < length; at += 4) {
    char group[4];
    for (size_t i = 0; i < 4; ++i) group[i] = at + i < length ? text[at + i] : 'A';  // 'A': value 0, no pad
    uint32_t bits = 0;
    for (char c : group) bits = bits << 6 | static_cast<uint32_t>(findinarr(c, kBase64Standard, kAlphabetLength) & 63);
    const char second = static_cast<char>(bits >> 8 & 0xFF);
    const char third = static_cast<char>(bits & 0xFF);
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (group[2] != '=' || second != 0) out += second;
    if (group[3] != '=' || third != 0) out += third;
  }
  return out;
}

std::optional<std::string> ConvertStringEncoding(const char* bytes, size_t length, const char* from, const char* to) {
  using namespace QM_FILE_ID;
  const Encoding source = EncodingNamed(from);
  const Encoding target = EncodingNamed(to);
  // Every source but the wide form is a text up to its first NUL byte.
  const std::string text = source == Encoding::kWide ? std::string() : std::string(bytes, strnlen(bytes, length));
  switch (source) {
    case Encoding::kUtf8:
      if (target == Encoding::kAscii) return text;
      if (target == Encoding::kGbk) return Utf8ToGBK(text.c_str());
      if (target == Encoding::kWide) return WideForm(Utf8ToWStr(text.c_str()));
      break;
    case Encoding::kGbk:
      if (target == Encoding::kUtf8) return GBKToUtf8(text.c_str());
      if (target == Encoding::kWide) return WideForm(GBKToWStr(text.c_str()));
      break;
    case Encoding::kAscii:
      if (target == Encoding::kUtf8) return text;
      if (target == Encoding::kWide) return WideForm(StrToWStr(text.c_str()));
      break;
    case Encoding::kWide:
      if (target == Encoding::kUtf8) return WStrToUtf8(UnitsOf(bytes, length).c_str());
      if (target == Encoding::kAscii) return WStrToStr(UnitsOf(bytes, length).c_str());
      break;
    case Encoding::kUnknown: break;
  }
  return std::nullopt;
}

IQMObject* QMBase64Encode(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  if (bytes == nullptr) return nullptr;
  return QM_FILE_ID::Text(engine, length > 0 ? Base64Encode(bytes, length) : std::string());
}

IQMObject* QMBase64Decode(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  return text != nullptr ? QM_FILE_ID::Bytes(engine, DecodeBase64Text(text)) : nullptr;
}

IQMObject* QMCRC32(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  return bytes != nullptr ? engine->CreateQMObject(CCRC::GetStrCrc(bytes, length)) : nullptr;
}

IQMObject* QMMD5(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  return bytes != nullptr ? QM_FILE_ID::Text(engine, MD5(bytes, static_cast<unsigned int>(length)).toString())
                          : nullptr;
}

IQMObject* QMUrlEncode(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  return text != nullptr ? QM_FILE_ID::Text(engine, urlencode(text)) : nullptr;
}

IQMObject* QMUrlDecode(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  return text != nullptr ? QM_FILE_ID::Text(engine, urldecode(text)) : nullptr;
}

IQMObject* QMStrConvert(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  using namespace QM_FILE_ID;
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  const char* from = ArgText(args, 1);
  const char* to = ArgText(args, 2);
  if (bytes == nullptr || from == nullptr || to == nullptr) return nullptr;
  const std::optional<std::string> converted =
      ConvertStringEncoding(bytes, static_cast<size_t>(length), from, to);
  if (!converted) return nullptr;
  return EncodingNamed(to) == Encoding::kWide ? Bytes(engine, *converted) : Text(engine, *converted);
}
