// "File" on a real engine, in a temporary directory: the bytes each kind of
// value writes, the unread bytes of a ByteArray when the disk is full, sizes
// and seeks beyond 2 GiB, and the directories made along a path. The script
// fixture tests/scripts/builtins/file.qm covers the rest through scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ContainerFixture.h"
#include "FileSystem.h"
#include "QMByteBuffer.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

namespace fs = std::filesystem;

class FileTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    ASSERT_TRUE(scratch.Made());
  }

  IQMObject* Open(const std::string& path, const char* mode) { return New("File", {Str(path.c_str()), Str(mode)}); }

  ScratchDir scratch{"qm-file"};
};

bool IsDir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The working directory for one scope: the path rules differ for relative
// paths, whose first component may be one character long.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : m_previous(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(m_previous); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path m_previous;
};

TEST_F(FileTest, WriteGivesEachKindOfValueItsTextAndEveryByteOfAString) {
  IQMObject* byteArray = New("ByteArray", {Int(8)});
  char objectText[64];
  std::snprintf(objectText, sizeof(objectText), "[ByteArray]Object %p", static_cast<void*>(ObjectOf(byteArray)));
  const std::string nul("a\0b\0", 4);
  struct Case {
    IQMObject* value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {Float(1.5f), "1.500000"},   {Bool(true), "true"},        {Null(), "null"},
      {Int(-7), "-7"},             {UInt(4294967295u), "4294967295"},
      {Long(int64_t{1} << 40), "1099511627776"},
      {Bytes(nul.data(), 4), nul}, {byteArray, objectText},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.Path("value.txt");
    IQMObject* file = Open(path, "w");
    EXPECT_EQ(CallText(file, "write", {c.value}), "null");
    CallText(file, "close");
    EXPECT_EQ(ScratchDir::Read(path), c.written) << Text(c.value);
  }
}

// The bytes of a string result, or "<null>" for a call that gave none.
std::string BytesOf(IQMObject* value) {
  if (value == nullptr) return "<null>";
  int32_t length = 0;
  const char* bytes = value->BytesVal(length);
  return std::string(bytes, static_cast<size_t>(length));
}

TEST_F(FileTest, ReadLineKeepsEachLineWholeAcrossItsBufferAndAtItsLimit) {
  const std::string path = scratch.Path("lines.txt");
  const std::string longLine = std::string(5000, 'a') + "\n";
  const std::string limitLine = std::string(9000, 'b') + "\n";
  const std::string defaultLine = std::string(4095, 'c') + "\n";
  const std::string withNul("d\0e\n", 4);
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (const std::string* line : {&longLine, &limitLine, &defaultLine, &withNul}) {
      std::fwrite(line->data(), 1, line->size(), out);
    }
    std::fputs("short\nlast", out);
    std::fclose(out);
  }
  IQMObject* file = Open(path, "rb");
  struct Step {
    IQMObject* count;  // null: no argument
    std::string line;
  };
  const std::vector<Step> steps = {
      {Int(8000), longLine},                           // longer than the default count, whole
      {Int(4097), std::string(4096, 'b')},             // cut at count - 1
      {Int(5000), std::string(4904, 'b') + "\n"},      // the rest of that line
      {nullptr, std::string(4095, 'c')},               // the default count cuts before the newline
      {nullptr, "\n"},
      {nullptr, "d"},                                  // a line ends at its first NUL byte
      {Int(3), "sh"},
      {nullptr, "ort\n"},
      {Int(100000), "last"},                           // the end of the file ends the last line
      {nullptr, "<null>"},
      {Int(2), "<null>"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    CallResult result = steps[i].count != nullptr ? Call(file, "readLine", {steps[i].count}) : Call(file, "readLine");
    EXPECT_EQ(result.error, "") << i;
    EXPECT_EQ(BytesOf(result.value), steps[i].line) << i;
  }
}

