// The record arena behind value handles and class objects: records made on
// several threads and deleted on others stay distinct, aligned and intact
// while they live, and a deleted record is made again (outside the sanitizer
// build, where the heap serves every record). Free lists make their records
// in room reserved from the arena a batch at a time: the records stay
// distinct across threads and batches, and room a list did not use goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "ClassObject.h"
#include "FreeList.h"
#include "QMObjectHandle.h"
#include "RecordArena.h"

namespace {
namespace QM_FILE_ID {

constexpr int32_t kThreads = 4;
constexpr int32_t kRecords = 20000;  // per thread: many arena blocks

// Each thread makes handles holding its own pattern, deletes the handles the
// previous thread made (so records change threads) and checks its own.
TEST(RecordArenaTest, HandlesMadeAndDeletedAcrossThreadsStayIntact) {
  std::vector<std::vector<QMObjectHandle*>> made(kThreads);
  for (auto& list : made) list.reserve(kRecords);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int32_t i = 0; i < kRecords; ++i) {
        auto* handle = new QMObjectHandle();
        handle->value.SetLong(int64_t{t} << 32 | i);
        made[static_cast<size_t>(t)].push_back(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<QMObjectHandle*> distinct;
  for (int32_t t = 0; t < kThreads; ++t) {
    for (int32_t i = 0; i < kRecords; ++i) {
      QMObjectHandle* handle = made[static_cast<size_t>(t)][static_cast<size_t>(i)];
      ASSERT_EQ(reinterpret_cast<uintptr_t>(handle) % alignof(QMObjectHandle), 0u);
      ASSERT_EQ(handle->value.value.longVal, int64_t{t} << 32 | i);
      distinct.insert(handle);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads) * kRecords);

  // Every thread deletes another thread's handles while making new ones.
  threads.clear();
  std::vector<std::vector<QMObjectHandle*>> again(kThreads);
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, &again, t] {
      auto& other = made[static_cast<size_t>((t + 1) % kThreads)];
      for (int32_t i = 0; i < kRecords; ++i) {
        delete other[static_cast<size_t>(i)];
        auto* handle = new QMObjectHandle();
        handle->value.SetLong(-(int64_t{t} << 32 | i));
        again[static_cast<size_t>(t)].push_back(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  distinct.clear();
  for (int32_t t = 0; t < kThreads; ++t) {
    for (int32_t i = 0; i < kRecords; ++i) {
      QMObjectHandle* handle = again[static_cast<size_t>(t)][static_cast<size_t>(i)];
      ASSERT_EQ(handle->value.value.longVal, -(int64_t{t} << 32 | i));
      distinct.insert(handle);
      delete handle;
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads) * kRecords);
}

TEST(RecordArenaTest, ADeletedRecordIsMadeAgain) {
#if defined(QM_RECORD_ARENA_HEAP)
  GTEST_SKIP() << "the heap serves every record in this build";
#else
  auto* object = new ClassObject();
  delete object;
  auto* next = new ClassObject();
  EXPECT_EQ(next, object);
  delete next;
  auto* handle = new QMObjectHandle();
  delete handle;
  auto* handleAgain = new QMObjectHandle();
  EXPECT_EQ(handleAgain, handle);
  delete handleAgain;
#endif
}

// Each thread's free list makes many batches of handles while the other
// threads delete theirs back to the arena: no record is handed out twice and
// every value stays as written; the counters count records, not room.
TEST(RecordArenaTest, FreeListsMakingInBatchesOnSeveralThreadsGetDistinctRecords) {
  std::vector<std::vector<QMObjectHandle*>> made(kThreads);
  std::vector<int32_t> madeTotals(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, &madeTotals, t] {
      FreeList<QMObjectHandle> list;
      auto& mine = made[static_cast<size_t>(t)];
      for (int32_t i = 0; i < kRecords; ++i) {
        QMObjectHandle* handle = list.TakeOrMake();
        handle->value.SetLong(int64_t{t} << 32 | i);
        mine.push_back(handle);
        if (i % 3 == 2) {  // some records go back to the arena at once
          delete mine.back();
          mine.pop_back();
        }
      }
      madeTotals[static_cast<size_t>(t)] = list.MadeTotal();
    });  // the list's unused room goes back as it ends
  }
  for (auto& thread : threads) thread.join();
  std::set<QMObjectHandle*> distinct;
  size_t kept = 0;
  for (int32_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(madeTotals[static_cast<size_t>(t)], kRecords);
    for (QMObjectHandle* handle : made[static_cast<size_t>(t)]) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(handle) % alignof(QMObjectHandle), 0u);
      ASSERT_EQ(handle->value.value.longVal >> 32, t);
      distinct.insert(handle);
      ++kept;
    }
  }
  EXPECT_EQ(distinct.size(), kept);
  for (auto& list : made) {
    for (QMObjectHandle* handle : list) delete handle;
  }
}

// A list reserves its room a batch at a time, and a list that deletes its
// records gives the room it did not use back with them: the arena then makes
// from exactly that batch again.
TEST(RecordArenaTest, ADeletedListGivesItsUnusedRoomBack) {
#if defined(QM_RECORD_ARENA_HEAP)
  GTEST_SKIP() << "the heap serves every record in this build";
#else
  constexpr int32_t kBatch = 32;
  // One list's first batch, used whole, then deleted: the arena's chain
  // starts with these records.
  std::set<QMObjectHandle*> batch;
  {
    FreeList<QMObjectHandle> list;
    std::vector<QMObjectHandle*> made;
    for (int32_t i = 0; i < kBatch; ++i) made.push_back(list.TakeOrMake());
    batch.insert(made.begin(), made.end());
    ASSERT_EQ(batch.size(), static_cast<size_t>(kBatch));
    for (QMObjectHandle* handle : made) delete handle;
  }
  // A list that makes one record reserves that batch and gives it all back.
  {
    FreeList<QMObjectHandle> list;
    QMObjectHandle* one = list.TakeOrMake();
    EXPECT_EQ(batch.count(one), 1u);
    list.Push(one);
    list.DeleteAll();
    EXPECT_EQ(list.MadeTotal(), 1);
    EXPECT_EQ(list.DeletedTotal(), 1);
  }
  std::vector<QMObjectHandle*> again;
  for (int32_t i = 0; i < kBatch; ++i) again.push_back(new QMObjectHandle());
  EXPECT_EQ(std::set<QMObjectHandle*>(again.begin(), again.end()), batch);
  for (QMObjectHandle* handle : again) delete handle;
#endif
}

// Blocks grow to several huge pages each: records made by the hundred
// thousand, through free lists and one by one, cross every block size and
// stay distinct, aligned, apart by at least a record and as written.
TEST(RecordArenaTest, RecordsFromTheLargestBlocksStayApartAndIntact) {
  constexpr int32_t kMany = 400000;  // more than 16 MiB of handles
  std::vector<QMObjectHandle*> made;
  made.reserve(kMany);
  {
    FreeList<QMObjectHandle> list;
    for (int32_t i = 0; i < kMany; ++i) {
      QMObjectHandle* handle = i % 2 == 0 ? list.TakeOrMake() : new QMObjectHandle();
      handle->value.SetLong(int64_t{i} * 7919);
      made.push_back(handle);
    }
  }
  for (int32_t i = 0; i < kMany; ++i) {
    ASSERT_EQ(made[static_cast<size_t>(i)]->value.value.longVal, int64_t{i} * 7919) << i;
  }
  std::vector<uintptr_t> addresses;
  addresses.reserve(made.size());
  for (QMObjectHandle* handle : made) addresses.push_back(reinterpret_cast<uintptr_t>(handle));
  std::sort(addresses.begin(), addresses.end());
  for (size_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(addresses[i] % alignof(QMObjectHandle), 0u);
    if (i > 0) {
      ASSERT_GE(addresses[i] - addresses[i - 1], sizeof(QMObjectHandle)) << i;
    }
  }
  for (QMObjectHandle* handle : made) delete handle;
}

// A record type derived from an arena record (a test object) is not the
// arena's size: it comes from the heap and goes back there.
TEST(RecordArenaTest, DerivedRecordsUseTheHeap) {
  struct Derived : ClassObject {
    int64_t extra[4] = {1, 2, 3, 4};
  };
  auto* derived = new Derived();
  EXPECT_EQ(derived->extra[3], 4);
  ClassObject* base = derived;
  delete base;
}

}  // namespace QM_FILE_ID
}  // namespace
