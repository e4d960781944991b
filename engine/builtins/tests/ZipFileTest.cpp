// zip::ZipFile on a real engine, with Python's zipfile as the peer that
// makes archives (crafted ones included) and checks the ones the engine
// writes: open modes and states, entry information and data, round trips,
// and extraction of damaged or hostile archives (corrupted data, a forged
// size, long names, names and links that lead outside the target).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../host/tests/EngineFixture.h"
#include "ScratchDir.h"
#include "SeedReplay.h"

int ZipFuzz(const uint8_t* data, size_t size);

namespace {
namespace QM_FILE_ID {

namespace fs = std::filesystem;

// The system's interpreter when there is one (a version manager's shim on
// the path costs seconds per start).
std::string PythonCommand() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HavePython() { return std::system(("command -v " + PythonCommand() + " >/dev/null 2>&1").c_str()) == 0; }

class ZipFileTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(scratch.Made());
    dir = scratch.Dir().string() + "/";
  }

  // Runs a Python program (zipfile, os and struct imported) in the scratch
  // directory; false when it fails.
  bool Python(const std::string& program) {
    scratch.Write("make.py", "import zipfile, os, struct\n" + program);
    return std::system(("cd '" + dir + "' && " + PythonCommand() + " make.py").c_str()) == 0;
  }

  // Runs main's body with the library's zip::ZipFileInfo imported; paths in
  // the body are relative to nothing, so tests pass absolute ones (dir).
  // Exception stack lines ("at ...") are dropped from the output.
  std::string RunZip(const std::string& body) {
    std::ifstream library(QM_LIBRARY_DIR "/zip.qm");
    std::stringstream text;
    text << library.rdbuf();
    Write("zip.qm", text.str());
    const std::string linked = LoadAndLink({{"t.qm", "import zip;\nfunction main() {\n" + body + "\n}"}});
    if (!linked.empty()) return "link: " + linked;
    std::istringstream lines(Run("main"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("at ", 0) != 0) out += line + "\n";
    }
    return out;
  }

  // A script string literal of a path in the scratch directory.
  std::string At(const std::string& name) const { return "\"" + dir + name + "\""; }

  ScratchDir scratch{"qm-zip"};
  std::string dir;  // ends with '/'
};

TEST_F(ZipFileTest, OpenModesAndStates) {
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "try { z.close(); } catch (e) { print e; }\n"
                   "print z.open(" + At("w.zip") + ", \"w\");\n"
                   "try { z.open(" + At("w.zip") + "); } catch (e) { print e; }\n"
                   "try { z.nextFile(); } catch (e) { print e; }\n"
                   "print z.addBytesFile(\"one\", \"1\");\n"
                   "z.close();\n"
                   "try { z.close(); } catch (e) { print e; }\n"
                   "print z.open(" + At("w.zip") + ", \"a\");\n"
                   "print z.addBytesFile(\"two\", \"2\");\n"
                   "z.close();\n"
                   "print z.open(" + At("i.zip") + ", 119);\n"
                   "print z.addBytesFile(\"three\", \"3\");\n"
                   "z.close();\n"
                   "print z.open(" + At("w.zip") + ", \"r\");\n"
                   "try { z.addBytesFile(\"x\", \"x\"); } catch (e) { print e; }\n"
                   "var info = new zip::ZipFileInfo();\n"
                   "print z.readCurrentFileInfo().readString(1);\n"
                   "z.getCurrentFileInfo(info); print info.fileName;\n"
                   "print z.nextFile(); z.getCurrentFileInfo(info); print info.fileName;\n"
                   "print z.nextFile();\n"
                   "z.close();\n"
                   "try { z.open(" + At("w.zip") + ", \"x\"); } catch (e) { print e; }\n"
                   "try { z.open(); } catch (e) { print e; }\n"
                   "try { z.open(5); } catch (e) { print e; }\n"
                   "try { z.open(" + At("missing.zip") + "); } catch (e) { print e; }\n"
                   "print z.open(" + At("i.zip") + ");\n"
                   "z.getCurrentFileInfo(info); print info.fileName;\n"),
            "ZipFileException: zipfile is not open.\n"
            "true\n"
            "ZipFileException: zipfile is already open.\n"
            "ZipFileException: zipfile can't read.\n"
            "true\n"
            "ZipFileException: zipfile is not open.\n"
            "true\ntrue\n"
            "true\ntrue\n"
            "true\n"
            "ZipFileException: zipfile can't write.\n"
            "1\n"
            "one\ntrue\ntwo\nfalse\n"
            "ZipFileException: zipfile open mode err. x\n"
            "IOException: file open failed. null\n"
            "IOException: zip file open failed. 5\n"
            "IOException: zip file open failed. " + dir + "missing.zip\n"
            "true\nthree\n");
}