// Lines answered from the stream's read-ahead and lines that need the file
// must together read exactly what the C library's fgets and fread read on
// the same file with the same counts: lines that end on, just before and
// just after a buffer boundary, a CRLF split by one, lines longer than the
// buffer, NUL bytes inside a line (its text ends there but the whole line is
// consumed), counts that cut lines, reads and seeks between the lines, and
// a write in the middle of the file that later lines must see.
TEST_F(FileTest, ReadLineReadsWhatTheCLibraryReadsAcrossBufferBoundaries) {
  std::string data;
  for (int32_t i = 0; data.size() < 40000; ++i) {
    const size_t length = static_cast<size_t>(i * 37 % 301);
    data.append(length, static_cast<char>('a' + i % 26));
    if (i % 11 == 3) data += std::string("x\0y", 3);
    data += i % 5 == 0 ? "\r\n" : "\n";
  }
  // A CRLF astride the first 4096-byte block, a line ending on the boundary
  // of the second, and a line of 10000 bytes.
  data.replace(4094, 4, "z\r\nw");
  data[8191] = '\n';
  data.insert(20000, std::string(10000, 'L') + "\n");
  data += "no newline at the end";
  const std::string path = scratch.Path("mixed.txt");
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
  }

  struct Op {
    char kind;      // 'l' readLine, 'r' read, 's' seek from the start, 'w' write
    int32_t count;  // the count (0: none), the offset, or the bytes written
  };
  std::vector<Op> ops;
  const int32_t counts[] = {0, 0, 0, 1, 2, 17, 0, 4096, 4097, 5000, 0, 100000, 3};
  for (int32_t i = 0; i < 2000; ++i) {
    ops.push_back({'l', counts[i % 13]});
    if (i % 97 == 50) ops.push_back({'r', 1000 + i});
    if (i == 300) ops.push_back({'s', 4090});
    if (i == 310) ops.push_back({'w', 6});
  }

  IQMObject* file = Open(path, "r+b");
  FILE* reference = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(reference, nullptr);
  std::vector<char> buffer(200000);
  int32_t nulls = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " " << op.kind << " " << op.count);
    std::string expected;
    CallResult got;
    switch (op.kind) {
      case 'l': {
        // fgets of size 1 reads nothing: readLine reads a count below 2 as 2.
        const int limit = std::max(op.count != 0 ? op.count : 4096, 2);
        const char* line = std::fgets(buffer.data(), limit, reference);
        expected = line != nullptr ? std::string(line) : "<null>";
        nulls += line == nullptr;
        got = op.count != 0 ? Call(file, "readLine", {Int(op.count)}) : Call(file, "readLine");
        break;
      }
      case 'r':
        expected.assign(buffer.data(), std::fread(buffer.data(), 1, static_cast<size_t>(op.count), reference));
        got = Call(file, "read", {Int(op.count)});
        break;
      case 's':
        ASSERT_EQ(std::fseek(reference, op.count, SEEK_SET), 0);
        expected = "true";
        got = Call(file, "seek", {Long(op.count), Int(0)});
        break;
      case 'w': {
        const std::string text(static_cast<size_t>(op.count), '#');
        ASSERT_EQ(std::fseek(reference, 0, SEEK_CUR), 0);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), reference), text.size());
        ASSERT_EQ(std::fseek(reference, -op.count, SEEK_CUR), 0);
        ASSERT_EQ(CallText(file, "seek", {Long(0), Int(1)}), "true");
        got = Call(file, "write", {Str(text.c_str())});
        expected = "<null>";
        ASSERT_EQ(got.error, "");
        // Both streams read the written bytes back.
        got = Call(file, "seek", {Long(-op.count), Int(1)});
        expected = "true";
        break;
      }
    }
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(op.kind == 's' || op.kind == 'w' ? Text(got.value) : BytesOf(got.value), expected);
  }
  std::fclose(reference);
  EXPECT_GT(nulls, 0);  // the file was read to its end
}

TEST_F(FileTest, ReadGivesWhatTheFileHoldsWhateverTheCountAndReadsDevicesToTheCount) {
  const std::string path = scratch.Path("data.bin");
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
  }
  IQMObject* file = Open(path, "rb");
  EXPECT_EQ(BytesOf(Call(file, "read", {Int(10)}).value), data.substr(0, 10));
  EXPECT_EQ(BytesOf(Call(file, "read", {Int(2147483647)}).value), data.substr(10));
  EXPECT_EQ(BytesOf(Call(file, "read", {Int(2147483647)}).value), "");
  EXPECT_EQ(CallText(file, "seek", {Long(100), Int(0)}), "true");
  EXPECT_EQ(BytesOf(Call(file, "read", {Int(150000)}).value), data.substr(100, 150000));
  EXPECT_EQ(BytesOf(Call(file, "read").value), data.substr(150100, 4096));

  // A file that grows after it was opened is read to its new end.
  IQMObject* growing = Open(path, "rb");
  {
    FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, 70000, out);
    std::fclose(out);
  }
  EXPECT_EQ(BytesOf(Call(growing, "read", {Int(2147483647)}).value), data + data.substr(0, 70000));

  // A device has no size: its bytes arrive until the count.
  IQMObject* zero = Open("/dev/zero", "rb");
  EXPECT_EQ(BytesOf(Call(zero, "read", {Int(300000)}).value), std::string(300000, '\0'));
}

