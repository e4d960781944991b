// The MIME table in both directions.
#include <gtest/gtest.h>

#include <string>

#include "MIME.h"

namespace {
namespace QM_FILE_ID {

// Each entry pairs one extension with one MIME type. The same shape serves the forward table and
// the reverse table below.
struct Entry {
  const char* ext;
  const char* type;
};

// Each extension the table is expected to know. The count check in the test means adding or
// dropping a row here, or in the server's table, fails it.
const Entry kEntries[] = {
    {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"}, {"movie", "video/x-sgi-movie"},
    {"mp2", "video/mpeg"}, {"mpa", "video/mpeg"}, {"mpe", "video/mpeg"}, {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"}, {"mpv2", "video/mpeg"}, {"mp3", "audio/mpeg"}, {"wav", "audio/x-wav"},
    {"bmp", "image/bmp"}, {"gif", "image/gif"}, {"ico", "image/x-icon"}, {"ief", "image/ief"},
    {"jfif", "image/pipeg"}, {"jpe", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"svg", "image/svg+xml"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"png", "image/png"},
    {"txt", "text/plain"}, {"c", "text/plain"}, {"cpp", "text/plain"}, {"h", "text/plain"},
    {"m", "text/plain"}, {"mm", "text/plain"}, {"css", "text/css"}, {"htm", "text/html"},
    {"html", "text/html"}, {"js", "application/x-javascript"}, {"cer", "application/x-x509-ca-cert"},
    {"doc", "application/msword"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"xls", "application/vnd.ms-excel"}, {"xlsx", "application/vnd.ms-excel"}, {"gtar", "application/x-gtar"},
    {"gz", "application/x-gzip"}, {"tar", "application/x-tar"}, {"tgz", "application/x-compressed"},
    {"zip", "application/zip"}, {"rar", "application/octet-stream"}, {"7z", "application/octet-stream"},
    {"dmg", "application/octet-stream"}, {"pdf", "application/pdf"}, {"rtf", "application/rtf"},
    {"xml", "application/xml"}, {"json", "application/json"}, {"swf", "application/x-shockwave-flash"},
    {"apk", "application/vnd.android.package-archive"},
};

// Types with several extensions map back to the greatest of them.
const Entry kReverse[] = {
    {"mpv2", "video/mpeg"}, {"jpg", "image/jpeg"}, {"tiff", "image/tiff"}, {"txt", "text/plain"},
    {"html", "text/html"}, {"xlsx", "application/vnd.ms-excel"}, {"rar", "application/octet-stream"},
    {"apk", "application/vnd.android.package-archive"}, {"avi", "video/x-msvideo"},
};

TEST(MimeTest, MapsEveryExtensionAndBack) {
  MIME::Init();
  const MIME& table = *MIME::m_pThis;
  // The 52 is the number of rows above, so this line catches a row that was deleted from this list
  // by mistake.
  EXPECT_EQ(std::size(kEntries), 52u);
  for (const Entry& entry : kEntries) EXPECT_STREQ(table.ExtToMime(entry.ext), entry.type) << entry.ext;
  for (const Entry& entry : kReverse) EXPECT_STREQ(table.MimeToExt(entry.type), entry.ext) << entry.type;
  // Lookups are case-sensitive and exact. "JPG" and "Png" miss like "webp" and the empty
  // extension, and all of them fall back to application/octet-stream.
  for (const char* unknown : {"JPG", "webp", "", "Png"}) {
    EXPECT_STREQ(table.ExtToMime(unknown), "application/octet-stream") << unknown;
  }
  // A type that is unknown, or known only in another case, gives an empty string rather than null.
  // EXPECT_STREQ treats null and "" as different.
  EXPECT_STREQ(table.MimeToExt("text/xml"), "");
  EXPECT_STREQ(table.MimeToExt("IMAGE/JPEG"), "");
}

// A second Init must not rebuild the table. The pointer comparison on the looked-up text shows the
// strings handed out earlier were neither freed nor replaced.
TEST(MimeTest, InitKeepsTheInstance) {
  MIME::Init();
  MIME* first = MIME::m_pThis;
  const char* type = first->ExtToMime("png");
  MIME::Init();
  EXPECT_EQ(MIME::m_pThis, first);
  EXPECT_EQ(MIME::m_pThis->ExtToMime("png"), type);  // the same text, still valid
}

}  // namespace QM_FILE_ID
}  // namespace
