// Executable memory for generated code: mapped writable, filled, then made
// readable and executable (never both writable and executable); a region
// whose protection cannot be changed is given back and no code address is
// handed out. And nothing the machine layer links asks for an executable
// stack.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CCallBack.h"
#include "Descriptors.h"
#include "ThunkHarness.h"

namespace {
namespace QM_FILE_ID {

// The permissions of the mapping that holds `address`, as /proc/self/maps
// shows them ("r-xp"), or empty.
std::string PermissionsAt(const void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && at >= from && at < to) return perms;
  }
  return "";
}

// Mapping functions that record what happened and can fail a step.
struct Recorder {
  bool failMap = false;
  bool failProtect = false;
  void* mapped = nullptr;
  size_t mappedLength = 0;
  void* unmapped = nullptr;
  size_t unmappedLength = 0;
};
Recorder recorder;

const FunctionNative::MemoryOps kRecordingMemory = {
    [](size_t length) -> void* {
      if (recorder.failMap) return nullptr;
      recorder.mapped = FunctionNative::kSystemMemory.map(length);
      recorder.mappedLength = length;
      return recorder.mapped;
    },
    [](void* code, size_t length) {
      return recorder.failProtect ? -1 : FunctionNative::kSystemMemory.protect(code, length);
    },
    [](void* code, size_t length) {
      recorder.unmapped = code;
      recorder.unmappedLength = length;
      return FunctionNative::kSystemMemory.unmap(code, length);
    },
};

TEST(CodeMemory, GeneratedCodeIsReadableAndExecutableButNotWritable) {
  TestCallBack callback({kInt}, kInt, [](CCallBackParm& p, char*) { return ReturnBits(p.GetParmInt() + 1); });
  ASSERT_NE(callback.Entry(), nullptr);
  EXPECT_EQ(PermissionsAt(callback.Entry()), "r-xp");
  EXPECT_EQ(callback.Function<int (*)(int)>()(41), 42);
}

TEST(CodeMemory, AFailedStepLeavesNoCodeAddress) {
  struct Row {
    const char* name;
    bool failMap;
    bool failProtect;
  };
  const Row rows[] = {
      {"the mapping fails", true, false},
      {"the protection change fails", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder = Recorder{row.failMap, row.failProtect};
    {
      const CCallParm* parms[] = {kInt};
      CCallBack callback([](CCallBack*, const char*, char*) -> char* { return nullptr; }, 1, parms, kInt,
                         CCALL_FUN_CDECL, &kRecordingMemory);
      EXPECT_TRUE(callback.ok);
      EXPECT_EQ(callback.Entry(), nullptr) << "no function pointer to memory that cannot run";
      if (row.failProtect) {
        EXPECT_NE(recorder.mapped, nullptr);
        EXPECT_EQ(recorder.unmapped, recorder.mapped) << "the region is given back";
        EXPECT_EQ(recorder.unmappedLength, recorder.mappedLength);
      }
      recorder.unmapped = nullptr;
    }
    EXPECT_EQ(recorder.unmapped, nullptr) << "nothing is unmapped twice";
  }
}

TEST(CodeMemory, ReleasingACallbackUnmapsItsCode) {
  recorder = Recorder{};
  void* code = nullptr;
  {
    const CCallParm* parms[] = {kDouble};
    CCallBack callback([](CCallBack*, const char*, char*) -> char* { return nullptr; }, 1, parms, kVoid,
                       CCALL_FUN_CDECL, &kRecordingMemory);
    code = callback.Entry();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(callback.native.emitter->code.size(), recorder.mappedLength);
  }
  EXPECT_EQ(recorder.unmapped, code);
  EXPECT_EQ(recorder.unmappedLength, recorder.mappedLength);
  EXPECT_EQ(PermissionsAt(code), "");
}

// The assembly routine of outbound calls marks itself as needing no
// executable stack; without the mark the linker would ask for one for every
// program and library that links it, this test program included.
TEST(CodeMemory, NothingAsksForAnExecutableStack) {
  // The path of this program: /proc/self would name readelf in the command.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = std::string(QM_READELF) + " -lW " + self;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string stackLine;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (std::string(line).find("GNU_STACK") != std::string::npos) stackLine = line;
  }
  pclose(pipe);
  ASSERT_FALSE(stackLine.empty()) << "no GNU_STACK segment";
  // "GNU_STACK 0x000000 ... RW  0x10": the flags come before the alignment.
  std::istringstream fields(stackLine);
  std::vector<std::string> words;
  for (std::string w; fields >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 3u);
  std::string flags = words[words.size() - 2];
  EXPECT_EQ(flags.find('E'), std::string::npos) << stackLine;
}

}  // namespace QM_FILE_ID
}  // namespace
