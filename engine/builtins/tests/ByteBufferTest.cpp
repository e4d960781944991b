// The byte buffer behind "ByteArray": cursor rules, byte orders, bounds in
// exact arithmetic, and what happens when memory cannot be had.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "QMByteBuffer.h"

namespace {
namespace QM_FILE_ID {

// A null from Create stays null inside the unique_ptr, so each test checks it before use.
std::unique_ptr<QMByteBuffer> Make(uint32_t capacity) { return std::unique_ptr<QMByteBuffer>(QMByteBuffer::Create(capacity)); }

// Copies raw bytes straight from the storage, regardless of the cursors; from + count may reach
// the spare byte one past the capacity, as in reading 4097 bytes of a 4096-byte buffer.
std::string Bytes(QMByteBuffer& buffer, uint32_t from, uint32_t count) { return std::string(buffer.GetBuf() + from, count); }

TEST(ByteBuffer, FreshBufferDefaults) {
  auto buffer = Make(0);
  ASSERT_NE(buffer, nullptr);
  // A capacity of 0 takes the default of 4096.
  EXPECT_EQ(buffer->GetSize(), 4096u);
  EXPECT_EQ(buffer->GetWritePos(), 0u);
  EXPECT_EQ(buffer->GetReadPos(), 0u);
  EXPECT_FALSE(buffer->IsLittleEndian());
  EXPECT_TRUE(buffer->IsAutoWritePos());
  EXPECT_TRUE(buffer->IsAutoReadPos());
  EXPECT_EQ(Bytes(*buffer, 0, 4097), std::string(4097, '\0'));  // the spare byte too
  int32_t value = 5;
  EXPECT_TRUE(buffer->ReadInt(value));  // reads are bounded by the capacity only
  EXPECT_EQ(value, 0);
  EXPECT_EQ(buffer->GetReadPos(), 0u);
}

TEST(ByteBuffer, IntegerOrders) {
  struct Row {
    bool little;
    int64_t value;
    std::string bytes;
  };
  // For example, 1 << 39 big-endian and 1 << 31 little-endian both give 0x80 at index 3, so the
  // order flag alone decides which value the same bytes read back as.
  const Row rows[] = {
      {false, -2, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8)},
      {true, -2, std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {false, int64_t{1} << 39, std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8)},
      {true, int64_t{1} << 31, std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8)},
      {false, INT64_MIN, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)},
  };
  for (const Row& row : rows) {
    auto buffer = Make(16);
    buffer->SetLittleEndian(row.little);
    ASSERT_TRUE(buffer->WriteInt64(row.value));
    EXPECT_EQ(Bytes(*buffer, 0, 8), row.bytes);
    int64_t back = 0;
    ASSERT_TRUE(buffer->ReadInt64(back));
    EXPECT_EQ(back, row.value);
  }
  for (bool little : {false, true}) {
    auto buffer = Make(8);
    buffer->SetLittleEndian(little);
    ASSERT_TRUE(buffer->WriteInt(1));
    EXPECT_EQ(Bytes(*buffer, 0, 4), little ? std::string("\1\0\0\0", 4) : std::string("\0\0\0\1", 4));
    int32_t back = 0;
    ASSERT_TRUE(buffer->ReadInt(back));
    EXPECT_EQ(back, 1);
  }
  EXPECT_EQ(ntoh64(hton64(0x0102030405060708)), 0x0102030405060708);
  // hton64(1) equals 1 << 56 only on a little-endian host, which this check assumes.
  EXPECT_EQ(hton64(1), int64_t{1} << 56);
}

TEST(ByteBuffer, CursorRules) {
  auto buffer = Make(8);
  ASSERT_TRUE(buffer->WriteBytes("abcd", 4));
  ASSERT_NE(buffer->ReadBytes(4), nullptr);
  EXPECT_EQ(buffer->GetWritePos(), 0u);  // drained: both rewind
  EXPECT_EQ(buffer->GetReadPos(), 0u);

  // With the automatic write position off, SetWritePos marks 4 bytes as data without writing, so
  // ReadBytes(4) has something to consume and the cursors are not rewound.
  buffer->SetAutoWritePos(false);
  ASSERT_TRUE(buffer->SetWritePos(4));
  ASSERT_NE(buffer->ReadBytes(4), nullptr);
  EXPECT_EQ(buffer->GetReadPos(), 4u);
  // The read position 6 is past the write position 4; GetDataSize reports 0, not a wrapped 4 - 6.
  ASSERT_TRUE(buffer->SetReadPos(6));
  EXPECT_EQ(buffer->GetDataSize(), 0u);
  char byte = 0;
  // Reads stop at the capacity, not at the write position: at 7 one byte reads, at 8 none, and
  // ReadBool fails the same way.
  ASSERT_TRUE(buffer->SetReadPos(7));
  EXPECT_TRUE(buffer->ReadByte(byte));
  EXPECT_FALSE(buffer->ReadByte(byte));  // at the capacity
  bool flag = true;
  EXPECT_FALSE(buffer->ReadBool(flag));
  // Positions may equal the capacity (8) but not pass it; GetByte and SetByte take only indices
  // below it.
  EXPECT_TRUE(buffer->SetWritePos(8));
  EXPECT_FALSE(buffer->SetWritePos(9));
  EXPECT_FALSE(buffer->SetReadPos(9));
  EXPECT_FALSE(buffer->GetByte(8, byte));
  EXPECT_FALSE(buffer->SetByte(8, 'x'));
  // 3 + UINT32_MAX would wrap to 2 in 32 bits, so the bound must hold in wider arithmetic for the
  // read to fail.
  for (uint32_t at : {0u, 3u, 8u}) {
    ASSERT_TRUE(buffer->SetReadPos(at));
    EXPECT_EQ(buffer->ReadBytes(UINT32_MAX), nullptr) << at;
  }
  // The refused write leaves the write position at 8.
  EXPECT_FALSE(buffer->WriteBytes("x", UINT32_MAX));
  EXPECT_EQ(buffer->GetWritePos(), 8u);
}

