// The entry of an HTTP-layer fuzz target. Built as a fuzzer it is
// libFuzzer's LLVMFuzzerTestOneInput; built into the tests (QM_FUZZ_REPLAY)
// it is a named function that the seed-corpus replay calls, so the normal
// and the sanitizer runs replay every committed corpus.
#ifndef QM_HTTP_FUZZ_ENTRY_H
#define QM_HTTP_FUZZ_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef QM_FUZZ_REPLAY
#define QM_FUZZ_ENTRY(name) int name(const uint8_t* data, size_t size)
#else
#define QM_FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

// An oracle that does not hold ends the run with the failed condition.
#define QM_FUZZ_CHECK(condition)                                          \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "fuzz oracle failed: %s\n", #condition);      \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

// Reads the input front to back; past its end every read gives 0.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  uint8_t Byte() { return at < size ? data[at++] : 0; }
  size_t Left() const { return size - at; }
  // Up to count bytes as a string.
  std::string Take(size_t count) {
    const size_t n = count < Left() ? count : Left();
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
  std::string Rest() { return Take(Left()); }
};

#endif  // QM_HTTP_FUZZ_ENTRY_H
