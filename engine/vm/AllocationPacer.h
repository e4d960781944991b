// AllocationPacer: paces an interpreter's own pool passes by what its pools
// allocate, in addition to the collection thread's timers.
//
// The timers alone let a busy interpreter pile up every intermediate string
// and object it drops for seconds; a loop that builds a string one character
// at a time then holds every prefix at once. So each pool reports what it
// hands out (strings with their text, objects, newly made handles) as an
// estimate in bytes, and once the estimate passes the budget the interpreter
// runs its passes at its next safe point (QuillmarVM3::RunPacedPasses). The
// two-pass rule is unchanged: what was dropped before one paced pass is freed
// by the next, so the garbage an interpreter holds stays within about twice
// the budget.
//
// The budget grows with what the pools still list after a pass (a pass walks
// every listed string and object), so that a program that holds many values
// pays for its passes in proportion to what it allocates, never once per few
// allocations. Its floor comes from the memory level (QMParm::MOL). A listed
// record adds less to the budget than the lightest record weighs in the
// estimate, so the garbage a period leaves listed cannot ratchet the budget
// up: with little alive the budget returns to its floor.
//
// The dispatch loop looks at the pacer only when its attention word is up, so
// an interpreter's pacer raises that word when its budget runs out.
//
// Threads: one pacer per interpreter, used only by that interpreter's thread
// (the pools' hot paths and the dispatch loop's poll); the credit is plain.
#ifndef QM_ENGINE_VM_ALLOCATIONPACER_H
#define QM_ENGINE_VM_ALLOCATIONPACER_H

#include <atomic>
#include <cstdint>

#include "Attention.h"

class AllocationPacer {
 public:
  // A pool's own pacer, which nothing polls.
  AllocationPacer() = default;
  // An interpreter's pacer: attention is raised when the budget runs out.
  explicit AllocationPacer(std::atomic<uint32_t>& attention) : m_attention(&attention) {}

  // Bytes a pool record weighs beyond its own size, for the estimate: the
  // interning-map entry of a string, the property array and native state of
  // an object, the pointer a handle's holder (a container's element slot)
  // keeps to it. Lighter weights run the passes less often, which lets a
  // loop of large dropped containers swing through more memory and slows it.
  static constexpr int64_t kStringOverhead = 48;
  static constexpr int64_t kObjectOverhead = 96;
  static constexpr int64_t kHandleOverhead = 8;
  // Bytes the budget grows by per string or object still listed after a
  // pass (well below the weight of any string or object in the estimate).
  static constexpr int64_t kBudgetPerListed = 32;

  // The budget floor of a memory level (1 to 10; others as level 5): 256 KiB
  // at levels 1-2, doubling every two levels, 4 MiB at levels 9-10. Kept
  // near the size of a core's cache: what a loop drops is then freed, and
  // its records reused, while they are still cached; larger floors made a
  // loop of short-lived arrays and objects up to twice as slow.
  static int64_t FloorOfLevel(int32_t level) {
    if (level < 1 || level > 10) level = 5;
    return int64_t{128} * 1024 << ((level + 1) / 2);
  }

  // Counts bytes handed out by a pool.
  void Spend(int64_t bytes) {
    const bool wasDue = m_credit < 0;
    m_credit -= bytes;
    if (!wasDue && m_credit < 0 && m_attention != nullptr) [[unlikely]]
      m_attention->fetch_or(kAttentionRaised, std::memory_order_relaxed);
  }
  // Whether the pools have handed out more than the budget since the last
  // restart: the interpreter's passes are due.
  bool Due() const { return m_credit < 0; }
  // Starts a new period after a pass: the budget is the level's floor or,
  // when more is listed, listed times kBudgetPerListed.
  void Restart(int32_t level, int64_t listed) {
    const int64_t floor = FloorOfLevel(level);
    const int64_t scaled = listed * kBudgetPerListed;
    m_credit = scaled > floor ? scaled : floor;
  }
  // What may still be handed out before the passes are due.
  int64_t Credit() const { return m_credit; }

 private:
  int64_t m_credit = FloorOfLevel(5);
  std::atomic<uint32_t>* m_attention = nullptr;  // the interpreter's word; null for a pool's own
};

#endif  // QM_ENGINE_VM_ALLOCATIONPACER_H
