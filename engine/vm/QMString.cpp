#include "QMString.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(QM_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

#include "ConsoleLog.h"
#include "HugePages.h"
#include "RecordArena.h"
#include "StringHash.h"

namespace {

// Rooms of this many bytes or more ask for huge pages.
constexpr size_t kHugeRoomBytes = size_t{2} << 20;

// The byte-mode interning key of a range of at most kQMStringMaxLength bytes.
uint64_t KeyOf(const char* bytes, uint32_t length) {
  return BKDRHashExt(bytes, static_cast<int32_t>(length));
}

// A 64-bit hash of a text, eight bytes a step: every made text-mode string
// is hashed once, so this is on the path of every concatenation.
uint64_t HashText(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  uint64_t hash = (left + 1) * kMul;
  const auto mix = [&](uint64_t word) {
    hash = (hash ^ word) * kMul;
    hash ^= hash >> 32;
  };
  const auto load64 = [](const unsigned char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  const auto load32 = [](const unsigned char* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return static_cast<uint64_t>(word);
  };
  if (left >= 8) {
    const unsigned char* last = bytes + left - 8;
    while (left > 8) {
      mix(load64(bytes));
      bytes += 8;
      left -= 8;
    }
    mix(load64(last));  // the last eight bytes, overlapping the step before
  } else if (left >= 4) {
    mix(load32(bytes) | load32(bytes + left - 4) << 32);
  } else if (left > 0) {
    mix(static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[left / 2]) << 8 |
        static_cast<uint64_t>(bytes[left - 1]) << 16);
  }
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  return hash;
}

// The text of view up to its first NUL.
std::string_view UpToNul(std::string_view view) {
  const void* nul = view.empty() ? nullptr : std::memchr(view.data(), '\0', view.size());
  return nul == nullptr ? view : view.substr(0, static_cast<const char*>(nul) - view.data());
}

}  // namespace

bool CheckedStringLength(size_t left, size_t right, size_t& total) {
  if (left > kQMStringMaxLength || right > kQMStringMaxLength - left) return false;
  total = left + right;
  return true;
}

// ---------------------------------------------------------------------------
// QMString

QMString::QMString() { m_text.inlineText[0] = '\0'; }

QMString::~QMString() {
  if (OwnsBlock()) delete[] m_text.heapText;
}

void* QMString::operator new(size_t size) { return ::operator new(size); }

// Only a constructor that throws out of a new-expression frees through here.
void QMString::operator delete(void* record) { ::operator delete(record); }

void QMString::operator delete(QMString* string, std::destroying_delete_t) {
  if (string == nullptr) return;  // a delete of null may still come here
  const uint8_t slabShift = string->m_slabShift;
  string->~QMString();
  if (slabShift != 0) {
    StringRun::ReleasePlace(string, slabShift);
  } else {
    ::operator delete(string);
  }
}

QMString* QMString::MakeInBlock(void* block, uint32_t length, uint8_t blockUnits) {
  QMString* string = ::new (block) QMString();
  if (length > kInlineMax) {
    string->m_text.heapText = reinterpret_cast<char*>(string + 1);
    string->m_flags |= kTailTextFlag;
  }
  string->m_blockUnits = blockUnits;
  string->m_length = length;
  string->MutableText()[length] = '\0';
  string->SetRefCount(1);
  return string;
}

void QMString::Fill(const char* data, uint32_t length) {
  // The old block is freed last: the new text may be read from it, and a
  // failed allocation leaves the string as it was.
  char* oldBlock = OwnsBlock() ? m_text.heapText : nullptr;
  if (length > kInlineMax) {
    char* block = new char[static_cast<size_t>(length) + 1];
    std::memcpy(block, data, length);
    block[length] = '\0';
    m_text.heapText = block;
  } else {
    if (length > 0) std::memmove(m_text.inlineText, data, length);
    m_text.inlineText[length] = '\0';
  }
  m_length = length;
  m_flags &= static_cast<uint8_t>(~kTailTextFlag);
  delete[] oldBlock;
}

std::string_view QMString::BytesTextView() const { return UpToNul(View()); }

bool QMString::SetString(const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  if (length > kQMStringMaxLength) return false;
  Fill(text, static_cast<uint32_t>(length));
  return true;
}

bool QMString::SetBytes(const char* bytes, int32_t length) {
  if (length < 0) return false;
  Fill(bytes, static_cast<uint32_t>(length));
  m_flags |= kBytesFlag;
  return true;
}

