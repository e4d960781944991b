// Strings and the string pool: storage, interning in text and byte mode, the
// key-collision rule, deferred freeing, the hand-over to the collection
// thread's list, and the refusals of bad and oversized lengths.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleLog.h"
#include "QMString.h"
#include "StringHash.h"

namespace {
namespace QM_FILE_ID {

bool IsInline(const QMString* string) {
  const char* text = string->GetText();
  const char* begin = reinterpret_cast<const char*>(string);
  return text >= begin && text < begin + sizeof(QMString);
}

std::vector<const QMString*> ListOf(const StringList& list) {
  std::vector<const QMString*> strings;
  for (const QMString* s = list.Head(); s != nullptr; s = s->Next()) strings.push_back(s);
  return strings;
}

TEST(QMStringTest, ShortTextsAreInlineAndEveryTextIsNulTerminated) {
  const char* texts[] = {"", "a", "ab", "abc", "abcd", "abcde", "a much longer text than the inline area"};
  for (const char* text : texts) {
    QMString string;
    ASSERT_TRUE(string.SetString(text));
    const size_t length = std::strlen(text);
    EXPECT_EQ(string.GetLength(), length) << text;
    EXPECT_EQ(IsInline(&string), length <= QMString::kInlineMax) << text;
    EXPECT_STREQ(string.GetText(), text);
    EXPECT_EQ(string.GetText()[length], '\0') << text;
    EXPECT_FALSE(string.IsBytes());
    EXPECT_EQ(string.GetRefCount(), 0);
  }
}

TEST(QMStringTest, SetBytesKeepsEmbeddedNulsAndRefusesNegativeLengths) {
  QMString string;
  ASSERT_TRUE(string.SetBytes("a\0b", 3));
  EXPECT_EQ(string.GetLength(), 3u);
  EXPECT_TRUE(string.IsBytes());
  EXPECT_EQ(string.View(), std::string_view("a\0b", 3));
  EXPECT_EQ(string.GetText()[3], '\0');

  ASSERT_TRUE(string.SetBytes("four\0bytes", 10));  // replaces an inline text by a heap block
  EXPECT_EQ(string.View(), std::string_view("four\0bytes", 10));
  EXPECT_FALSE(IsInline(&string));

  EXPECT_FALSE(string.SetBytes("xyz", -1));
  EXPECT_EQ(string.View(), std::string_view("four\0bytes", 10));
}

TEST(StringGCTest, TextModeInternsPerPool) {
  StringGC pool;
  QMString* first = pool.NewQMString("abc", 0);
  QMString* second = pool.NewQMString("abc", 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetRefCount(), 2);
  EXPECT_EQ(pool.Count(), 1);

  StringGC otherInterpreter;
  QMString* other = otherInterpreter.NewQMString("abc", 0);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->GetRefCount(), 1);
}

TEST(StringGCTest, ByteModeKeepsEmbeddedNulsAndTextModeStopsAtTheFirst) {
  StringGC pool;
  QMString* bytes = pool.NewQMString("a\0b", 3);
  QMString* text = pool.NewQMString("a\0b", 0);
  EXPECT_EQ(bytes->GetLength(), 3u);
  EXPECT_TRUE(bytes->IsBytes());
  EXPECT_EQ(text->GetLength(), 1u);
  EXPECT_FALSE(text->IsBytes());
  EXPECT_NE(bytes, text);
  EXPECT_EQ(pool.NewQMStringBytes("a\0b", 3), bytes);
  EXPECT_EQ(bytes->GetRefCount(), 2);
}

TEST(StringGCTest, TextAndByteModeOfTheSameLettersAreTwoStrings) {
  StringGC pool;
  QMString* text = pool.NewQMString("abc", 0);
  QMString* bytes = pool.NewQMString("abc", 3);
  EXPECT_NE(text, bytes);
  EXPECT_EQ(pool.NewQMString("abc", 0), text);
  EXPECT_EQ(pool.NewQMStringBytes("abc", 3), bytes);
  EXPECT_EQ(text->GetRefCount(), 2);
  EXPECT_EQ(bytes->GetRefCount(), 2);
  EXPECT_EQ(pool.Count(), 2);
}

// Two five-byte ranges with one key: same length, first and second-to-last
// byte, and 31-hash (raising byte 1 by one adds 31^3, lowering byte 2 by 31
// takes 31 * 31^2 away again).
constexpr char kCollisionA[] = "xBaYz";
constexpr char kCollisionB[] = "xCBYz";

TEST(StringGCTest, KeyCollisionMakesASecondStringThatIsNeverInterned) {
  ASSERT_EQ(BKDRHashExt(kCollisionA, 5), BKDRHashExt(kCollisionB, 5));
  ASSERT_NE(std::memcmp(kCollisionA, kCollisionB, 5), 0);

  StringGC pool;
  QMString* a = pool.NewQMStringBytes(kCollisionA, 5);
  QMString* b = pool.NewQMStringBytes(kCollisionB, 5);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->View(), "xBaYz");
  EXPECT_EQ(b->View(), "xCBYz");

