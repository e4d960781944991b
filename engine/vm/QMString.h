// QMString, StringList and StringGC: the script's immutable byte strings and
// the per-interpreter pool that makes, interns and frees them.
//
// A QMString is filled once and never changed. Its bytes are always followed
// by a NUL, also when they hold NUL bytes of their own, so its text can go to
// C functions directly. Texts of at most 3 bytes sit in the record itself;
// longer ones live in a heap block of length + 1 bytes owned by the record.
// A string made by a pool carries its text right after the record, in one
// allocation: a block of its own, or a place in a slab of a StringRun.
//
// Interning. Every interpreter owns one StringGC. A string made from a
// NUL-terminated text is found again by its text (text table, by a 64-bit
// hash of the text, then compared); a string made from a byte range is found
// again by a 64-bit key of its bytes (key table) and then compared byte for
// byte. Both tables hold only string pointers and keys, never a copy of a
// text, and a string knows its place so that taking it off hashes nothing.
// Two different ranges can share a key: the second one is still made, but
// it stays off the key table, so the first one stays findable. Text mode
// and byte mode never share a string, except the empty string, which is
// always the text-mode one. Strings made for one use (concatenations, the
// results of native code) skip the tables altogether: nothing hashes their
// text, and since every comparison of two strings reads their bytes, no
// script tells them from interned ones.
//
// Deferred freeing. Dropping the last reference only brings the count to 0
// (or below). A string pass walks the pool's list and frees a string on the
// second consecutive pass that finds it unreferenced; a string that gained a
// reference in between (for example by being interned again) starts over.
// Only the thread that owns the list frees its strings; other threads only
// change counts.
//
// Invariants:
//  - a string is on exactly one list: its pool's young list or, after its
//    interpreter ended, the collection thread's string list; program
//    constants are on no list and are never freed by a pass;
//  - a string is in at most one table of its pool, and a table entry always
//    refers to a string on that pool's list;
//  - no string is longer than kQMStringMaxLength bytes, so every length fits
//    the 32-bit fields and the int32 length parameters of the engine.
#ifndef QM_ENGINE_VM_QMSTRING_H
#define QM_ENGINE_VM_QMSTRING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "AllocationPacer.h"
#include "RefObj.h"

// The longest string the engine makes, in bytes.
inline constexpr size_t kQMStringMaxLength = INT32_MAX;

// Adds two byte counts for a string that joins them. True, with the sum in
// total, when the sum neither wraps size_t nor passes kQMStringMaxLength;
// false (total untouched) otherwise. Every operation that sizes a string from
// its operands uses it before it allocates.
bool CheckedStringLength(size_t left, size_t right, size_t& total);

class QMString : public RefObj {
 public:
  // Texts up to this length are stored inline.
  static constexpr uint32_t kInlineMax = 3;

  // A pool's string and its long text are one allocation (the text right
  // after the record); a string made by new owns a separate block. Every
  // kind goes with delete, which gives a string carved from a slab back to
  // its slab (StringRun) and any other to the heap. The allocation function
  // is compiled beside the destroying delete, not inline: a compiler that
  // checks allocations against deallocations then sees the class's own pair
  // wherever a string is made by new and deleted, never the global new an
  // inline one would show it.
  static void* operator new(size_t size);
  static void operator delete(void* record);
  static void operator delete(QMString* string, std::destroying_delete_t);

  // An empty text, count 0, bytes flag 0, on no list.
  QMString();
  ~QMString();  // frees a separate heap block of a long text

  QMString(const QMString&) = delete;
  QMString& operator=(const QMString&) = delete;

  // Fills the string with text up to its first NUL; the bytes flag stays as
  // it is. A null text fills the empty text. False, and the string unchanged,
  // when the text is longer than kQMStringMaxLength.
  bool SetString(const char* text);
  // Fills the string with exactly length bytes (NUL bytes included) and sets
  // the bytes flag. False, and the string unchanged, for a negative length.
  bool SetBytes(const char* bytes, int32_t length);

