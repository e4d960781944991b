// The built-in containers "Array", "List" and "Map": their native states,
// which other parts of the engine read and fill directly (the JSON
// conversion, the calls by name; the debugger reads them only through the
// walk they offer, ContainerWalk.h), the foreach guard they share, and the
// Map's key numbers.
//
// Ownership: every IQMObject* kept in a state is a black handle (PaintBlack,
// or a handed-out handle painted black) that holds exactly one reference of
// its value and belongs to the container; it is released once, with
// IQuillmar::ReleaseQMObject, when it leaves the container or the container
// is freed, and the class's GC hook reports it while it is kept. Code outside
// the containers that appends to a state must keep this invariant (use the
// Append/Insert helpers below) and must leave the guard alone.
//
// Foreach guard: a running foreach holds its container through the guard
// word rather than the object's lock word, which the interpreter only holds
// around each single step. Reading loops share it (low 16 bits count them),
// a deleting loop owns it (the value 0x10000). While the guard is non-zero
// the methods that remove elements or empty the container refuse with
// "ForEachException"; adding, inserting and replacing stay allowed, so a
// loop's iterator must survive them: the Array iterator works by index, the
// List iterator by node, which insertion never invalidates, and the Map
// iterator by key number and sequence number, which name an entry for as
// long as it lives.
//
// Threads: a state is used under its object's lock word (methods and
// subscripts) or by one running loop's steps; the guard alone is shared
// between interpreters without the lock word and changes only atomically.
#ifndef QM_ENGINE_BUILTINS_QMCONTAINERS_H
#define QM_ENGINE_BUILTINS_QMCONTAINERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <type_traits>
#include <vector>

#include "IQMObject.h"

class IQuillmar;

// The guard word every container state ends with.
class ForEachGuard {
 public:
  static constexpr uint32_t kDeleting = 0x10000u;  // a deleting loop owns the container
  static constexpr uint32_t kReaderMask = 0xFFFFu;

  ForEachGuard() = default;
  ForEachGuard(const ForEachGuard&) = delete;
  ForEachGuard& operator=(const ForEachGuard&) = delete;

  // A loop starts: a deleting loop needs the word to be 0 and takes it; a
  // reading loop needs no deleting owner and counts itself (refused at 65535
  // readers, so the count never reaches the owner bit). False: refused,
  // nothing changed.
  bool TryBegin(bool deleting);
  // A loop that TryBegin admitted ends (once): gives back what it took.
  void End(bool deleting);
  // Whether any loop is running: removing methods then refuse.
  bool Busy() const { return m_word.load(std::memory_order_acquire) != 0; }
  uint32_t Word() const { return m_word.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> m_word{0};
};

// ---- Array ----

// The state of an "Array" object: its elements in script order.
struct QMArrayStruct {
  std::vector<IQMObject*> elements;  // black handles owned by the array
  ForEachGuard guard;

  // Appends handle and paints it black; the array owns it from then on. A
  // failed append (no memory) leaves the handle with its owner.
  void Append(IQMObject* handle) {
    // The first buffer takes what the smallest heap block holds anyway, so
    // a small array does not reallocate for its second and third element.
    if (elements.capacity() == 0) elements.reserve(kFirstCapacity);
    elements.push_back(handle);
    handle->PaintBlack();
  }
  // Filling a new array with many elements at once (a split's pieces, made
  // black straight from the pools): MakeRoomForFill makes room for one more
  // element, doubling the buffer from kFirstFillCapacity, and answers false,
  // with nothing changed, when there is no memory for it; AppendFilled then
  // appends a handle that is black already, which cannot fail.
  bool MakeRoomForFill() { return elements.size() < elements.capacity() || GrowForFill(); }
  void AppendFilled(IQMObject* handle) { elements.push_back(handle); }
  bool Empty() const { return elements.empty(); }
  // Releases every element and empties the array (the guard is not asked).
  void ReleaseAll(IQuillmar* engine);
  // After elements left: once a quarter or less of the buffer is in use, the
  // buffer shrinks to the elements (a failed shrink keeps it). Growth doubles,
  // so adding and removing around one size never reallocates each time.
  void GiveBackExcess() {
    if (elements.capacity() > kKeptCapacity && elements.size() <= elements.capacity() / 4) elements.shrink_to_fit();
  }
  static constexpr size_t kKeptCapacity = 16;  // a buffer this small is kept
  static constexpr size_t kFirstCapacity = 3;  // elements of a first buffer
  static constexpr size_t kFirstFillCapacity = 16;  // elements of a fill's first buffer

