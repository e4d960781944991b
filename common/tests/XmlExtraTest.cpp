/*
 * Tests the XmlDocument extensions to pugixml. Text writers and node printing append to the
 * caller's string instead of replacing it. When a file load uses automatic encoding detection, a
 * declared encoding that the parser leaves unconverted (here GB2312) is kept, and every later save
 * writes that name back. Latin-1 is converted to UTF-8 and its name is not kept. Each test works
 * in a scratch directory that SetUp must have created. File writes the input bytes there, and
 * Saved renders the whole document with default settings so that its exact bytes can be compared.
 */
#include "XmlExtra.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

class XmlExtraTest : public ::testing::Test {
 protected:
  // The ASSERT ends the test at once if the directory is missing, so no later File call writes
  // into a path that does not exist.
  void SetUp() override { ASSERT_TRUE(scratch_.Made()); }

  // Writes bytes to a file of the test directory and answers its path.
  std::string File(const char* name, const std::string& bytes) const { return scratch_.Write(name, bytes); }

  // Uses save_string with its defaults, so the declaration line, tab indentation and the trailing
  // line feed are all part of what the tests compare.
  static std::string Saved(const XmlDocument& doc) {
    std::string out;
    doc.save_string(out);
    return out;
  }

  ScratchDir scratch_{"qm-xml"};
};

TEST_F(XmlExtraTest, WriterAndNodePrintingAppend) {
  std::string out = "keep:";
  XmlWriterString writer(out);
  // The explicit length carries the embedded zero byte, so 5 kept bytes plus 4 written give the
  // 9-byte expectation.
  writer.write("ab\0c", 4);
  EXPECT_EQ(out, std::string("keep:ab\0c", 9));

  XmlDocument doc;
  ASSERT_TRUE(doc.load_string("<a x=\"1\"><b>t</b><c/></a>"));
  std::string text;
  XmlNodeToString(doc.child("a"), text);
  const std::string once = "<a x=\"1\">\n\t<b>t</b>\n\t<c />\n</a>\n";
  EXPECT_EQ(text, once);
  XmlNodeToString(doc.child("a"), text);
  EXPECT_EQ(text, once + once);
  // child("missing") gives an empty node, and printing it adds nothing to the text.
  XmlNodeToString(doc.child("missing"), text);
  EXPECT_EQ(text, once + once);
  text.clear();
  XmlNodeToString(doc.child("a").child("c"), text);
  EXPECT_EQ(text, "<c />\n");
}

