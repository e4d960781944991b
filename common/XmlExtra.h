// XmlExtra: what the system adds on top of the pugixml library.
//
// pugixml comes from the system and cannot gain members, so the additions
// are a thin layer of our own:
//   XmlDocument      a pugi::xml_document that remembers the encoding name of
//                    the XML declaration of a file it loaded with automatic
//                    detection, and writes that name back into the
//                    declaration when it saves. A file in an encoding that
//                    pugixml does not convert (GB2312, for example) is parsed
//                    as UTF-8 with its bytes untouched and written back with
//                    the same declaration and the same bytes.
//   XmlWriterString  a writer that appends everything to a caller's string.
//   XmlNodeToString  prints a node and its subtree into a string
//                    (XmlNodePrint: through a writer).
//
// XmlDocument hides the loading, resetting and saving members of its base
// with its own versions, so that every load clears the remembered name and
// every save writes the declaration by the rules below. Use the document
// through XmlDocument, never through a reference to the base class: the
// base's members would bypass the remembered name.
//
// The declaration that save writes when flags lack format_no_declaration and
// the document has no declaration node of its own: <?xml version="1.0"
// followed by encoding="<remembered name>" when a name is remembered, else
// encoding="ISO-8859-1" for Latin-1 output, else nothing; then ?> and, unless
// format_raw, a line feed. The remembered name wins over the output encoding.
#ifndef QM_COMMON_XML_EXTRA_H
#define QM_COMMON_XML_EXTRA_H

#include <pugixml.hpp>

#include <iosfwd>
#include <string>

// Appends every block it is given, with its given length, to a string.
class XmlWriterString : public pugi::xml_writer {
 public:
  explicit XmlWriterString(std::string& out) : m_out(&out) {}
  void write(const void* data, size_t size) override;

 private:
  std::string* m_out;  // the caller's string; it outlives the writer
};

// Appends the text of node and its subtree to out (out is not cleared): one
// TAB per indentation level, format_indent only, UTF-8, no declaration. An
// empty node handle appends nothing.
void XmlNodeToString(const pugi::xml_node& node, std::string& out);
// The same text, handed to writer as it is made.
void XmlNodePrint(const pugi::xml_node& node, pugi::xml_writer& writer);

class XmlDocument : public pugi::xml_document {
 public:
  XmlDocument();
  XmlDocument(XmlDocument&& other) noexcept;
  XmlDocument& operator=(XmlDocument&& other) noexcept;

  // Every load and reset clears the remembered name first.
  void reset();
  void reset(const XmlDocument& proto);
  pugi::xml_parse_result load_string(const pugi::char_t* contents, unsigned int options = pugi::parse_default);
  pugi::xml_parse_result load_buffer(const void* contents, size_t size, unsigned int options = pugi::parse_default,
                                     pugi::xml_encoding encoding = pugi::encoding_auto);
  pugi::xml_parse_result load_buffer_inplace(void* contents, size_t size,
                                             unsigned int options = pugi::parse_default,
                                             pugi::xml_encoding encoding = pugi::encoding_auto);
  pugi::xml_parse_result load_buffer_inplace_own(void* contents, size_t size,
                                                 unsigned int options = pugi::parse_default,
                                                 pugi::xml_encoding encoding = pugi::encoding_auto);
  pugi::xml_parse_result load(std::istream& stream, unsigned int options = pugi::parse_default,
                              pugi::xml_encoding encoding = pugi::encoding_auto);

  // Reads the file whole ("rb") and parses it. With encoding_auto, an 8-bit
  // text that opens with "<?xml" and a blank and declares an encoding name of
  // at most 18 characters other than iso-8859-1 or latin1 (any letter case)
  // has that name remembered and is parsed as UTF-8 without conversion; the
  // two Latin-1 names select Latin-1 and are not remembered. An explicit
  // encoding remembers nothing. Failures are reported in the result:
  // status_file_not_found, status_io_error or status_out_of_memory.
  pugi::xml_parse_result load_file(const char* path, unsigned int options = pugi::parse_default,
                                   pugi::xml_encoding encoding = pugi::encoding_auto);
  // The path is converted to UTF-8 first.
  pugi::xml_parse_result load_file(const wchar_t* path, unsigned int options = pugi::parse_default,
                                   pugi::xml_encoding encoding = pugi::encoding_auto);

  void save(pugi::xml_writer& writer, const pugi::char_t* indent = "\t", unsigned int flags = pugi::format_default,
            pugi::xml_encoding encoding = pugi::encoding_auto) const;
  void save(std::ostream& stream, const pugi::char_t* indent = "\t", unsigned int flags = pugi::format_default,
            pugi::xml_encoding encoding = pugi::encoding_auto) const;
  // Writes through save ("wb", or "w" with format_save_file_text); false when
  // the file cannot be opened, written or closed.
  bool save_file(const char* path, const pugi::char_t* indent = "\t", unsigned int flags = pugi::format_default,
                 pugi::xml_encoding encoding = pugi::encoding_auto) const;
  bool save_file(const wchar_t* path, const pugi::char_t* indent = "\t", unsigned int flags = pugi::format_default,
                 pugi::xml_encoding encoding = pugi::encoding_auto) const;
  // Appends the whole document to out: indent "\t", format_indent, automatic
  // encoding, and the declaration rules above.
  void save_string(std::string& out) const;
  // The same text, handed to writer as it is made.
  void save_text(pugi::xml_writer& writer) const;

 private:
  void ClearEncodingName();

  // The remembered encoding name, zero-terminated; at most 18 characters are
  // ever stored, so the array always ends in zeros. All zeros: none.
  char m_encodingName[20];
};

#endif  // QM_COMMON_XML_EXTRA_H