 private:
  bool GrowForFill();
};

// ---- List ----

// The links of a circular doubly linked list. The state's sentinel is one of
// them: its next is the first node and its prev the last, both the sentinel
// itself when the list is empty.
struct QMListLink {
  QMListLink* prev = nullptr;
  QMListLink* next = nullptr;
};

// One element of a list.
struct QMListNode : QMListLink {
  IQMObject* value = nullptr;  // black handle owned by the list
};

// The state of a "List" object.
struct QMListStruct {
  QMListStruct() { sentinel.prev = sentinel.next = &sentinel; }
  QMListStruct(const QMListStruct&) = delete;
  QMListStruct& operator=(const QMListStruct&) = delete;

  QMListLink sentinel;             // prev: the last node, next: the first node
  int32_t count = 0;               // elements
  QMListLink* cursor = &sentinel;  // the cursor's node; the sentinel: on no element
  ForEachGuard guard;

  QMListLink* First() { return sentinel.next; }
  QMListLink* Last() { return sentinel.prev; }
  bool IsSentinel(const QMListLink* link) const { return link == &sentinel; }
  // The element of a link that is not the sentinel.
  static QMListNode* NodeOf(QMListLink* link) { return static_cast<QMListNode*>(link); }

  // Paints handle black and puts it into a new node right before position
  // (the sentinel: at the back); count + 1. The list owns the handle.
  void InsertBefore(QMListLink* position, IQMObject* handle);
  // Unlinks and frees the node of link (not the sentinel) and answers its
  // value handle, which the caller now releases; count - 1. The cursor is
  // not touched.
  IQMObject* Unlink(QMListLink* link);
  bool Empty() const { return count == 0; }
  // Releases every element, frees the nodes and puts the cursor on no
  // element (the guard is not asked).
  void ReleaseAll(IQuillmar* engine);
};

// ---- Map ----

// One entry of a map: the key and value handles it was stored with, both
// black and owned by the map.
struct MapValue {
  IQMObject* key = nullptr;
  IQMObject* value = nullptr;
};

// Where a map's leaf buffers come from: a full leaf's buffer (the size
// nearly every leaf of a large map has) from a record arena of such buffers,
// whose blocks grow to huge pages, so a large map costs a page fault per
// 2 MiB rather than per 4 KiB; any other size from the heap. A freed full
// buffer is kept for the next leaf of any map.
void* AllocateLeafBuffer(size_t bytes);
void FreeLeafBuffer(void* buffer, size_t bytes);

template <typename T>
struct LeafAllocator {
  using value_type = T;
  LeafAllocator() = default;
  template <typename U>
  LeafAllocator(const LeafAllocator<U>&) {}  // NOLINT: converts as std::allocator does
  T* allocate(size_t n) { return static_cast<T*>(AllocateLeafBuffer(n * sizeof(T))); }
  void deallocate(T* buffer, size_t n) { FreeLeafBuffer(buffer, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LeafAllocator<U>&) const {
    return true;
  }
};

// An entry with its key number (first) beside it.
struct QMMapEntry {
  int64_t first;
  MapValue second;
};

// A Map key's identity, read from its value: keys of one number are one key
// only when their views are equal. kind: the value's type code, uint folded
// into int; word: an int's or uint's low 32 bits, a float's bit pattern, a
// long's value, an object's address, a function's bound object; length: a
// string's byte count, a function's index; bytes: a string's bytes.
struct QMMapKey {
  int32_t kind = 0;
  uint32_t length = 0;
  uint64_t word = 0;
  const char* bytes = nullptr;
};

// The keys of a map's entries that follow another entry of their number,
// with each one's sequence number (QMMapEntries::SeqAt): a tree ordered by
// the keys' own values (kind, then value; strings by length, then bytes), so
// a key among any number of others of its number is found in logarithmic
// time by comparisons alone, whatever numbers an attacker makes its keys
// share. A node keeps its key's view (a string's bytes are those of the
// entry's stored key handle, which the map keeps), so that a comparison
// reads no handle; replacing the stored key handle must repoint the view
// before the old handle goes.
struct QMMapIndexed {
  mutable QMMapKey key;
  uint64_t seq;
};
struct QMMapKeyOrder {
  using is_transparent = void;
  bool operator()(const QMMapIndexed& a, const QMMapIndexed& b) const;
  bool operator()(const QMMapIndexed& a, const QMMapKey& b) const;
  bool operator()(const QMMapKey& a, const QMMapIndexed& b) const;
};
using QMMapKeyIndex = std::set<QMMapIndexed, QMMapKeyOrder>;

// The entries of a map, ordered by key number (read as signed), and entries
// of one key number in insertion order. They are kept in sorted leaves of at
// most kLeafCapacity entries, each leaf a contiguous buffer, with the leaves
// in order in one vector: a lookup is a binary search over the leaves' first
// numbers (kept in an array of their own, so the search reads 8 bytes a leaf)
// and one within a leaf, and an entry costs its 24 bytes plus the leaf's free
// room, not a tree node of its own. Appending past the largest number fills
// leaves to the brim, so a map filled in key order is dense.
//
// Runs: an entry put under a number that has entries already goes after
// them and gets a sequence number (SeqAt) above every one given before in
// this map; the first entry put under a number with none gets 0. So the
// entries of one number are in ascending sequence order, and (number,
// sequence) names an entry for as long as it lives, whatever moves around
// it: lower_bound(number, seq) finds it by binary search, never by a walk
// over the entries of its number. Sequence numbers are kept beside the
// leaves that hold any but 0 (a leaf's array of kLeafCapacity, made when
// its first such entry comes); a map whose numbers never repeat keeps no
// more than a null pointer for them.
//
// Positions (iterator) are (leaf, slot) pairs: any insertion or erasure may
// move entries, so a position is good only until the next structural change;
// Version() counts those changes so that a holder can tell.
class QMMapEntries {
 public:
  static constexpr size_t kLeafCapacity = 128;

