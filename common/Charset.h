// Charset: conversions between the text encodings the built-in library meets.
//
// UTF-8 is the encoding of scripts and of every engine string; UTF-16 and
// UTF-32 come from and go to outside data; a wide character is 32 bits on this
// platform, so a std::wstring holds UTF-32; the C library's multibyte encoding
// follows the locale named by the environment variable LANG; GBK is reached
// through iconv.
//
// The six UTF converters work on caller buffers given as a start pointer and
// a length in bytes. UTF-16 and UTF-32 data are sequences of 16- and 32-bit
// units in the processor's byte order, taken in whole units (a trailing
// partial unit is ignored); the buffers need no particular alignment. The
// converters write no terminator of their own (callers convert the source's
// NUL along with the text) and do not report how far they got. Their decisions
// on surrogates, values above U+10FFFF and illegal UTF-8 are those of the
// classic reference converter; U+FFFD replaces what lenient mode cannot keep.
//
// The string conversions never throw and never report errors: a UTF failure
// gives an empty string, a GBK failure gives the input unchanged, a locale
// failure gives an empty string. A null text is treated as an empty one.
//
// Every function here is reentrant. The locale conversions switch only the
// calling thread's locale (uselocale) for the duration of the call and never
// touch the process-wide locale.
#ifndef QM_COMMON_CHARSET_H
#define QM_COMMON_CHARSET_H

#include <string>

enum ConversionFlags {
  strictConversion = 0,
  lenientConversion = 1,
};

// Result codes of the UTF converters.
enum ConversionResult {
  conversionOK = 0,     // the whole source was converted
  sourceExhausted = 1,  // the input ends inside a sequence
  targetExhausted = 2,  // the output buffer is full
  sourceIllegal = 3,    // an illegal sequence or value in the source
};

// Each converter answers a ConversionResult; srcBytes <= 0 answers
// conversionOK at once, and a non-positive dstBytes gives no room at all.
int ConvertUTF32toUTF16(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);
int ConvertUTF16toUTF32(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);
int ConvertUTF16toUTF8(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);
int ConvertUTF8toUTF16(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);
int ConvertUTF32toUTF8(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);
int ConvertUTF8toUTF32(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags);

// Whether the length bytes at seq form exactly one legal UTF-8 sequence
// (lengths 1 to 4 only; overlong forms, encoded surrogates and values above
// U+10FFFF are illegal).
bool isLegalUTF8(const unsigned char* seq, int length);
// Whether the sequence starting at src (its length taken from its first byte)
// lies wholly before srcEnd and is legal. False for src >= srcEnd.
bool isLegalUTF8Sequence(const unsigned char* src, const unsigned char* srcEnd);
// Whether the first len bytes of text (len 0: up to its NUL) are a series of
// legal sequences; true for an empty text, false for a null one.
bool isLegalUTF8String(const char* text, int len);

// Strict UTF-8 -> UTF-32; empty on any error.
std::wstring Utf8ToWStr(const char* text);
// Strict UTF-32 -> UTF-8; empty when the text holds a surrogate value or a
// value above 0x10FFFF.
std::string WStrToUtf8(const wchar_t* text);
// Multibyte <-> wide in the locale that LANG names (the calling thread's
// current locale when LANG is unset or names no usable locale); empty when the
// text is not valid in that locale or converts to nothing.
std::wstring StrToWStr(const char* text);
std::string WStrToStr(const wchar_t* text);
// UTF-8 <-> GBK through iconv; the input unchanged when the conversion cannot
// be opened or the text holds an invalid or unconvertible sequence.
std::string Utf8ToGBK(const char* text);
std::string GBKToUtf8(const char* text);
// GBKToUtf8 then Utf8ToWStr; WStrToUtf8 then Utf8ToGBK.
std::wstring GBKToWStr(const char* text);
std::string WStrToGBK(const wchar_t* text);

// Writes the UTF-8 form of one code point into out (room for 4 bytes) and
// answers its length; a surrogate value or a value above 0x10FFFF is written
// as U+FFFD. The one encoder the UTF-8 writers of the library share.
int EncodeUTF8CodePoint(unsigned codePoint, char* out);

// One iconv conversion from the encoding named from to the one named to:
// zeroes outLen bytes of out, converts inLen bytes of in with a single iconv
// call and answers iconv's result (-1 on a conversion error, and -1 when the
// conversion cannot be opened).
int code_convert(char* from, char* to, char* in, unsigned inLen, char* out, unsigned outLen);

#endif  // QM_COMMON_CHARSET_H