  QMString* bAgain = pool.NewQMStringBytes(kCollisionB, 5);
  EXPECT_NE(bAgain, b);  // b is not in the key map
  EXPECT_NE(bAgain, a);
  EXPECT_EQ(b->GetRefCount(), 1);
  EXPECT_EQ(pool.Count(), 3);

  // Freeing the unmapped strings must leave the key's entry with a.
  b->Release();
  bAgain->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(pool.NewQMStringBytes(kCollisionA, 5), a);
  EXPECT_EQ(a->GetRefCount(), 2);
}

TEST(StringGCTest, UnreferencedStringIsFreedOnTheSecondPass) {
  StringGC pool;
  QMString* keep = pool.NewQMString("keep", 0);
  QMString* drop = pool.NewQMString("drop", 0);
  QMString* tail = pool.NewQMStringBytes("tail", 4);
  drop->Release();

  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 3);  // survives the first pass
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{keep, tail}));

  // The freed string left its map: the text makes a fresh string.
  QMString* again = pool.NewQMString("drop", 0);
  EXPECT_EQ(again->GetRefCount(), 1);
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{keep, tail, again}));

  // Head and tail unlink too.
  keep->Release();
  again->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{tail}));
  tail->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.YoungList().Head(), nullptr);
  EXPECT_EQ(pool.YoungList().Tail(), nullptr);
}

// Many strings in both modes, freed in an order unrelated to how they were
// made, while the tables grow: every survivor is still the string its text
// or bytes find, and every freed text or range makes a fresh string.
TEST(StringGCTest, ManyStringsFreedOutOfOrderLeaveTheOthersFindable) {
  StringGC pool;
  constexpr int kCount = 5000;
  std::vector<std::string> texts;
  std::vector<QMString*> made;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back("text " + std::to_string(i * 7919 % 100003) + (i % 3 == 0 ? " with a longer tail" : ""));
    const std::string& text = texts.back();
    made.push_back(i % 2 == 0 ? pool.NewQMString(text.c_str(), 0)
                              : pool.NewQMStringBytes(text.data(), text.size()));
    EXPECT_EQ(made.back()->View(), text);
  }
  const auto freed = [](int i) { return (i * 31) % 5 < 2; };
  for (int i = 0; i < kCount; ++i) {
    if (freed(i)) made[i]->Release();
  }
  pool.RunStringGC();
  pool.RunStringGC();
  int kept = 0;
  for (int i = 0; i < kCount; ++i) {
    const std::string& text = texts[i];
    QMString* found = i % 2 == 0 ? pool.NewQMString(text.c_str(), 0)
                                 : pool.NewQMStringBytes(text.data(), text.size());
    EXPECT_EQ(found->View(), text);
    EXPECT_EQ(found->IsBytes(), i % 2 != 0);
    if (freed(i)) {
      EXPECT_EQ(found->GetRefCount(), 1) << text;  // a fresh string
    } else {
      EXPECT_EQ(found, made[i]) << text;
      EXPECT_EQ(found->GetRefCount(), 2) << text;
      ++kept;
    }
  }
  EXPECT_EQ(pool.Count(), kCount);  // the kept ones plus one fresh string per freed one
  EXPECT_GT(kept, 0);
}

