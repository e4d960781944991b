// LockWord: the 32-bit word with which every class object, and every handle
// that holds a global or member variable, detects two interpreters using it
// at once. The interpreter's record of the holds a property-path walk keeps
// is HeldLocks.h.
//
// Layout: bits 0-15 count the interpreters that hold the word shared; bits
// 16-31 hold the index (1..65535) of the interpreter that holds it
// exclusively, 0 when none. Lock words detect, they never wait: a refused
// hold becomes a QMSyncException of the caller at once.
//
// Invariants (kept only because no code outside this file touches a word):
//  - a word whose owner half is non-zero is never modified by a shared
//    acquire: readers are counted by a compare-and-swap that requires the
//    owner half to be 0, so an exclusive holder's release (a store of 0) can
//    never be followed by a stray reader's undo that would wrap the word to
//    0xFFFFFFFF and lock it for good;
//  - while an exclusive hold exists the word equals exactly index << 16 (no
//    readers are counted), so releasing it by storing 0 drops nothing else;
//  - the reader count never passes 0xFFFF: the 65536th reader is refused
//    without changing the word;
//  - a shared release decrements only a hold that was counted: the exclusive
//    holder passes its own shared checks without a count and gives nothing
//    back.
// Acquires have acquire order and releases release order, so everything the
// previous holder wrote is visible to the next one.
#ifndef QM_ENGINE_VM_LOCKWORD_H
#define QM_ENGINE_VM_LOCKWORD_H

#include <atomic>
#include <cassert>
#include <cstdint>

// What a shared acquire answered. The numbers are those the engine interface
// reports for a read lock (0 refused, 1 locked, 2 held for writing already).
enum class SharedHold : uint8_t {
  kRefused = 0,  // another interpreter holds the word exclusively, or 65535 readers do
  kCounted = 1,  // one reader counted; give it back with ReleaseShared
  kOwner = 2,    // the caller holds the word exclusively: passes, nothing counted
};

class LockWord {
 public:
  static constexpr uint32_t kReaderMask = 0xFFFFu;
  static constexpr uint32_t kOwnerShift = 16;
  static constexpr int32_t kMaxIndex = 0xFFFF;

  LockWord() = default;
  LockWord(const LockWord&) = delete;
  LockWord& operator=(const LockWord&) = delete;

