// VtableSlots: reads the vtable slot of a virtual operation, for the tests
// that pin the slot order of interfaces called by slot from code compiled
// into other deliverables. Moving, inserting or retyping a declaration must
// fail such a test.
//
// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its vtable entry (odd, which marks it virtual) and a
// this-adjustment of 0 for single-base classes; the slot index is that offset
// divided by the size of an entry. Destructors cannot be named by a member
// pointer, so their two entries show as the gap before the first operation.
// The total slot count is the slot of a probe operation declared in a class
// derived from the interface.
#ifndef QM_COMMON_TESTS_VTABLE_SLOTS_H
#define QM_COMMON_TESTS_VTABLE_SLOTS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline constexpr std::ptrdiff_t kNotVirtual = -1;

// The vtable slot a member-function pointer refers to, or kNotVirtual for a
// non-virtual function or a pointer that needs a this-adjustment.
template <typename Class, typename Signature>
std::ptrdiff_t SlotOf(Signature Class::*member) {
  struct ItaniumMemberPointer {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(member) == sizeof(ItaniumMemberPointer));
  ItaniumMemberPointer repr;
  std::memcpy(&repr, &member, sizeof repr);
  if ((repr.ptr & 1) == 0 || repr.adj != 0) return kNotVirtual;
  return static_cast<std::ptrdiff_t>((repr.ptr - 1) / sizeof(void*));
}

struct SlotCase {
  const char* operation;
  std::ptrdiff_t actual;
  std::ptrdiff_t expected;
};

// The number of slots of an interface: the slot of the first operation a
// derived class adds.
template <typename Interface>
struct SlotProbe : Interface {
  virtual void ProbeAfterLast() = 0;
};
template <typename Interface>
std::ptrdiff_t SlotCount() {
  return SlotOf(&SlotProbe<Interface>::ProbeAfterLast);
}

// Checks every row, that the interface has exactly total slots, and that the
// rows cover slots first..total-1 exactly once, so the table itself cannot
// skip or double an entry.
template <typename Interface>
void ExpectSlots(const std::vector<SlotCase>& cases, std::ptrdiff_t first, std::ptrdiff_t total) {
  EXPECT_EQ(SlotCount<Interface>(), total) << "slot count";
  std::vector<int> seen(static_cast<std::size_t>(total), 0);
  for (const SlotCase& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.operation;
    ASSERT_GE(c.expected, first) << c.operation;
    ASSERT_LT(c.expected, total) << c.operation;
    ++seen[static_cast<std::size_t>(c.expected)];
  }
  for (std::ptrdiff_t slot = first; slot < total; ++slot) {
    EXPECT_EQ(seen[static_cast<std::size_t>(slot)], 1) << "table row count for slot " << slot;
  }
}

// One table row: the operation's exact signature selects it (a changed
// parameter or result type does not compile) and names the slot it must hold.
#define SLOT_ROW(Class, Name, Signature, slot) \
  SlotCase { #Name " " #Signature, SlotOf<Class, Signature>(&Class::Name), slot }

#endif  // QM_COMMON_TESTS_VTABLE_SLOTS_H