// Passes over lists far longer than a pass looks ahead, with strings dropped
// at different times (head and tail among them): after each pass the list
// holds exactly the strings not yet freed, in the order they were listed,
// from the head through the links to the tail; strings appended afterwards
// follow the new tail; the collection thread's list does the same after
// taking a pool's list over behind its own.
TEST(StringGCTest, PassesKeepTheSurvivorsInOrderThroughLongLists) {
  StringGC pool;
  constexpr int kCount = 300;
  std::vector<QMString*> made;
  for (int i = 0; i < kCount; ++i) made.push_back(pool.MakeQMString(("string " + std::to_string(i)).c_str()));
  const auto listedAfter = [&](auto dropped) {
    std::vector<const QMString*> listed;
    for (int i = 0; i < kCount; ++i) {
      if (!dropped(i)) listed.push_back(made[i]);
    }
    return listed;
  };
  const auto early = [](int i) { return i == 0 || i == kCount - 1 || i % 7 == 3 || (i >= 100 && i < 140); };
  const auto late = [&](int i) { return early(i) || i % 5 == 1; };

  for (int i = 0; i < kCount; ++i) {
    if (early(i)) made[i]->Release();
  }
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), kCount);  // one unreferenced pass only
  for (int i = 0; i < kCount; ++i) {
    if (late(i) && !early(i)) made[i]->Release();
  }
  pool.RunStringGC();  // frees the early ones, counts the late ones once
  EXPECT_EQ(ListOf(pool.YoungList()), listedAfter(early));
  EXPECT_EQ(pool.YoungList().Head(), made[1]);
  EXPECT_EQ(pool.YoungList().Tail(), made[kCount - 2]);
  EXPECT_EQ(pool.Count(), static_cast<int32_t>(listedAfter(early).size()));

  QMString* appended = pool.MakeQMString("appended after a pass");
  std::vector<const QMString*> expected = listedAfter(early);
  expected.push_back(appended);
  EXPECT_EQ(ListOf(pool.YoungList()), expected);
  EXPECT_EQ(pool.YoungList().Tail(), appended);

  pool.RunStringGC();  // frees the late ones
  expected = listedAfter(late);
  expected.push_back(appended);
  EXPECT_EQ(ListOf(pool.YoungList()), expected);
  EXPECT_EQ(pool.Count(), static_cast<int32_t>(expected.size()));

  // Strings unlinked by hand anywhere (the head, runs' first and last
  // strings, the tail): the rest stay in order for appends and passes.
  for (const size_t at : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{17}, expected.size() - 9}) {
    QMString* unlinked = const_cast<QMString*>(expected[at]);
    pool.RemoveStringList(unlinked);
    unlinked->Release();
    delete unlinked;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  QMString* unlinkedTail = const_cast<QMString*>(expected.back());
  pool.RemoveStringList(unlinkedTail);
  unlinkedTail->Release();
  delete unlinkedTail;
  expected.pop_back();
  appended = pool.MakeQMString("appended after the unlinking");
  expected.push_back(appended);
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(ListOf(pool.YoungList()), expected);
  EXPECT_EQ(pool.YoungList().Tail(), appended);
  EXPECT_EQ(pool.Count(), static_cast<int32_t>(expected.size()));

  StringList collector;
  StringGC earlier;
  QMString* first = earlier.MakeQMString("listed first");
  earlier.Clear(collector);
  pool.Clear(collector);
  expected.insert(expected.begin(), first);
  EXPECT_EQ(ListOf(collector), expected);
  first->Release();
  appended->Release();
  collector.RunPass();
  collector.RunPass();
  expected.erase(expected.begin());
  expected.pop_back();
  EXPECT_EQ(ListOf(collector), expected);
  EXPECT_EQ(collector.Tail(), expected.back());
  for (const QMString* string : expected) const_cast<QMString*>(string)->Release();
  collector.RunPass();
  collector.RunPass();
  EXPECT_EQ(collector.Head(), nullptr);
  EXPECT_EQ(collector.Count(), 0);
}

// A pass keeps the blocks of the strings it frees for the next strings of
// their size: the new string has its own text, count and mode, and the old
// text is found no more. Blocks a whole period left unused go at the next
// pass, and strings in kept blocks still go with delete (hand-over).
TEST(StringGCTest, FreedStringBlocksServeTheNextStringsOfTheirSize) {
  StringGC pool;
  QMString* longer = pool.NewQMString("a text of some length", 0);
  QMString* shorter = pool.NewQMString("ab", 0);
  const void* longBlock = longer;
  const void* shortBlock = shorter;
  longer->Release();
  shorter->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  ASSERT_EQ(pool.Count(), 0);

  QMString* bytes = pool.NewQMStringBytes("another text\0of its own", 21);
  EXPECT_EQ(static_cast<const void*>(bytes), longBlock);
  EXPECT_EQ(bytes->View(), std::string_view("another text\0of its own", 21));
  EXPECT_TRUE(bytes->IsBytes());
  EXPECT_EQ(bytes->GetRefCount(), 1);
  QMString* small = pool.NewQMString("xy", 0);
  EXPECT_EQ(static_cast<const void*>(small), shortBlock);
  EXPECT_EQ(small->View(), "xy");
  EXPECT_TRUE(IsInline(small));

  QMString* again = pool.NewQMString("a text of some length", 0);
  EXPECT_EQ(again->GetRefCount(), 1);
  EXPECT_EQ(again->View(), "a text of some length");
  EXPECT_EQ(pool.NewQMStringBytes("another text\0of its own", 21), bytes);

  StringList collector;
  pool.Clear(collector);
  EXPECT_EQ(collector.Count(), 3);
}

TEST(StringGCTest, StringInternedAgainBetweenPassesStartsOver) {
  StringGC pool;
  QMString* string = pool.NewQMString("abc", 0);
  string->Release();
  pool.RunStringGC();                           // first unreferenced pass
  EXPECT_EQ(pool.NewQMString("abc", 0), string);  // still interned
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 1);

  string->Release();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 1);  // counting starts from 0 again
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 0);
}

