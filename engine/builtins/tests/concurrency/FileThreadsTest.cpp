// "File" and ByteArray arguments used from two attached threads at once:
// close against reads on one File, lines of one File read by two threads,
// and a ByteArray argument whose lock another thread holds.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../ContainerFixture.h"
#include "AttachedThread.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kFileSync = "SyncException: multi thread access at object func! 'File' Object!";
constexpr const char* kByteArraySync = "SyncException: multi thread access at object func! 'ByteArray' Object!";

class FileThreadsTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    ASSERT_TRUE(scratch.Made());
  }

  ScratchDir scratch{"qm-file-threads"};
};

// Round after round, one thread reads a File while another closes it: each
// close is refused while a read is inside the object or lands between two
// calls, after which the reads find the file closed; the stream is never
// freed under a read (the sanitizer builds watch the memory).
TEST_F(FileThreadsTest, CloseWhileAnotherThreadReadsIsRefusedOrLandsBetweenReads) {
  constexpr int32_t kRounds = 50;
  const std::string path = scratch.Write("big.bin", std::string(1 << 20, 'r'));
  const std::string notOpen = "FileException: file open err! path : " + path;
  const std::string whole = "'" + std::string(4096, 'r') + "'";
  std::atomic<IQMObject*> current{nullptr};
  std::atomic<int32_t> reading{0};
  std::atomic<int32_t> closed{0};
  std::string closeError;
  {
    AttachedThread closer(engine, [&]() {
      for (int32_t round = 1; round <= kRounds && closeError.empty(); ++round) {
        while (reading.load() < round) std::this_thread::yield();
        while (true) {
          const std::string result = CallHere(current.load(), "close");
          if (result == "null") break;
          if (result != kFileSync) {
            closeError = result;
            break;
          }
        }
        closed.store(round);
      }
      closed.store(kRounds);
    });
    IQMObject* zero = Int(0);
    IQMObject* chunk = Int(4096);
    for (int32_t round = 1; round <= kRounds; ++round) {
      current.store(New("File", {Str(path.c_str()), Str("r")}));
      int32_t readsAfterClose = 0;
      while (readsAfterClose < 3) {
        const bool wasClosed = closed.load() >= round;
        const std::string seek = CallHere(current.load(), "seek", {zero, zero});
        const std::string read = CallHere(current.load(), "read", {chunk});
        reading.store(round);
        // Each call ran whole on an open stream, was refused while close
        // held the object, or found the stream closed.
        EXPECT_TRUE(seek == "true" || seek == kFileSync || seek == notOpen) << seek;
        EXPECT_TRUE(read == whole || read == kFileSync || read == notOpen) << read.substr(0, 80);
        if (wasClosed) {
          EXPECT_EQ(read, notOpen);
          ++readsAfterClose;
        }
      }
      EXPECT_EQ(CallText(current.load(), "exists"), "false");
    }
  }
  EXPECT_EQ(closeError, "");
}

