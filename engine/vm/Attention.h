// Attention: the one word per interpreter that the dispatch loop polls
// between nodes, and the signals that raise it.
//
// While an interpreter's word is 0 a node runs with no other check. Whatever
// the interpreter must act on between two nodes raises the word:
//  - the collector's stop flag and epochs are NoticedAtomic values: every
//    write raises the word of every interpreter of the engine (AttentionBoard);
//  - an attached debugger keeps a standing bit (DebuggerSlot) for as long as
//    it is set, since its line events need a look at every node.
// The loop lowers the transient bit first and only then makes the separate
// checks (epochs, debugger, stop flag), so a raise is never lost: one that
// comes after the lowering leaves the word up for the next node, and one
// before it is ordered before the checks (release raise, acquire lowering).
//
// Raising takes the board's lock, a leaf lock that nothing else is taken
// under; it happens on timer ticks, a full pass request and interpreter
// creation, never on a node path.
#ifndef QM_ENGINE_VM_ATTENTION_H
#define QM_ENGINE_VM_ATTENTION_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class DebugHooks;

// Bits of an attention word.
inline constexpr uint32_t kAttentionRaised = 1u;    // a signal changed: look at each of them
inline constexpr uint32_t kAttentionDebugger = 2u;  // a debugger is attached: look at every node

// The attention words of the interpreters of one engine.
class AttentionBoard {
 public:
  // word is raised at once (a new interpreter catches up with the epochs)
  // and on every RaiseAll until Leave.
  void Join(std::atomic<uint32_t>& word) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_words.push_back(&word);
    word.fetch_or(kAttentionRaised, std::memory_order_release);
  }
  void Leave(std::atomic<uint32_t>& word) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::erase(m_words, &word);
  }
  void RaiseAll() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (std::atomic<uint32_t>* word : m_words) word->fetch_or(kAttentionRaised, std::memory_order_release);
  }

 private:
  std::mutex m_lock;
  std::vector<std::atomic<uint32_t>*> m_words;  // not owned: each interpreter's own
};

// An atomic value whose every write raises the attention of every
// interpreter of its board, after the write, and wakes the threads waiting
// for it to change. Reads are plain atomic loads.
template <typename T>
class NoticedAtomic {
 public:
  NoticedAtomic(AttentionBoard& board, T initial) : m_board(board), m_value(initial) {}
  NoticedAtomic(const NoticedAtomic&) = delete;
  NoticedAtomic& operator=(const NoticedAtomic&) = delete;

  T load(std::memory_order order = std::memory_order_seq_cst) const { return m_value.load(order); }
  void store(T value, std::memory_order order = std::memory_order_seq_cst) {
    m_value.store(value, order);
    m_value.notify_all();
    m_board.RaiseAll();
  }
  T fetch_add(T delta, std::memory_order order = std::memory_order_seq_cst) {
    const T previous = m_value.fetch_add(delta, order);
    m_value.notify_all();
    m_board.RaiseAll();
    return previous;
  }
  // Blocks while the value is old; the write that changes it wakes the
  // caller at once (no wake-up is lost between the look and the sleep).
  void wait(T old) const { m_value.wait(old, std::memory_order_seq_cst); }
  NoticedAtomic& operator=(T value) {
    store(value);
    return *this;
  }
  operator T() const { return load(); }

 private:
  AttentionBoard& m_board;
  std::atomic<T> m_value;
};

// An interpreter's debugger pointer: setting one raises the standing
// debugger bit of the interpreter's word, clearing it lowers the bit. Set on
// the interpreter's own thread, before script runs on it.
class DebuggerSlot {
 public:
  explicit DebuggerSlot(std::atomic<uint32_t>& attention) : m_attention(attention) {}
  DebuggerSlot(const DebuggerSlot&) = delete;
  DebuggerSlot& operator=(const DebuggerSlot&) = delete;

  DebuggerSlot& operator=(DebugHooks* hooks) {
    m_hooks = hooks;
    if (hooks != nullptr) {
      m_attention.fetch_or(kAttentionDebugger | kAttentionRaised, std::memory_order_release);
    } else {
      m_attention.fetch_and(~kAttentionDebugger, std::memory_order_relaxed);
    }
    return *this;
  }
  operator DebugHooks*() const { return m_hooks; }
  DebugHooks* operator->() const { return m_hooks; }

 private:
  std::atomic<uint32_t>& m_attention;
  DebugHooks* m_hooks = nullptr;
};

#endif  // QM_ENGINE_VM_ATTENTION_H