// Bytes refused when an entry or the archive is closed (minizip writes the
// entry's data and then the central directory there; /dev/full refuses
// them) are raised, never answered as a success; the object is closed
// either way.
TEST_F(ZipFileTest, AFailedCloseIsRaised) {
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "print z.open(\"/dev/full\", \"w\");\n"
                   "try { print z.addBytesFile(\"a\", \"hello\"); } catch (e) { print e; }\n"
                   "try { z.close(); print \"closed\"; } catch (e) { print e; }\n"
                   "try { z.close(); } catch (e) { print e; }\n"),
            "true\n"
            "ZipFileException: zipfile write file error. errcode: -1\n"
            "ZipFileException: zipfile write file error. errcode: -1\n"
            "ZipFileException: zipfile is not open.\n");
}

// What the engine writes, Python reads back whole and clean, and the other
// way round: a string holding NUL bytes, the unread part of a ByteArray, a
// local file, and the entries of an archive Python made.
TEST_F(ZipFileTest, RoundTripsWithPython) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  scratch.Write("local.txt", "local file");
  scratch.Write("nul.txt", std::string("a\0b", 3));
  EXPECT_EQ(RunZip("var f = new File(" + At("nul.txt") + ", \"rb\");\n"
                   "var nul = f.read();\n"
                   "f.close();\n"
                   "var z = new zip::ZipFile();\n"
                   "z.open(" + At("out.zip") + ", \"w\");\n"
                   "print z.addBytesFile(\"nul.txt\", nul);\n"
                   "var b = new ByteArray(16);\n"
                   "b.writeBytes(\"0123456789\");\n"
                   "b.setReadPos(2);\n"
                   "print z.addBytesFile(\"bytes.bin\", b);\n"
                   "print \"\" + b.getReadPos() + \" \" + b.getWritePos();\n"
                   "print z.addLocalFile(\"local.txt\", " + At("local.txt") + ");\n"
                   "print z.addBytesFile(\"map\", new Map());\n"
                   "try { z.addLocalFile(\"gone\", " + At("gone.txt") + "); } catch (e) { print e; }\n"
                   "print z.addBytesFile(5, \"x\");\n"
                   "z.close();\n"),
            "true\ntrue\n2 10\ntrue\nfalse\nIOException: file open failed. " + dir + "gone.txt\nfalse\n");
  EXPECT_TRUE(Python("z = zipfile.ZipFile('out.zip')\n"
                     "assert z.testzip() is None\n"
                     "got = [(i.filename, z.read(i)) for i in z.infolist()]\n"
                     "assert got == [('nul.txt', b'a\\0b'), ('bytes.bin', b'23456789'), ('local.txt', b'local file'),"
                     " ('map', b''), ('gone', b'')], got\n"));
}

TEST_F(ZipFileTest, EntryInformationAndData) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('in.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                     "plain = zipfile.ZipInfo('flag/', (2021, 6, 15, 12, 30, 0))\n"
                     "plain.external_attr = 0x10\n"
                     "z.writestr(plain, b'')\n"
                     "z.writestr(zipfile.ZipInfo('unix/', (2021, 6, 15, 12, 30, 0)), b'')\n"
                     "z.writestr('unix/data.txt', b'hello world' * 100)\n"
                     "z.writestr('flag/top.txt', b'top')\n"
                     "z.close()\n"
                     "assert zipfile.ZipFile('in.zip').getinfo('unix/').external_attr > 0x10\n"));
  // Python marks its directory entries with Unix mode bits besides 0x10.
  const std::string out = RunZip(
      "var z = new zip::ZipFile();\n"
      "z.open(" + At("in.zip") + ");\n"
      "var info = new zip::ZipFileInfo();\n"
      "print z.getCurrentFileInfo(info);\n"
      "print \"\" + info.fileName + \" \" + info.isDir + \" \" + QMType(info.fileTime) + \" \" + info.uncompressedSize;\n"
      "print z.getCurrentFileInfo(5);\n"
      "z.nextFile(); z.getCurrentFileInfo(info);\n"
      "print \"\" + info.fileName + \" \" + info.isDir;\n"
      "z.nextFile(); z.getCurrentFileInfo(info);\n"
      "print \"\" + info.fileName + \" \" + info.uncompressedSize + \" \" + (info.compressedSize < 100) + \" \" + "
      "info.crc + \" \" + QMType(info.crc);\n"
      "var data = z.readCurrentFileInfo();\n"
      "print \"\" + data.getWritePos() + \" \" + data.getReadPos();\n"
      "z.close();\n");
  EXPECT_EQ(out, "true\nflag/ true uint 0\ntrue\nunix/ false\nunix/data.txt 1100 1 1409566477 uint\n1100 0\n");
}

