// IntrusiveList: a doubly linked list threaded through its records' own
// `previous` and `next` fields, oldest first. A record is on at most one
// such list at a time; the list neither allocates nor frees, and it is not
// thread-safe: its owner guards it.
#ifndef QM_COMMON_INTRUSIVE_LIST_H
#define QM_COMMON_INTRUSIVE_LIST_H

template <typename Node>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  Node* Head() const { return m_head; }
  bool Empty() const { return m_head == nullptr; }

  // Appends a record that is on no list.
  void Append(Node* node) {
    node->next = nullptr;
    node->previous = m_tail;
    if (m_tail != nullptr) {
      m_tail->next = node;
    } else {
      m_head = node;
    }
    m_tail = node;
  }

  // Unlinks a record of this list; it is not freed.
  void Remove(Node* node) {
    if (node->previous != nullptr) {
      node->previous->next = node->next;
    } else {
      m_head = node->next;
    }
    if (node->next != nullptr) {
      node->next->previous = node->previous;
    } else {
      m_tail = node->previous;
    }
    node->previous = node->next = nullptr;
  }

  // Empties the list and answers its first record; the records keep their
  // links, so the caller walks them through `next`.
  Node* TakeAll() {
    Node* head = m_head;
    m_head = m_tail = nullptr;
    return head;
  }

 private:
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
};

#endif  // QM_COMMON_INTRUSIVE_LIST_H
