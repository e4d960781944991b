// The lexer: token codes and texts of every token class, line counting, the
// literal classes of words, comments, lexical errors and the token-buffer
// limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompileHost.h"
#include "QMCompile3.h"

namespace {
namespace QM_FILE_ID {

// Every token of a text as "code'text'", separated by blanks, up to the end
// (not listed) or the first error (listed, then the rest is not read).
std::string Lex(const std::string& source, std::vector<int32_t>* lines = nullptr) {
  // Each call builds its own host and compiler, so no lexer state carries over from one source to
  // the next.
  CompileHostStub host;
  QMCompile3 compiler(host);
  compiler.SetSource(source.data(), source.size());
  std::string listing;
  for (;;) {
    // CS_END leaves the loop before anything is listed, so a text that is empty or holds only a
    // comment gives an empty listing.
    const COMPILE_STATE code = compiler.ReadCommandNoNotes();
    if (code == CS_END) break;
    if (!listing.empty()) listing += ' ';
    listing += std::to_string(code) + "'" + compiler.TokenText() + "'";
    // Line() is read right after the token, so a token that spans a line feed reports the line it
    // ends on.
    if (lines != nullptr) lines->push_back(compiler.Line());
    if (code == CS_ERROR) break;
  }
  return listing;
}

struct LexRow {
  const char* source;
  const char* tokens;
};

// Code 12 is a word. After its first byte, a word keeps '.', '~', a quote, '!' and '::', but not a
// single ':', so a!=b gives a! and =. Operators match greedily: a+++b is ++ then +. A carriage
// return is dropped from a word; a tab splits it but a vertical tab does not.
TEST(Lexer, WordsAndPunctuation) {
  const LexRow rows[] = {
      {"a::b", "12'a::b'"},
      {"a:b", "12'a' 52':' 12'b'"},
      {"::x", "12'::x'"},
      {"m::f.g", "12'm::f.g'"},
      {"x/y", "12'x' 22'/' 12'y'"},
      {"a.b.c it's a~b", "12'a.b.c' 12'it's' 12'a~b'"},
      {"a!=b", "12'a!' 15'=' 12'b'"},
      {"a != b", "12'a' 41'!=' 12'b'"},
      {"!a ~a", "42'!' 12'a' 48'~' 12'a'"},
      {"i++", "12'i' 62'++'"},
      {"a+++b", "12'a' 62'++' 19'+' 12'b'"},
      {"a-->b", "12'a' 63'--' 36'>' 12'b'"},
      {".5 $x @y #z ?w `v \\u", "12'.5' 12'$x' 12'@y' 12'#z' 12'?w' 12'`v' 12'\\u'"},
      {"a\rb", "12'ab'"},
      {"a\tb\vc", "12'a' 12'b\vc'"},
      {"f(a,b);", "12'f' 25'(' 12'a' 51',' 12'b' 26')' 18';'"},
      {"{[a]}", "27'{' 29'[' 12'a' 30']' 28'}'"},
      {"\xc3\xa9t\xc3\xa9", "12'\xc3\xa9t\xc3\xa9'"},
  };
  for (const LexRow& row : rows) EXPECT_EQ(Lex(row.source), row.tokens) << row.source;
}

TEST(Lexer, EveryOperator) {
  // Longer operators are tried first, so <<= wins over <<, which wins over <.
  EXPECT_EQ(Lex("<<= >>= << >> <= >= < > == = != ! && & &= || | |= += ++ + -= -- - *= * /= / "
                "%= % ^= ^ ~ :"),
            "69'<<=' 70'>>=' 49'<<' 50'>>' 39'<=' 38'>=' 37'<' 36'>' 40'==' 15'=' 41'!=' "
            "42'!' 43'&&' 45'&' 72'&=' 44'||' 46'|' 71'|=' 64'+=' 62'++' 19'+' 65'-=' 63'--' "
            "20'-' 66'*=' 21'*' 67'/=' 22'/' 68'%=' 23'%' 73'^=' 47'^' 48'~' 52':'");
}

// Keywords match in exact case only. this, true, false, null and numbers come back as plain words,
// and CheckNum tells their kind.
TEST(Lexer, Keywords) {
  EXPECT_EQ(Lex("var class function print if else switch case default while do for break"),
            "6'var' 8'class' 3'function' 24'print' 34'if' 35'else' 31'switch' 32'case' "
            "33'default' 53'while' 54'do' 55'for' 56'break'");
  EXPECT_EQ(Lex("continue foreach foreach_reverse foreach_del return new virtual try catch"),
            "57'continue' 58'foreach' 59'foreach_reverse' 60'foreach_del' 61'return' 74'new' "
            "80'virtual' 75'try' 76'catch'");
  EXPECT_EQ(Lex("finally const import extends module super @jit @logger"),
            "77'finally' 7'const' 2'import' 78'extends' 81'module' 79'super' 83'@jit' "
            "84'@logger'");
  EXPECT_EQ(Lex("Var VAR this true false null 12 0x1f"),
            "12'Var' 12'VAR' 12'this' 12'true' 12'false' 12'null' 12'12' 12'0x1f'");
}

// Code 9 is a string with its escapes decoded and unknown escapes kept whole. Code 10 is a
// character, kept raw. Code 11 is an error that carries the text read so far, as for an unclosed
// string or 'ab'.
TEST(Lexer, StringsAndCharacters) {
  const LexRow rows[] = {
      {"\"a\\tb\"", "9'a\tb'"},
      {"\"\\\" \\/ \\\\ \\b \\f \\n \\r \\t\"", "9'\" / \\ \b \f \n \r \t'"},
      {"\"\\x\\q\\'\"", "9'\\x\\q\\''"},
      {"\"two\nlines\"", "9'two\nlines'"},
      {"\"\"", "9''"},
      {"\"a\\\"", "11'a\"'"},
      {"\"open", "11'open'"},
      {"'a'", "10'a'"},
      {"'\\n'", "10'\\n'"},
      {"'\\''", "10'\\''"},
      {"'ab'", "11'a'"},
      {"'a", "11'a'"},
      {"'", "11'\r'"},
      {"'\\", "11'\\\r'"},
  };
  for (const LexRow& row : rows) EXPECT_EQ(Lex(row.source), row.tokens) << row.source;
}

TEST(Lexer, CommentsAndLexicalErrors) {
  const LexRow rows[] = {
      {"a // rest", "12'a'"},
      {"a // rest\nb", "12'a' 12'b'"},
      // A comment the text leaves open is an error, not the rest of the file.
      {"a /* rest", "12'a' 11'/*'"},
      {"a /* rest */", "12'a'"},
      {"a/*x*/b", "12'a' 12'b'"},
      {"a/**/ /* */b", "12'a' 12'b'"},
      {"// only", ""},
      {"a +", "12'a' 11'+'"},
      {"a -", "12'a' 11'-'"},
      {"a =", "12'a' 11'='"},
      {"a /", "12'a' 11'/'"},
      {"a !", "12'a' 42'!'"},
      {"a <", "12'a' 37'<'"},
  };
  for (const LexRow& row : rows) EXPECT_EQ(Lex(row.source), row.tokens) << row.source;
}

TEST(Lexer, LinesAdvanceOnEveryLineFeed) {
  std::vector<int32_t> lines;
  Lex("a\nb\r\n\nc /* x\n y */ d // e\nf \"s\ntring\" g 'x' h", &lines);
  EXPECT_EQ(lines, (std::vector<int32_t>{1, 2, 4, 5, 6, 7, 7, 7, 7}));
}

// Words and strings share one limit, checked at exactly 2047 and 2048 bytes.
TEST(Lexer, TokenBufferHoldsAtMost2047Bytes) {
  const std::string fits(2047, 'w');
  EXPECT_EQ(Lex(fits), "12'" + fits + "'");
  // One byte more: an error at that point, with the first 2047 bytes.
  EXPECT_EQ(Lex(fits + "w"), "11'" + fits + "'");
  EXPECT_EQ(Lex("\"" + fits + "\""), "9'" + fits + "'");
  EXPECT_EQ(Lex("\"" + fits + "s\""), "11'" + fits + "'");
  // The rest of an over-long word is read as the next token.
  CompileHostStub host;
  QMCompile3 compiler(host);
  const std::string text = fits + "xyz";
  compiler.SetSource(text.data(), text.size());
  EXPECT_EQ(compiler.ReadCommandNoNotes(), CS_ERROR);
  EXPECT_EQ(compiler.ReadCommandNoNotes(), CS_WORD);
  EXPECT_STREQ(compiler.TokenText(), "xyz");
}

TEST(Lexer, PathModeKeepsSlashesAndAppends) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  const std::string text = "lib/util.qm; x";
  compiler.SetSource(text.data(), text.size());
  compiler.SetTokenLength(0);
  // ReadCommand(true) keeps '/' inside a word, so the path is one token where Lex would split it
  // at each '/'.
  EXPECT_EQ(compiler.ReadCommand(true), CS_WORD);
  EXPECT_STREQ(compiler.TokenText(), "lib/util.qm");
  EXPECT_EQ(compiler.ReadCommandNoNotes(), CS_SEMICOLON);
  // PushBackToken makes the next read return the same ';' again.
  compiler.PushBackToken();
  EXPECT_EQ(compiler.ReadCommandNoNotes(), CS_SEMICOLON);
  EXPECT_EQ(compiler.ReadCommandNoNotes(), CS_WORD);
  // AtEnd holds once the last word, x, has been read.
  EXPECT_TRUE(compiler.AtEnd());
}

// Base prefixes are lowercase only and need at least one digit valid for their base, so 0b102 and
// 0o18 fail. A leading zero stays decimal. A float needs a digit before its point unless it has a
// sign (.5 fails, -.5 passes). Exponent forms are not numbers, and true, false and null match in
// exact case only.
TEST(Lexer, LiteralClassesOfWords) {
  const struct {
    const char* text;
    int32_t kind;
  } rows[] = {
      {"0x1f", NUM_HEX},   {"0xAb", NUM_HEX},    {"0X1f", NUM_NONE},  {"0x", NUM_NONE},
      {"0x1.5", NUM_NONE}, {"0b101", NUM_BINARY}, {"0b102", NUM_NONE}, {"0b", NUM_NONE},
      {"0o17", NUM_OCTAL}, {"0o18", NUM_NONE},    {"017", NUM_DECIMAL}, {"09", NUM_DECIMAL},
      {"1.5", NUM_FLOAT},  {"5.", NUM_FLOAT},     {".5", NUM_NONE},    {"-.5", NUM_FLOAT},
      {"-7", NUM_DECIMAL}, {"-", NUM_NONE},       {"7-", NUM_NONE},    {"1.2.3", NUM_NONE},
      {"1e5", NUM_NONE},   {"null", NUM_NULL},    {"true", NUM_TRUE},  {"false", NUM_FALSE},
      {"True", NUM_NONE},  {"abc", NUM_NONE},     {"", NUM_NONE},      {"a1", NUM_NONE},
  };
  for (const auto& row : rows) EXPECT_EQ(QMCompile3::CheckNum(row.text), row.kind) << row.text;
}

}  // namespace QM_FILE_ID
}  // namespace