// ---------------------------------------------------------------------------
// StringList

void StringList::Remove(QMString* string) {
  QMString* before = nullptr;
  size_t run = 0;  // the run at is in
  for (QMString* at = m_head; at != nullptr; before = at, at = at->m_next) {
    if (run + 1 < m_marks.size() && m_marks[run + 1] == at) ++run;
    if (at != string) continue;
    QMString* next = at->m_next;
    if (before != nullptr) {
      before->m_next = next;
    } else {
      m_head = next;
    }
    if (m_tail == at) m_tail = before;
    const bool lastRun = run + 1 == m_marks.size();
    if (m_marks[run] == at) {
      // The run goes on from the next string, or ends with this one.
      const bool goesOn = next != nullptr && (lastRun || m_marks[run + 1] != next);
      if (goesOn) {
        m_marks[run] = next;
      } else {
        m_marks.erase(m_marks.begin() + static_cast<std::ptrdiff_t>(run));
      }
    }
    if (lastRun) {
      // The last run's new length is not known when it ended here: the next
      // string appended starts a run of its own.
      m_tailRun = m_tailRun > 1 ? m_tailRun - 1 : kRun;
    }
    at->m_next = nullptr;
    --m_count;
    return;
  }
}

void StringList::TakeAll(StringList& from) {
  if (from.m_head == nullptr) return;
  if (m_head == nullptr) {
    m_marks.swap(from.m_marks);
    m_head = from.m_head;
    m_tailRun = from.m_tailRun;
  } else {
    try {
      m_marks.insert(m_marks.end(), from.m_marks.begin(), from.m_marks.end());
      m_tailRun = from.m_tailRun;
    } catch (const std::bad_alloc&) {
      // Without room for its marks, from joins this list's last run: a
      // longer run is followed by one lane, which is slower, not wrong. The
      // next string appended starts a run of its own.
      m_tailRun = kRun;
    }
    m_tail->m_next = from.m_head;
  }
  m_tail = from.m_tail;
  m_count += from.m_count;
  from.m_head = nullptr;
  from.m_tail = nullptr;
  from.m_count = 0;
  from.m_tailRun = 0;
  from.m_marks.clear();
}

void StringList::DeleteAll() {
  while (QMString* string = m_head) {
    m_head = string->m_next;
    delete string;
  }
  m_tail = nullptr;
  m_count = 0;
  m_tailRun = 0;
  m_marks.clear();
}

// ---------------------------------------------------------------------------
// StringBlocks

[[gnu::always_inline]] inline void* StringBlocks::Take(uint8_t units) {
  Kept* block = m_heads[units];
  if (block == nullptr) return nullptr;
#if defined(QM_POOL_POISON)
  ASAN_UNPOISON_MEMORY_REGION(block, units * kUnit);
#endif
  m_heads[units] = block->next;
  m_keptBytes -= units * kUnit;
  // The next string of this size will read the new head's link: kept blocks
  // wait a whole period between two passes, so it is seldom cached by then.
  __builtin_prefetch(block->next);
  return block;
}

bool StringBlocks::Give(void* block, uint8_t units) {
  if (units == 0 || m_keptBytes + units * kUnit > kMaxKeptBytes) return false;
  Kept* kept = static_cast<Kept*>(block);
  kept->next = m_heads[units];
  m_heads[units] = kept;
  m_keptBytes += units * kUnit;
#if defined(QM_POOL_POISON)
  // A stale string pointer into a kept block stops the sanitizer build.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(Kept), units * kUnit - sizeof(Kept));
#endif
  return true;
}

void StringBlocks::Release() {
  for (uint32_t units = 1; units <= kMaxUnits; ++units) {
    while (void* block = Take(static_cast<uint8_t>(units))) ::operator delete(block);
  }
}

// ---------------------------------------------------------------------------
// StringTable

void StringTable::Place(QMString* string, uint64_t key) {
  const uint32_t home = Home(key);
  uint32_t i = home & m_mask;
  while (m_slots[i].string != nullptr) i = (i + 1) & m_mask;
  m_slots[i] = Slot{string, key};
  string->m_tableHome = home;
  string->m_flags |= QMString::kInTableFlag;
  ++m_count;
}