TEST(ByteBuffer, StringsStopAtTheSpareByte) {
  auto buffer = Make(6);
  buffer->SetAutoWritePos(false);
  ASSERT_TRUE(buffer->SetWritePos(0));
  for (uint32_t i = 0; i < 6; ++i) buffer->SetByte(i, static_cast<char>('a' + i));
  // The string fills all 6 bytes and still ends, at the zero spare byte after the capacity; a
  // second read at 6 finds no string.
  const char* text = buffer->ReadString();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abcdef");
  EXPECT_EQ(buffer->GetReadPos(), 6u);
  EXPECT_EQ(buffer->ReadString(), nullptr);

  auto queue = Make(16);
  ASSERT_TRUE(queue->WriteString("hi"));
  ASSERT_TRUE(queue->WriteString("yo"));
  EXPECT_STREQ(queue->ReadString(), "hi");
  // "hi" and its terminator are consumed: 3 bytes.
  EXPECT_EQ(queue->GetReadPos(), 3u);
  EXPECT_STREQ(queue->ReadString(), "yo");
  EXPECT_EQ(queue->GetWritePos(), 0u);  // drained

  ASSERT_TRUE(buffer->Expand(10));
  // Expanding to the present size is refused.
  EXPECT_FALSE(buffer->Expand(10));
  ASSERT_TRUE(buffer->SetReadPos(4));
  EXPECT_STREQ(buffer->ReadString(), "ef");  // the added bytes are zero
}

TEST(ByteBuffer, ExpandZeroesWhatItAdds) {
  auto buffer = Make(16);
  ASSERT_TRUE(buffer->WriteBytes("0123456789abcdef", 16));
  ASSERT_TRUE(buffer->Expand(64));
  EXPECT_EQ(buffer->GetSize(), 64u);
  EXPECT_EQ(buffer->GetWritePos(), 16u);
  EXPECT_EQ(Bytes(*buffer, 0, 16), "0123456789abcdef");
  // 49 bytes from 16: the 48 added and the spare byte at 64.
  EXPECT_EQ(Bytes(*buffer, 16, 49), std::string(49, '\0'));
}

TEST(ByteBuffer, CopyWithinAndBetweenBuffers) {
  auto a = Make(8);
  auto b = Make(4);
  ASSERT_TRUE(a->WriteBytes("abcdefgh", 8));
  EXPECT_TRUE(a->Copy(a.get(), 2, 0, 6));  // overlapping: as if through a temporary
  EXPECT_EQ(Bytes(*a, 0, 8), "ababcdef");
  EXPECT_TRUE(b->Copy(a.get(), 0, 4, 4));
  EXPECT_EQ(Bytes(*b, 0, 4), "cdef");
  EXPECT_FALSE(b->Copy(a.get(), 0, 5, 4));  // one past the source's capacity
  // The destination offset 1 plus 4 bytes passes b's capacity of 4.
  EXPECT_FALSE(b->Copy(a.get(), 1, 0, 4));
  // UINT32_MAX + 2 would wrap to 1 in 32 bits.
  EXPECT_FALSE(b->Copy(a.get(), 0, UINT32_MAX, 2));
  // Copy moves neither buffer's write position.
  EXPECT_EQ(a->GetWritePos(), 8u);
  EXPECT_EQ(b->GetWritePos(), 0u);
}

TEST(ByteBuffer, MemoryThatCannotBeHad) {
  QMByteBuffer::SetAllocatorForTests([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(QMByteBuffer::Create(16), nullptr);
  QMByteBuffer::SetAllocatorForTests(nullptr);
  auto buffer = Make(16);
  ASSERT_NE(buffer, nullptr);
  QMByteBuffer::SetAllocatorForTests([](size_t) -> void* { return nullptr; });
  // The refused Expand keeps the old storage; the size stays 16.
  EXPECT_FALSE(buffer->Expand(32));
  QMByteBuffer::SetAllocatorForTests(nullptr);
  EXPECT_EQ(buffer->GetSize(), 16u);
  // The largest capacity: capacity + 1 is computed without wrapping round.
  size_t asked = 0;
  // The lambda captures nothing, so it reaches asked through this static pointer.
  static size_t* s_asked = &asked;
  QMByteBuffer::SetAllocatorForTests([](size_t bytes) -> void* {
    *s_asked = bytes;
    return nullptr;
  });
  EXPECT_EQ(QMByteBuffer::Create(UINT32_MAX), nullptr);
  QMByteBuffer::SetAllocatorForTests(nullptr);
  // 4294967295 + 1 is 4294967296 in size_t, not 0.
  EXPECT_EQ(asked, size_t{UINT32_MAX} + 1);
}

}  // namespace QM_FILE_ID
}  // namespace
