// RecordArena: fixed-size records carved back to back from large blocks.
//
// The engine's pools take their records here (value handles, class
// objects), and so do containers that keep many equal-sized buffers (the
// Map's leaves): nothing in it knows what a record holds.
//
// A pool makes a record only when its free list is empty and deletes one only
// when it trims; in between records are recycled by the pools themselves. So
// the arena is off the hot paths, and what it saves is the heap's per-block
// header and rounding: records are carved back to back from large blocks,
// which matters where every element of a large container is one record.
//
// A deleted record goes on the arena's chain and is reused by the next
// record made, by any thread; blocks are kept until the process ends (the
// heap would not give scattered small blocks back either).
//
// Threads: any thread may make and delete records (the collection thread
// deletes what ended interpreters leave); one small lock guards the chain.
//
// Under the address sanitizer records come from the heap one by one, so
// that it still sees every overflow and every use of a deleted record.
#ifndef QM_COMMON_RECORDARENA_H
#define QM_COMMON_RECORDARENA_H

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#include "HugePages.h"

#if defined(__SANITIZE_ADDRESS__) || defined(QM_POOL_POISON)
#define QM_RECORD_ARENA_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_RECORD_ARENA_HEAP 1
#endif
#endif

template <size_t RecordSize, size_t RecordAlign>
class RecordArena {
 public:
  static void* Allocate() {
#if defined(QM_RECORD_ARENA_HEAP)
    return ::operator new(RecordSize, std::align_val_t{RecordAlign});
#else
    return Instance().Take();
#endif
  }

  // Up to n records (at least one) under one lock of the arena: a pool
  // that makes records in a run pays the lock once per batch. Answers how
  // many were put in records (fewer than n only when the newest block ran
  // out during the batch).
  static size_t AllocateMany(void** records, size_t n) {
#if defined(QM_RECORD_ARENA_HEAP)
    (void)n;
    records[0] = Allocate();
    return 1;
#else
    return Instance().TakeMany(records, n);
#endif
  }

  static void Free(void* record) {
#if defined(QM_RECORD_ARENA_HEAP)
    ::operator delete(record, std::align_val_t{RecordAlign});
#else
    Instance().Give(record);
#endif
  }

 private:
  static constexpr size_t kStride = (RecordSize + RecordAlign - 1) / RecordAlign * RecordAlign;
  // Blocks double from kFirstBlockBytes up to kHugeBytes: a program with few
  // records keeps small blocks, one that makes millions (every element of a
  // large container is a record) gets blocks of a huge page each, so that
  // touching them first costs one fault per 2 MiB rather than one per 4 KiB.
  static constexpr size_t kFirstBlockBytes = 64 * 1024;
  static constexpr size_t kHugeBytes = size_t{2} << 20;
  static_assert(RecordAlign >= alignof(void*) && kStride >= sizeof(void*), "a free record holds the chain link");
  static_assert(RecordAlign <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the plain heap");

  struct FreeRecord {
    FreeRecord* next;
  };

  // Never destroyed: records may be deleted while statics are torn down.
  static RecordArena& Instance() {
    static RecordArena* arena = new RecordArena();
    return *arena;
  }

  void* Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    return TakeLocked();
  }

  // Deleted records first, then a run carved from the newest block.
  size_t TakeMany(void** records, size_t n) {
    std::lock_guard<std::mutex> hold(m_lock);
    size_t i = 0;
    for (; i < n && m_chain != nullptr; ++i) {
      records[i] = m_chain;
      m_chain = m_chain->next;
    }
    if (i < n) {
      records[i++] = TakeLocked();  // starts a block when the newest is used up
      const size_t run = std::min(n - i, m_perBlock - m_carved);
      char* next = m_blocks + kStride * (1 + m_carved);
      for (size_t k = 0; k < run; ++k, next += kStride) records[i++] = next;
      m_carved += run;
    }
    return i;
  }

  void* TakeLocked() {
    if (m_chain == nullptr) {
      if (m_carved == m_perBlock) NewBlock();
      return m_blocks + kStride * (1 + m_carved++);
    }
    FreeRecord* record = m_chain;
    m_chain = record->next;
    return record;
  }

  // Each block starts with the link to the previous one, so that every block
  // stays reachable from the arena.
  void NewBlock() {
    char* block = nullptr;
    if (m_blockBytes < kHugeBytes) {
      block = static_cast<char*>(::operator new(m_blockBytes + kStride));
      m_perBlock = m_blockBytes / kStride;
      m_blockBytes *= 2;
    } else {
      // A whole aligned huge page: the link takes the first record's room.
      block = static_cast<char*>(::operator new(kHugeBytes, std::align_val_t{kHugeBytes}));
      PrepareHugePages(block, kHugeBytes);
      m_perBlock = kHugeBytes / kStride - 1;
    }
    *reinterpret_cast<char**>(block) = m_blocks;
    m_blocks = block;
    m_carved = 0;
  }

  void Give(void* record) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto* freed = static_cast<FreeRecord*>(record);
    freed->next = m_chain;
    m_chain = freed;
  }

  std::mutex m_lock;
  FreeRecord* m_chain = nullptr;
  char* m_blocks = nullptr;     // the newest block; each links to the one before
  size_t m_perBlock = 0;        // records the newest block holds
  size_t m_carved = 0;          // records carved from the newest block
  size_t m_blockBytes = kFirstBlockBytes;  // the room of the next block (below kHugeBytes)
};

// The class-specific operator new/delete of a record type T: records of
// exactly T's size come from T's arena; a larger derived object (a size the
// arena was not made for) from the heap.
template <typename T>
struct RecordArenaOf {
  using Arena = RecordArena<sizeof(T), alignof(T)>;

  static void* New(size_t size) { return size == sizeof(T) ? Arena::Allocate() : ::operator new(size); }
  // Room for up to n records of exactly T's size (see RecordArena::AllocateMany),
  // each given back with Release unless a T is made in it.
  static size_t Reserve(void** records, size_t n) { return Arena::AllocateMany(records, n); }
  static void Release(void* record) { Arena::Free(record); }

  static void Delete(void* record, size_t size) {
    if (size == sizeof(T)) {
      Arena::Free(record);
    } else {
      ::operator delete(record);
    }
  }
};

#endif  // QM_COMMON_RECORDARENA_H