void StringTable::Grow() {
  // At most half full: probe runs stay short and an empty slot always ends
  // a search.
  const uint32_t capacity = m_slots == nullptr ? 64 : (m_mask + 1) * 2;
  std::unique_ptr<Slot[]> slots(new Slot[capacity]());
  std::swap(slots, m_slots);
  const uint32_t oldCapacity = slots == nullptr ? 0 : m_mask + 1;
  m_mask = capacity - 1;
  m_count = 0;
  for (uint32_t i = 0; i < oldCapacity; ++i) {
    if (slots[i].string != nullptr) Place(slots[i].string, slots[i].key);
  }
}

void StringTable::Insert(QMString* string, uint64_t key) {
  if (m_slots == nullptr || (static_cast<uint64_t>(m_count) + 1) * 2 > static_cast<uint64_t>(m_mask) + 1) Grow();
  Place(string, key);
}

void StringTable::Erase(QMString* string) {
  if (m_count == 0 || (string->m_flags & QMString::kInTableFlag) == 0) return;
  uint32_t hole = string->m_tableHome & m_mask;
  while (m_slots[hole].string != string) {
    if (m_slots[hole].string == nullptr) return;  // not in the table
    hole = (hole + 1) & m_mask;
  }
  // Backward shift: every later entry of the run that may live in the hole
  // moves into it, so no search ever stops early at a gap.
  for (uint32_t next = (hole + 1) & m_mask; m_slots[next].string != nullptr; next = (next + 1) & m_mask) {
    const uint32_t home = Home(m_slots[next].key) & m_mask;
    if (((next - home) & m_mask) >= ((next - hole) & m_mask)) {
      m_slots[hole] = m_slots[next];
      hole = next;
    }
  }
  m_slots[hole].string = nullptr;
  --m_count;
  string->m_flags &= static_cast<uint8_t>(~QMString::kInTableFlag);
}

void StringTable::Clear() {
  // The strings keep their in-table flag: they may be read on other threads
  // by now, and a list without a table never asks for it.
  m_slots.reset();
  m_mask = 0;
  m_count = 0;
}

// ---------------------------------------------------------------------------
// StringRoom

void StringRoom::Allocate(size_t capacity, size_t keep) {
  if (capacity > kQMStringMaxLength) throw std::length_error("string room");
  // Never one of the pool's kept blocks: the room may be made and grown in
  // blocking mode, where the pool is not touched.
  const auto length = static_cast<uint32_t>(capacity);
  const size_t bytes = QMString::BlockBytes(length);
  void* block = ::operator new(bytes);
  // A room is filled right after: a large one is filled faster on huge pages.
  if (bytes >= kHugeRoomBytes) PreferHugePages(block, bytes);
  QMString* grown = QMString::MakeInBlock(block, length, 0);
  if (keep > 0) std::memcpy(grown->MutableText(), m_string->MutableText(), keep);
  Free();
  m_string = grown;
  m_capacity = capacity;
}

void StringRoom::Free() {
  delete Release();
}

QMString* StringRoom::Release() {
  QMString* string = m_string;
  m_string = nullptr;
  m_capacity = 0;
  return string;
}

// ---------------------------------------------------------------------------
// StringGC

[[gnu::always_inline]] inline std::unique_ptr<QMString> StringGC::MakeString(uint32_t length) {
  // The list's room first: once a string is in a table, listing it must not
  // fail.
  m_young.MakeRoom();
  const size_t bytes = QMString::BlockBytes(length);
  const uint8_t units = StringBlocks::UnitsOf(bytes);
  void* block = units != 0 ? m_blocks.Take(units) : nullptr;
  if (block == nullptr) block = ::operator new(units != 0 ? units * StringBlocks::kUnit : bytes);
  return std::unique_ptr<QMString>(QMString::MakeInBlock(block, length, units));
}

void StringGC::FreeString(QMString* string) {
  const uint8_t units = string->m_blockUnits;
  if (units == 0) {
    delete string;  // not a kept size, or carved from a slab
    return;
  }
  string->~QMString();
  if (!m_blocks.Give(string, units)) ::operator delete(string);
}

// The table home and the text-after-record flag live in padding: a string
// record is as small as before.
static_assert(sizeof(QMString) == 32, "a string record is a count, its text, its length and one link");

