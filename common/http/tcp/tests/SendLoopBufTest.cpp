// The send ring against a plain byte queue: whatever sequence of stores and
// drains, the bytes come out in order, each stored chunk whole or refused
// whole, and a chunk is refused only when it cannot lie contiguously.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "SendLoopBuf.h"

namespace {
namespace QM_FILE_ID {

// Everything Get offers, piece by piece, erasing as it goes.
std::string DrainAll(SendLoopBuf& ring) {
  std::string out;
  char* data;
  int32_t len;
  while (ring.Get(data, len)) {
    out.append(data, static_cast<size_t>(len));
    ring.Erase(len);
  }
  return out;
}

TEST(SendLoopBuf, RandomStoresAndDrainsMatchAByteQueue) {
  for (uint32_t seed : {1u, 7u, 42u, 2024u, 90210u}) {
    std::mt19937 random(seed);
    const int32_t capacity = 64 + static_cast<int32_t>(random() % 200);
    SendLoopBuf ring(capacity);
    std::deque<char> model;
    char next = 'a';
    for (int step = 0; step < 20000; ++step) {
      if (random() % 3 != 0) {
        const int32_t len = 1 + static_cast<int32_t>(random() % (capacity / 2));
        std::string chunk;
        for (int32_t i = 0; i < len; ++i) chunk.push_back(next = static_cast<char>('a' + (next - 'a' + 1) % 26));
        if (ring.Put(chunk.data(), len)) model.insert(model.end(), chunk.begin(), chunk.end());
      } else {
        char* data;
        int32_t len;
        if (!ring.Get(data, len)) {
          ASSERT_TRUE(model.empty()) << "seed " << seed << " step " << step;
          continue;
        }
        ASSERT_GT(len, 0);
        ASSERT_LE(static_cast<size_t>(len), model.size()) << "seed " << seed << " step " << step;
        const int32_t take = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(len));
        for (int32_t i = 0; i < take; ++i) {
          ASSERT_EQ(data[i], model.front()) << "seed " << seed << " step " << step << " byte " << i;
          model.pop_front();
        }
        ring.Erase(take);
      }
      ASSERT_EQ(ring.Used(), static_cast<int32_t>(model.size())) << "seed " << seed << " step " << step;
    }
    EXPECT_EQ(DrainAll(ring), std::string(model.begin(), model.end())) << "seed " << seed;
  }
}

// Each row: a ring size and a script of operations ("P<n>" stores n bytes
// and expects the answer in the row, "E<n>" erases n), then what the next
// Get must offer in one piece and the whole drained content.
struct RingCase {
  const char* name;
  int32_t capacity;
  std::vector<std::string> script;  // "P4+" stored, "P4-" refused, "E4"
  int32_t firstPiece;               // length the next Get offers (0: empty)
  int32_t remaining;                // bytes left in total
};

TEST(SendLoopBuf, EdgeCases) {
  const RingCase cases[] = {
      {"fills exactly and offers all of it in one piece", 10, {"P10+"}, 10, 10},
      {"refuses a chunk larger than the free room", 10, {"P8+", "P3-"}, 8, 8},
      {"a chunk that does not fit the tail goes to the start", 10, {"P4+", "P4+", "E4", "P3+"}, 4, 7},
      {"refused whole when neither tail nor start can hold it", 10, {"P4+", "P4+", "E3", "P4-"}, 5, 5},
      {"exact gap between write and read is filled", 10, {"P4+", "P4+", "E4", "P3+", "P1+"}, 4, 8},
      {"a full wrapped ring takes nothing into its unused tail", 10, {"P4+", "P4+", "E4", "P3+", "P1+", "P2-"}, 4, 8},
      {"after the old piece is erased the wrapped bytes come from the start", 10,
       {"P4+", "P4+", "E4", "P3+", "P1+", "E4"}, 4, 4},
      {"erasing everything returns to the start", 10, {"P6+", "E6", "P10+"}, 10, 10},
  };
  for (const RingCase& row : cases) {
    SendLoopBuf ring(row.capacity);
    std::deque<char> model;
    char next = 'A';
    for (const std::string& op : row.script) {
      const int32_t n = std::stoi(op.substr(1));
      if (op[0] == 'P') {
        std::string chunk;
        for (int32_t i = 0; i < n; ++i) chunk.push_back(next++);
        const bool stored = ring.Put(chunk.data(), n);
        ASSERT_EQ(stored, op.back() == '+') << row.name << ": " << op;
        if (stored) model.insert(model.end(), chunk.begin(), chunk.end());
      } else {
        ring.Erase(n);
        model.erase(model.begin(), model.begin() + n);
      }
    }
    char* data = nullptr;
    int32_t len = 0;
    EXPECT_EQ(ring.Get(data, len), row.firstPiece > 0) << row.name;
    EXPECT_EQ(len, row.firstPiece) << row.name;
    EXPECT_EQ(ring.Used(), row.remaining) << row.name;
    EXPECT_EQ(DrainAll(ring), std::string(model.begin(), model.end())) << row.name;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