TEST_F(FileTest, WriteBytesToAFullDiskConsumesOnlyTheBytesTheStreamAccepted) {
  constexpr uint32_t kUnread = 64 * 1024;
  // What the stream accepts of such a write before the device refuses.
  FILE* probe = std::fopen("/dev/full", "w");
  ASSERT_NE(probe, nullptr);
  const std::string data(kUnread, 'x');
  const size_t accepted = std::fwrite(data.data(), 1, data.size(), probe);
  std::fclose(probe);
  ASSERT_LT(accepted, kUnread);

  IQMObject* bytes = New("ByteArray", {UInt(2 * kUnread)});
  ASSERT_EQ(CallText(bytes, "writeBytes", {Bytes(data.data(), kUnread)}), "true");
  IQMObject* full = Open("/dev/full", "w");
  EXPECT_EQ(CallText(full, "writeBytes", {bytes}), "null");
  QMByteBuffer& buffer = StateOf<QMByteBuffer>(bytes);
  EXPECT_EQ(buffer.GetDataSize(), kUnread - accepted);
  EXPECT_EQ(buffer.GetReadPos(), accepted);
}

TEST_F(FileTest, SizeAndSeekReachBeyondTwoGigabytes) {
  constexpr int64_t kSize = int64_t{3} << 30;
  constexpr int64_t kMark = (int64_t{2} << 30) + 12345;
  const std::string path = scratch.Path("sparse.bin");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no blocks are written
    ASSERT_EQ(::pwrite(fd, "mark", 4, kMark), 4);
    ::close(fd);
  }
  IQMObject* file = Open(path, "r");
  EXPECT_EQ(CallText(file, "size"), std::to_string(kSize) + "L");
  EXPECT_EQ(CallText(file, "seek", {Long(kMark), Int(0)}), "true");
  EXPECT_EQ(CallText(file, "read", {Int(4)}), "'mark'");
  EXPECT_EQ(CallText(file, "seek", {Long(-(kSize - kMark)), Int(2)}), "true");
  EXPECT_EQ(CallText(file, "read", {Int(4)}), "'mark'");
}

TEST_F(FileTest, MkdirMakesEveryDirectoryBeforeTheFileName) {
  const std::string longPath = std::string(kDirPathLimit - 6, 'l') + "/x.txt";
  ASSERT_EQ(longPath.size(), kDirPathLimit);
  struct Case {
    std::string path;
    std::vector<const char*> made;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"a/b", {"a"}, "null"},
      {scratch.Path("t/u/c.txt"), {"t", "t/u"}, "null"},
      {"./x/y", {"x"}, "null"},
      {"ab/c", {"ab"}, "null"},
      {"p\\q\\r", {"p", "p/q"}, "null"},
      {longPath, {}, "false"},
  };
  WorkingDirectory here(scratch.Dir());
  for (const Case& c : cases) {
    IQMObject* file = New("File", {Str(c.path.c_str())});
    EXPECT_EQ(CallText(file, "mkdir"), c.result) << c.path;
    for (const char* dir : c.made) EXPECT_TRUE(IsDir(scratch.Dir() / dir)) << c.path << ": " << dir;
  }
  // Nothing else: neither the file names nor the refused long path.
  EXPECT_EQ(scratch.EntryCount(), 5u);
  EXPECT_FALSE(fs::exists(scratch.Dir() / "a/b"));
  EXPECT_FALSE(fs::exists(scratch.Dir() / "t/u/c.txt"));
}

TEST_F(FileTest, MakeDirMakesTheWholePathAndSaysWhetherItExists) {
  std::string longPath;
  while (longPath.size() < kDirPathLimit) longPath += "mm/";
  longPath.resize(kDirPathLimit);
  WorkingDirectory here(scratch.Dir());
  scratch.Write("plain", "x");
  struct Case {
    std::string path;
    bool result;
    std::vector<const char*> made;
  };
  const std::vector<Case> cases = {
      {"ab/cd/ef", true, {"ab", "ab/cd", "ab/cd/ef"}},
      {"x/y", true, {"x", "x/y"}},
      {"z/", true, {"z"}},
      {"./dot/./in", true, {"dot", "dot/in"}},
      {scratch.Path("abs/dir"), true, {"abs", "abs/dir"}},
      {"plain/below", false, {}},
      {longPath, false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeDir(c.path.c_str(), static_cast<int32_t>(c.path.size())), c.result) << c.path;
    for (const char* dir : c.made) EXPECT_TRUE(IsDir(scratch.Dir() / dir)) << c.path << ": " << dir;
  }
  EXPECT_FALSE(fs::exists(scratch.Dir() / "mm"));
  // A directory without write permission stops the path below it (root may
  // write anywhere).
  if (::geteuid() != 0) {
    ASSERT_TRUE(MakeDir("locked", 6));
    ASSERT_EQ(::chmod("locked", 0500), 0);
    EXPECT_FALSE(MakeDir("locked/in", 9));
    ::chmod("locked", 0700);
  }
}

}  // namespace QM_FILE_ID
}  // namespace