TEST(StringGCTest, ClearHandsTheListOverAndForgetsEveryText) {
  StringList collector;
  StringGC earlier;
  QMString* left = earlier.NewQMString("left behind", 0);
  earlier.Clear(collector);

  StringGC pool;
  QMString* a = pool.NewQMString("a", 0);
  QMString* b = pool.NewQMString("b", 1);
  QMString* c = pool.NewQMString("a long text", 0);
  pool.Clear(collector);

  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.YoungList().Head(), nullptr);
  EXPECT_EQ(collector.Count(), 4);
  EXPECT_EQ(ListOf(collector), (std::vector<const QMString*>{left, a, b, c}));

  QMString* fresh = pool.NewQMString("a", 0);
  EXPECT_NE(fresh, a);  // the maps were emptied
  EXPECT_NE(pool.NewQMString("b", 1), b);

  // The collection thread's pass frees what became unreferenced.
  a->Release();
  c->Release();
  collector.RunPass();
  collector.RunPass();
  EXPECT_EQ(ListOf(collector), (std::vector<const QMString*>{left, b}));
}

// Entries that must not read their bytes get a pointer to a page that cannot
// be read: reading it would crash the test.
class UnreadablePage {
 public:
  UnreadablePage() {
    m_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m_page = mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~UnreadablePage() {
    if (m_page != MAP_FAILED) munmap(m_page, m_size);
  }
  const char* get() const { return m_page == MAP_FAILED ? nullptr : static_cast<const char*>(m_page); }

 private:
  size_t m_size = 0;
  void* m_page = MAP_FAILED;
};

TEST(StringGCTest, EmptyAndNullTextsGiveTheInternedEmptyString) {
  UnreadablePage unreadable;
  ASSERT_NE(unreadable.get(), nullptr);
  StringGC pool;
  QMString* empty = pool.NewQMString("", 0);
  EXPECT_EQ(empty->GetLength(), 0u);
  EXPECT_FALSE(empty->IsBytes());

  struct Case {
    const char* name;
    QMString* string;
  };
  const Case cases[] = {
      {"null text, text mode", pool.NewQMString(nullptr, 0)},
      {"null text, byte mode", pool.NewQMString(nullptr, 4)},
      {"byte range of length 0 (never read)", pool.NewQMStringBytes(unreadable.get(), 0)},
      {"null byte range", pool.NewQMStringBytes(nullptr, 0)},
      {"text starting with NUL", pool.NewQMString("\0abc", 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.string, empty) << c.name;
  EXPECT_EQ(empty->GetRefCount(), 6);
  EXPECT_EQ(pool.Count(), 1);
}

TEST(StringGCTest, NegativeLengthIsRefusedWithAnErrorLine) {
  std::vector<std::string> lines;
  ConsoleLogSetCapture([&](int priority, const std::string& tag, const std::string& text) {
    if (priority == CONSOLE_LOG_ERROR) lines.push_back(tag + ": " + text);
  });
  StringGC pool;
  QMString* refused = pool.NewQMString("abc", -1);
  ConsoleLogSetCapture(nullptr);

  EXPECT_EQ(refused, pool.NewQMString("", 0));
  EXPECT_EQ(pool.Count(), 1);  // nothing but the empty string was made
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quillmar: NewQMString: negative length -1 refused");
}

TEST(StringGCTest, LengthSumsAreCheckedBeforeAnythingIsSized) {
  constexpr size_t kMax = kQMStringMaxLength;
  constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();
  struct Case {
    size_t left;
    size_t right;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, true},
      {kMax, 0, true},
      {0, kMax, true},
      {kMax - 1, 1, true},
      {kMax, 1, false},
      {1, kMax, false},
      {kMax + 1, 0, false},
      {kSizeMax, 1, false},                    // wraps size_t
      {kSizeMax / 2 + 1, kSizeMax / 2 + 1, false},  // wraps to 0
  };
  for (const Case& c : cases) {
    size_t total = 12345;
    EXPECT_EQ(CheckedStringLength(c.left, c.right, total), c.accepted) << c.left << " + " << c.right;
    EXPECT_EQ(total, c.accepted ? c.left + c.right : 12345u) << c.left << " + " << c.right;
  }
}

TEST(StringGCTest, OversizedByteRangeIsRefusedWithoutReadingIt) {
  UnreadablePage unreadable;
  ASSERT_NE(unreadable.get(), nullptr);
  StringGC pool;
  EXPECT_EQ(pool.NewQMStringBytes(unreadable.get(), kQMStringMaxLength + 1), nullptr);
  EXPECT_EQ(pool.NewQMStringBytes(unreadable.get(), std::numeric_limits<size_t>::max()), nullptr);
  EXPECT_EQ(pool.Count(), 0);
}

TEST(StringGCTest, ConcatenationJoinsTextsUpToTheirFirstNulAndInterns) {
  StringGC pool;
  QMString* joined = pool.NewQMStringConcat("ab", "cd");
  EXPECT_EQ(joined->View(), "abcd");
  EXPECT_FALSE(joined->IsBytes());
  EXPECT_EQ(pool.NewQMString("abcd", 0), joined);

  struct Case {
    std::string_view left;
    std::string_view right;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::string_view("a\0x", 3), "b", "ab"},
      {"a", std::string_view("b\0x", 3), "ab"},
      {"", "", ""},
      {"abc", "", "abc"},
      {"", "xyz", "xyz"},
      {"null", "x", "nullx"},
  };
  for (const Case& c : cases) {
    QMString* string = pool.NewQMStringConcat(c.left, c.right);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(string->View(), c.expected);
    EXPECT_EQ(string, pool.NewQMString(std::string(c.expected).c_str(), 0)) << c.expected;
  }

  // A long join uses the scratch buffer and still interns correctly.
  const std::string half(5000, 'q');
  QMString* longJoin = pool.NewQMStringConcat(half, half);
  EXPECT_EQ(longJoin->View(), half + half);
  EXPECT_EQ(pool.NewQMStringConcat(half, half), longJoin);
}

// size bytes of 'x' followed by a NUL, at almost no memory cost: one 2 MiB
// block of 'x' mapped again and again, then one zero page.
class RepeatedText {
 public:
  explicit RepeatedText(size_t size) : m_size(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m_reserved = m_size + page;
    void* base = mmap(nullptr, m_reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    m_base = static_cast<char*>(base);
    const int fd = memfd_create("repeated-text", 0);
    if (fd < 0 || ftruncate(fd, kBlock) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    bool ok = block != MAP_FAILED;
    if (ok) {
      std::memset(block, 'x', kBlock);
      munmap(block, kBlock);
    }
    for (size_t offset = 0; ok && offset < m_size; offset += kBlock) {
      ok = mmap(m_base + offset, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    close(fd);
    ok = ok && mmap(m_base + m_size, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    m_ready = ok;
  }
  ~RepeatedText() {
    if (m_base != nullptr) munmap(m_base, m_reserved);
  }
  bool ready() const { return m_ready; }
  const char* data() const { return m_base; }

  static constexpr size_t kBlock = 2u << 20;

 private:
  size_t m_size;
  size_t m_reserved = 0;
  char* m_base = nullptr;
  bool m_ready = false;
};

TEST(StringGCTest, TextsAndJoinsLongerThanTheLimitAreRefused) {
#if defined(__SANITIZE_THREAD__)
  // Nothing here is threaded, and reading gigabytes through instrumented
  // code outlasts the test timeout under ThreadSanitizer; the other builds
  // run it.
  GTEST_SKIP() << "gigabytes of reading, no threads";
#endif
  // Just over the limit, in whole blocks.
  const size_t size = (kQMStringMaxLength / RepeatedText::kBlock + 1) * RepeatedText::kBlock;
  RepeatedText text(size);
  if (!text.ready()) GTEST_SKIP() << "could not map the repeated text";
  ASSERT_GT(size, kQMStringMaxLength);

  StringGC pool;
  EXPECT_EQ(pool.NewQMString(text.data(), 0), nullptr);

  // Two halves, each within the limit, whose join is not.
  const std::string_view half(text.data(), size / 2 + RepeatedText::kBlock);
  ASSERT_LE(half.size(), kQMStringMaxLength);
  EXPECT_EQ(pool.NewQMStringConcat(half, half), nullptr);
  EXPECT_EQ(pool.Count(), 0);
}

// Strings made for one use never enter a table: each call makes its own
// string (the interned one of the same text is a different record), in the
// mode it asks for, listed and freed by the passes like any other, and
// freeing one leaves the interned string of the same text findable.
TEST(StringGCTest, MadeStringsAreListedButNeverInterned) {
  StringGC pool;
  QMString* interned = pool.NewQMString("key7", 0);
  QMString* text = pool.MakeQMString("key7");
  const std::string_view pieces[] = {"ke", "", "y", "7"};
  QMString* joined = pool.MakeQMStringJoin(pieces, 4);
  const std::string nulInside("k\0y", 3);
  QMString* bytes = pool.MakeQMStringBytes(nulInside.data(), nulInside.size());
  QMString* bytesAgain = pool.MakeQMStringBytes(nulInside.data(), nulInside.size());

  struct Case {
    const char* what;
    QMString* string;
    std::string_view view;
    bool isBytes;
  };
  const Case cases[] = {
      {"text", text, "key7", false},
      {"joined pieces", joined, "key7", false},
      {"bytes", bytes, nulInside, true},
      {"bytes again", bytesAgain, nulInside, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.string->View(), c.view);
    EXPECT_EQ(c.string->GetText()[c.view.size()], '\0');
    EXPECT_EQ(c.string->IsBytes(), c.isBytes);
    EXPECT_EQ(c.string->GetRefCount(), 1);
    EXPECT_NE(c.string, interned);
  }
  EXPECT_NE(bytes, bytesAgain);
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{interned, text, joined, bytes, bytesAgain}));
  // Interning still finds only the interned strings.
  EXPECT_EQ(pool.NewQMString("key7", 0), interned);
  QMString* internedBytes = pool.NewQMString(nulInside.data(), 3);
  EXPECT_NE(internedBytes, bytes);
  EXPECT_NE(internedBytes, bytesAgain);

  // Freed made strings leave the tables as they were.
  for (QMString* made : {text, joined, bytes, bytesAgain}) made->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{interned, internedBytes}));
  EXPECT_EQ(pool.NewQMString("key7", 0), interned);
  EXPECT_EQ(pool.NewQMString(nulInside.data(), 3), internedBytes);
  EXPECT_EQ(pool.YoungList().Tail(), internedBytes);

  // Empty texts are the interned empty string; null texts too.
  QMString* empty = pool.NewQMString("", 0);
  const std::string_view none[] = {"", ""};
  EXPECT_EQ(pool.MakeQMString(""), empty);
  EXPECT_EQ(pool.MakeQMString(nullptr), empty);
  EXPECT_EQ(pool.MakeQMStringBytes(nullptr, 5), empty);
  EXPECT_EQ(pool.MakeQMStringBytes("abc", 0), empty);
  EXPECT_EQ(pool.MakeQMStringJoin(none, 2), empty);
  EXPECT_EQ(pool.MakeQMStringJoin(nullptr, 0), empty);
}

// The list keeps one link per string: unlinking the tail, the head or a
// middle string by hand keeps the head, the tail and the order right for
// the strings appended afterwards and for the passes.
TEST(StringGCTest, UnlinkingAnyStringKeepsTheListWhole) {
  StringGC pool;
  QMString* a = pool.MakeQMString("aaaa");
  QMString* b = pool.MakeQMString("bbbb");
  QMString* c = pool.MakeQMString("cccc");
  pool.RemoveStringList(c);
  EXPECT_EQ(pool.YoungList().Tail(), b);
  QMString* d = pool.MakeQMString("dddd");
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{a, b, d}));
  pool.RemoveStringList(a);
  pool.RemoveStringList(d);
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{b}));
  EXPECT_EQ(pool.YoungList().Head(), b);
  EXPECT_EQ(pool.YoungList().Tail(), b);
  EXPECT_EQ(pool.Count(), 1);
  pool.AddStringList(a);
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{b, a}));
  // The tail freed by a pass: appending afterwards still links from the
  // new tail.
  a->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.YoungList().Tail(), b);
  QMString* e = pool.MakeQMString("eeee");
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{b, e}));
  EXPECT_EQ(pool.Count(), 2);
  delete c;
  delete d;
}