TEST_F(XmlExtraTest, UnconvertedEncodingIsRememberedAndWrittenBack) {
  const std::string gb = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<r a=\"\xD6\xD0\">\xCE\xC4</r>\n";
  XmlDocument doc;
  ASSERT_TRUE(doc.load_file(File("gb.xml", gb).c_str()));
  // The element text comes back as the raw GB2312 bytes from the file, with no UTF-8 conversion.
  EXPECT_EQ(std::string(doc.child("r").text().get()), "\xCE\xC4");  // bytes untouched
  EXPECT_EQ(Saved(doc), gb);

  // save_file writes through the same rules, and reports a failed write.
  std::string copy = scratch_.Path("copy.xml");
  ASSERT_TRUE(doc.save_file(copy.c_str(), "\t", pugi::format_default));
  EXPECT_EQ(ScratchDir::Read(copy), gb);
  // Opening /dev/full succeeds but every write to it fails, so false here means that save_file
  // reports a failed write and not only a failed open.
  EXPECT_FALSE(doc.save_file("/dev/full"));

  // Declaration variants of the save.
  std::string raw;
  XmlWriterString writer(raw);
  // format_raw drops both line feeds, the one after the declaration and the one after the root,
  // but keeps the remembered encoding name.
  doc.save(writer, "", pugi::format_raw);
  EXPECT_EQ(raw, "<?xml version=\"1.0\" encoding=\"GB2312\"?><r a=\"\xD6\xD0\">\xCE\xC4</r>");
  raw.clear();
  doc.save(writer, "\t", pugi::format_default | pugi::format_no_declaration);
  EXPECT_EQ(raw.substr(0, 3), "<r ");
  raw.clear();
  doc.save(writer, "\t", pugi::format_default | pugi::format_write_bom);
  EXPECT_EQ(raw, "\xEF\xBB\xBF" + gb);
  // The remembered name wins over Latin-1 output.
  raw.clear();
  // Even when Latin-1 output is requested, the declaration still names GB2312 and not ISO-8859-1.
  doc.save(writer, "\t", pugi::format_default, pugi::encoding_latin1);
  EXPECT_EQ(raw.substr(0, 40), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n");

  // Every load starts afresh.
  ASSERT_TRUE(doc.load_string("<r/>"));
  // After a fresh load_string, the earlier GB2312 name is gone and the default declaration
  // returns.
  EXPECT_EQ(Saved(doc), "<?xml version=\"1.0\"?>\n<r />\n");
}

// The table shows the rules: a name of up to 18 characters is kept and one of 19 is dropped;
// single quotes and blanks around '=' are accepted and saved as double quotes; a tab counts as the
// blank after "<?xml"; a name with mismatched quotes is ignored.
TEST_F(XmlExtraTest, DeclaredNamesThatAreRememberedOrNot) {
  struct Case {
    const char* declaration;
    const char* savedDeclaration;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"<?xml version='1.0' encoding = 'gbk' ?>", "<?xml version=\"1.0\" encoding=\"gbk\"?>"},
      {"<?xml version=\"1.0\" encoding=\"abcdefghijklmnopqr\"?>",
       "<?xml version=\"1.0\" encoding=\"abcdefghijklmnopqr\"?>"},  // 18 characters
      {"<?xml version=\"1.0\" encoding=\"abcdefghijklmnopqrs\"?>", "<?xml version=\"1.0\"?>"},  // 19
      {"<?xml version=\"1.0\" encoding=\"GB2312'?>", "<?xml version=\"1.0\"?>"},  // not closed by its quote
      {"<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?>"},
      {"<?xml\tversion=\"1.0\" encoding=\"x\"?>", "<?xml version=\"1.0\" encoding=\"x\"?>"},
      {"<?xmlversion=\"1.0\" encoding=\"x\"?>", "<?xml version=\"1.0\"?>"},  // no blank: no declaration
      {"", "<?xml version=\"1.0\"?>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    XmlDocument doc;
    // Every case rewrites the same d.xml and loads it into a new document, so nothing carries over
    // from the previous case.
    ASSERT_TRUE(doc.load_file(File("d.xml", std::string(c.declaration) + "<r/>").c_str()));
    EXPECT_EQ(Saved(doc), std::string(c.savedDeclaration) + "\n<r />\n");
  }
}

TEST_F(XmlExtraTest, LatinOneIsConvertedAndNotRemembered) {
  for (const char* name : {"ISO-8859-1", "iso-8859-1", "LATIN1", "Latin1"}) {
    SCOPED_TRACE(name);
    XmlDocument doc;
    std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><r>\xE9</r>";
    ASSERT_TRUE(doc.load_file(File("l.xml", text).c_str()));
    // The Latin-1 byte E9 is converted to the UTF-8 pair C3 A9, and the saved declaration has no
    // encoding attribute because the name was not kept.
    EXPECT_EQ(Saved(doc), "<?xml version=\"1.0\"?>\n<r>\xC3\xA9</r>\n");
    std::string latin;
    XmlWriterString writer(latin);
    doc.save(writer, "\t", pugi::format_default, pugi::encoding_latin1);
    EXPECT_EQ(latin, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\xE9</r>\n");
  }
}

TEST_F(XmlExtraTest, OnlyAutomaticDetectionOfAFileRemembers) {
  const std::string gb = "<?xml version=\"1.0\" encoding=\"GB2312\"?><r/>";
  XmlDocument doc;
  // An explicit encoding_utf8 turns off automatic detection, so nothing is remembered. load_buffer
  // below does not remember a name even with detection on.
  ASSERT_TRUE(doc.load_file(File("gb.xml", gb).c_str(), pugi::parse_default, pugi::encoding_utf8));
  EXPECT_EQ(Saved(doc), "<?xml version=\"1.0\"?>\n<r />\n");
  ASSERT_TRUE(doc.load_buffer(gb.data(), gb.size()));
  EXPECT_EQ(Saved(doc), "<?xml version=\"1.0\"?>\n<r />\n");

  // The wide-path twin, and a reset, and a move.
  std::wstring widePath = std::filesystem::path(File("gb.xml", gb)).wstring();
  ASSERT_TRUE(doc.load_file(widePath.c_str()));
  // Moving the document carries the remembered name with it. reset then clears it, leaving only
  // the default declaration line.
  XmlDocument moved(std::move(doc));
  EXPECT_EQ(Saved(moved).substr(0, 40), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n");
  moved.reset();
  EXPECT_EQ(Saved(moved), "<?xml version=\"1.0\"?>\n");

  // A document with a declaration node of its own prints that node instead.
  ASSERT_TRUE(moved.load_file(File("gb.xml", gb).c_str(), pugi::parse_default | pugi::parse_declaration));
  // Here the parsed declaration node is printed as it stands. The output matches the
  // remembered-name output byte for byte.
  EXPECT_EQ(Saved(moved), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<r />\n");

  pugi::xml_parse_result missing = moved.load_file(scratch_.Path("missing.xml").c_str());
  EXPECT_EQ(missing.status, pugi::status_file_not_found);
}

}  // namespace QM_FILE_ID
}  // namespace
