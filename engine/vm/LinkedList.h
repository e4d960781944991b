// LinkedList: the intrusive list threaded through its records' own m_next
// and m_prev fields, with its count, and the pass of deferred freeing that
// the pools run over such lists. The object pools' lists are built on it;
// a record is on at most one such list at a time.
//
// It neither allocates nor frees: the list that derives from it decides what
// happens to its records. Not thread-safe: one owning thread at a time.
#ifndef QM_ENGINE_VM_LINKEDLIST_H
#define QM_ENGINE_VM_LINKEDLIST_H

#include <cstdint>

#include "IntrusiveList.h"

template <typename Node>
class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  Node* Head() const { return m_list.Head(); }
  Node* Tail() const { return m_list.Tail(); }
  int32_t Count() const { return m_count; }
  bool Empty() const { return m_list.Empty(); }

  // Appends a record that is on no list.
  void Append(Node* node) {
    m_list.Append(node);
    ++m_count;
  }

  // Unlinks a record of this list; it is not freed.
  void Remove(Node* node) {
    m_list.Remove(node);
    --m_count;
  }

  // Appends the whole of from (first to last) at the tail and adds its
  // count; from is left empty.
  void TakeAll(LinkedList& from) {
    m_list.Splice(from.m_list);
    m_count += from.m_count;
    from.m_count = 0;
  }

  // One pass of deferred freeing, head to tail. A record's count is read
  // once: above 0, its unreferenced-pass counter is reset and the record is
  // handed to referenced; at 0 or below, the counter is incremented and, when
  // it reaches 2 (the second consecutive pass that found the record
  // unreferenced), the record is handed to unreferenced, which must take it
  // off this list. Either callback may move the record to another list.
  template <typename Referenced, typename Unreferenced>
  void RunDeferredPass(Referenced&& referenced, Unreferenced&& unreferenced) {
    Node* node = m_list.Head();
    while (node != nullptr) {
      Node* next = node->m_next;
      if (node->GetRefCount() > 0) {
        node->m_unreferencedPasses = 0;
        referenced(node);
      } else if (++node->m_unreferencedPasses >= 2) {
        unreferenced(node);
      }
      node = next;
    }
  }

 protected:
  ~LinkedList() = default;

 private:
  // The records' own m_prev and m_next (this class is their friend).
  struct Links {
    static Node*& Previous(Node* node) { return node->m_prev; }
    static Node*& Next(Node* node) { return node->m_next; }
  };

  IntrusiveList<Node, Links> m_list;
  int32_t m_count = 0;
};

#endif  // QM_ENGINE_VM_LINKEDLIST_H