  // The bytes, NUL-terminated at GetLength().
  const char* GetText() const { return m_length <= kInlineMax ? m_text.inlineText : m_text.heapText; }
  uint32_t GetLength() const { return m_length; }
  std::string_view View() const { return {GetText(), m_length}; }
  // True for a string made from a byte range (interned by key).
  bool IsBytes() const { return (m_flags & kBytesFlag) != 0; }
  // The text up to its first NUL. A text-mode string holds no NUL, so only
  // a byte-mode one is searched.
  std::string_view TextView() const { return IsBytes() ? BytesTextView() : View(); }
  // The following string of the list it is on, null at the tail.
  QMString* Next() const { return m_next; }

 private:
  friend class StringList;
  friend class StringTable;
  friend class StringGC;
  friend class StringRoom;
  friend class StringRun;

  // Bytes of the allocation that holds a string of length bytes made by
  // its pool: the record, and a long text with its NUL after it.
  static size_t BlockBytes(uint32_t length) {
    return sizeof(QMString) + (length > kInlineMax ? static_cast<size_t>(length) + 1 : 0);
  }
  // Makes, in block (BlockBytes(length) bytes or more, blockUnits of them
  // kept for reuse, 0 when none), a string of count 1 with room for length
  // bytes and their NUL, which is written. The caller writes the bytes.
  static QMString* MakeInBlock(void* block, uint32_t length, uint8_t blockUnits);
  char* MutableText() { return m_length <= kInlineMax ? m_text.inlineText : m_text.heapText; }
  // TextView of a byte-mode string: up to its first NUL.
  std::string_view BytesTextView() const;
  // Replaces the content with length bytes of data (length already checked).
  void Fill(const char* data, uint32_t length);
  // True when a long text is a block of its own (not after the record).
  bool OwnsBlock() const { return m_length > kInlineMax && (m_flags & kTailTextFlag) == 0; }

  static constexpr uint8_t kBytesFlag = 1;     // made from a byte range
  static constexpr uint8_t kTailTextFlag = 2;  // the long text follows the record
  static constexpr uint8_t kInTableFlag = 4;   // in one of its pool's tables

  // Where the string's table search starts while it is in one of its pool's
  // tables (StringTable::Home of its key), so that taking it off hashes
  // nothing. Declared first: it fills the room the 32-bit count leaves
  // before the pointer-aligned text.
  uint32_t m_tableHome = 0;
  union Text {
    char inlineText[4];  // length <= kInlineMax: the bytes and their NUL
    char* heapText;      // otherwise: owned block of length + 1 bytes
  } m_text;
  // The inline threshold is part of the string's observable behaviour; it
  // stays 3 bytes even where the pointer member leaves room for more.
  static_assert(sizeof(Text::inlineText) == kInlineMax + 1, "inline text and its NUL fill the inline area");

  uint32_t m_length = 0;             // bytes, without the terminating NUL
  uint8_t m_flags = 0;               // k...Flag bits
  uint8_t m_unreferencedPasses = 0;  // consecutive passes that found count <= 0
  uint8_t m_blockUnits = 0;          // a reusable block of this many StringBlocks units; 0: not
  uint8_t m_slabShift = 0;           // carved from a slab of 2^m_slabShift bytes; 0: not
  QMString* m_next = nullptr;        // link in the owning list
};