QMString* StringGC::InternText(std::string_view text) {
  const uint64_t key = HashText(text);
  QMString* found = m_texts.Find(key, [text](const QMString* string) { return string->View() == text; });
  if (found != nullptr) {
    found->AddRef();
    return found;
  }
  std::unique_ptr<QMString> string = MakeString(static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(string->MutableText(), text.data(), text.size());
  m_texts.Insert(string.get(), key);
  return Keep(std::move(string));
}

QMString* StringGC::InternMade(std::unique_ptr<QMString> made) {
  const std::string_view text = made->View();
  const uint64_t key = HashText(text);
  QMString* found = m_texts.Find(key, [text](const QMString* string) { return string->View() == text; });
  if (found != nullptr) {
    found->AddRef();
    FreeString(made.release());
    return found;
  }
  m_texts.Insert(made.get(), key);
  return Keep(std::move(made));
}

QMString* StringGC::InternBytes(const char* bytes, uint32_t length) {
  const uint64_t key = KeyOf(bytes, length);
  // One entry per key: the first string made with it.
  QMString* holder = m_keys.Find(key, [](const QMString*) { return true; });
  if (holder != nullptr && holder->GetLength() == length && std::memcmp(holder->GetText(), bytes, length) == 0) {
    holder->AddRef();
    return holder;
  }
  std::unique_ptr<QMString> string = MakeString(length);
  std::memcpy(string->MutableText(), bytes, length);
  string->m_flags |= QMString::kBytesFlag;
  // A key already taken by other bytes keeps its string: this one is only
  // listed, so interning never finds it.
  if (holder == nullptr) m_keys.Insert(string.get(), key);
  return Keep(std::move(string));
}

QMString* StringGC::NewQMString(const char* text, int32_t length) {
  if (length < 0) {
    ConsoleLogPrint(CONSOLE_LOG_ERROR, "quillmar", "NewQMString: negative length %d refused", length);
    return EmptyString();
  }
  if (text == nullptr) return EmptyString();
  if (length > 0) return InternBytes(text, static_cast<uint32_t>(length));
  const size_t textLength = std::strlen(text);
  if (textLength > kQMStringMaxLength) return nullptr;
  return InternText({text, textLength});
}

QMString* StringGC::NewQMStringBytes(const char* bytes, size_t length) {
  if (length == 0 || bytes == nullptr) return EmptyString();
  if (length > kQMStringMaxLength) return nullptr;
  return InternBytes(bytes, static_cast<uint32_t>(length));
}

QMString* StringGC::NewQMStringConcat(std::string_view left, std::string_view right) {
  return NewQMStringJoin(UpToNul(left), UpToNul(right));
}

QMString* StringGC::NewQMStringJoin(std::string_view left, std::string_view right) {
  size_t total = 0;
  if (!CheckedStringLength(left.size(), right.size(), total)) return nullptr;
  if (right.empty()) return InternText(left);
  if (left.empty()) return InternText(right);
  // The joined text is written once, into the string that keeps it; an
  // interned equal text makes that string go again.
  std::unique_ptr<QMString> made = MakeString(static_cast<uint32_t>(total));
  char* text = made->MutableText();
  std::memcpy(text, left.data(), left.size());
  std::memcpy(text + left.size(), right.data(), right.size());
  return InternMade(std::move(made));
}

QMString* StringGC::MakeQMString(const char* text) {
  if (text == nullptr) return EmptyString();
  const size_t length = std::strlen(text);
  if (length > kQMStringMaxLength) return nullptr;
  const std::string_view piece(text, length);
  return MakeQMStringJoin(&piece, 1);
}

QMString* StringGC::MakeQMStringBytes(const char* bytes, size_t length) {
  if (length == 0 || bytes == nullptr) return EmptyString();
  if (length > kQMStringMaxLength) return nullptr;
  std::unique_ptr<QMString> string = MakeString(static_cast<uint32_t>(length));
  std::memcpy(string->MutableText(), bytes, length);
  string->m_flags |= QMString::kBytesFlag;
  return Keep(std::move(string));
}

QMString* StringGC::MakeQMStringJoin(const std::string_view* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!CheckedStringLength(total, pieces[i].size(), total)) return nullptr;
  }
  if (total == 0) return EmptyString();
  std::unique_ptr<QMString> string = MakeString(static_cast<uint32_t>(total));
  char* text = string->MutableText();
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].empty()) continue;
    std::memcpy(text, pieces[i].data(), pieces[i].size());
    text += pieces[i].size();
  }
  return Keep(std::move(string));
}

