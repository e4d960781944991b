// The record arena behind value handles and class objects: records made on
// several threads and deleted on others stay distinct, aligned and intact
// while they live, and a deleted record is made again (outside the sanitizer
// build, where the heap serves every record).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "ClassObject.h"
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