// A singly linked list of strings through the strings' own next links, with
// its tail and count: one link per string. The list owns its strings: a
// pass or the destructor deletes them. Not thread-safe: one owning thread at
// a time (an interpreter, or the collection thread under its lists lock).
//
// Runs. A pass over a whole period's strings finds most of them out of the
// cache, and following one chain of links it would wait for each record
// before it learnt where the next one lies. So the list is cut into runs of
// at most kRun consecutive strings, and a small array (the marks) names the
// first string of each run, in list order: a pass follows kLanes runs side
// by side, with as many records on their way at once. A pass joins
// neighbouring runs whose survivors fit one run, so the marks stay below
// two per kRun strings whatever a pass frees.
class StringList {
 public:
  StringList() = default;
  ~StringList() { DeleteAll(); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;

  QMString* Head() const { return m_head; }
  QMString* Tail() const { return m_tail; }
  int32_t Count() const { return m_count; }
  bool Empty() const { return m_head == nullptr; }

  // Makes sure the next Append allocates nothing, so it cannot fail. Throws
  // std::bad_alloc (the list unchanged).
  void MakeRoom() {
    if (m_marks.size() == m_marks.capacity()) m_marks.reserve(m_marks.empty() ? 16 : m_marks.size() * 2);
  }
  // Appends a string that is on no list. Throws std::bad_alloc (the list
  // unchanged) only when MakeRoom was not called before.
  void Append(QMString* string) {
    if (m_tail == nullptr || m_tailRun == kRun) {
      m_marks.push_back(string);
      m_tailRun = 0;
    }
    ++m_tailRun;
    string->m_next = nullptr;
    if (m_tail != nullptr) {
      m_tail->m_next = string;
    } else {
      m_head = string;
    }
    m_tail = string;
    ++m_count;
  }
  // Unlinks a string of this list (found from the head); it is not freed.
  void Remove(QMString* string);
  // Appends the whole of from (first to last) at the tail and adds its
  // count; from is left empty. Never fails (an interpreter's end hands its
  // list over with it).
  void TakeAll(StringList& from);
  // Deletes every string; the list is empty afterwards.
  void DeleteAll();

  // One pass of deferred freeing. A string's count is read once: above 0,
  // its unreferenced-pass counter is reset; at 0 or below, the counter is
  // incremented and, when it reaches 2 (the second consecutive pass that
  // found it unreferenced), the string is unlinked and handed to
  // unreferenced, which frees it (and must not touch the list). The strings
  // that stay keep their order.
  template <typename Unreferenced>
  void RunDeferredPass(Unreferenced&& unreferenced) {
    const size_t runs = m_marks.size();
    QMString* last = nullptr;   // the last string kept so far, in list order
    size_t lastRun = 0;         // strings in the run last is in
    size_t marks = 0;           // marks kept so far (rewritten in place)
    for (size_t group = 0; group < runs; group += kLanes) {
      const size_t lanes = std::min(kLanes, runs - group);
      QMString* at[kLanes];
      QMString* end[kLanes];
      QMString* first[kLanes];  // the first string each run keeps
      QMString* kept[kLanes];   // the last string each run keeps
      size_t count[kLanes];     // the strings each run keeps
      for (size_t lane = 0; lane < lanes; ++lane) {
        at[lane] = m_marks[group + lane];
        end[lane] = group + lane + 1 < runs ? m_marks[group + lane + 1] : nullptr;
        first[lane] = kept[lane] = nullptr;
        count[lane] = 0;
      }
      // The next group's first records are asked for while this one runs.
      for (size_t ahead = group + kLanes; ahead < std::min(runs, group + 2 * kLanes); ++ahead) {
        __builtin_prefetch(m_marks[ahead], 1);
      }
      size_t active = 0;
      for (size_t lane = 0; lane < lanes; ++lane) active += at[lane] != end[lane] ? 1 : 0;
      while (active > 0) {
        for (size_t lane = 0; lane < lanes; ++lane) {
          QMString* string = at[lane];
          if (string == end[lane]) continue;
          QMString* next = string->m_next;
          __builtin_prefetch(next, 1);
          at[lane] = next;
          if (next == end[lane]) --active;
          if (string->GetRefCount() > 0) {
            // A string that stays referenced is only read: its record is
            // not written on every pass.
            if (string->m_unreferencedPasses != 0) string->m_unreferencedPasses = 0;
          } else if (++string->m_unreferencedPasses >= 2) {
            --m_count;
            unreferenced(string);
            continue;
          }
          if (kept[lane] == nullptr) {
            first[lane] = string;
          } else if (kept[lane]->m_next != string) {
            kept[lane]->m_next = string;
          }
          kept[lane] = string;
          ++count[lane];
        }
      }
      // Join the group's runs to what was kept before them, in list order.
      // Marks are written back at or below the group's own.
      for (size_t lane = 0; lane < lanes; ++lane) {
        if (first[lane] == nullptr) continue;
        if (last == nullptr) {
          m_head = first[lane];
        } else if (last->m_next != first[lane]) {
          last->m_next = first[lane];
        }
        if (last != nullptr && lastRun + count[lane] <= kRun) {
          lastRun += count[lane];  // joins the run before it
        } else {
          m_marks[marks++] = first[lane];
          lastRun = count[lane];
        }
        last = kept[lane];
      }
    }
    m_marks.resize(marks);
    if (last != nullptr) {
      last->m_next = nullptr;
    } else {
      m_head = nullptr;
    }
    m_tail = last;
    m_tailRun = lastRun;
    // A burst of strings that went again leaves no large array behind.
    if (m_marks.capacity() > kKeptMarks && m_marks.capacity() / 4 > marks) m_marks.shrink_to_fit();
  }
  // The same pass where the freed strings are in no table: they are deleted.
  void RunPass() {
    RunDeferredPass([](QMString* string) { delete string; });
  }

 private:
  // The longest run, and how many runs a pass follows side by side: enough
  // records on their way to cover a miss to memory at the few cycles a
  // string takes.
  static constexpr size_t kRun = 16;
  static constexpr size_t kLanes = 8;
  // Mark capacity a pass never gives back.
  static constexpr size_t kKeptMarks = 1024;

  QMString* m_head = nullptr;
  QMString* m_tail = nullptr;
  int32_t m_count = 0;
  size_t m_tailRun = 0;             // strings in the last run
  std::vector<QMString*> m_marks;  // the first string of every run, in list order
};

// An open-addressed table of strings by a 64-bit key (linear probing, one
// array of pointer and key). Finding allocates nothing and reads a string
// only where the key matches; a string in the table knows its home slot,
// so erasing it takes the string alone. Keys may repeat: Find takes a
// predicate that picks the entry. Not thread-safe, like its pool.
class StringTable {
 public:
  StringTable() = default;
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The first entry under key that match accepts, null when none.
  template <typename Match>
  QMString* Find(uint64_t key, Match&& match) const {
    if (m_count == 0) return nullptr;
    for (uint32_t i = Home(key) & m_mask;; i = (i + 1) & m_mask) {
      const Slot& slot = m_slots[i];
      if (slot.string == nullptr) return nullptr;
      if (slot.key == key && match(slot.string)) return slot.string;
    }
  }
  // Adds string under key; the table is unchanged when growing it fails.
  void Insert(QMString* string, uint64_t key);
  // Takes string off when it is in the table.
  void Erase(QMString* string);
  // Empties the table and frees its array.
  void Clear();
  uint32_t Size() const { return m_count; }

