// The line readers' table of cases, shared by the socket and the TLS tests:
// the peer writes the input and closes, then the reader reads two lines.
#ifndef QM_HTTP_TESTS_LINE_CASES_H
#define QM_HTTP_TESTS_LINE_CASES_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

struct LineCase {
  const char* input;
  int size;
  const char* line;   // what the first call stores
  bool closed;
  const char* left;   // what the next call (a 64-byte buffer) stores
};

inline const LineCase kLineCases[] = {
    {"line\r\nX", 64, "line\n", false, "X"},
    {"a\rb", 64, "a\n", false, "b"},
    {"a\nb", 64, "a\n", false, "b"},
    {"abcdef", 4, "abc", false, "def"},
    {"", 64, "", true, ""},
    {"ab", 64, "ab", true, ""},
    {"ab\r", 64, "ab\n", true, ""},  // the peek after the CR finds the end
    {"\r\n\r\n", 64, "\n", false, "\n"},
};

// Reads one case through read (buffer, size, closed) -> stored count.
inline void ExpectLineCase(const LineCase& row, const std::function<int(char*, int, bool&)>& read) {
  char buffer[64];
  bool closed = !row.closed;
  const int stored = read(buffer, row.size, closed);
  EXPECT_EQ(std::string(buffer), row.line) << row.input;
  EXPECT_EQ(stored, static_cast<int>(std::string(row.line).size())) << row.input;
  EXPECT_EQ(closed, row.closed) << row.input;
  read(buffer, sizeof buffer, closed);
  EXPECT_EQ(std::string(buffer), row.left) << row.input;
}

#endif  // QM_HTTP_TESTS_LINE_CASES_H