  template <bool Const>
  class Position {
   public:
    using Owner = std::conditional_t<Const, const QMMapEntries, QMMapEntries>;
    using Entry = std::conditional_t<Const, const QMMapEntry, QMMapEntry>;
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = QMMapEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Position() = default;
    Position(Owner* owner, size_t leaf, size_t slot) : m_owner(owner), m_leaf(leaf), m_slot(slot) {}
    operator Position<true>() const { return Position<true>(m_owner, m_leaf, m_slot); }  // NOLINT

    Entry& operator*() const { return m_owner->m_leaves[m_leaf][m_slot]; }
    Entry* operator->() const { return &**this; }
    Position& operator++() {
      if (++m_slot == m_owner->m_leaves[m_leaf].size()) {
        ++m_leaf;
        m_slot = 0;
      }
      return *this;
    }
    Position& operator--() {
      if (m_slot == 0) {
        --m_leaf;
        m_slot = m_owner->m_leaves[m_leaf].size();
      }
      --m_slot;
      return *this;
    }
    bool operator==(const Position& other) const { return m_leaf == other.m_leaf && m_slot == other.m_slot; }

   private:
    friend class QMMapEntries;
    Owner* m_owner = nullptr;
    size_t m_leaf = 0;  // the number of leaves: the end position
    size_t m_slot = 0;
  };
  using iterator = Position<false>;
  using const_iterator = Position<true>;

  QMMapEntries() = default;
  QMMapEntries(const QMMapEntries&) = delete;
  QMMapEntries& operator=(const QMMapEntries&) = delete;

  iterator begin() { return iterator(this, 0, 0); }
  iterator end() { return iterator(this, m_leaves.size(), 0); }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, m_leaves.size(), 0); }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  uint64_t Version() const { return m_version; }
  // Whether an entry under an int key's number (0x70000000 in the high half)
  // may hold a key of another kind: only a string of 256 MiB or more forms
  // such a number. While it is false, the entry under an int's number is
  // that int's entry and a lookup need not read the stored key.
  bool MixedIntNumbers() const { return m_mixedIntNumbers; }