 private:
  struct Slot {
    QMString* string;
    uint64_t key;
  };
  static uint32_t Home(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32); }
  void Place(QMString* string, uint64_t key);  // room is known to be there
  void Grow();

  std::unique_ptr<Slot[]> m_slots;
  uint32_t m_mask = 0;  // capacity - 1 (a power of two); 0 while empty
  uint32_t m_count = 0;
};

// A string under construction whose bytes the caller writes in place, so a
// native's result (a file's bytes, a joined text) is not built in a buffer
// of its own and copied. The room is a private allocation that no pool,
// list or script sees until StringGC::FinishRoom takes it over, so it may be
// filled and grown where no script value may be touched (in blocking mode).
// A room that is not finished is freed with it.
class StringRoom {
 public:
  StringRoom() = default;
  // Room for capacity bytes (at most kQMStringMaxLength; more throws
  // std::length_error). Throws std::bad_alloc.
  explicit StringRoom(size_t capacity) { Allocate(capacity, 0); }
  ~StringRoom() { Free(); }
  StringRoom(const StringRoom&) = delete;
  StringRoom& operator=(const StringRoom&) = delete;

  char* Data() { return m_string != nullptr ? m_string->MutableText() : nullptr; }
  size_t Capacity() const { return m_capacity; }
  // Moves to a room of capacity bytes that starts with the first keep bytes
  // of this one (keep <= both capacities). Throws as the constructor; the
  // room is unchanged then.
  void Grow(size_t capacity, size_t keep) { Allocate(capacity, keep); }

