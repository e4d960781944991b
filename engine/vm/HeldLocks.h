// HeldLockList: the shared holds a property-path walk keeps on lock words
// until the node that started it ends; the interpreter's own, beside the
// lock word that everything holding an object sees (LockWord.h).
#ifndef QM_ENGINE_VM_HELDLOCKS_H
#define QM_ENGINE_VM_HELDLOCKS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LockWord.h"

// What HeldLockList::HoldShared answered.
enum class HeldLock : uint8_t {
  kHeld = 0,      // held (counted and recorded, or passed as the owner)
  kConflict = 1,  // refused by the word: raise QMSyncException
};

// The shared holds taken on member and variable handles while one node walks
// a property path. Every hold is given back by ReleaseAll when the node ends,
// on success and on failure alike; HeldLockGuard does that on every exit.
// Only counted holds are recorded: an owner's pass needs no entry. A walk
// takes one hold per path element (and one for a variable at the root), so
// the list grows with the longest path run; room for kReserved holds is made
// up front, so walks of ordinary length never allocate.
class HeldLockList {
 public:
  static constexpr size_t kReserved = 128;

  HeldLockList() { m_words.reserve(kReserved); }
  HeldLockList(const HeldLockList&) = delete;
  HeldLockList& operator=(const HeldLockList&) = delete;
  ~HeldLockList() { assert(m_words.empty() && "holds outlived their node"); }

  // Shared hold on word for interpreter index, recorded while counted.
  HeldLock HoldShared(LockWord& word, int32_t index) {
    // Room first: a failed allocation must not leave a count unrecorded.
    if (m_words.size() == m_words.capacity()) [[unlikely]] m_words.reserve(2 * m_words.capacity());
    switch (word.TryShared(index)) {
      case SharedHold::kCounted: m_words.push_back(&word); return HeldLock::kHeld;
      case SharedHold::kOwner: return HeldLock::kHeld;
      default: return HeldLock::kConflict;
    }
  }

  // Gives back every recorded hold on word (a walk that now wants the word
  // exclusively first drops its own shares of it). The entries stay as null.
  void GiveBack(LockWord& word) {
    for (LockWord*& held : m_words) {
      if (held != &word) continue;
      word.ReleaseShared(SharedHold::kCounted);
      held = nullptr;
    }
  }

  // Gives back every hold and empties the list (its room stays).
  void ReleaseAll() {
    for (LockWord* held : m_words) {
      if (held != nullptr) held->ReleaseShared(SharedHold::kCounted);
    }
    m_words.clear();
  }

  int32_t Count() const { return static_cast<int32_t>(m_words.size()); }

 private:
  std::vector<LockWord*> m_words;  // the counted holds; null once given back
};

// Releases a held-lock list when the scope that walks a path ends, however
// it ends.
class HeldLockGuard {
 public:
  explicit HeldLockGuard(HeldLockList& list) : m_list(list) {}
  ~HeldLockGuard() { m_list.ReleaseAll(); }
  HeldLockGuard(const HeldLockGuard&) = delete;
  HeldLockGuard& operator=(const HeldLockGuard&) = delete;

 private:
  HeldLockList& m_list;
};

#endif  // QM_ENGINE_VM_HELDLOCKS_H
