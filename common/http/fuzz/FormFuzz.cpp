// Form bodies: arbitrary input split into Content-Type pieces and a body is
// parsed both ways (no crash; every part's data is bytes of the body), and a
// form generated from the input survives ToData and a parse of its output.
// Input: one byte for the Content-Type length, the Content-Type, the body.
#include <cstring>
#include <string>
#include <vector>

#include "FormData.h"
#include "FuzzEntry.h"
#include "Platform.h"
#include "StringUtil.h"

namespace {

// A name, file name or value that the writer and the parser both keep whole.
const char kTextAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ./_-";

bool InsideBody(const std::string& body, IMultipartData* part) {
  const size_t length = static_cast<size_t>(part->GetDataLen());
  if (length == 0) return true;
  return memmem(body.data(), body.size(), part->GetData(), length) != nullptr;
}

// Every part and nested part, down to the parser's nesting bound (a group of
// same-name parts adds one level) and no deeper.
void CheckParts(const std::string& body, MultipartData* part, int level) {
  QM_FUZZ_CHECK(level <= kMaxPartNesting + 2);  // a group adds one level
  QM_FUZZ_CHECK(InsideBody(body, part));
  BoundaryData* nested = part->Nested();
  if (nested == nullptr) return;
  for (size_t i = 0; i < nested->Count(); ++i) CheckParts(body, nested->At(i), level + 1);
}

std::string Text(FuzzInput& input, size_t minimum) {
  const size_t length = minimum + input.Byte() % 12;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kTextAlphabet[input.Byte() % (sizeof kTextAlphabet - 1)];
  return out;
}

void RoundTrip(FuzzInput& input) {
  FormData built(FORM_MULTI_PART);
  const size_t fields = input.Byte() % 6;
  for (size_t i = 0; i < fields; ++i) {
    const std::string name = "f" + std::to_string(i) + Text(input, 0);
    if (input.Byte() % 2 == 0) {
      built.AddText(name.c_str(), Text(input, 0).c_str(), 0);
    } else {
      const std::string fileName = Text(input, 1);
      const std::string bytes = input.Take(input.Byte());
      built.AddFile(name.c_str(), fileName.c_str(), bytes.data(), static_cast<int>(bytes.size()),
                    "application/octet-stream");
    }
  }
  std::string body;
  std::string boundary;
  built.ToData(body, boundary);
  FormData parsed({"multipart/form-data", " boundary=" + boundary}, body.data(), static_cast<int>(body.size()));
  QM_FUZZ_CHECK(parsed.GetMultiPartCnt() == built.GetMultiPartCnt());
  QM_FUZZ_CHECK(parsed.GetTextCnt() == built.GetTextCnt());
  for (unsigned i = 0; i < static_cast<unsigned>(built.GetMultiPartCnt()); ++i) {
    IMultipartData* want = built.GetMultiPart(i);
    IMultipartData* got = parsed.GetMultiPart(i);
    QM_FUZZ_CHECK(std::strcmp(want->GetParm("name"), got->GetParm("name")) == 0);
    QM_FUZZ_CHECK(std::strcmp(want->GetParm("filename"), got->GetParm("filename")) == 0);
    QM_FUZZ_CHECK(want->GetDataLen() == got->GetDataLen());
    QM_FUZZ_CHECK(std::memcmp(want->GetData(), got->GetData(), static_cast<size_t>(want->GetDataLen())) == 0);
  }
}

}  // namespace

QM_FUZZ_ENTRY(FormFuzz) {
  // The multipart writer reads the platform's tick count, as in the module.
  static PlatformLiunx* const platform = PlatformLiunx::GetPlatform();
  (void)platform;
  FuzzInput input{data, size};
  const std::string contentType = input.Take(input.Byte());
  const std::string body = input.Rest();
  std::vector<std::string> pieces;
  SplitString(contentType, ";", pieces);
  if (pieces.empty()) pieces.push_back("multipart/form-data");
  FormData multipart(pieces, body.data(), static_cast<int>(body.size()));
  for (unsigned i = 0; i < static_cast<unsigned>(multipart.GetMultiPartCnt()); ++i) {
    CheckParts(body, static_cast<MultipartData*>(multipart.GetMultiPart(i)), 1);
  }
  FormData urlEncoded({}, body.data(), static_cast<int>(body.size()));
  QM_FUZZ_CHECK(urlEncoded.GetMultiPartCnt() == 0);

  FuzzInput seed{data, size};
  RoundTrip(seed);
  return 0;
}