// readCurrentFileInfo reads the current entry by the size its own header
// declares, whatever getCurrentFileInfo last saw: after nextFile without
// getCurrentFileInfo a larger entry comes whole, a smaller one is no read
// error, and an empty one is null.
TEST_F(ZipFileTest, TheCurrentEntryIsReadByItsOwnSize) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('sizes.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                     "z.writestr('small', b'abc')\n"
                     "z.writestr('large', b'0123456789' * 1000)\n"
                     "z.writestr('tiny', b'x')\n"
                     "z.writestr('empty', b'')\n"
                     "z.close()\n"));
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "z.open(" + At("sizes.zip") + ");\n"
                   "var info = new zip::ZipFileInfo();\n"
                   "z.getCurrentFileInfo(info);\n"
                   "print z.readCurrentFileInfo().readString(3);\n"
                   "z.nextFile();\n"
                   "var large = z.readCurrentFileInfo();\n"
                   "print \"\" + large.getWritePos() + \" \" + strlen(large.readString(10000));\n"
                   "z.getCurrentFileInfo(info);\n"
                   "z.nextFile();\n"
                   "try { print z.readCurrentFileInfo().readString(1); } catch (e) { print e; }\n"
                   "z.nextFile();\n"
                   "print z.readCurrentFileInfo();\n"
                   "z.close();\n"),
            "abc\n10000 10000\nx\nnull\n");
}

TEST_F(ZipFileTest, ExtractionSkipsTheEntriesAlreadyPassedAndMakesDirectories) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('in.zip', 'w')\n"
                     "z.writestr('first.txt', b'1')\n"
                     "z.writestr('second.txt', b'2')\n"
                     "z.writestr('sub/', b'')\n"
                     "z.writestr('sub/third.txt', b'3')\n"
                     "z.writestr('top.txt', b'4')\n"
                     "z.close()\n"));
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "z.open(" + At("in.zip") + ");\n"
                   "z.nextFile(); z.nextFile();\n"
                   "print z.extractTo(" + At("new/target") + ");\n"
                   "print z.extractTo(" + At("again") + ");\n"
                   "try { z.extractTo(); } catch (e) { print e; }\n"
                   "z.close();\n"),
            "true\ntrue\nIOException: dir create failed. null\n");
  EXPECT_FALSE(fs::exists(dir + "new/target/first.txt"));
  EXPECT_FALSE(fs::exists(dir + "new/target/second.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "new/target/sub"));
  EXPECT_EQ(ScratchDir::Read(dir + "new/target/sub/third.txt"), "3");
  EXPECT_EQ(ScratchDir::Read(dir + "new/target/top.txt"), "4");
  // The end of the list leaves the last entry current.
  EXPECT_EQ(ScratchDir::Read(dir + "again/top.txt"), "4");
  EXPECT_FALSE(fs::exists(dir + "again/sub"));
}

// A file entry whose directory the archive does not list first is refused,
// as an entry that cannot be created.
TEST_F(ZipFileTest, AFileInAnUnlistedDirectoryIsRefused) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('in.zip', 'w')\n"
                     "z.writestr('nodir/file.txt', b'x')\n"
                     "z.close()\n"));
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "z.open(" + At("in.zip") + ");\n"
                   "try { z.extractTo(" + At("t") + "); } catch (e) { print e; }\n"),
            "IOException: file create failed. " + dir + "t/nodir/file.txt\n");
}

