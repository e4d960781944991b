// Structure layout and register classification against the C compiler: each
// row is a C structure compiled into this test and into the peer library;
// the descriptor built from the same member list must give the compiler's
// sizeof, alignof and offsetof, and the classification the compiler uses
// when it passes the structure by value (seen by the register probe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CCallParm.h"
#include "CallPeer.h"
#include "Descriptors.h"

namespace {
namespace QM_FILE_ID {

// One row per C structure. It holds the descriptor under test beside the layout the compiler gave
// the same type, and the type's pass function that Observe uses to see how the compiler passes it
// by value.
struct LayoutRow {
  const char* name;
  const CCallParmStruct* descriptor;
  size_t size;
  size_t align;
  // One offset per top-level member: a nested structure or an array counts as one member, so
  // CharsPacked lists four offsets and Float3 only 0.
  std::vector<size_t> offsets;
  // Called with the probe's address; the call it makes to the probe is what Observe reads back
  // from qmt_regs.
  void (*pass)(void*);
};

// The type name is stringized for the trace, and size and alignment come from the compiler. The
// pass function is found by name as qmt_pass_<type>, so every type named here needs one. Rows that
// reuse CharDouble with a meaningless pack expect the very same layout and passing as the unpacked
// row.
#define QMT_ROW(type, descriptor, ...) \
  LayoutRow { #type, descriptor, sizeof(type), alignof(type), {__VA_ARGS__}, qmt_pass_##type }

// Member descriptors that appear more than once (intInt, packedCharInt, packedCharShort, int3,
// floatFloat) are built once. The nested rows then reuse the same descriptor that their own
// standalone row checks.
std::vector<LayoutRow> LayoutRows(Descriptors& d) {
  const CCallParmStruct* intInt = d.Struct({kInt, kInt});
  // The second argument is the pack. With pack 1 the int follows the char directly, which the
  // PackedCharInt row checks against offsetof.
  const CCallParmStruct* packedCharInt = d.Struct({kInt8, kInt}, 1);
  const CCallParmStruct* packedCharShort = d.Struct({kInt8, kInt16}, 1);
  const CCallParmStruct* int3 = d.Struct({kInt, kInt, kInt});
  const CCallParmStruct* floatFloat = d.Struct({kFloat, kFloat});
  // The first offset of every row is 0. Each later offset is taken with offsetof on the compiler's
  // own type, so any disagreement shows up as a mismatch in the whole vector.
  return {
      QMT_ROW(CharDouble, d.Struct({kInt8, kDouble}), 0, offsetof(CharDouble, d)),
      QMT_ROW(CharInt, d.Struct({kInt8, kInt}), 0, offsetof(CharInt, i)),
      QMT_ROW(CharIntP1, d.Struct({kInt8, kInt}, 1), 0, offsetof(CharIntP1, i)),
      QMT_ROW(CharIntP2, d.Struct({kInt8, kInt}, 2), 0, offsetof(CharIntP2, i)),
      QMT_ROW(CharDoubleP2, d.Struct({kInt8, kDouble}, 2), 0, offsetof(CharDoubleP2, d)),
      QMT_ROW(CharIntP4, d.Struct({kInt8, kInt}, 4), 0, offsetof(CharIntP4, i)),
      QMT_ROW(Int64IntP4, d.Struct({kInt64, kInt}, 4), 0, offsetof(Int64IntP4, i)),
      QMT_ROW(IntInt64P4, d.Struct({kInt, kInt64}, 4), 0, offsetof(IntInt64P4, a)),
      QMT_ROW(CharIntP8, d.Struct({kInt8, kInt}, 8), 0, offsetof(CharIntP8, i)),
      // Packs that mean nothing behave as no pack at all.
      QMT_ROW(CharDouble, d.Struct({kInt8, kDouble}, 3), 0, offsetof(CharDouble, d)),
      QMT_ROW(CharDoubleP16, d.Struct({kInt8, kDouble}, 16), 0, offsetof(CharDoubleP16, d)),
      QMT_ROW(CharDouble, d.Struct({kInt8, kDouble}, -1), 0, offsetof(CharDouble, d)),
      QMT_ROW(FloatFloatInt, d.Struct({kFloat, kFloat, kInt}), 0, offsetof(FloatFloatInt, b),
              offsetof(FloatFloatInt, i)),
      QMT_ROW(IntFloat, d.Struct({kInt, kFloat}), 0, offsetof(IntFloat, f)),
      QMT_ROW(FloatInt, d.Struct({kFloat, kInt}), 0, offsetof(FloatInt, i)),
      QMT_ROW(DoubleDouble, d.Struct({kDouble, kDouble}), 0, offsetof(DoubleDouble, b)),
      QMT_ROW(Double3, d.Struct({kDouble, kDouble, kDouble}), 0, offsetof(Double3, b), offsetof(Double3, c)),
      QMT_ROW(IntInt, intInt, 0, offsetof(IntInt, b)),
      QMT_ROW(ShortIntInt, d.Struct({kInt16, intInt}), 0, offsetof(ShortIntInt, n)),
      QMT_ROW(Int64IntIntInt, d.Struct({kInt64, intInt, kInt}), 0, offsetof(Int64IntIntInt, n),
              offsetof(Int64IntIntInt, i)),
      QMT_ROW(PackedCharInt, packedCharInt, 0, offsetof(PackedCharInt, i)),
      QMT_ROW(PackedCharShort, packedCharShort, 0, offsetof(PackedCharShort, s)),
      QMT_ROW(PackedFirst, d.Struct({packedCharInt, kInt}), 0, offsetof(PackedFirst, i)),
      QMT_ROW(IntPacked, d.Struct({kInt, packedCharInt}), 0, offsetof(IntPacked, p)),
      QMT_ROW(IntPackedShort, d.Struct({kInt, packedCharShort}), 0, offsetof(IntPackedShort, p)),
      QMT_ROW(CharsPacked, d.Struct({kInt8, kInt8, kInt8, packedCharInt}, 1), 0, offsetof(CharsPacked, b),
              offsetof(CharsPacked, c), offsetof(CharsPacked, p)),
      QMT_ROW(CharShorts, d.Struct({kInt8, d.Array(kInt16, 2)}, 1), 0, offsetof(CharShorts, s)),
      QMT_ROW(IntChar3, d.Struct({kInt, d.Array(kInt8, 3)}), 0, offsetof(IntChar3, c)),
      QMT_ROW(Int3, int3, 0, offsetof(Int3, b), offsetof(Int3, c)),
      QMT_ROW(CharInt3x2, d.Struct({kInt8, d.Array(int3, 2)}), 0, offsetof(CharInt3x2, a)),
      QMT_ROW(Int64Char, d.Struct({kInt64, kInt8}), 0, offsetof(Int64Char, c)),
      QMT_ROW(Float3, d.Struct({d.Array(kFloat, 3)}), 0),
      QMT_ROW(NarrowInts, d.Struct({kInt8, kInt16, kInt}), 0, offsetof(NarrowInts, b), offsetof(NarrowInts, i)),
      QMT_ROW(PointerFloat, d.Struct({kPointer, kFloat}), 0, offsetof(PointerFloat, f)),
      QMT_ROW(DoubleIntInt, d.Struct({kDouble, intInt}), 0, offsetof(DoubleIntInt, n)),
      QMT_ROW(FloatFloat, floatFloat, 0, offsetof(FloatFloat, b)),
      QMT_ROW(CharFloatFloat, d.Struct({kInt8, floatFloat}), 0, offsetof(CharFloatFloat, f)),
      QMT_ROW(FloatFloat2, d.Struct({d.Array(floatFloat, 2)}), 0),
      QMT_ROW(IntCharArray6, d.Struct({kInt, d.Array(kInt8, 6)}), 0, offsetof(IntCharArray6, c)),
  };
}
#undef QMT_ROW

// Member offsets as every user of a descriptor computes them: each member
// follows the previous one's extent and pad.
std::vector<size_t> MemberOffsets(const CCallParmStruct& s) {
  std::vector<size_t> offsets;
  // Kept 64-bit so that a sum of 32-bit extents and pads cannot wrap before the comparison with
  // the size. Example: {int8, double} has pads {7, 0}, giving offsets 0 and 1+7=8, and at ends at
  // 8+8=16.
  int64_t at = 0;
  for (int32_t i = 0; i < s.count(); i++) {
    offsets.push_back(static_cast<size_t>(at));
    at += CCallExtent(s.members[i]) + s.pads[i];
  }
  // The last member's pad carries the tail padding, so the running total must land exactly on the
  // size, not just below it.
  EXPECT_EQ(at, s.size) << "the pads do not add up to the size";
  return offsets;
}

// What Observe saw. sse[i] is true when eightbyte i arrived in a vector register; sse[1] is only
// set for structures over 8 bytes.
struct Passing {
  bool inRegisters = false;
  bool sse[2] = {false, false};
};

// Marks the bytes of `parm` at `offset` that hold a value; padding the
// compiler need not carry into a register stays unmarked. The layout it
// walks was checked against the compiler's before.
void MarkValueBytes(const CCallParm* parm, size_t offset, std::vector<bool>& mask) {
  // A structure advances by each member's extent plus its pad, so padding bytes are skipped and
  // stay unmarked.
  if (parm->kind == kCCallStruct) {
    auto s = static_cast<const CCallParmStruct*>(parm);
    for (int32_t i = 0; i < s->count(); i++) {
      MarkValueBytes(s->members[i], offset, mask);
      offset += CCallExtent(s->members[i]) + s->pads[i];
    }
  } else if (parm->kind == kCCallArray) {
    auto a = static_cast<const CCallParmArray*>(parm);
    // Array elements are laid back to back at multiples of the element size, with no pad between
    // them.
    for (int32_t i = 0; i < a->count; i++) MarkValueBytes(a->element, offset + i * a->element->size, mask);
  } else {
    // A scalar marks all of its bytes. The mask must reach offset plus size; Observe sizes it to
    // the whole structure.
    for (int32_t i = 0; i < parm->size; i++) mask[offset + i] = true;
  }
}

struct Probe {
  size_t size;
  std::vector<bool> mask;
  // Copies the register into bytes in memory order and compares only marked bytes inside the
  // structure against the pattern at the same place. Example: for a 12-byte structure, eightbyte 1
  // checks only bytes 8 to 11, and padding may hold anything.
  bool Holds(uint64_t reg, int eightbyte) const {
    unsigned char bytes[8];
    std::memcpy(bytes, &reg, 8);
    for (size_t i = 0; i < 8 && 8 * eightbyte + i < size; i++) {
      if (mask[8 * eightbyte + i] && bytes[i] != qmt_pattern[8 * eightbyte + i]) return false;
    }
    return true;
  }
};

// How the compiler passed a structure filled with the pattern as the only
// argument of a call to the probe.
Passing Observe(void (*pass)(void*), const CCallParmStruct& s) {
  size_t size = static_cast<size_t>(s.size);
  Probe probe{size, std::vector<bool>(size, false)};
  MarkValueBytes(&s, 0, probe.mask);
  // Zeroed before every call so that values left over from the previous row cannot match this
  // row's pattern.
  std::memset(&qmt_regs, 0, sizeof qmt_regs);
  pass(reinterpret_cast<void*>(&qmt_probe));
  Passing seen;
  // The first eightbyte is looked for in the first integer and the first vector register. If both
  // match, it counts as a vector eightbyte.
  bool inGp = probe.Holds(qmt_regs.gp[0], 0);
  bool inXmm = probe.Holds(qmt_regs.xmm[0], 0);
  // Only structures of at most 16 bytes can go in registers. Larger ones, or ones found in neither
  // register, go to the stack check below with inRegisters left false.
  if (size <= 16 && (inGp || inXmm)) {
    seen.inRegisters = true;
    seen.sse[0] = inXmm;
    if (size > 8) {
      // The second eightbyte's register depends on where the first went. For DoubleIntInt the
      // double took xmm0, so the {int,int} half is checked in gp[0], the first integer register.
      bool nextXmm = probe.Holds(qmt_regs.xmm[inXmm ? 1 : 0], 1);
      bool nextGp = probe.Holds(qmt_regs.gp[inGp ? 1 : 0], 1);
      EXPECT_TRUE(nextXmm || nextGp) << "second eightbyte not found";
      seen.sse[1] = nextXmm;
    }
    return seen;
  }
  // Compares all size bytes at the recorded stack area, padding included.
  EXPECT_EQ(std::memcmp(qmt_regs.stack, qmt_pattern, size), 0) << "structure neither in registers nor on the stack";
  return seen;
}

TEST(StructLayout, MatchesTheCompilerLayoutAndClassification) {
  Descriptors d;
  for (const LayoutRow& row : LayoutRows(d)) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.descriptor, nullptr);
    const CCallParmStruct& s = *row.descriptor;
    // The size, alignment and offsets are checked first; the classification check below assumes
    // that layout.
    EXPECT_EQ(static_cast<size_t>(s.size), row.size);
    EXPECT_EQ(static_cast<size_t>(s.align), row.align);
    EXPECT_EQ(MemberOffsets(s), row.offsets);

    Passing seen = Observe(row.pass, s);
    EXPECT_EQ(s.inRegisters, seen.inRegisters);
    // The sse flags are compared only when both sides put the structure in registers. Otherwise
    // the inRegisters mismatch above already fails the row.
    if (s.inRegisters && seen.inRegisters) {
      EXPECT_EQ(s.sse[0], seen.sse[0]) << "first eightbyte";
      // The second flag means something only when there is a second eightbyte.
      if (s.size > 8) {
        EXPECT_EQ(s.sse[1], seen.sse[1]) << "second eightbyte";
      }
    }
  }
}

TEST(StructLayout, TailPaddingBelongsToTheLastMember) {
  Descriptors d;
  // {int, char[3]} is 7 bytes of members in 8 bytes: the single tail byte becomes the array's pad.
  // In {int8, double} the 7 bytes sit after the char, and the double's pad is 0.
  const CCallParmStruct* s = d.Struct({kInt, d.Array(kInt8, 3)});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pads, (std::vector<int32_t>{0, 1}));
  const CCallParmStruct* t = d.Struct({kInt8, kDouble});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->pads, (std::vector<int32_t>{7, 0}));
}

