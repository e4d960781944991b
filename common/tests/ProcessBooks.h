// The process's books for tests that check every descriptor and thread is
// given back: the open descriptors (/proc/self/fd) and the threads
// (/proc/self/status).
#ifndef QM_COMMON_TESTS_PROCESS_BOOKS_H
#define QM_COMMON_TESTS_PROCESS_BOOKS_H

#include <filesystem>
#include <fstream>
#include <string>

inline int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

inline int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

#endif  // QM_COMMON_TESTS_PROCESS_BOOKS_H
