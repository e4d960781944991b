// readLine in a script loop, where most lines are answered from the
// stream's buffer without a read of the file, checked against a model of
// what each call must answer: lines that cross the buffer's end, lines
// longer than the buffer, a CR LF pair split by the buffer's end, a NUL byte
// in a line, counts that cut lines (as ints and as other values), and a last
// line without its newline.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../../host/tests/EngineFixture.h"

namespace {
namespace QM_FILE_ID {

// What readLine(count) answers at offset of bytes, and the offset after it:
// null (false) at the end; else up to count - 1 bytes (1 for a count below
// 2) through the first newline, as text up to its first NUL byte.
bool ModelLine(const std::string& bytes, size_t& offset, int count, std::string& line) {
  line.clear();
  if (offset >= bytes.size()) return false;
  const size_t limit = count < 2 ? 1 : static_cast<size_t>(count) - 1;
  size_t end = offset;
  while (end < bytes.size() && end - offset < limit) {
    if (bytes[end++] == '\n') break;
  }
  line = bytes.substr(offset, end - offset);
  line = line.substr(0, line.find('\0'));
  offset = end;
  return true;
}

class FileLinesTest : public EngineFixture {};

TEST_F(FileLinesTest, LinesFromTheBufferAreTheLinesTheFileHolds) {
  // Read buffers hold 64 KiB here and 4 KiB in the C library's default;
  // the content puts its hard cases at both kinds of boundary.
  std::string bytes;
  while (bytes.size() < 4095) bytes += "0123456789abcdef\n";
  bytes.resize(4095);
  bytes += "\r\n";  // a CR LF pair split at 4 KiB
  while (bytes.size() < 65535) bytes += "line " + std::to_string(bytes.size()) + "\n";
  bytes.resize(65535);
  bytes += "\r\n";                       // and at 64 KiB
  bytes += std::string(70000, 'L') + "\n";  // longer than any buffer
  bytes += std::string("x\0y\n", 4);     // a NUL byte ends the line's text
  bytes += std::string(131000 - bytes.size() % 65536, 'c') + "\n";  // crosses the next boundary
  for (int i = 0; i < 3000; ++i) {
    bytes += std::string(static_cast<size_t>(i % 150), static_cast<char>('a' + i % 26));
    if (i % 97 == 0) bytes += std::string("\0z", 2);
    bytes += "\r\n";
  }
  bytes += "\n\n";  // empty lines
  bytes += "no newline at the end";
  Write("lines.txt", bytes);

  // The counts the script cycles through; "50" is coerced to 50.
  const std::vector<int> counts = {100000, 4096, 7, 100000, 3000, 50, 2};
  const std::string script = R"x(
var counts = [100000, null, 7, 100000, 3000, "50", 2];
function main() {
    var f = new File(")x" + root + R"x(lines.txt", "rb");
    print "[" + f.readLine(0) + "][" + f.readLine(-5) + "]";
    var i = 0;
    var line = f.readLine(100000);
    while (line != null) {
        print strlen(line) + ":" + line;
        var count = counts.get(i % 7);
        i++;
        if (count == null) line = f.readLine(); else line = f.readLine(count);
    }
    print "end " + f.readLine() + " " + f.readLine(9);
    f.close();
    try { f.readLine(); } catch (e) { print "closed"; }
}
)x";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  size_t offset = 0;
  std::string line;
  ModelLine(bytes, offset, 0, line);
  std::string expected = "[" + line + "][";
  ModelLine(bytes, offset, -5, line);
  expected += line + "]\n";
  size_t step = 0;
  int count = 100000;
  while (ModelLine(bytes, offset, count, line)) {
    expected += std::to_string(line.size()) + ":" + line + "\n";
    count = counts[step++ % counts.size()];
  }
  expected += "end null null\nclosed\n";
  const std::string printed = Run("main");
  EXPECT_EQ(printed.size(), expected.size());
  EXPECT_TRUE(printed == expected) << "first difference at byte "
                                   << std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end())
                                              .first -
                                          printed.begin();
}

}  // namespace QM_FILE_ID
}  // namespace