 private:
  friend class StringGC;
  void Allocate(size_t capacity, size_t keep);
  void Free();
  // Takes the string out of the room, which is empty afterwards.
  QMString* Release();

  QMString* m_string = nullptr;
  size_t m_capacity = 0;
};

// The blocks of the strings a pool freed, kept by size for the strings it
// makes next: a pass frees thousands of strings at once, more than the
// allocator's own per-thread caches keep. Blocks of up to kMaxUnits units
// are kept, at most kMaxKeptBytes in all; the rest go back to the
// allocator. Every block is an ordinary allocation, so a string made in one
// may also go with delete (on the collection thread, for one). Not
// thread-safe, like its pool.
class StringBlocks {
 public:
  static constexpr size_t kUnit = 8;
  static constexpr uint32_t kMaxUnits = 64;
  static constexpr size_t kMaxKeptBytes = size_t{16} << 20;

  StringBlocks() = default;
  ~StringBlocks() { Release(); }
  StringBlocks(const StringBlocks&) = delete;
  StringBlocks& operator=(const StringBlocks&) = delete;

  // Units of a block of bytes, 0 when such a block is not kept.
  static uint8_t UnitsOf(size_t bytes) {
    const size_t units = (bytes + kUnit - 1) / kUnit;
    return units <= kMaxUnits ? static_cast<uint8_t>(units) : 0;
  }
  // A kept block of units (1 to kMaxUnits), null when there is none.
  void* Take(uint8_t units);
  // Keeps a block of units; false when it is not kept (the caller frees it).
  bool Give(void* block, uint8_t units);
  // Frees every kept block.
  void Release();

 private:
  struct Kept {
    Kept* next;
  };
  Kept* m_heads[kMaxUnits + 1] = {};
  size_t m_keptBytes = 0;
};

// The string pool of one interpreter. Used only by that interpreter's thread;
// no lock guards it.
class StringGC {
 public:
  StringGC() = default;
  // A pool that reports every string it makes to pacer (the interpreter's).
  explicit StringGC(AllocationPacer* pacer) : m_pacer(pacer != nullptr ? pacer : &m_ownPacer) {}
  ~StringGC() = default;  // deletes what is still listed: call Clear first
                          // when other threads may still hold its strings

  StringGC(const StringGC&) = delete;
  StringGC& operator=(const StringGC&) = delete;

  // Makes or finds a string and returns it with one reference for the caller.
  //  - length 0: text mode, the text ends at its first NUL;
  //  - length > 0: byte mode, exactly length bytes;
  //  - a null text gives the empty string whatever the length;
  //  - a negative length is refused: an error line on the console log, and
  //    the empty string;
  //  - null only when a text-mode text is longer than kQMStringMaxLength.
  // An allocation failure throws std::bad_alloc like any allocation.
  [[nodiscard]] QMString* NewQMString(const char* text, int32_t length);
  // Byte mode for a range of any size: length 0 gives the empty string
  // without reading bytes (which may then be null); null when length passes
  // kQMStringMaxLength (nothing is read then either).
  [[nodiscard]] QMString* NewQMStringBytes(const char* bytes, size_t length);
  // The text-mode string of left followed by right, each taken up to its
  // first NUL (the text a concatenation operator produces). Null, with
  // nothing allocated, when the joined text would pass kQMStringMaxLength.
  [[nodiscard]] QMString* NewQMStringConcat(std::string_view left, std::string_view right);
  // NewQMStringConcat for texts already known to hold no NUL.
  [[nodiscard]] QMString* NewQMStringJoin(std::string_view left, std::string_view right);