// An entry whose data do not match its CRC is an error, not data: both when
// extracting (the entries before it stay, its own file does not) and when
// reading it into a ByteArray.
TEST_F(ZipFileTest, CorruptedDataIsRaised) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('bad.zip', 'w')\n"
                     "z.writestr('good.txt', b'good data')\n"
                     "z.writestr('bad.txt', b'0123456789')\n"
                     "z.close()\n"
                     "data = bytearray(open('bad.zip', 'rb').read())\n"
                     "at = data.index(b'0123456789')\n"
                     "data[at + 3] ^= 0xFF\n"
                     "open('bad.zip', 'wb').write(data)\n"));
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "z.open(" + At("bad.zip") + ");\n"
                   "try { print z.extractTo(" + At("t") + "); } catch (e) { print e; }\n"
                   "z.close();\n"
                   "z.open(" + At("bad.zip") + ");\n"
                   "z.nextFile();\n"
                   "var info = new zip::ZipFileInfo();\n"
                   "z.getCurrentFileInfo(info);\n"
                   "try { print z.readCurrentFileInfo(); } catch (e) { print e; }\n"),
            "ZipFileException: zipfile read error. errcode: -105\n"
            "ZipFileException: zipfile current file read error. errcode: -105\n");
  EXPECT_EQ(ScratchDir::Read(dir + "t/good.txt"), "good data");
  EXPECT_FALSE(fs::exists(dir + "t/bad.txt"));
}

// Writes forged.zip: one stored entry of 10 bytes whose headers declare
// 0xFFFFFFFF bytes.
constexpr const char* kForge =
    "z = zipfile.ZipFile('forged.zip', 'w')\n"
    "z.writestr('big.bin', b'0123456789')\n"
    "z.close()\n"
    "data = bytearray(open('forged.zip', 'rb').read())\n"
    "local = data.index(b'PK\\x03\\x04')\n"
    "central = data.index(b'PK\\x01\\x02')\n"
    "data[local + 22:local + 26] = struct.pack('<I', 0xFFFFFFFF)\n"
    "data[central + 24:central + 28] = struct.pack('<I', 0xFFFFFFFF)\n"
    "open('forged.zip', 'wb').write(data)\n";

constexpr const char* kForgedBody =
    "var z = new zip::ZipFile();\n"
    "z.open(DIR + \"forged.zip\");\n"
    "var info = new zip::ZipFileInfo();\n"
    "z.getCurrentFileInfo(info);\n"
    "print info.uncompressedSize;\n"
    "try { print z.extractTo(DIR + \"t\"); } catch (e) { print e; }\n"
    "try { print z.readCurrentFileInfo(); } catch (e) { print e; }\n";

constexpr const char* kForgedOut =
    "4294967295\n"
    "ZipFileException: zipfile current file read error.\n"
    "ZipFileException: zipfile current file read error.\n";

// A size the header declares never sizes a buffer: the extraction copies
// what the entry holds and reports the short read.
TEST_F(ZipFileTest, AForgedSizeIsAShortRead) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python(kForge));
  EXPECT_EQ(RunZip("var DIR = \"" + dir + "\";\n" + kForgedBody), kForgedOut);
  EXPECT_FALSE(fs::exists(dir + "t/big.bin"));
}

// The same in a child whose address space is limited to 512 MiB: the
// declared 4 GiB are never allocated, and readCurrentFileInfo's ByteArray,
// which cannot be made, is a read error rather than a crash.
TEST_F(ZipFileTest, AForgedSizeInALimitedAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python(kForge));
  const std::string result = dir + "child.out";
  DropEngine();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{512ull << 20, 512ull << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    MakeEngine();
    std::ofstream(result) << RunZip("var DIR = \"" + dir + "\";\n" + kForgedBody);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ScratchDir::Read(result), kForgedOut);
  MakeEngine();
#endif
}

