// Replays the committed seed corpus of every HTTP fuzz target through the
// target's own entry, so each run of the tests checks the fuzz oracles on
// those inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int RangeFuzz(const uint8_t* data, size_t size);
int CookieFuzz(const uint8_t* data, size_t size);
int FormFuzz(const uint8_t* data, size_t size);
int Base64Fuzz(const uint8_t* data, size_t size);
int LineFuzz(const uint8_t* data, size_t size);
int RequestFuzz(const uint8_t* data, size_t size);
int FileAnswerFuzz(const uint8_t* data, size_t size);
int ClientResponseFuzz(const uint8_t* data, size_t size);
int Socks5Fuzz(const uint8_t* data, size_t size);
int FrameFuzz(const uint8_t* data, size_t size);
int FrameDiffFuzz(const uint8_t* data, size_t size);

namespace {
namespace QM_FILE_ID {

TEST(FuzzReplayTest, ReplaysEverySeedCorpus) {
  struct Target {
    const char* seeds;
    int (*entry)(const uint8_t*, size_t);
  };
  const Target targets[] = {
      {"range", RangeFuzz}, {"cookie", CookieFuzz}, {"form", FormFuzz}, {"base64", Base64Fuzz}, {"line", LineFuzz},
      {"request", RequestFuzz},
      {"fileanswer", FileAnswerFuzz},
      {"clientresponse", ClientResponseFuzz},
      {"socks5", Socks5Fuzz},
      {"frame", FrameFuzz},
      {"framediff", FrameDiffFuzz},
  };
  for (const Target& target : targets) {
    const std::filesystem::path folder = std::filesystem::path(QM_HTTP_SEEDS_DIR) / target.seeds;
    int replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(file.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(file.path().string());
      EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
      ++replayed;
    }
    EXPECT_GT(replayed, 0) << target.seeds;
    // The empty input is always a case.
    EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(""), 0), 0) << target.seeds;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