  // The first entry of key number number, or the first of a larger number
  // (end() when there is none).
  iterator lower_bound(int64_t number);
  // The entry of key number number and sequence number seq when there is
  // one; otherwise the first entry after where it would stand.
  iterator lower_bound(int64_t number, uint64_t seq);
  // The first entry of a larger key number than number (end() when there is
  // none): the place right after every entry of number.
  iterator upper_bound(int64_t number);
  // The first entry of key number number, or end().
  iterator find(int64_t number) {
    const iterator found = lower_bound(number);
    return found != end() && found->first == number ? found : end();
  }
  // The sequence number of the entry at position (not end()).
  uint64_t SeqAt(const_iterator position) const {
    if (m_runs == nullptr || m_runs->seqs.empty()) return 0;
    const uint64_t* seqs = m_runs->seqs[position.m_leaf].get();
    return seqs == nullptr ? 0 : seqs[position.m_slot];
  }
  // Stores entry after every entry of its number; the position of the new entry.
  iterator insert(int64_t number, const MapValue& entry);
  // The same where position is already known to be the place right after
  // every entry of number (upper_bound(number)): no second search.
  iterator insert(iterator position, int64_t number, const MapValue& entry);
  // Erases the entry at position (not end()); the position of the entry that
  // followed it (or end()).
  iterator erase(iterator position);
  // Drops every entry (their handles are the caller's to release first) and
  // the key index.
  void clear();
  // Fills an empty map with count entries given in ascending number order
  // (entries of one number in the order they keep), in full leaves: one
  // allocation per leaf where inserting one by one grows each leaf in steps.
  void assign_sorted(const QMMapEntry* items, size_t count);

  // The index of the keys after the first of their number (QMMapKeyIndex),
  // which QMMapStruct keeps; null while no number has had a second entry.
  // It lives beside the sequence numbers it refers to and is dropped with
  // them by clear(); no other method of this class touches it.
  QMMapKeyIndex* KeyIndex() { return m_runs == nullptr ? nullptr : &m_runs->index; }

 private:
  using Leaf = std::vector<QMMapEntry, LeafAllocator<QMMapEntry>>;  // never empty; at most kLeafCapacity entries

  // What only maps with a repeated number need, made with the first entry
  // that gets a sequence number.
  struct Runs {
    // Per leaf (as many as m_leaves once the first array is made): the
    // sequence numbers of its entries by slot, or null when all are 0.
    std::vector<std::unique_ptr<uint64_t[]>> seqs;
    uint64_t lastSeq = 0;  // the largest sequence number given
    QMMapKeyIndex index;
  };

  // An empty leaf with room for kLeafCapacity entries: a leaf made once the
  // map outgrew its first one takes its full size at once rather than
  // growing there in steps (halves of a split leaf regain the other half
  // soon; the lower half keeps its buffer anyway).
  static Leaf FullLeaf() {
    Leaf leaf;
    leaf.reserve(kLeafCapacity);
    return leaf;
  }
  // Stores entry at slot of leaf, the place after every entry of number.
  iterator InsertAt(size_t leaf, size_t slot, int64_t number, const MapValue& entry);
  // The sequence number for an entry of number put right after the entry
  // before it, which is before (null: none).
  uint64_t NextSeq(const QMMapEntry* before, int64_t number) {
    return before == nullptr || before->first != number ? 0 : NewSeq();
  }
  // A sequence number above every one given (the runs' state made first).
  uint64_t NewSeq();
  // The sequence number array of leaf, made (all 0) when it has none.
  uint64_t* SeqsOf(size_t leaf);
  // The leaf's sequence number array, or null (all 0).
  uint64_t* SeqsIfAny(size_t leaf) const {
    return m_runs == nullptr || m_runs->seqs.empty() ? nullptr : m_runs->seqs[leaf].get();
  }
  // A leaf was put at index leaf (seqs its array, null for all 0) or taken
  // from there: the arrays follow, once there are any.
  void LeafAdded(size_t leaf, std::unique_ptr<uint64_t[]> seqs) {
    if (m_runs != nullptr && !m_runs->seqs.empty()) AddSeqs(leaf, std::move(seqs));
  }
  void LeafRemoved(size_t leaf) {
    if (m_runs != nullptr && !m_runs->seqs.empty()) RemoveSeqs(leaf);
  }
  void AddSeqs(size_t leaf, std::unique_ptr<uint64_t[]> seqs);
  void RemoveSeqs(size_t leaf);

  // Notes an entry of another kind under an int key's number.
  void NoteKind(const QMMapEntry& item);