QMString* StringGC::FinishRoom(StringRoom& room, size_t length, bool bytes) {
  if (length > room.Capacity()) length = room.Capacity();
  const char* data = room.Data();
  if (!bytes && length > 0) length = UpToNul({data, length}).size();
  if (length == 0) {
    room.Free();
    return EmptyString();
  }
  // Short texts go inline and a result far below the room gets a block of
  // its own size: both are a copy into a fitting string.
  constexpr size_t kKeptSlack = 4096;
  if (length <= QMString::kInlineMax || room.Capacity() - length > std::max(kKeptSlack, length)) {
    const std::string_view text(data, length);
    QMString* made = bytes ? MakeQMStringBytes(data, length) : MakeQMStringJoin(&text, 1);
    room.Free();
    return made;
  }
  m_young.MakeRoom();  // before the room's string is taken, so listing it cannot fail
  std::unique_ptr<QMString> string(room.Release());
  string->m_length = static_cast<uint32_t>(length);
  string->MutableText()[length] = '\0';
  if (bytes) string->m_flags |= QMString::kBytesFlag;
  return Keep(std::move(string));
}

void StringGC::AddStringList(QMString* string) { m_young.Append(string); }

void StringGC::EraseFromTable(QMString* string) {
  if ((string->m_flags & QMString::kInTableFlag) == 0) return;  // most strings: made for one use
  if (string->IsBytes()) {
    m_keys.Erase(string);
  } else {
    m_texts.Erase(string);
  }
}

void StringGC::RemoveStringList(QMString* string) {
  EraseFromTable(string);
  m_young.Remove(string);
}

void StringGC::RunStringGC() {
  // Blocks that a whole period between two passes did not reuse are more
  // than the pool needs: they go back before the pass keeps new ones.
  m_blocks.Release();
  m_young.RunDeferredPass([this](QMString* string) {
    EraseFromTable(string);
    FreeString(string);
  });
}

void StringGC::Clear(StringList& target) {
  target.TakeAll(m_young);
  m_texts.Clear();
  m_keys.Clear();
  m_blocks.Release();
}

// ---------------------------------------------------------------------------
// StringRun

static_assert(StringRun::kSlabHeaderBytes >= sizeof(uint32_t) && StringRun::kSlabHeaderBytes % alignof(QMString) == 0,
              "the count sits before the first string, which stays aligned");
static_assert(StringRun::kLargestCarved + sizeof(QMString) + StringRun::kSlabHeaderBytes < StringRun::kFirstSlabBytes,
              "a carved string always fits a fresh slab");

// Slabs are mapped from the system, aligned to their size: the heap serves
// an aligned block only from a free chunk of twice its size, so a program
// that split large texts again and again grew its heap with every run. A
// slab whose last string went is kept for the next runs while the kept
// slabs stay within kKeptSlabBytes, and unmapped otherwise: a program that
// splits texts of a few hundred kilobytes again and again would map, fault
// in and unmap its slabs every time. Any thread may free a slab's last
// string (a pool's, the collection thread), so one lock guards the kept
// slabs; it is taken once per slab.
//
// Under the address sanitizer slabs come from the heap and none is kept
// (as the record arenas' records do), so that it reports a slab read after
// it went, and its leak check a slab that never goes.
namespace {

#if !defined(QM_RECORD_ARENA_HEAP)
constexpr size_t kKeptSlabBytes = size_t{8} << 20;

class KeptSlabs {
 public:
  // Never destroyed: strings may be freed while statics are torn down.
  static KeptSlabs& Instance() {
    static KeptSlabs* kept = new KeptSlabs();
    return *kept;
  }
  // A kept slab of 2^shift bytes, null when there is none.
  void* Take(uint8_t shift) {
    std::lock_guard<std::mutex> hold(m_lock);
    Slab* slab = m_heads[shift];
    if (slab == nullptr) return nullptr;
    m_heads[shift] = slab->next;
    m_keptBytes -= size_t{1} << shift;
    return slab;
  }
  // Keeps a slab of 2^shift bytes; false when that would pass the limit.
  bool Give(void* slab, uint8_t shift) {
    const size_t size = size_t{1} << shift;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_keptBytes + size > kKeptSlabBytes) return false;
    m_heads[shift] = ::new (slab) Slab{m_heads[shift]};
    m_keptBytes += size;
    return true;
  }

