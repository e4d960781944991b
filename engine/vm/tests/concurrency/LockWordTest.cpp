// Lock words: the answers of every acquire against preset words, the reader
// limit, the held-lock list, and a four-thread hammer that checks the
// protocol's exclusion with a shadow owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LockWord.h"
#include "VMFixture.h"

namespace {
namespace QM_FILE_ID {

constexpr uint32_t Owned(int32_t index) { return static_cast<uint32_t>(index) << 16; }

// Brings a fresh word into a state through the protocol itself.
void TakeReaders(LockWord& word, int32_t count) {
  for (int32_t i = 0; i < count; ++i) ASSERT_EQ(word.TryShared(1), SharedHold::kCounted);
}

TEST(LockWordTest, AcquiresAgainstPresetWords) {
  struct Case {
    const char* name;
    std::function<void(LockWord&)> preset;
    std::function<bool(LockWord&)> acquire;  // true when the acquire answered as expected
    uint32_t wordAfter;
  };
  const auto none = [](LockWord&) {};
  const auto ownedBy3 = [](LockWord& w) { ASSERT_TRUE(w.TryExclusive(3)); };
  const std::vector<Case> cases = {
      {"shared on a free word counts", none,
       [](LockWord& w) { return w.TryShared(3) == SharedHold::kCounted; }, 1},
      {"shared by the owner passes uncounted", ownedBy3,
       [](LockWord& w) { return w.TryShared(3) == SharedHold::kOwner; }, Owned(3)},
      {"shared while another owns is refused", ownedBy3,
       [](LockWord& w) { return w.TryShared(4) == SharedHold::kRefused; }, Owned(3)},
      {"the 65535th reader is counted", [](LockWord& w) { TakeReaders(w, 65534); },
       [](LockWord& w) { return w.TryShared(2) == SharedHold::kCounted; }, 0xFFFF},
      {"the 65536th reader is refused", [](LockWord& w) { TakeReaders(w, 65535); },
       [](LockWord& w) { return w.TryShared(2) == SharedHold::kRefused; }, 0xFFFF},
      {"exclusive on a free word", none, [](LockWord& w) { return w.TryExclusive(7); }, Owned(7)},
      {"exclusive by the highest index", none, [](LockWord& w) { return w.TryExclusive(65535); },
       Owned(65535)},
      {"exclusive by the owner itself is refused", ownedBy3,
       [](LockWord& w) { return !w.TryExclusive(3); }, Owned(3)},
      {"exclusive while another owns is refused", ownedBy3,
       [](LockWord& w) { return !w.TryExclusive(4); }, Owned(3)},
      {"exclusive while the caller reads is refused", [](LockWord& w) { ASSERT_EQ(w.TryShared(3), SharedHold::kCounted); },
       [](LockWord& w) { return !w.TryExclusive(3); }, 1},
      {"exclusive while any reader holds is refused", [](LockWord& w) { TakeReaders(w, 2); },
       [](LockWord& w) { return !w.TryExclusive(9); }, 2},
  };
  for (const Case& c : cases) {
    LockWord word;
    c.preset(word);
    EXPECT_TRUE(c.acquire(word)) << c.name;
    EXPECT_EQ(word.Load(), c.wordAfter) << c.name;
  }
}

TEST(LockWordTest, ReleasesGiveBackOnlyWhatWasTaken) {
  LockWord word;
  ASSERT_TRUE(word.TryExclusive(5));
  const SharedHold ownerPass = word.TryShared(5);
  ASSERT_EQ(ownerPass, SharedHold::kOwner);
  word.ReleaseShared(ownerPass);  // nothing was counted: nothing given back
  EXPECT_EQ(word.Load(), Owned(5));
  EXPECT_EQ(word.Owner(), 5);
  word.ReleaseShared(SharedHold::kRefused);
  EXPECT_EQ(word.Load(), Owned(5));
  word.ReleaseExclusive();
  EXPECT_EQ(word.Load(), 0u);

  const SharedHold first = word.TryShared(1);
  const SharedHold second = word.TryShared(2);
  EXPECT_EQ(word.Readers(), 2);
  word.ReleaseShared(first);
  word.ReleaseShared(second);
  EXPECT_EQ(word.Load(), 0u);
  // Free again: exclusive succeeds.
  EXPECT_TRUE(word.TryExclusive(1));
}

// A refused shared acquire never writes the word, so an owner's release
// leaves exactly 0 behind whatever readers tried meanwhile.
TEST(LockWordTest, RefusedReadersLeaveTheOwnersWordAlone) {
  LockWord word;
  ASSERT_TRUE(word.TryExclusive(65535));
  for (int32_t reader = 1; reader < 100; ++reader) ASSERT_EQ(word.TryShared(reader), SharedHold::kRefused);
  word.ReleaseExclusive();
  EXPECT_EQ(word.Load(), 0u);
  EXPECT_EQ(word.TryShared(65535), SharedHold::kCounted);  // no stale owner 65535
}

TEST(HeldLockListTest, RecordsCountedHoldsAndGivesThemBack) {
  LockWord a, b, owned, foreign;
  ASSERT_TRUE(owned.TryExclusive(4));
  ASSERT_TRUE(foreign.TryExclusive(9));
  HeldLockList list;
  EXPECT_EQ(list.HoldShared(a, 4), HeldLock::kHeld);
  EXPECT_EQ(list.HoldShared(b, 4), HeldLock::kHeld);
  EXPECT_EQ(list.HoldShared(a, 4), HeldLock::kHeld);  // a path through the same member twice
  EXPECT_EQ(list.HoldShared(owned, 4), HeldLock::kHeld);
  EXPECT_EQ(list.HoldShared(foreign, 4), HeldLock::kConflict);
  EXPECT_EQ(list.Count(), 3);  // the owner's pass and the conflict are not recorded
  EXPECT_EQ(a.Readers(), 2);
  EXPECT_EQ(foreign.Load(), Owned(9));

  // Wanting a exclusively: the walk's own shares of a go first.
  list.GiveBack(a);
  EXPECT_EQ(a.Load(), 0u);
  EXPECT_TRUE(a.TryExclusive(4));
  a.ReleaseExclusive();

  list.ReleaseAll();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(b.Load(), 0u);
  EXPECT_EQ(owned.Load(), Owned(4));
}

// A path longer than the reserved room: every hold is kept, counted once,
// and given back, those recorded after the list grew included.
TEST(HeldLockListTest, HoldsBeyondTheReservedRoomAreKeptAndGivenBack) {
  std::vector<LockWord> words(3 * HeldLockList::kReserved + 1);
  HeldLockList list;
  {
    HeldLockGuard guard(list);
    for (LockWord& word : words) ASSERT_EQ(list.HoldShared(word, 1), HeldLock::kHeld);
    EXPECT_EQ(list.Count(), static_cast<int32_t>(words.size()));
    for (const LockWord& word : words) EXPECT_EQ(word.Readers(), 1);
    // A write at the end of the path takes back its own share first.
    list.GiveBack(words.back());
    EXPECT_TRUE(words.back().TryExclusive(1));
    words.back().ReleaseExclusive();
  }
  EXPECT_EQ(list.Count(), 0);
  for (const LockWord& word : words) EXPECT_EQ(word.Load(), 0u);
}

// A walk that leaves early still gives every hold back.
TEST(HeldLockListTest, TheGuardReleasesOnEveryExit) {
  LockWord first, second, blocked;
  ASSERT_TRUE(blocked.TryExclusive(2));
  HeldLockList list;
  const auto walk = [&]() {
    HeldLockGuard guard(list);
    if (list.HoldShared(first, 1) != HeldLock::kHeld) return false;
    if (list.HoldShared(second, 1) != HeldLock::kHeld) return false;
    if (list.HoldShared(blocked, 1) != HeldLock::kHeld) return false;  // conflict: leaves here
    return true;
  };
  EXPECT_FALSE(walk());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(first.Load(), 0u);
  EXPECT_EQ(second.Load(), 0u);
  EXPECT_EQ(blocked.Load(), Owned(2));
}

// Four interpreters mix shared and exclusive holds on one word. Inside every
// exclusive section a plain shadow owner is set and checked (a broken
// exclusion is a data race the thread sanitizer reports, or a wrong shadow),
// no reader may be inside, and the owner's own shared check must pass
// uncounted; readers must never see a shadow owner. Afterwards the word must
// be 0 again.
TEST(LockWordTest, FourThreadHammer) {
  constexpr int32_t kIterations = StressRounds(2000000);
  constexpr int32_t kThreads = 4;
  LockWord word;
  int32_t shadowOwner = 0;  // written only inside exclusive sections
  std::atomic<int32_t> readersInside{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> exclusiveSections{0};
  std::atomic<int64_t> sharedSections{0};

  const auto body = [&](int32_t index) {
    uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(index);
    int64_t localErrors = 0, localExclusive = 0, localShared = 0;
    for (int32_t i = 0; i < kIterations; ++i) {
      random ^= random << 13;
      random ^= random >> 17;
      random ^= random << 5;
      if ((random & 3) != 0) {
        const SharedHold hold = word.TryShared(index);
        if (hold == SharedHold::kOwner) ++localErrors;  // this thread owns nothing here
        if (hold != SharedHold::kCounted) continue;
        readersInside.fetch_add(1);
        if (shadowOwner != 0) ++localErrors;
        readersInside.fetch_sub(1);
        word.ReleaseShared(hold);
        ++localShared;
      } else if (word.TryExclusive(index)) {
        if (shadowOwner != 0 || readersInside.load() != 0) ++localErrors;
        shadowOwner = index;
        const SharedHold own = word.TryShared(index);
        if (own != SharedHold::kOwner) ++localErrors;
        word.ReleaseShared(own);
        if (word.TryExclusive(index)) ++localErrors;
        if (shadowOwner != index) ++localErrors;
        shadowOwner = 0;
        word.ReleaseExclusive();
        ++localExclusive;
      }
    }
    errors.fetch_add(localErrors);
    exclusiveSections.fetch_add(localExclusive);
    sharedSections.fetch_add(localShared);
  };

  std::vector<std::thread> threads;
  for (int32_t index = 1; index <= kThreads; ++index) threads.emplace_back(body, index);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(word.Load(), 0u);
  EXPECT_GT(exclusiveSections.load(), 0);
  EXPECT_GT(sharedSections.load(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
