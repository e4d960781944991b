// FreeList: the recycling list of one pool (value handles or class objects)
// with its counters and the trimming rule that shrinks an idle list.
//
// Records on the list are cleared and ready for reuse; the list owns them and
// deletes them when it is trimmed or destroyed. A record is linked through
// its own m_next field (the pool's record classes befriend this template).
//
// Trimming (one pass, the same rule for every pool, threshold per pool):
// when nothing was made since the previous pass and F, the free count, is at
// least the threshold, let x = 0.7 * P, P being the free count at the end of
// the previous pass; when F is not below x, delete trunc(F - x) records from
// the head. In every case the pass then forgets what was made and remembers
// the free count. An idle pool so shrinks to about 70% per pass until it falls
// below the threshold; a pool that made anything keeps its list.
//
// Poisoning. A recycled record stays allocated, so AddressSanitizer cannot see
// a use after free through a stale pointer. With QM_POOL_POISON defined every
// record on the list is poisoned except its link (and its vtable pointer),
// and unpoisoned when it leaves; a stale access then stops the sanitizer
// build at once.
//
// Making. A record is made in room the list reserves from the record's arena
// (RecordArenaOf<Record>) a batch at a time, so that a run of records made
// takes the arena's lock once per batch; room not yet used is given back when
// the list deletes its records. Only records made are counted. A list that
// made a whole large batch since the last pass (a bulk fill: a split's
// element handles) reserves large batches; others keep little room unused.
//
// Not thread-safe: one owning thread at a time, or a lock of the owner's.
#ifndef QM_ENGINE_VM_FREELIST_H
#define QM_ENGINE_VM_FREELIST_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "RecordArena.h"

#if defined(QM_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

// Bytes right after the vtable pointer that a pooled record keeps readable
// while it lies on the list: a record type whose first field is a state byte
// that marks it as pooled specialises this to 1, so that a stale use can be
// recognised (and refused) instead of reading poisoned memory. 0 by default.
template <typename Record>
inline constexpr size_t kPoolReadableBytes = 0;

// Poisons a pooled record except its link field, its first word and its
// readable bytes (above). Pooled records are polymorphic, and their first
// word is the vtable pointer, which the undefined-behaviour sanitizer reads
// on every member access to check the dynamic type; the fields a stale user
// would touch are all poisoned.
template <typename Record>
inline void PoisonPooledRecord([[maybe_unused]] Record* record) {
  static_assert(std::is_polymorphic_v<Record>, "the first word of a pooled record is its vtable pointer");
#if defined(QM_POOL_POISON)
  char* start = reinterpret_cast<char*>(record);
  char* fields = start + sizeof(void*) + kPoolReadableBytes<Record>;
  char* link = reinterpret_cast<char*>(&record->m_next);
  char* afterLink = link + sizeof(record->m_next);
  ASAN_POISON_MEMORY_REGION(fields, static_cast<size_t>(link - fields));
  ASAN_POISON_MEMORY_REGION(afterLink, sizeof(Record) - static_cast<size_t>(afterLink - start));
#endif
}

// Makes a pooled record usable again.
template <typename Record>
inline void UnpoisonPooledRecord([[maybe_unused]] Record* record) {
#if defined(QM_POOL_POISON)
  ASAN_UNPOISON_MEMORY_REGION(record, sizeof(Record));
#endif
}

template <typename Record>
class FreeList {
 public:
  FreeList() = default;
  ~FreeList() { DeleteAll(); }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // The head record (unlinked, usable), or null when the list is empty.
  Record* Take() {
    Record* record = m_head;
    if (record == nullptr) return nullptr;
    m_head = record->m_next;
    UnpoisonPooledRecord(record);
    record->m_next = nullptr;
    --m_freeCount;
    return record;
  }

  // A record from the list, or a new default-constructed one (counted as made).
  Record* TakeOrMake() {
    Record* record = Take();
    if (record != nullptr) return record;
    if (m_roomCount == 0) {
      const size_t batch = m_madeSincePass >= static_cast<int32_t>(kLargeRoomBatch) ? kLargeRoomBatch : kRoomBatch;
      m_roomCount = RecordArenaOf<Record>::Reserve(m_room, batch);
    }
    record = ::new (m_room[--m_roomCount]) Record();
    ++m_madeSincePass;
    ++m_madeTotal;
    return record;
  }

  // Moves up to n records from the head of source to this list (poisoned
  // records stay poisoned: only their links are touched); answers how many
  // moved. Made and deleted totals stay with the list that counted them.
  int32_t TakeFrom(FreeList& source, int32_t n) {
    int32_t moved = 0;
    while (moved < n && source.m_head != nullptr) {
      Record* record = source.m_head;
      source.m_head = record->m_next;
      record->m_next = m_head;
      m_head = record;
      ++moved;
    }
    source.m_freeCount -= moved;
    m_freeCount += moved;
    return moved;
  }

  // Puts a cleared record on the list, which owns it from now on.
  void Push(Record* record) {
    record->m_next = m_head;
    m_head = record;
    ++m_freeCount;
    PoisonPooledRecord(record);
  }

  // One trimming pass with the given threshold; answers the records deleted.
  int32_t Trim(int32_t threshold) {
    int32_t deleted = 0;
    if (m_madeSincePass == 0 && m_freeCount >= threshold) {
      const double kept = 0.7 * static_cast<double>(m_freeAtLastPass);
      const double free = static_cast<double>(m_freeCount);
      if (free >= kept) {
        deleted = static_cast<int32_t>(free - kept);
        for (int32_t i = 0; i < deleted; ++i) delete Take();
        m_deletedTotal += deleted;
      }
    }
    m_madeSincePass = 0;
    m_freeAtLastPass = m_freeCount;
    return deleted;
  }

  // Deletes every record on the list (counted as deleted) and gives the
  // reserved room back.
  void DeleteAll() {
    m_deletedTotal += m_freeCount;
    while (m_head != nullptr) delete Take();
    while (m_roomCount > 0) RecordArenaOf<Record>::Release(m_room[--m_roomCount]);
  }

  // Adds totals handed over by another pool (an ended interpreter's).
  void AddTotals(int32_t made, int32_t deleted) {
    m_madeTotal += made;
    m_deletedTotal += deleted;
  }
  // Answers the made and deleted totals and sets both to 0.
  void TakeTotals(int32_t& made, int32_t& deleted) {
    made = m_madeTotal;
    deleted = m_deletedTotal;
    m_madeTotal = 0;
    m_deletedTotal = 0;
  }

  int32_t FreeCount() const { return m_freeCount; }
  int32_t MadeSincePass() const { return m_madeSincePass; }
  int32_t FreeAtLastPass() const { return m_freeAtLastPass; }
  int32_t MadeTotal() const { return m_madeTotal; }
  int32_t DeletedTotal() const { return m_deletedTotal; }
  Record* Head() const { return m_head; }

 private:
  static constexpr size_t kRoomBatch = 32;
  static constexpr size_t kLargeRoomBatch = 256;

  Record* m_head = nullptr;     // owned records, linked through m_next
  int32_t m_freeCount = 0;      // records on the list
  int32_t m_madeSincePass = 0;  // records made since the previous trimming pass
  int32_t m_freeAtLastPass = 0; // free count at the end of the previous pass
  int32_t m_madeTotal = 0;      // records made in total (until handed over)
  int32_t m_deletedTotal = 0;   // records deleted in total (until handed over)
  size_t m_roomCount = 0;       // the first m_roomCount entries of m_room are reserved room
  void* m_room[kLargeRoomBatch];
};

#endif  // QM_ENGINE_VM_FREELIST_H
