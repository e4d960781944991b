// Form bodies: building both encodings, parsing received bodies, and round
// trips through the writer and the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormData.h"
#include "MIME.h"
#include "Platform.h"
#include "StringUtil.h"

namespace {
namespace QM_FILE_ID {

class FormDataTest : public ::testing::Test {
 protected:
  // Each test runs only if PlatformLiunx::GetPlatform() returns non-null; a fatal assertion in
  // SetUp skips the test body.
  void SetUp() override { ASSERT_NE(PlatformLiunx::GetPlatform(), nullptr); }
};

// The Content-Type pieces a server hands the parser.
std::vector<std::string> ContentType(const std::string& header) {
  std::vector<std::string> pieces;
  // Splitting on ';' hands the parser the media type and each parameter as separate pieces, e.g.
  // "multipart/form-data" and the boundary=XY piece.
  SplitString(header, ";", pieces);
  return pieces;
}

// The part list as "name:files:data|..." (data of single parts only).
std::string Describe(IFormData& form) {
  std::string out;
  // The index is unsigned so the call picks the index overload of GetMultiPart; a literal 0 of
  // type int would also match the name overload taking a pointer, and the call would be ambiguous.
  for (unsigned i = 0; i < static_cast<unsigned>(form.GetMultiPartCnt()); ++i) {
    IMultipartData* part = form.GetMultiPart(i);
    // The data is copied with its explicit length, so embedded NULs survive. A part that groups
    // several files has empty data, giving e.g. "f:2:|".
    out += std::string(part->GetParm("name")) + ":" + std::to_string(part->GetFileCount()) + ":" +
           std::string(part->GetData(), static_cast<size_t>(part->GetDataLen())) + "|";
  }
  return out;
}

std::string Texts(IFormData& form) {
  std::string out;
  // Text fields come back in the order they were added, and a repeated name appears once per
  // value.
  for (int i = 0; i < form.GetTextCnt(); ++i) out += std::string(form.GetTextName(i)) + "=" + form.GetTextValue(i) + "|";
  return out;
}

TEST_F(FormDataTest, BuildsUrlEncodedBodies) {
  FormData form(FORM_WWW_URLENCODED);
  form.AddText("a", "1", 0);
  form.AddText("b", "x y", 0);
  // On a url-encoded form AddFile reports false, yet the field is still written as f=photo.png.
  // The file name takes the place of the value and the file contents are dropped.
  EXPECT_FALSE(form.AddFile("f", "photo.png", "PNG", 3, nullptr));
  // Both outputs start as "stale" to show that ToData replaces them rather than appending; the
  // boundary comes back empty for this encoding.
  std::string body = "stale";
  std::string boundary = "stale";
  form.ToData(body, boundary);
  // Values are written as given, without escaping: "x y" keeps its space.
  EXPECT_EQ(body, "a=1&b=x y&f=photo.png");
  EXPECT_EQ(boundary, "");
  EXPECT_EQ(form.GetType(), FORM_WWW_URLENCODED);
  EXPECT_EQ(form.GetMultiPartCnt(), 0);
  EXPECT_EQ(form.GetMultiPart(0u), nullptr);
}

TEST_F(FormDataTest, BuildsMultipartBodies) {
  FormData form(FORM_MULTI_PART);
  // On a multipart form AddText reports false, but the field still becomes the first part of the
  // body.
  EXPECT_FALSE(form.AddText("a", "1", 0));
  form.AddText("short", "hello", 3);  // length counts a NUL: two bytes
  form.AddFile("f", "photo.png", "PNG", 3, nullptr);
  form.AddFile("g", "README", "R", 1, nullptr);
  // An explicit content type is written as given. Without one, the type comes from the file name:
  // photo.png gets image/png, and README, which has no extension, gets application/octet-stream.
  form.AddFile("h", "x.bin", "B", 1, "application/x-custom");
  std::string body;
  std::string boundary;
  form.ToData(body, boundary);
  // Every part opens with "--" plus the 32-character boundary and CR LF, and its data ends with CR
  // LF. The closing delimiter adds "--" and nothing after it.
  ASSERT_EQ(boundary.size(), 32u);
  const std::string d = "--" + boundary;
  EXPECT_EQ(body, d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" +
                      d + "\r\nContent-Disposition: form-data; name=\"short\"\r\n\r\nhe\r\n" +
                      d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"photo.png\"\r\n"
                          "Content-Type: image/png\r\n\r\nPNG\r\n" +
                      d + "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"README\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nR\r\n" +
                      d + "\r\nContent-Disposition: form-data; name=\"h\"; filename=\"x.bin\"\r\n"
                          "Content-Type: application/x-custom\r\n\r\nB\r\n" +
                      d + "--");
  // The body carries only the two counted bytes "he", but the text list keeps the whole "hello".
  EXPECT_EQ(Texts(form), "a=1|short=hello|");
}

TEST_F(FormDataTest, RepeatedTextNamesWriteEveryPart) {
  FormData form(FORM_MULTI_PART);
  form.AddText("n", "first", 0);
  form.AddText("n", "second", 0);
  // For a repeated name, GetText returns the last value. The text list keeps both values, and the
  // multipart list merges them into one group of two, whose parts are both written.
  EXPECT_STREQ(form.GetText("n"), "second");
  EXPECT_EQ(Texts(form), "n=first|n=second|");
  EXPECT_EQ(form.GetMultiPartCnt(), 1);
  EXPECT_EQ(form.GetMultiPart("n")->GetFileCount(), 2);
  std::string body;
  std::string boundary;
  form.ToData(body, boundary);
  EXPECT_NE(body.find("\r\n\r\nfirst\r\n"), std::string::npos);
  EXPECT_NE(body.find("\r\n\r\nsecond\r\n"), std::string::npos);
}

TEST_F(FormDataTest, AnyOtherEncodingBuildsAMultipartForm) {
  // 7 is not FORM_WWW_URLENCODED, and the test expects any such value to give a multipart form.
  FormData form(static_cast<FormEncType>(7));
  EXPECT_EQ(form.GetType(), FORM_MULTI_PART);
  form.AddText("a", "1", 0);
  EXPECT_EQ(form.GetMultiPartCnt(), 1);
}

TEST_F(FormDataTest, ParsesReceivedBodies) {
  struct Row {
    const char* what;
    const char* contentType;  // "" : url-encoded
    std::string body;
    const char* parts;
    const char* texts;
  };
  const std::string disposition = "Content-Disposition: form-data; name=";
  // The parts column uses Describe's format and the texts column uses Texts's format. A cut-off
  // body keeps only the parts that were complete before the cut. Junk before the first delimiter,
  // or charset ahead of boundary, yields nothing at all. The delimiter matches in any case, and
  // the quotes around the boundary are kept. In the url-encoded row "a=b=c" gives a=c, the empty
  // pair is skipped, and an empty name is kept.
  const Row rows[] = {
      {"two files of one name", "multipart/form-data; boundary=XY",
       "--XY\r\n" + disposition + "\"f\"; filename=\"a.txt\"\r\n\r\nA\r\n--XY\r\n" + disposition +
           "\"f\"; filename=\"b.txt\"\r\n\r\nB\r\n--XY--",
       "f:2:|", ""},
      {"charset before boundary", "multipart/form-data; charset=utf-8; boundary=XY",
       "--XY\r\n" + disposition + "\"a\"\r\n\r\n1\r\n--XY--", "", ""},
      {"unquoted name", "multipart/form-data; boundary=XY",
       "--XY\r\n" + disposition + "field1\r\n\r\nv\r\n--XY--", "field1:0:v|", "field1=v|"},
      {"cut before the end delimiter", "multipart/form-data; boundary=XY",
       "--XY\r\n" + disposition + "\"a\"\r\n\r\n1\r\n--XY\r\n" + disposition + "\"b\"\r\n\r\n2\r\n--XY\r\n" +
           disposition + "\"c\"\r\n\r\nunfinished",
       "a:0:1|b:0:2|", "a=1|b=2|"},
      {"cut in a header block", "multipart/form-data; boundary=XY",
       "--XY\r\n" + disposition + "\"a\"\r\n\r\n1\r\n--XY\r\n" + disposition + "\"b\"", "a:0:1|", "a=1|"},
      {"first line not the delimiter", "multipart/form-data; boundary=XY",
       "junk\r\n--XY\r\n" + disposition + "\"a\"\r\n\r\n1\r\n--XY--", "", ""},
      {"delimiter in another case, quoted boundary kept", "multipart/form-data; boundary=\"xy\"",
       "--\"XY\"\r\n" + disposition + "\"a\"\r\n\r\n1\r\n--\"xy\"--", "a:0:1|", "a=1|"},
      {"parameter without '='", "multipart/form-data; boundary=XY",
       "--XY\r\nContent-Disposition: form-data; flag; name=\"n\"\r\nX-Other: o\r\nbroken line\r\n\r\nv\r\n--XY--",
       "n:0:v|", "n=v|"},
      {"empty data and data with CR LF", "multipart/form-data; boundary=XY",
       "--XY\r\n" + disposition + "\"e\"\r\n\r\n\r\n--XY\r\n" + disposition + "\"m\"\r\n\r\nl1\r\nl2\r\n--XY--",
       "e:0:|m:0:l1\r\nl2|", "e=|m=l1\r\nl2|"},
      {"url-encoded without '='", "", "x", "", ""},
      {"url-encoded a=b=c", "", "a=b=c&&d=&=e", "", "a=c|d=|=e|"},
  };
  for (const Row& row : rows) {
    const std::string before = row.body;
    // The parser gets a pointer and a length, so it must not depend on a terminating NUL.
    FormData form(ContentType(row.contentType), row.body.data(), static_cast<int>(row.body.size()));
    EXPECT_EQ(Describe(form), row.parts) << row.what;
    EXPECT_EQ(Texts(form), row.texts) << row.what;
    // The caller's buffer must be left unchanged by parsing.
    EXPECT_EQ(row.body, before) << row.what;
  }
}

TEST_F(FormDataTest, ReadsPartHeaders) {
  const std::string body =
      "--XY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p.png\"\r\nContent-Type:   image/png\r\n"
      "content-type: ignored\r\n\r\nPNG\r\n--XY--";
  FormData form(ContentType("multipart/form-data; boundary=XY"), body.data(), static_cast<int>(body.size()));
  IMultipartData* part = form.GetMultiPart("f");
  ASSERT_NE(part, nullptr);
  // The Content-Disposition value is stored as "form-data", and its parameters name and filename
  // become separate entries. Blanks after the header colon are trimmed. Header names are
  // case-sensitive keys, so "content-type" is stored apart from "Content-Type".
  EXPECT_STREQ(part->GetParm("Content-Disposition"), "form-data");
  EXPECT_STREQ(part->GetParm("filename"), "p.png");
  EXPECT_STREQ(part->GetParm("Content-Type"), "image/png");
  EXPECT_STREQ(part->GetParm("content-type"), "ignored");
  EXPECT_STREQ(part->GetParm("absent"), "");
  EXPECT_TRUE(part->IsFile());
  // A lone file part counts as its own file 0.
  EXPECT_EQ(part->GetFile(0), part);
  EXPECT_EQ(part->GetFile(1), nullptr);
  EXPECT_EQ(form.GetMultiPart("nothing"), nullptr);
  EXPECT_EQ(form.GetMultiPart(1u), nullptr);
  EXPECT_EQ(form.GetTextCnt(), 0);
  // Lookups out of range return an empty string, not null: GetTextName(0) with no texts, and
  // GetTextValue(-1).
  EXPECT_STREQ(form.GetTextName(0), "");
  EXPECT_STREQ(form.GetTextValue(-1), "");
}

TEST_F(FormDataTest, FileBytesSurviveTheWriterAndTheParser) {
  // The bytes hold NULs, CR LF pairs and a line that looks like a delimiter. The length 28 also
  // takes the literal's terminating NUL, so the data ends with two NULs.
  const std::string binary("a\0b\r\nc\r\n--not-a-boundary\r\n\0", 28);
  FormData built(FORM_MULTI_PART);
  built.AddText("t", "text", 0);
  built.AddFile("f", "one.bin", binary.data(), static_cast<int>(binary.size()), nullptr);
  // A second file under the same name turns "f" into a group; after parsing, the group lists both
  // files.
  built.AddFile("f", "two.bin", "2", 1, nullptr);  // a group: two levels
  built.AddFile("g", "empty.txt", "", 0, nullptr);
  std::string body;
  std::string boundary;
  built.ToData(body, boundary);
  FormData parsed(ContentType("multipart/form-data; boundary=" + boundary), body.data(),
                  static_cast<int>(body.size()));
  // Three parts come back: the text t, the group f and the file g.
  ASSERT_EQ(parsed.GetMultiPartCnt(), 3);
  IMultipartData* group = parsed.GetMultiPart("f");
  ASSERT_EQ(group->GetFileCount(), 2);
  EXPECT_EQ(std::string(group->GetFile(0)->GetData(), group->GetFile(0)->GetDataLen()), binary);
  EXPECT_STREQ(group->GetFile(0)->GetParm("filename"), "one.bin");
  EXPECT_STREQ(group->GetFile(0)->GetParm("Content-Type"), "application/octet-stream");
  EXPECT_STREQ(group->GetFile(1)->GetData(), "2");
  EXPECT_STREQ(group->GetFile(1)->GetParm("filename"), "two.bin");
  EXPECT_STREQ(group->GetFile(1)->GetParm("Content-Type"), "application/octet-stream");
  EXPECT_EQ(parsed.GetMultiPart("g")->GetDataLen(), 0);
  // An empty .txt file gets text/plain, while the .bin files got application/octet-stream.
  EXPECT_STREQ(parsed.GetMultiPart("g")->GetParm("Content-Type"), "text/plain");
  EXPECT_EQ(Texts(parsed), "t=text|");
}

TEST_F(FormDataTest, NestedMultipartPartsAreParsedIntoTheirList) {
  const std::string inner = "--IN\r\nContent-Disposition: form-data; name=\"i\"\r\n\r\nv\r\n--IN--";
  const std::string body = "--XY\r\nContent-Disposition: form-data; name=\"n\"\r\n"
                           "Content-Type: multipart/form-data; boundary=IN\r\n\r\n" + inner + "\r\n--XY--";
  FormData form(ContentType("multipart/form-data; boundary=XY"), body.data(), static_cast<int>(body.size()));
  IMultipartData* part = form.GetMultiPart("n");
  ASSERT_NE(part, nullptr);
  // A part whose Content-Type is multipart with its own boundary is parsed into its file list. Its
  // own data stays empty.
  EXPECT_TRUE(part->IsFile());
  ASSERT_EQ(part->GetFileCount(), 1);
  EXPECT_STREQ(part->GetFile(0)->GetData(), "v");
  EXPECT_EQ(part->GetDataLen(), 0);
}

// Every form and part is freed with the form: run under the leak checker.
TEST_F(FormDataTest, ReleaseFreesEverything) {
  IFormData* form = new FormData(FORM_MULTI_PART);
  form->AddText("a", "1", 0);
  form->AddFile("a", "x.txt", "x", 1, nullptr);
  form->AddFile("a", "y.txt", "y", 1, nullptr);
  // The text and both files under "a" share one group of three. Release frees the form together
  // with every part.
  EXPECT_EQ(form->GetMultiPart("a")->GetFileCount(), 3);
  form->Release();
}

}  // namespace QM_FILE_ID
}  // namespace