  // Strings made for one use (a concatenation, a native's result; StringRun
  // below makes many of them at once): they are
  // listed and freed like any other but never enter a table, so making one
  // hashes nothing, and the tables never find them. An equal text may then
  // be a separate string; every comparison reads the bytes, so no script
  // tells the difference. The empty string is still the interned one.
  //  - MakeQMString: text mode, the text up to its first NUL; null when it
  //    is longer than kQMStringMaxLength;
  //  - MakeQMStringBytes: byte mode, exactly length bytes; null when length
  //    passes kQMStringMaxLength (nothing is read then);
  //  - MakeQMStringJoin: text mode, the pieces (known to hold no NUL) one
  //    after the other, copied once; null, with nothing allocated, when the
  //    joined text would pass kQMStringMaxLength.
  [[nodiscard]] QMString* MakeQMString(const char* text);
  [[nodiscard]] QMString* MakeQMStringBytes(const char* bytes, size_t length);
  [[nodiscard]] QMString* MakeQMStringJoin(const std::string_view* pieces, size_t count);

  // Finishes a filled room as a string made for one use (as above) and
  // returns it with one reference; the room is empty afterwards. length is
  // the number of bytes written (at most the room's capacity):
  //  - bytes: byte mode, exactly length bytes;
  //  - otherwise: text mode, the bytes up to their first NUL.
  // A result far shorter than the room moves to a string of its own size,
  // so a short read does not keep a large block. Throws std::bad_alloc.
  [[nodiscard]] QMString* FinishRoom(StringRoom& room, size_t length, bool bytes);

  // Appends a string at the tail of the young list.
  void AddStringList(QMString* string);
  // Drops the string's table entry (when it refers to this string) and unlinks
  // it from the young list (walked from its head); it is not freed.
  void RemoveStringList(QMString* string);
  // The string pass over the young list.
  void RunStringGC();
  // Hands the young list to target (the collection thread's string list) and
  // empties both tables; the pool is empty afterwards.
  void Clear(StringList& target);

  int32_t Count() const { return m_young.Count(); }
  const StringList& YoungList() const { return m_young; }

 private:
  friend class StringRun;

  // The interned string of text (no NUL in it), made when there is none.
  QMString* InternText(std::string_view text);
  // The interned string of made's text (text mode, filled, on no list):
  // made itself, now listed and in the text table, or the equal string
  // already there (with one more reference), and made goes.
  QMString* InternMade(std::unique_ptr<QMString> made);
  QMString* InternBytes(const char* bytes, uint32_t length);
  // Lists a string that was made and filled, reports it to the pacer and
  // answers it (the pool owns it from now on). The young list has room for
  // it (MakeString or MakeRoom made it), so listing cannot fail.
  QMString* Keep(std::unique_ptr<QMString> string) { return KeepMade(string.release()); }
  QMString* KeepMade(QMString* made) {
    const uint32_t length = made->GetLength();
    m_pacer->Spend(static_cast<int64_t>(sizeof(QMString)) + AllocationPacer::kStringOverhead +
                   (length > QMString::kInlineMax ? static_cast<int64_t>(length) + 1 : 0));
    m_young.Append(made);
    return made;
  }
  // A string of count 1, on no list, with room for length bytes (at most
  // kQMStringMaxLength) and their NUL; in a kept block when there is one.
  // The young list has room for it afterwards, so Keep cannot fail.
  std::unique_ptr<QMString> MakeString(uint32_t length);
  // Takes string off the table it is in, if any.
  void EraseFromTable(QMString* string);
  // Frees a string that is on no list and in no table, keeping its block.
  void FreeString(QMString* string);
  QMString* EmptyString() { return InternText({}); }

  StringList m_young;
  StringBlocks m_blocks;  // declared before the tables: freed after them
  StringTable m_texts;  // text-mode strings by the hash of their text
  StringTable m_keys;   // byte-mode strings by the key of their bytes, one per key
  AllocationPacer m_ownPacer;              // what a pool without an interpreter reports to
  AllocationPacer* m_pacer = &m_ownPacer;
};

