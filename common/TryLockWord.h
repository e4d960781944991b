// TryLockWord: a reader-writer word that never waits, for state that
// several threads may read at once and one thread changes while nobody
// reads it. A refused hold is final for that call: the caller reports it
// (a script's SyncException) instead of waiting, so the word can be held
// across calls into the engine and across waits on the network without
// anyone ever waiting for it.
//
// Layout of the word:
//   bits 0-15  number of readers (at most 65535; one more is refused, so the
//              count never carries into the writer bit);
//   bit 16     the writer mark 0x10000; any bit of the upper half blocks
//              readers.
// Acquires have acquire order and releases release order, so whatever the
// previous holder wrote is visible to the next one.
#ifndef QM_COMMON_TRY_LOCK_WORD_H
#define QM_COMMON_TRY_LOCK_WORD_H

#include <atomic>
#include <cstdint>

class TryLockWord {
 public:
  // False while a writer holds the word, or while 65535 readers do.
  bool BeginRead() {
    int32_t word = m_word.load(std::memory_order_relaxed);
    for (;;) {
      if ((static_cast<uint32_t>(word) & 0xFFFF0000u) != 0 || (word & 0xFFFF) == 0xFFFF) return false;
      if (m_word.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  void EndRead() { m_word.fetch_sub(1, std::memory_order_release); }
  // False while any hold exists.
  bool BeginWrite() {
    int32_t expected = 0;
    if (m_word.load(std::memory_order_relaxed) != 0) return false;
    return m_word.compare_exchange_strong(expected, 0x10000, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void EndWrite() { m_word.exchange(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> m_word{0};
};

#endif  // QM_COMMON_TRY_LOCK_WORD_H