// A join longer than the limit is refused before anything is allocated.
TEST(StringGCTest, MadeJoinsPastTheLimitAreRefused) {
  StringGC pool;
  static const char kByte = 'x';
  const std::string_view half(&kByte, kQMStringMaxLength / 2 + 1);
  const std::string_view pieces[] = {half, half};
  EXPECT_EQ(pool.MakeQMStringJoin(pieces, 2), nullptr);
  EXPECT_EQ(pool.MakeQMStringBytes(&kByte, kQMStringMaxLength + size_t{1}), nullptr);
  EXPECT_EQ(pool.Count(), 0);
}

// A room is filled in place and finished as a made string: exactly the
// bytes written in byte mode, the text up to its first NUL in text mode;
// short results go inline, results far below the room get a block of their
// own size, and empty results are the interned empty string.
TEST(StringGCTest, FilledRoomsFinishAsMadeStringsOfTheBytesWritten) {
  StringGC pool;
  QMString* empty = pool.NewQMString("", 0);
  const std::string nulInside("ab\0cdefgh", 9);
  const std::string big(20000, 'q');
  struct Case {
    const char* what;
    size_t capacity;
    std::string written;
    bool bytes;
    std::string_view expected;
    bool inlineText;
  };
  const Case cases[] = {
      {"bytes, room filled", 9, nulInside, true, nulInside, false},
      {"text cut at its NUL", 9, nulInside, false, "ab", true},
      {"bytes, part of the room", 12, "abcdefgh", true, "abcdefgh", false},
      {"inline bytes from a long room", 64, "xyz", true, "xyz", true},
      {"inline room", 2, "ok", false, "ok", true},
      {"far below a large room", 100000, "short text", false, "short text", false},
      {"large, nearly filled", 20100, big, true, big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringRoom room(c.capacity);
    ASSERT_EQ(room.Capacity(), c.capacity);
    std::memcpy(room.Data(), c.written.data(), c.written.size());
    QMString* made = pool.FinishRoom(room, c.written.size(), c.bytes);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(room.Data(), nullptr);  // used up
    EXPECT_EQ(made->View(), c.expected);
    EXPECT_EQ(made->GetText()[c.expected.size()], '\0');
    EXPECT_EQ(made->IsBytes(), c.bytes);
    EXPECT_EQ(IsInline(made), c.inlineText);
    EXPECT_EQ(made->GetRefCount(), 1);
    EXPECT_EQ(pool.YoungList().Tail(), made);
    EXPECT_NE(made, empty);
    made->Release();
  }
  // Nothing written, or a text that starts with its NUL: the empty string.
  for (const bool bytes : {true, false}) {
    StringRoom room(16);
    room.Data()[0] = '\0';
    EXPECT_EQ(pool.FinishRoom(room, bytes ? 0 : 5, bytes), empty);
    EXPECT_EQ(room.Data(), nullptr);
  }
  // The made strings are freed by the passes like any other (the sanitizer
  // build sees a block freed the wrong way or twice).
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(ListOf(pool.YoungList()), (std::vector<const QMString*>{empty}));
}

// A room grows keeping what was written; a room that is never finished is
// freed with it (the sanitizer build sees a leak); a room past the longest
// string is refused before anything is allocated.
TEST(StringGCTest, RoomsGrowKeepingTheirBytesAndAreRefusedPastTheLimit) {
  StringGC pool;
  StringRoom room(4);
  std::memcpy(room.Data(), "abcd", 4);
  room.Grow(70000, 4);
  ASSERT_EQ(room.Capacity(), 70000u);
  std::memset(room.Data() + 4, 'e', 69996);
  QMString* made = pool.FinishRoom(room, 70000, true);
  EXPECT_EQ(made->View(), "abcd" + std::string(69996, 'e'));
  made->Release();

  { StringRoom dropped(5000); std::memset(dropped.Data(), 'z', 5000); }
  StringRoom grownThenDropped(1);
  grownThenDropped.Grow(100, 0);

  EXPECT_THROW(StringRoom(kQMStringMaxLength + size_t{1}), std::length_error);
  StringRoom kept(8);
  EXPECT_THROW(kept.Grow(kQMStringMaxLength + size_t{1}, 8), std::length_error);
  EXPECT_EQ(kept.Capacity(), 8u);
  EXPECT_EQ(pool.Count(), 1);
}

// ---- StringRun ----------------------------------------------------------------

// The i-th text of a run: 0 to 60 bytes (inline ones and empty ones included),
// and now and then one longer than a carved string may be.
std::string RunText(int i) {
  if (i % 997 == 500) return std::string(StringRun::kLargestCarved + 1 + i % 7, 'L');
  std::string text(static_cast<size_t>(i * 7919 % 61), static_cast<char>('a' + i % 26));
  if (!text.empty()) text.back() = static_cast<char>('0' + i % 10);
  return text;
}

// A run made the way a long split makes its pieces: enough strings that it
// starts in the ordinary way, then carves several growing slabs.
struct MadeRun {
  std::vector<QMString*> strings;  // one per text, empty texts included
  std::vector<std::string> texts;
};

MadeRun MakeRun(StringGC& pool, int count) {
  MadeRun made;
  StringRun run(pool);
  for (int i = 0; i < count; ++i) {
    made.texts.push_back(RunText(i));
    made.strings.push_back(run.Make(made.texts.back()));
  }
  return made;
}

// Every string reads its text, holds one reference, is listed in the order
// made and is never interned; empty texts give the interned empty string.
// Past the first strings of a run the strings lie side by side.
TEST(StringRunTest, MakesListedUninternedStringsSideBySide) {
  StringGC pool;
  QMString* empty = pool.NewQMString("", 0);
  QMString* interned = pool.NewQMString(RunText(1).c_str(), 0);
  constexpr int kCount = 40000;  // about 1.3 MB of strings
  const MadeRun run = MakeRun(pool, kCount);

  std::vector<const QMString*> listed = {empty, interned};
  int adjacent = 0;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    QMString* string = run.strings[i];
    if (run.texts[i].empty()) {
      EXPECT_EQ(string, empty);
      continue;
    }
    listed.push_back(string);
    EXPECT_EQ(string->View(), run.texts[i]);
    EXPECT_EQ(string->GetText()[run.texts[i].size()], '\0');
    EXPECT_FALSE(string->IsBytes());
    EXPECT_EQ(string->GetRefCount(), 1);
    const QMString* before = listed[listed.size() - 2];
    if (reinterpret_cast<const char*>(string) - reinterpret_cast<const char*>(before) ==
        static_cast<std::ptrdiff_t>((sizeof(QMString) + (before->GetLength() > 3 ? before->GetLength() + 1 : 0) + 7) / 8 * 8)) {
      ++adjacent;
    }
  }
  EXPECT_EQ(ListOf(pool.YoungList()), listed);
  EXPECT_GT(adjacent, kCount * 9 / 10);
  EXPECT_EQ(pool.NewQMString(RunText(1).c_str(), 0), interned);
  EXPECT_EQ(pool.NewQMString(RunText(2).c_str(), 0)->GetRefCount(), 1);  // a fresh string, not the run's
}