// Offsets and sizes are 32-bit: a layout whose size or any offset would pass
// INT32_MAX is refused instead of wrapping into a small size.
TEST(StructLayout, RefusesLayoutsBeyondThe32BitRange) {
  // 1.5e9 bytes: one fits in 32 bits, but two together (3e9) pass INT32_MAX.
  const int32_t big = 1500 * 1000 * 1000;
  CCallParmArray half(kInt8, big);
  CCallParmArray whole(kInt8, INT32_MAX);
  // 536870911 four-byte ints are 2147483644 bytes. A trailing char makes 2147483645, and padding
  // to the int alignment of 4 gives 2147483648, one past INT32_MAX.
  CCallParmArray ints(kInt, INT32_MAX / 4);

  // The expected size is read only for accepted rows.
  struct Row {
    const char* name;
    std::vector<const CCallParm*> members;
    bool accepted;
    int64_t size;
  };
  // Laid out first, because a member structure that has not been through InitStruct is refused, as
  // the next test shows.
  CCallParmStruct wholeStruct(0, {&whole});
  ASSERT_TRUE(wholeStruct.InitStruct());
  const Row rows[] = {
      {"two 1.5 GB arrays", {&half, &half}, false, 0},
      {"one INT32_MAX array", {&whole}, true, INT32_MAX},
      {"an int before an INT32_MAX array", {kInt, &whole}, false, 0},
      {"an INT32_MAX array before a char", {&whole, kInt8}, false, 0},
      {"tail padding beyond INT32_MAX", {&ints, kInt8}, false, 0},
      {"a nested INT32_MAX structure and an int", {&wholeStruct, kInt}, false, 0},
      {"a 1.5 GB array and an int", {&half, kInt}, true, int64_t{big} + 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CCallParmStruct s(0, row.members);
    EXPECT_EQ(s.InitStruct(), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(s.size, row.size);
      // Every accepted size here is far above 16 bytes, so neither can be classified for
      // registers.
      EXPECT_FALSE(s.inRegisters);
    }
  }
}

TEST(StructLayout, RefusesMembersThatAreNoValues) {
  CCallParmStruct unlaid(0, {kInt});
  // The refused lists are: no members at all, a void member alone, a void after an int, and a
  // structure that was never laid out.
  const std::vector<std::vector<const CCallParm*>> rows = {{}, {kVoid}, {kInt, kVoid}, {kInt, &unlaid}};
  for (const auto& members : rows) {
    CCallParmStruct s(0, members);
    EXPECT_FALSE(s.InitStruct()) << members.size() << " members";
  }
}

}  // namespace QM_FILE_ID
}  // namespace
