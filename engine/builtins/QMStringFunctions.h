// The natives RegisterString offers besides the string functions of
// QMString.cpp, and the decoding cores of the encoding functions, which the
// decoder fuzz target drives directly.
#ifndef QM_ENGINE_BUILTINS_QMSTRINGFUNCTIONS_H
#define QM_ENGINE_BUILTINS_QMSTRINGFUNCTIONS_H

#include <optional>
#include <string>

#include "IQuillmar.h"

class BuiltinEngine;

// The replacement worker of "strreplace" (ignoreCase false) and
// "strireplace" (true).
IQMObject* QMstrreplace(IQuillmar* engine, IQMObjectList& args, bool ignoreCase);

// Encodings (QMEncoding.cpp).
IQMObject* QMBase64Encode(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMBase64Decode(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMCRC32(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMMD5(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMUrlEncode(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMUrlDecode(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);
IQMObject* QMStrConvert(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);

// Formatted text (QMSprintf.cpp).
IQMObject* QMsprintf(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut);

// The class "RegEx" (QMRegEx.cpp).
void RegisterRegEx(BuiltinEngine* engine);

// ---- decoding cores ----

// The bytes "base64_decode" gives for text: groups of four characters from
// the start, a short last group completed with characters of value 0 that
// are no pads; '=' and characters outside the alphabet count 0; the second
// byte of a group is dropped only when the third character is '=' and the
// byte is 0, the third likewise with the fourth character.
std::string DecodeBase64Text(const char* text);

// The result of "str_convert" for the bytes of a string (length bytes, NUL
// bytes included) between the encodings named from and to ("utf-8", "gbk",
// "ascii", "wstring", any case). Sources other than "wstring" are read up to
// their first NUL byte; a "wstring" source as 32-bit little-endian units up
// to the first zero unit, a trailing partial unit dropped. A "wstring" result
// is its units and one zero unit. Nothing for a pair the function does not
// convert (a name to itself included).
std::optional<std::string> ConvertStringEncoding(const char* bytes, size_t length, const char* from, const char* to);

#endif  // QM_ENGINE_BUILTINS_QMSTRINGFUNCTIONS_H