// Two threads read the lines of one File until its end, with counts that
// cut some lines and leave others whole: lines answered from the stream's
// read-ahead and lines that need the file interleave between the threads,
// and every byte of the file is read exactly once, by one of them.
TEST_F(FileThreadsTest, TwoThreadsReadingLinesOfOneFileShareItsBytesExactly) {
  std::string data;
  for (int32_t i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + std::string(i % 70, '.') + "\n";
  const std::string path = scratch.Write("lines.txt", data);
  IQMObject* file = New("File", {Str(path.c_str()), Str("r")});
  std::vector<std::string> pieces[2];
  // One line of the File into into; false at its end.
  const auto readOne = [&](std::vector<std::string>& into, IQMObject* count) {
    const int32_t mode = engine->ThreadKernelModeBegin();
    CallResult result = CallOn(engine->GetVM(), file, "readLine", {count});
    const bool read = result.value != nullptr;
    if (read) into.push_back(result.value->StringVal());
    if (!result.error.empty()) into.push_back("error: " + result.error);
    engine->ReleaseQMObject(result.value);
    engine->ThreadModeEnd(mode);
    return read;
  };
  // Each thread reads its first line only after the other thread's first,
  // so the second thread starts on the read-ahead the first one left; from
  // then on both read at once until the end.
  std::atomic<int32_t> turn{0};
  const auto readAll = [&](int32_t side, int32_t cut) {
    IQMObject* count = engine->CreateQMObject(cut);
    EXPECT_TRUE(Eventually([&]() { return turn.load() == side; }));
    (void)readOne(pieces[side], count);
    turn.store(side + 1);
    EXPECT_TRUE(Eventually([&]() { return turn.load() == 2; }));
    while (readOne(pieces[side], count)) {
    }
    engine->ReleaseQMObject(count);
  };
  {
    AttachedThread other(engine, [&]() { readAll(1, 40); });
    readAll(0, 4096);
  }
  // Each piece is a whole line, the start of a line the 40-byte count cut,
  // or the rest of a cut line (which either thread may read). Every line
  // starts exactly once, and the pieces hold the file's bytes, no more.
  std::vector<int32_t> starts(20000, 0);
  std::string bytes;
  for (const std::vector<std::string>& side : pieces) {
    for (const std::string& piece : side) {
      ASSERT_EQ(piece.rfind("error: ", 0), std::string::npos) << piece;
      if (piece.rfind("line ", 0) == 0) ++starts[static_cast<size_t>(std::stoi(piece.substr(5)))];
      bytes += piece;
    }
  }
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 1), 20000);
  EXPECT_FALSE(pieces[0].empty());
  EXPECT_FALSE(pieces[1].empty());
  std::string fileBytes = data;
  std::sort(bytes.begin(), bytes.end());
  std::sort(fileBytes.begin(), fileBytes.end());
  EXPECT_EQ(bytes, fileBytes);
}

TEST_F(FileThreadsTest, ByteArrayHeldByAnotherThreadIsRefusedAndEveryPathReleasesIt) {
  const std::string path = scratch.Write("data.bin", "0123456789");
  IQMObject* reader = New("File", {Str(path.c_str()), Str("r")});
  IQMObject* writer = New("File", {Str(scratch.Path("out.bin").c_str()), Str("w")});
  IQMObject* bytes = New("ByteArray", {Int(16)});
  IClassObject* held = ObjectOf(bytes);

  {
    LockHeldElsewhere holder(engine, held);
    EXPECT_TRUE(holder.Held());
    EXPECT_EQ(CallHere(reader, "readBytes", {bytes}), kByteArraySync);
    EXPECT_EQ(CallHere(writer, "writeBytes", {bytes}), kByteArraySync);
  }

  // Every path through the File methods leaves the array unlocked: each is
  // followed by a lock taken from another thread.
  struct Case {
    IQMObject* file;
    const char* method;
    std::initializer_list<IQMObject*> args;
    std::string result;
  };
  IQMObject* closed = New("File", {Str(scratch.Path("none.bin").c_str()), Str("r")});
  const Case cases[] = {
      {reader, "readBytes", {bytes}, "10"},
      {reader, "readBytes", {bytes, Int(3)}, "0"},
      {writer, "writeBytes", {bytes, Int(4)}, "null"},
      {writer, "writeBytes", {bytes}, "null"},
      {writer, "writeBytes", {bytes}, "null"},
      {closed, "readBytes", {bytes}, "FileException: file open err! path : " + scratch.Path("none.bin")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallHere(c.file, c.method, c.args), c.result) << c.method;
    EXPECT_TRUE(LockableElsewhere(engine, held)) << c.method;
  }
  CallText(writer, "close");
  EXPECT_EQ(ScratchDir::Read(scratch.Path("out.bin")), "0123456789");
}

}  // namespace QM_FILE_ID
}  // namespace
