// The largest capacity a script can ask of "ByteArray" (a negative number
// read as unsigned), and memory that cannot be had: the object is made whole
// or refused with "ByteArrayException", never made short; and no string is
// read from it cut.
#include "../../host/tests/EngineFixture.h"
#include "QMByteBuffer.h"

namespace {
namespace QM_FILE_ID {

class ByteArrayCapacityTest : public EngineFixture {
 protected:

  // Memory for buffers refused; the sizes asked for are kept.
  static void RefuseMemory() {
    asked.clear();
    QMByteBuffer::SetAllocatorForTests([](size_t bytes) -> void* {
      asked.push_back(bytes);
      return nullptr;
    });
  }
  void TearDown() override { QMByteBuffer::SetAllocatorForTests(nullptr); }

  static inline std::vector<size_t> asked;
};

TEST_F(ByteArrayCapacityTest, MemoryThatCannotBeHadRaisesOnCreateAndRefusesToExpand) {
  const std::string linked = LoadAndLink({{"t.qm",
                                           "var small = new ByteArray(16);\n"
                                           "function create() {\n"
                                           "  try { var b = new ByteArray(-1); print b; } catch (e) { print e; }\n"
                                           "}\n"
                                           "function grow() { print small.expand(64); print small.getSize(); }\n"}});
  ASSERT_EQ(linked, "");
  RefuseMemory();
  const std::string created = Run("create");
  const std::string grown = Run("grow");
  QMByteBuffer::SetAllocatorForTests(nullptr);
  EXPECT_EQ(created.substr(0, created.find('\n')), "ByteArrayException: ByteArray create err! size:4294967295");
  EXPECT_EQ(grown, "false\n16\n");
  // The capacity and its spare byte, counted without wrapping round.
  EXPECT_EQ(asked, (std::vector<size_t>{size_t{4294967296}, size_t{65}}));
}

TEST_F(ByteArrayCapacityTest, TheLargestCapacityIsMadeWholeOrRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators touch memory in proportion to the size
  // (shadow or zero fill): more than a shared machine should give one test.
  GTEST_SKIP() << "the real 4 GiB allocation runs in the plain build";
#else
  // Untouched pages of a fresh allocation cost nothing: the last byte is in
  // bounds, the one past it is not; or the memory is refused as a whole.
  // Bytes that cannot be one string (2^31 of them) raise MemoryException and
  // stay unread: no string comes back cut, and the read cursor stays.
  const std::string out = RunMainBody(
      "  try {\n"
      "    var b = new ByteArray(-1);\n"
      "    print b.getSize();\n"
      "    print b.setByte(4294967294, 1); print b.getByte(4294967294); print b.setByte(4294967295, 1);\n"
      "    b.setWritePos(4294967295);\n"
      "    try { print b.readString(-2147483648); } catch (e) { print e; }\n"
      "    print b.getReadPos() + \" \" + strlen(b.readString(5));\n"
      "  } catch (e) { print e; }\n");
  if (out.starts_with("ByteArrayException")) {
    EXPECT_EQ(out.substr(0, out.find('\n')), "ByteArrayException: ByteArray create err! size:4294967295");
  } else {
    const std::string made =
        "4294967295\ntrue\n1\nfalse\nMemoryException: out of memory in native function 'ByteArray.readString'\n";
    EXPECT_EQ(out.substr(0, made.size()), made) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "0 5\n") << out;
  }
#endif
}

}  // namespace QM_FILE_ID
}  // namespace
