// The static-file decision on arbitrary request headers, file sizes and
// ETags: the status is one of 200, 206, 304, 412, 416, and a partial answer
// lies inside the file with a length that matches its range.
#include <string>

#include "FuzzEntry.h"
#include "HttpServerResponse.h"

QM_FUZZ_ENTRY(FileAnswerFuzz) {
  FuzzInput input{data, size};
  int64_t fileSize = 0;
  for (int i = 0; i < 5; ++i) fileSize = (fileSize << 8) | input.Byte();
  const char* names[] = {"range", "if-range", "if-match", "if-none-match"};
  HttpRequest request;
  const uint8_t present = input.Byte();
  const std::string etag = "\"" + input.Take(input.Byte() % 8) + "\"";
  for (int i = 0; i < 4; ++i) {
    const std::string value = input.Take(input.Byte() % 64);
    if ((present & (1 << i)) != 0) request.AddProperty(names[i], (present & (16 << i)) != 0 ? etag.c_str() : value.c_str());
  }
  const FileAnswer answer = DecideFileAnswer(request, fileSize, etag, 200);
  const int status = answer.status;
  QM_FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
  if (status == 206) {
    const int64_t last = answer.start + answer.length - 1;
    QM_FUZZ_CHECK(0 <= answer.start && answer.start <= last && last < fileSize);
    QM_FUZZ_CHECK(answer.announced == answer.length);
  } else if (status == 200) {
    QM_FUZZ_CHECK(answer.start == 0 && answer.length == fileSize && answer.announced == fileSize);
  } else {
    QM_FUZZ_CHECK(status == 304 ? answer.announced == fileSize : answer.announced == 0);
    QM_FUZZ_CHECK(answer.length == 0);
  }
  return 0;
}
