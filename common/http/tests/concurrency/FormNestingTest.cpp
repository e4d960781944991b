// A multipart body nested far deeper than the parser follows is parsed on a
// thread with a small stack: the nesting that outside input chooses must not
// choose the parser's stack depth.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "FormData.h"

namespace {
namespace QM_FILE_ID {

constexpr int kLevels = 2000;

// Part i holds part i + 1 as a multipart body with the boundary b<i+1>.
std::string DeepBody() {
  std::string heads;
  std::string tails;
  for (int level = 0; level < kLevels; ++level) {
    const std::string boundary = "b" + std::to_string(level);
    heads += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"p" + std::to_string(level) + "\"\r\n";
    if (level + 1 < kLevels) heads += "Content-Type: multipart/form-data; boundary=b" + std::to_string(level + 1) + "\r\n";
    heads += "\r\n";
    tails.insert(0, "\r\n--" + boundary + "--");
  }
  return heads + "leaf" + tails;
}

struct ParseJob {
  const std::string* body = nullptr;
  int depth = 0;            // parts followed down from the form
  std::string deepestData;  // the data of the deepest part
};

void* Parse(void* argument) {
  ParseJob& job = *static_cast<ParseJob*>(argument);
  FormData form({"multipart/form-data", " boundary=b0"}, job.body->data(), static_cast<int>(job.body->size()));
  IMultipartData* part = form.GetMultiPart(0u);
  while (part != nullptr) {
    ++job.depth;
    if (part->GetFileCount() == 0) {
      job.deepestData.assign(part->GetData(), static_cast<size_t>(part->GetDataLen()));
      break;
    }
    part = part->GetFile(0);
  }
  return nullptr;
}

TEST(FormNestingTest, DeepNestingStaysDataOnASmallStack) {
  const std::string body = DeepBody();
  ParseJob job;
  job.body = &body;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, &Parse, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // The form's part and one part in each nested list down to the bound.
  EXPECT_EQ(job.depth, kMaxPartNesting + 1);
  const std::string next = "--b" + std::to_string(kMaxPartNesting + 1) + "\r\n";
  EXPECT_EQ(job.deepestData.compare(0, next.size(), next), 0) << job.deepestData.substr(0, 40);
  EXPECT_GT(job.deepestData.size(), body.size() / 2);
}

}  // namespace QM_FILE_ID
}  // namespace
