// The slot table and the event queue: FIFO reuse of slots, generations and
// the ids they make, and the double-buffered queue's bound.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "SocketMaster.h"
#include "SocketQueue.h"

namespace {
namespace QM_FILE_ID {

int Descriptor() { return eventfd(0, EFD_CLOEXEC); }

// Adds a connection on a fresh descriptor; answers the slot, its id in id.
int32_t Add(SocketMaster& table, uint32_t& id) {
  int32_t generation = 0;
  const int32_t slot = table.AddSocket(Descriptor(), "127.0.0.1", 1000, generation);
  id = slot >= 0 ? SocketMaster::MakeId(slot, generation) : 0;
  return slot;
}

void Free(SocketMaster& table, int32_t slot) {
  Socket& socket = table.At(slot);
  std::lock_guard<std::recursive_mutex> guard(socket.lock);
  table.DelSocket(slot);
}

bool Current(SocketMaster& table, uint32_t id) {
  Socket* socket = table.Lock(id);
  if (socket == nullptr) return false;
  socket->lock.unlock();
  return true;
}

TEST(SocketMaster, FreedSlotsComeBackInTheOrderTheyWereFreed) {
  SocketMaster table(3);
  uint32_t ids[3];
  for (int32_t expected = 0; expected < 3; ++expected) EXPECT_EQ(Add(table, ids[expected]), expected);
  uint32_t refused;
  EXPECT_EQ(Add(table, refused), -1);
  Free(table, 1);
  Free(table, 0);
  EXPECT_EQ(table.Count(), 1);
  uint32_t again[2];
  EXPECT_EQ(Add(table, again[0]), 1);
  EXPECT_EQ(Add(table, again[1]), 0);
  // The old ids of the reused slots are stale, the new ones current.
  EXPECT_FALSE(Current(table, ids[0]));
  EXPECT_FALSE(Current(table, ids[1]));
  EXPECT_TRUE(Current(table, ids[2]));
  EXPECT_TRUE(Current(table, again[0]));
  EXPECT_TRUE(Current(table, again[1]));
  for (int32_t slot = 0; slot < 3; ++slot) Free(table, slot);
}

TEST(SocketMaster, GenerationsAndIds) {
  SocketMaster table(1);
  uint32_t id = 0;
  // Cycle the one slot up to generation 20000: its id reads negative as int
  // and is still current (compared without sign extension).
  for (int32_t generation = 1; generation < 20000; ++generation) Free(table, Add(table, id));
  ASSERT_EQ(Add(table, id), 0);
  EXPECT_EQ(id >> SocketMaster::kGenerationShift, 20000u);
  EXPECT_LT(static_cast<int32_t>(id), 0);
  EXPECT_TRUE(Current(table, id));
  EXPECT_FALSE(Current(table, id ^ (1u << SocketMaster::kGenerationShift)));
  EXPECT_FALSE(Current(table, id | 5u));  // slot number beyond the table
  Free(table, 0);
  EXPECT_FALSE(Current(table, id));
  // 32766 is the last generation: the next one is 1.
  for (int32_t generation = 20001; generation < SocketMaster::kLastGeneration; ++generation) Free(table, Add(table, id));
  ASSERT_EQ(Add(table, id), 0);
  EXPECT_EQ(id >> SocketMaster::kGenerationShift, 32766u);
  Free(table, 0);
  ASSERT_EQ(Add(table, id), 0);
  EXPECT_EQ(id >> SocketMaster::kGenerationShift, 1u);
  Free(table, 0);
}

TEST(SocketMaster, BufferSizesAndUserDataAreSetOnce) {
  Socket socket;
  EXPECT_TRUE(socket.SetBufLen(4096, 9000));
  EXPECT_EQ(socket.recvLen, 4096);
  EXPECT_EQ(socket.sendSize, 3000);
  ASSERT_NE(socket.ring, nullptr);
  EXPECT_EQ(socket.ring->Capacity(), 9000);
  EXPECT_FALSE(socket.SetBufLen(1, 3));
  EXPECT_EQ(socket.recvLen, 4096);
  int a = 0, b = 0;
  EXPECT_TRUE(socket.SetUserData(&a));
  EXPECT_FALSE(socket.SetUserData(&b));
  EXPECT_EQ(socket.userData, &a);
}

TEST(SocketQueue, CapacityBoundsEachBufferAndTheBuffersSwitch) {
  SocketQueue queue(4);
  SocketMsg* batch = nullptr;
  EXPECT_EQ(queue.GetAllData(batch), 0);
  EXPECT_EQ(batch, nullptr);
  for (int32_t i = 0; i < 4; ++i) EXPECT_TRUE(queue.AddData(i, SOCKET_READABLE));
  EXPECT_FALSE(queue.AddData(4, SOCKET_READABLE));
  ASSERT_EQ(queue.GetAllData(batch), 4);
  // The other buffer takes four more while the taken batch stays intact.
  for (int32_t i = 10; i < 14; ++i) EXPECT_TRUE(queue.AddData(i, SOCKET_WRITABLE));
  EXPECT_FALSE(queue.AddData(14, SOCKET_WRITABLE));
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch[i].id, i);
    EXPECT_EQ(batch[i].event, SOCKET_READABLE);
  }
  SocketMsg* second = nullptr;
  ASSERT_EQ(queue.GetAllData(second), 4);
  EXPECT_NE(second, batch);
  EXPECT_EQ(second[3].id, 13);
  queue.AddData(20, SOCKET_ACCEPTED);
  queue.Clear();
  EXPECT_EQ(queue.GetAllData(second), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