// A name longer than the short buffers of old is extracted under its full
// name, not cut into another one.
TEST_F(ZipFileTest, ALongNameIsExtractedWhole) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(Python("z = zipfile.ZipFile('long.zip', 'w')\n"
                     "parts = ['d%02d' % i + 'x' * 46 for i in range(5)]\n"
                     "for i in range(1, 6):\n"
                     "    z.writestr('/'.join(parts[:i]) + '/', b'')\n"
                     "name = '/'.join(parts) + '/' + 'f' * (300 - len('/'.join(parts)) - 1)\n"
                     "assert len(name) == 300\n"
                     "z.writestr(name, b'long')\n"
                     "z.close()\n"
                     "open('name.txt', 'w').write(name)\n"));
  EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                   "z.open(" + At("long.zip") + ");\n"
                   "print z.extractTo(" + At("t") + ");\n"),
            "true\n");
  EXPECT_EQ(ScratchDir::Read(dir + "t/" + ScratchDir::Read(dir + "name.txt")), "long");
}

// No entry name leads outside the target: absolute names and ".." that
// rise above it are refused (directory entries as file entries), "." and a
// ".." that stays inside are resolved, and a symbolic link inside the
// target is never followed.
TEST_F(ZipFileTest, NoEntryIsWrittenOutsideTheTarget) {
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  struct Case {
    const char* entries;  // Python list of (name, data) pairs; data None makes a directory entry
    const char* expected;
  };
  const Case cases[] = {
      {"[('../x', b'x')]", "IOException: file create failed. {T}../x\n"},
      {"[('a/', None), ('a/../../x', b'x')]", "IOException: file create failed. {T}a/../../x\n"},
      {"[('/abs', b'x')]", "IOException: file create failed. {T}/abs\n"},
      {"[('../escape/', None)]", "IOException: file create failed. {T}../escape/\n"},
      {"[('..\\\\win', b'x')]", "IOException: file create failed. {T}..\\win\n"},
      {"[('link/', None), ('link/x', b'x')]", "IOException: dir create failed. {D}\n"},
      {"[('link2/x', b'x')]", "IOException: file create failed. {T}link2/x\n"},
      {"[('a/', None), ('a/./b/', None), ('a/./b/f', b'in b')]", "true\n"},
      {"[('a/', None), ('a/../b/', None), ('a/../b/g', b'in b')]", "true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    fs::remove_all(dir + "root");
    fs::create_directories(dir + "root/target");
    fs::create_directories(dir + "root/outside");
    fs::create_directory_symlink(dir + "root/outside", dir + "root/target/link");
    fs::create_directory_symlink(dir + "root/outside", dir + "root/target/link2");
    ASSERT_TRUE(Python(std::string("z = zipfile.ZipFile('hostile.zip', 'w')\n"
                                   "for name, data in ") + c.entries + ":\n"
                       "    if data is None:\n"
                       "        info = zipfile.ZipInfo(name)\n"
                       "        info.external_attr = 0x10\n"
                       "        z.writestr(info, b'')\n"
                       "    else:\n"
                       "        z.writestr(zipfile.ZipInfo(name), data)\n"
                       "z.close()\n"));
    MakeEngine();
    std::string expected = c.expected;
    const std::string target = dir + "root/target";
    for (size_t at; (at = expected.find("{T}")) != std::string::npos;) expected.replace(at, 3, target + "/");
    for (size_t at; (at = expected.find("{D}")) != std::string::npos;) expected.replace(at, 3, target);
    EXPECT_EQ(RunZip("var z = new zip::ZipFile();\n"
                     "z.open(" + At("hostile.zip") + ");\n"
                     "try { print z.extractTo(\"" + target + "\"); } catch (e) { print e; }\n"),
              expected);
    // Only the target's own entries and the two links are there, and
    // nothing reached the outside.
    EXPECT_TRUE(fs::is_empty(dir + "root/outside"));
    size_t rootEntries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir + "root")) ++rootEntries;
    EXPECT_EQ(rootEntries, 2u);
    if (std::string(c.expected) == "true\n") {
      EXPECT_TRUE(ScratchDir::Read(target + "/a/b/f") == "in b" || ScratchDir::Read(target + "/b/g") == "in b");
    }
  }
}

// The zip fuzz target's seeds (sound, damaged, forged and hostile archives)
// through its own entry and oracle.
TEST(ZipFuzzReplayTest, ReplaysTheSeeds) {
  PlatformLiunx::GetPlatform();
  ReplaySeeds(QM_ZIP_SEEDS_DIR, &ZipFuzz);
}

}  // namespace QM_FILE_ID
}  // namespace