 private:
  struct Slab {
    Slab* next;
  };
  std::mutex m_lock;
  Slab* m_heads[64] = {};  // by log2 of the size
  size_t m_keptBytes = 0;
};
#endif

// Bytes of the slabs that runs carve from or whose strings still live, in
// the whole process. A string kept from a run holds its whole slab, so a
// program that keeps a few pieces of each of many large splits (the lines a
// filter keeps) would hold every slab they lie in. Past the budget a run
// makes its strings the ordinary way, each in a block the heap reuses once
// the string goes: kept pieces then hold at most the budget beyond their
// own size.
std::atomic<size_t> g_slabBytes{0};

// Counts a slab of size bytes against the budget; false when it would pass it.
bool ReserveSlabBytes(size_t size) {
  size_t held = g_slabBytes.load(std::memory_order_relaxed);
  do {
    if (held + size > StringRun::kSlabBudgetBytes) return false;
  } while (!g_slabBytes.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  return true;
}

void* AllocateSlab(size_t size, uint8_t shift) {
#if defined(QM_RECORD_ARENA_HEAP)
  (void)shift;
  return ::operator new(size, std::align_val_t{size});
#else
  if (void* kept = KeptSlabs::Instance().Take(shift)) return kept;
  // Twice the size, so that an aligned slab lies inside; the rest goes back.
  void* mapped = ::mmap(nullptr, size * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t slab = (begin + size - 1) & ~(uintptr_t{size} - 1);
  if (slab > begin) ::munmap(mapped, slab - begin);
  if (begin + size * 2 > slab + size) ::munmap(reinterpret_cast<void*>(slab + size), begin + size * 2 - slab - size);
  return reinterpret_cast<void*>(slab);
#endif
}

void FreeSlab(void* slab, size_t size, uint8_t shift) {
  g_slabBytes.fetch_sub(size, std::memory_order_relaxed);
#if defined(QM_RECORD_ARENA_HEAP)
  (void)shift;
  ::operator delete(slab, std::align_val_t{size});
#else
  if (!KeptSlabs::Instance().Give(slab, shift)) ::munmap(slab, size);
#endif
}

}  // namespace

size_t StringRun::HeldSlabBytes() { return g_slabBytes.load(std::memory_order_relaxed); }

void StringRun::ReleasePlace(void* place, uint8_t shift) {
  const size_t size = size_t{1} << shift;
  void* slab = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(place) & ~(uintptr_t{size} - 1));
  uint32_t* live = static_cast<uint32_t*>(slab);
  if (--*live == 0) FreeSlab(slab, size, shift);
}

void StringRun::LeaveSlab() {
  if (m_live == nullptr) return;
  uint32_t* live = m_live;
  m_live = nullptr;
  m_free = nullptr;
  m_left = 0;
  ReleasePlace(live, m_shift);
}

QMString* StringRun::MakeOutsideSlab(std::string_view text) {
  if (text.empty()) return m_pool.EmptyString();
  const size_t size = m_nextSlabBytes;
  bool carve = text.size() <= kLargestCarved && m_made >= kDirectBytes && !m_beyondBudget;
  if (carve && !ReserveSlabBytes(size)) {
    // Once the budget refused a slab the run stays out of slabs, asking
    // nothing more of the budget per string.
    m_beyondBudget = true;
    carve = false;
  }
  if (!carve) {
    m_made += text.size() + sizeof(QMString);
    return m_pool.MakeQMStringJoin(&text, 1);
  }
  // The current slab is used up: the next one, twice as large up to the
  // largest, which is filled at once and so asks for huge pages.
  const auto shift = static_cast<uint8_t>(__builtin_ctzll(size));
  void* slab = nullptr;
  try {
    slab = AllocateSlab(size, shift);
  } catch (const std::bad_alloc&) {
    g_slabBytes.fetch_sub(size, std::memory_order_relaxed);
    throw;
  }
  if (size >= kHugeRoomBytes) PreferHugePages(slab, size);
  LeaveSlab();
  m_live = ::new (slab) uint32_t(1);  // the run's own hold
  m_free = static_cast<char*>(slab) + kSlabHeaderBytes;
  m_left = size - kSlabHeaderBytes;
  m_shift = shift;
  if (m_nextSlabBytes < kLargestSlabBytes) m_nextSlabBytes *= 2;
  return Make(text);
}
