// Base64: RFC 4648 encoding over the standard alphabet or over one the
// caller chooses.
//
// An alphabet is a text of exactly 65 characters: the symbols of the values
// 0 to 63 in order, then the character of the pad position. Any other length
// is refused with an empty result (or a count of 0). The encoders always pad
// with '=', whatever the alphabet's last character is; the decoders read '='
// and every character outside the alphabet as the value 0 and never report an
// error. Every function is reentrant.
#ifndef QM_COMMON_BASE64_H
#define QM_COMMON_BASE64_H

#include <string>

// The RFC 4648 alphabet followed by '='.
extern const char kBase64Standard[];

// Encodes length bytes (length 0: the bytes up to their first NUL) with the
// alphabet; a null alphabet selects the module's own scrambled alphabet.
std::string CustomEncode(const char* bytes, const char* alphabet, int length);

// Decodes text (up to its NUL) with the alphabet; a null alphabet selects the
// module's own scrambled alphabet. The second byte of a group is kept unless
// its third character is '=', the third unless its fourth is; a last group of
// fewer than four characters counts the missing ones as '='.
std::string CustomDecode(const char* text, const char* alphabet);

// Decodes text into out (outLength bytes) and answers the number written; a
// null alphabet selects the standard one. Answers 0 without writing for a
// wrong alphabet, an empty text, outLength 0 or less, or outLength below
// floor(strlen(text) / 4) * 3 + 3. A second or third byte of a group is
// written when its character is not '=' or the byte is not 0; room is checked
// before every byte, and decoding stops when the buffer is full.
int CustomDecode(const char* text, const char* alphabet, unsigned char* out, int outLength);

// The position of c among the first length characters of alphabet; '=' and a
// character that is not there both answer 0.
int findinarr(char c, const char* alphabet, int length);

// CustomEncode and the text form of CustomDecode over the standard alphabet.
std::string Base64Encode(const char* bytes, int length);
std::string Base64Decode(const char* text);

#endif  // QM_COMMON_BASE64_H
