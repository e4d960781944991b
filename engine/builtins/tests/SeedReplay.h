// Replays a fuzz target's committed seeds through its entry (compiled into
// the tests with QM_FUZZ_REPLAY), so every test run checks them under the
// target's own oracles.
#ifndef QM_ENGINE_BUILTINS_TESTS_SEEDREPLAY_H
#define QM_ENGINE_BUILTINS_TESTS_SEEDREPLAY_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ScratchDir.h"

// Runs entry over every file of folder and over the empty input; each must
// answer 0. The folder must hold at least one seed.
inline void ReplaySeeds(const char* folder, int (*entry)(const uint8_t* data, size_t size)) {
  int replayed = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(file.path().string());
    const std::string bytes = ScratchDir::Read(file.path().string());
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
  EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(""), 0), 0);
}

#endif  // QM_ENGINE_BUILTINS_TESTS_SEEDREPLAY_H