  std::vector<int64_t> m_firsts;  // m_leaves[i][0].first for every leaf i
  std::vector<Leaf> m_leaves;
  size_t m_size = 0;
  uint64_t m_version = 0;
  std::unique_ptr<Runs> m_runs;     // null until a number has a second entry
  bool m_mixedIntNumbers = false;  // set for good once such an entry came (cleared by clear())
};

// Where a key stands in a map, or would stand (QMMapStruct::Seek).
struct QMMapPlace {
  QMMapEntries::iterator at;  // the key's entry (found), else the place right after the entries of its number
  bool found = false;
  // Whether the key index was searched for the key: then indexAt is where
  // the key is or would go in it, for as long as the map stays unchanged.
  bool indexed = false;
  QMMapKeyIndex::iterator indexAt;
};

// The state of a "Map" object: entries ordered by key number read as a
// signed 64-bit integer. A key number is a hash: keys of one number are one
// key only when their values are equal (same kind, same bytes or value);
// keys that merely share a number sit side by side in insertion order. The
// first entry of a number is compared with the key sought; any later one is
// found through the key index (QMMapKeyIndex), so that no lookup walks the
// entries of a number.
struct QMMapStruct {
  using Entries = QMMapEntries;
  Entries entries;
  ForEachGuard guard;

  // Paints both handles black and stores them under keyNumber when no entry
  // has an equal key yet; false (nothing painted or kept) otherwise.
  bool Insert(int64_t keyNumber, IQMObject* key, IQMObject* value);
  // The entry whose key equals key (of key number keyNumber), or end().
  Entries::iterator Find(int64_t keyNumber, const IQMObject* key);
  // Where the entry whose key equals key (of key number keyNumber) is, or
  // where such a key is inserted.
  QMMapPlace Seek(int64_t keyNumber, const IQMObject* key);
  // The entry of the string key of length bytes, or end().
  Entries::iterator FindString(const char* bytes, int32_t length);
  // Where the string key of length bytes (0 or more) is, or is inserted.
  QMMapPlace SeekString(const char* bytes, int32_t length);
  // The entry of the int (or uint) key of these bits, or end().
  Entries::iterator FindInt(uint32_t bits);
  // Paints both handles black and stores them at place, which Seek answered
  // for keyNumber and this key (not found) with the map unchanged since; the
  // new entry's position.
  Entries::iterator Add(const QMMapPlace& place, int64_t keyNumber, IQMObject* key, IQMObject* value);
  // Puts key and value (painted black) in the place of the entry at
  // position, whose key equals key; answers the handles it held, which the
  // caller now releases.
  MapValue Replace(Entries::iterator position, IQMObject* key, IQMObject* value);
  // Takes the entry at position out (its handles are the caller's to release
  // afterwards, not before: its key is read here); the position of the entry
  // that followed it.
  Entries::iterator Erase(Entries::iterator position);
  // Fills the empty map with count entries of distinct keys in ascending
  // number order (those of one number in the order they keep); the map then
  // owns their handles, which are black already.
  void Fill(const QMMapEntry* items, size_t count);
  bool Empty() const { return entries.empty(); }
  // Releases every key and value and empties the map (the guard is not asked).
  void ReleaseAll(IQuillmar* engine);

 private:
  inline QMMapPlace SeekKey(int64_t keyNumber, const QMMapKey& key);
  // SeekKey's part for a key that is not the first of its number.
  void SeekInRun(int64_t keyNumber, const QMMapKey& key, QMMapPlace& place);
  inline Entries::iterator FindKey(int64_t keyNumber, const QMMapKey& key);
};

// The key number of a value as a Map key. rejected is set true (and 0 is
// answered) for values that cannot be keys: null, a null handle and unknown
// type codes; it is left untouched otherwise.
uint64_t GetParmHash(const IQMObject* key, bool& rejected);

// The key number of a string key of length bytes (NUL bytes included): what
// GetParmHash gives a string value with those bytes.
uint64_t GetStringParmHash(const char* bytes, int32_t length);

// The key numbers of an int (or uint) key and of a float key given by its bit
// pattern, as GetParmHash forms them.
uint64_t GetIntParmHash(uint32_t bits);
uint64_t GetFloatParmHash(uint32_t bits);

#endif  // QM_ENGINE_BUILTINS_QMCONTAINERS_H