  // Shared acquire by interpreter index (1..65535). Never waits.
  SharedHold TryShared(int32_t index) {
    const uint32_t owner = OwnerBits(index);
    uint32_t word = m_word.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t ownerHalf = word & ~kReaderMask;
      if (ownerHalf == owner) return SharedHold::kOwner;
      if (ownerHalf != 0 || (word & kReaderMask) == kReaderMask) return SharedHold::kRefused;
      if (m_word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return SharedHold::kCounted;
      }
    }
  }

  // The reader's short road: counts one reader when no interpreter holds the
  // word exclusively and another reader fits; otherwise changes nothing and
  // answers false (TryShared then decides, passing this interpreter's own
  // exclusive hold). One compare covers both refusals: an owner makes the
  // word at least 0x10000, a full count makes it 0xFFFF. A counted reader
  // is given back with ReleaseShared(SharedHold::kCounted).
  [[gnu::always_inline]] bool TryCountReader() {
    uint32_t word = m_word.load(std::memory_order_relaxed);
    return word < kReaderMask && m_word.compare_exchange_strong(word, word + 1, std::memory_order_acquire,
                                                                 std::memory_order_relaxed);
  }

  // The lone interpreter's roads (QuillmarVM3::Lone): while no other thread
  // can read or change the word, a plain load answers what TryCountReader
  // answers, and a plain load and store take what TryExclusive takes.
  // A read needs no count at all: nobody could see it before it went back.
  // An exclusive hold is written into the word, because it may outlast
  // lone mode (a compound assignment that calls script): ReleaseExclusive
  // ends it either way.
  [[gnu::always_inline]] bool ReaderFitsAlone() const {
    return m_word.load(std::memory_order_relaxed) < kReaderMask;
  }
  [[gnu::always_inline]] bool TryExclusiveAlone(int32_t index) {
    if (m_word.load(std::memory_order_relaxed) != 0) return false;
    m_word.store(OwnerBits(index), std::memory_order_relaxed);
    return true;
  }
  // A reader that may outlast lone mode (a native method, which may call
  // script) is counted in the word like an exclusive hold, with a plain
  // load and store; it is given back by ReleaseSharedAlone while the
  // interpreter is still alone, else by ReleaseShared(SharedHold::kCounted).
  [[gnu::always_inline]] bool TryCountReaderAlone() {
    const uint32_t word = m_word.load(std::memory_order_relaxed);
    if (word >= kReaderMask) return false;
    m_word.store(word + 1, std::memory_order_relaxed);
    return true;
  }
  [[gnu::always_inline]] void ReleaseSharedAlone() {
    const uint32_t before = m_word.load(std::memory_order_relaxed);
    assert((before & kReaderMask) != 0 && "a shared release without a counted hold");
    m_word.store(before - 1, std::memory_order_relaxed);
  }

  // Gives back what TryShared answered: only a counted hold is decremented.
  void ReleaseShared(SharedHold hold) {
    if (hold != SharedHold::kCounted) return;
    [[maybe_unused]] const uint32_t before = m_word.fetch_sub(1, std::memory_order_release);
    assert((before & kReaderMask) != 0 && "a shared release without a counted hold");
  }

  // Exclusive acquire: succeeds only on a word of 0, so also fails when the
  // caller itself already holds the word, shared or exclusively.
  bool TryExclusive(int32_t index) {
    uint32_t expected = 0;
    return m_word.compare_exchange_strong(expected, OwnerBits(index), std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }

  // Ends an exclusive hold. A plain release store, no read-modify-write:
  // while the hold exists no other thread changes the word (every acquire
  // and counted release of another holder needs the owner half to be 0),
  // so the word read here is the word replaced.
  void ReleaseExclusive() {
    [[maybe_unused]] const uint32_t before = m_word.load(std::memory_order_relaxed);
    assert((before & kReaderMask) == 0 && (before >> kOwnerShift) != 0 &&
           "an exclusive release without an exclusive hold");
    m_word.store(0, std::memory_order_release);
  }

  // The two releases for holders outside the interpreter (the engine's
  // object-lock operations), whose calls are not trusted to match an
  // acquire: each changes the word only when it holds what it gives back,
  // so a mistaken release can neither wrap the reader count into the owner
  // half nor end another interpreter's hold. True when the word changed.
  //
  // One counted reader less, only while readers are counted.
  bool ReleaseSharedIfCounted() {
    uint32_t word = m_word.load(std::memory_order_acquire);
    while ((word & kReaderMask) != 0 && (word & ~kReaderMask) == 0) {
      if (m_word.compare_exchange_weak(word, word - 1, std::memory_order_release,
                                       std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }
  // Ends an exclusive hold only when interpreter index holds it.
  bool ReleaseExclusiveOf(int32_t index) {
    uint32_t expected = OwnerBits(index);
    return m_word.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
  }

  // The current word, for inspection (tests, the debugger, assertions).
  uint32_t Load() const { return m_word.load(std::memory_order_acquire); }
  // The index of the exclusive holder, 0 when none.
  int32_t Owner() const { return static_cast<int32_t>(Load() >> kOwnerShift); }
  // The number of counted readers.
  int32_t Readers() const { return static_cast<int32_t>(Load() & kReaderMask); }

  // Clears the word of a record that no other thread can reach (a pool
  // record being handed out again).
  void Reset() { m_word.store(0, std::memory_order_relaxed); }

 private:
  static uint32_t OwnerBits(int32_t index) {
    assert(index >= 1 && index <= kMaxIndex && "interpreter indexes are 1..65535");
    return static_cast<uint32_t>(index) << kOwnerShift;
  }

  std::atomic<uint32_t> m_word{0};
};

static_assert(sizeof(LockWord) == sizeof(uint32_t), "a lock word is one 32-bit word");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "lock words must never take a lock");

#endif  // QM_ENGINE_VM_LOCKWORD_H
