// A hint for large buffers about to be filled.
#ifndef QM_COMMON_HUGEPAGES_H
#define QM_COMMON_HUGEPAGES_H

#include <cstddef>
#include <iterator>

// Asks for huge pages under the 2 MiB-aligned middle of a large buffer
// about to be filled: first touching fresh memory costs a fault per 4 KiB
// page otherwise, and on some machines the faults cost more than filling
// the bytes. Only a hint: where the system says no, nothing changes. A
// buffer without a whole aligned 2 MiB inside it is left alone.
void PreferHugePages(void* data, size_t size);

// The same for a buffer that will be filled whole soon, whose pages
// are then also made present at once: one call for the whole buffer costs
// far less than a fault per page (on some machines even per huge page)
// when the bytes are first written.
void PrepareHugePages(void* data, size_t size);

// Makes room in a vector or string for at least n elements. Room of a
// large size is fresh memory that asks for huge pages before the elements
// move in (a plain reserve would copy them into small pages first).
template <typename Container>
void ReserveOnHugePages(Container& container, size_t n) {
  if (n <= container.capacity()) return;
  if (n * sizeof(*container.data()) < (size_t{4} << 20)) {
    container.reserve(n);
    return;
  }
  Container grown(container.get_allocator());
  grown.reserve(n);
  PreferHugePages(grown.data(), grown.capacity() * sizeof(*grown.data()));
  grown.assign(std::make_move_iterator(container.begin()), std::make_move_iterator(container.end()));
  container.swap(grown);
}

#endif  // QM_COMMON_HUGEPAGES_H
