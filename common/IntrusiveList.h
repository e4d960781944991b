// IntrusiveList: a doubly linked list threaded through two link fields of
// its records (`previous` and `next`, or those a Links policy names), oldest
// first.
// A record is on at most one such list at a time; the list neither
// allocates nor frees, and it is not thread-safe: its owner guards it.
#ifndef QM_COMMON_INTRUSIVE_LIST_H
#define QM_COMMON_INTRUSIVE_LIST_H

// The link fields a list uses by default. Read only where a member function
// is used, so the record's type may still be incomplete where a list of it
// is declared.
struct DefaultListLinks {
  template <typename Node>
  static Node*& Previous(Node* node) { return node->previous; }
  template <typename Node>
  static Node*& Next(Node* node) { return node->next; }
};

template <typename Node, typename Links = DefaultListLinks>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  Node* Head() const { return m_head; }
  Node* Tail() const { return m_tail; }
  bool Empty() const { return m_head == nullptr; }

  // Appends a record that is on no list.
  void Append(Node* node) {
    Links::Next(node) = nullptr;
    Links::Previous(node) = m_tail;
    if (m_tail != nullptr) {
      Links::Next(m_tail) = node;
    } else {
      m_head = node;
    }
    m_tail = node;
  }

  // Unlinks a record of this list; it is not freed.
  void Remove(Node* node) {
    Node* const previous = Links::Previous(node);
    Node* const next = Links::Next(node);
    if (previous != nullptr) {
      Links::Next(previous) = next;
    } else {
      m_head = next;
    }
    if (next != nullptr) {
      Links::Previous(next) = previous;
    } else {
      m_tail = previous;
    }
    Links::Previous(node) = nullptr;
    Links::Next(node) = nullptr;
  }

  // Empties the list and answers its first record; the records keep their
  // links, so the caller walks them through the next link.
  Node* TakeAll() {
    Node* head = m_head;
    m_head = m_tail = nullptr;
    return head;
  }

  // Appends the whole of from (first to last) at the tail; from is left empty.
  void Splice(IntrusiveList& from) {
    if (from.m_head == nullptr) return;
    if (m_tail != nullptr) {
      Links::Next(m_tail) = from.m_head;
      Links::Previous(from.m_head) = m_tail;
    } else {
      m_head = from.m_head;
    }
    m_tail = from.m_tail;
    from.m_head = from.m_tail = nullptr;
  }

 private:
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
};

#endif  // QM_COMMON_INTRUSIVE_LIST_H