// Slab strings are freed by the passes like any other, in any order: the
// survivors of a slab keep their texts while their neighbours go, and the
// last one of each slab gives the slab back (the sanitizer build reports a
// slab read after it went, or one that never goes).
TEST(StringRunTest, PassesFreeRunStringsInAnyOrderAndKeepTheSurvivors) {
  StringGC pool;
  constexpr int kCount = 60000;
  const MadeRun run = MakeRun(pool, kCount);
  const auto isEmpty = [&run](int i) { return run.texts[i].empty(); };
  std::vector<int> survivors;
  for (int i = 0; i < kCount; ++i) {
    if (isEmpty(i)) continue;
    if (i % 1000 == 3 || i == kCount - 1) {
      survivors.push_back(i);
    } else {
      run.strings[i]->Release();
    }
  }
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), static_cast<int32_t>(survivors.size()) + 1);  // and the empty string
  for (int i : survivors) EXPECT_EQ(run.strings[i]->View(), run.texts[i]) << i;
  // A second run after the first one's strings went carves anew.
  const MadeRun again = MakeRun(pool, 20000);
  for (int i = 0; i < 20000; ++i) EXPECT_EQ(again.strings[i]->View(), again.texts[i]) << i;
  for (int i : survivors) run.strings[i]->Release();
  for (int i = 0; i < 20000; ++i) {
    if (!again.texts[i].empty()) again.strings[i]->Release();
  }
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(pool.Count(), 1);
}