// StringRun: many strings for one use made at once (the pieces of a split),
// each as MakeQMStringJoin makes it, but carved one after the other from
// slabs, large blocks that the run maps from the system. A million short
// strings then cost a few dozen allocations instead of a million, come from
// memory that is touched in large pages rather than page by page, and lie
// side by side for the passes that walk them.
//
// A slab is a block of a power-of-two size, aligned to that size. Its first
// word counts the strings carved from it that are not yet freed, plus one
// while a run still carves from it; a string records its slab's size
// (m_slabShift), so freeing it finds the count from the string's own
// address, and the slab is unmapped with its last string. A slab's
// memory is reused only once all of its strings are freed, so a run starts
// with ordinary strings (kept blocks, the heap) and takes slabs only once it
// has made kDirectBytes; its slabs then grow from kFirstSlabBytes by
// doubling, so a run never holds much more than it made.
//
// Threads: a run is used on its pool's thread. A slab's count changes only
// where its strings are freed, which is on the thread that owns their list
// (the pool's, and after its interpreter ended the collection thread's), and
// where a run lets go of it, on the pool's thread before that hand-over; so
// the count is a plain word, like the lists themselves.
class StringRun {
 public:
  static constexpr size_t kDirectBytes = size_t{16} << 10;     // made the ordinary way first
  static constexpr size_t kFirstSlabBytes = size_t{64} << 10;  // the first slab of a run
  static constexpr size_t kLargestSlabBytes = size_t{2} << 20; // slabs double up to this
  static constexpr size_t kLargestCarved = size_t{4} << 10;    // larger strings: the ordinary way
  static constexpr size_t kSlabHeaderBytes = 16;               // the count, strings after it

  explicit StringRun(StringGC& pool) : m_pool(pool) {}
  ~StringRun() { LeaveSlab(); }
  StringRun(const StringRun&) = delete;
  StringRun& operator=(const StringRun&) = delete;

  // The string of text (which holds no NUL) with one reference for the
  // caller, listed in the pool and never interned; the empty text gives the
  // interned empty string. Null, with nothing allocated, when text is longer
  // than kQMStringMaxLength. Throws std::bad_alloc.
  [[nodiscard]] QMString* Make(std::string_view text) {
    const size_t bytes = CarvedBytes(text.size());
    if (bytes > m_left || text.empty()) [[unlikely]] return MakeOutsideSlab(text);
    m_pool.m_young.MakeRoom();  // listing the carved string below cannot fail then
    QMString* string = QMString::MakeInBlock(m_free, static_cast<uint32_t>(text.size()), 0);
    m_free += bytes;
    m_left -= bytes;
    ++*m_live;
    string->m_slabShift = m_shift;
    std::memcpy(string->MutableText(), text.data(), text.size());
    return m_pool.KeepMade(string);
  }

  // Gives a slab string's place back: the slab goes when its count reaches 0.
  static void ReleasePlace(void* place, uint8_t shift);

  // Bytes of the slabs runs carve from or whose strings still live, in the
  // whole process: at most kSlabBudgetBytes, past which runs make their
  // strings the ordinary way (a kept piece holds its whole slab).
  static constexpr size_t kSlabBudgetBytes = size_t{64} << 20;
  static size_t HeldSlabBytes();

 private:
  // Bytes a carved string of length bytes takes, pointer-aligned (far more
  // than any slab for a length beyond kLargestCarved: never carved).
  static size_t CarvedBytes(size_t length) {
    if (length > kLargestCarved) return SIZE_MAX;
    return (QMString::BlockBytes(static_cast<uint32_t>(length)) + alignof(QMString) - 1) & ~(alignof(QMString) - 1);
  }
  // Make's slow path: the empty string, a string made the ordinary way, or
  // a new slab and the string carved from it.
  QMString* MakeOutsideSlab(std::string_view text);
  // Lets go of the current slab (freed here when none of its strings is left).
  void LeaveSlab();

  StringGC& m_pool;
  char* m_free = nullptr;      // the next free byte of the current slab
  size_t m_left = 0;           // bytes left after m_free in the current slab
  uint32_t* m_live = nullptr;  // the current slab's count; null while there is none
  uint8_t m_shift = 0;         // log2 of the current slab's size
  size_t m_made = 0;           // bytes of the strings the run made the ordinary way
  size_t m_nextSlabBytes = kFirstSlabBytes;
  bool m_beyondBudget = false;  // a slab was refused: the rest goes the ordinary way
};

#endif  // QM_ENGINE_VM_QMSTRING_H