// After the hand-over the collection thread's list frees run strings, and a
// list destroyed with run strings on it deletes them.
TEST(StringRunTest, HandedOverRunStringsAreFreedByTheCollectorsList) {
  StringList collector;
  std::vector<std::string> texts;
  std::vector<QMString*> kept;
  {
    StringGC pool;
    const MadeRun run = MakeRun(pool, 30000);
    for (int i = 0; i < 30000; ++i) {
      if (run.texts[i].empty()) continue;
      if (i % 5 == 0) {
        kept.push_back(run.strings[i]);
        texts.push_back(run.texts[i]);
      } else {
        run.strings[i]->Release();
      }
    }
    pool.Clear(collector);
  }
  collector.RunPass();
  collector.RunPass();
  EXPECT_EQ(collector.Count(), static_cast<int32_t>(kept.size()) + 1);  // and the empty string
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->View(), texts[i]) << i;
  StringList ending;
  {
    StringGC pool;
    (void)MakeRun(pool, 30000);
    pool.Clear(ending);
  }
  EXPECT_GT(ending.Count(), 29000);
}  // both lists delete what they still hold

// A piece kept from a run holds its whole slab. A program that keeps one
// piece of each of many large runs (a filter keeping a few lines of every
// text it splits) holds no more slab memory than the budget: past it the
// runs make their strings the ordinary way, and every kept piece still
// reads its text. Once the kept pieces go, so do their slabs.
TEST(StringRunTest, KeptPiecesHoldNoMoreSlabMemoryThanTheBudget) {
  StringGC pool;
  const size_t before = StringRun::HeldSlabBytes();
  constexpr int kRuns = 100;   // each keeps its last piece, in a slab of 1 MiB
  constexpr int kCount = 40000;
  std::vector<QMString*> kept;
  std::vector<std::string> texts;
  size_t most = 0;
  for (int r = 0; r < kRuns; ++r) {
    const MadeRun run = MakeRun(pool, kCount);
    for (int i = 0; i < kCount; ++i) {
      if (run.texts[i].empty()) continue;
      if (i == kCount - 1) {
        kept.push_back(run.strings[i]);
        texts.push_back(run.texts[i]);
      } else {
        run.strings[i]->Release();
      }
    }
    pool.RunStringGC();
    pool.RunStringGC();
    most = std::max(most, StringRun::HeldSlabBytes() - before);
  }
  EXPECT_LE(most, StringRun::kSlabBudgetBytes);
  EXPECT_GT(most, StringRun::kSlabBudgetBytes / 2);  // the runs did carve until the budget
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->View(), texts[i]) << i;
  for (QMString* string : kept) string->Release();
  pool.RunStringGC();
  pool.RunStringGC();
  EXPECT_EQ(StringRun::HeldSlabBytes(), before);
}

}  // namespace QM_FILE_ID
}  // namespace
