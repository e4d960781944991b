#include "XmlExtra.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>

#include "Charset.h"

namespace {

constexpr size_t kMaxEncodingName = 18;

bool IsXmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters of an encoding name: letters, digits, ".", "-", "_", ":"
// and every byte from 0x80 up.
bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c >= 0x80;
}

// Compares a name with a lower-case model, letters without regard to case.
bool NameIs(const unsigned char* name, size_t length, const char* model) {
  if (length != std::strlen(model)) return false;
  for (size_t i = 0; i < length; ++i) {
    if ((name[i] | 0x20) != static_cast<unsigned char>(model[i])) return false;
  }
  return true;
}

// Finds the encoding name in the XML declaration that opens an 8-bit text:
// "<?xml" and a blank, then within the declaration (before any "?")
// encoding, optional blanks, "=", optional blanks and a quote, the run of
// name characters, and the same quote again. False when there is none.
bool FindDeclaredEncoding(const std::string& data, size_t& start, size_t& length) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = data.size();
  if (size < 6 || std::memcmp(d, "<?xml", 5) != 0 || !IsXmlSpace(d[5])) return false;
  for (size_t i = 6; i + 1 < size; ++i) {
    if (d[i] == '?') return false;
    if (d[i] != 'e' || d[i + 1] != 'n') continue;
    // The version field cannot hold "en": in a well-formed declaration this
    // is the encoding field, and anything else ends the scan.
    size_t at = i;
    if (size - at < 8 || std::memcmp(d + at, "encoding", 8) != 0) return false;
    at += 8;
    while (at < size && IsXmlSpace(d[at])) ++at;
    if (at >= size || d[at] != '=') return false;
    ++at;
    while (at < size && IsXmlSpace(d[at])) ++at;
    if (at >= size || (d[at] != '"' && d[at] != '\'')) return false;
    unsigned char quote = d[at++];
    start = at;
    while (at < size && IsNameChar(d[at])) ++at;
    if (at >= size || d[at] != quote) return false;
    length = at - start;
    return true;
  }
  return false;
}

// Whether the document has a declaration node before its first element, in
// which case save writes no declaration of its own.
bool HasDeclaration(const pugi::xml_document& doc) {
  for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_declaration) return true;
    if (child.type() == pugi::node_element) return false;
  }
  return false;
}

// Reads a whole file opened with "rb" into data.
pugi::xml_parse_status ReadFile(const char* path, std::string& data) {
  FILE* file = path != nullptr ? std::fopen(path, "rbe") : nullptr;
  if (file == nullptr) return pugi::status_file_not_found;
  pugi::xml_parse_status status = pugi::status_ok;
  try {
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, n);
    if (std::ferror(file)) status = pugi::status_io_error;
  } catch (const std::bad_alloc&) {
    status = pugi::status_out_of_memory;
  } catch (const std::length_error&) {
    status = pugi::status_out_of_memory;
  }
  std::fclose(file);
  return status;
}

}  // namespace

void XmlWriterString::write(const void* data, size_t size) { m_out->append(static_cast<const char*>(data), size); }

void XmlNodeToString(const pugi::xml_node& node, std::string& out) {
  XmlWriterString writer(out);
  XmlNodePrint(node, writer);
}

void XmlNodePrint(const pugi::xml_node& node, pugi::xml_writer& writer) {
  if (!node) return;
  node.print(writer, "\t", pugi::format_indent, pugi::encoding_utf8, 0);
}

XmlDocument::XmlDocument() { ClearEncodingName(); }

XmlDocument::XmlDocument(XmlDocument&& other) noexcept : pugi::xml_document(std::move(other)) {
  std::memcpy(m_encodingName, other.m_encodingName, sizeof m_encodingName);
  other.ClearEncodingName();
}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this == &other) return *this;
  pugi::xml_document::operator=(std::move(other));
  std::memcpy(m_encodingName, other.m_encodingName, sizeof m_encodingName);
  other.ClearEncodingName();
  return *this;
}

void XmlDocument::ClearEncodingName() { std::memset(m_encodingName, 0, sizeof m_encodingName); }

void XmlDocument::reset() {
  ClearEncodingName();
  pugi::xml_document::reset();
}

void XmlDocument::reset(const XmlDocument& proto) {
  ClearEncodingName();
  pugi::xml_document::reset(proto);
}

pugi::xml_parse_result XmlDocument::load_string(const pugi::char_t* contents, unsigned int options) {
  ClearEncodingName();
  return pugi::xml_document::load_string(contents, options);
}

pugi::xml_parse_result XmlDocument::load_buffer(const void* contents, size_t size, unsigned int options,
                                                pugi::xml_encoding encoding) {
  ClearEncodingName();
  return pugi::xml_document::load_buffer(contents, size, options, encoding);
}

pugi::xml_parse_result XmlDocument::load_buffer_inplace(void* contents, size_t size, unsigned int options,
                                                        pugi::xml_encoding encoding) {
  ClearEncodingName();
  return pugi::xml_document::load_buffer_inplace(contents, size, options, encoding);
}

pugi::xml_parse_result XmlDocument::load_buffer_inplace_own(void* contents, size_t size, unsigned int options,
                                                            pugi::xml_encoding encoding) {
  ClearEncodingName();
  return pugi::xml_document::load_buffer_inplace_own(contents, size, options, encoding);
}

pugi::xml_parse_result XmlDocument::load(std::istream& stream, unsigned int options, pugi::xml_encoding encoding) {
  ClearEncodingName();
  return pugi::xml_document::load(stream, options, encoding);
}

pugi::xml_parse_result XmlDocument::load_file(const char* path, unsigned int options, pugi::xml_encoding encoding) {
  reset();
  std::string data;
  pugi::xml_parse_status status = ReadFile(path, data);
  if (status != pugi::status_ok) {
    pugi::xml_parse_result result;
    result.status = status;
    return result;
  }
  if (encoding == pugi::encoding_auto) {
    size_t start = 0, length = 0;
    if (FindDeclaredEncoding(data, start, length)) {
      const auto* name = reinterpret_cast<const unsigned char*>(data.data() + start);
      // The Latin-1 names are converted by pugixml's own detection; every
      // other name leaves the text as UTF-8 bytes, unconverted.
      bool latin1 = NameIs(name, length, "iso-8859-1") || NameIs(name, length, "latin1");
      if (!latin1 && length <= kMaxEncodingName) std::memcpy(m_encodingName, name, length);
    }
  }
  return pugi::xml_document::load_buffer(data.data(), data.size(), options, encoding);
}

pugi::xml_parse_result XmlDocument::load_file(const wchar_t* path, unsigned int options, pugi::xml_encoding encoding) {
  std::string narrow = WStrToUtf8(path);
  if (narrow.empty()) {
    reset();
    pugi::xml_parse_result result;
    result.status = pugi::status_file_not_found;
    return result;
  }
  return load_file(narrow.c_str(), options, encoding);
}

void XmlDocument::save(pugi::xml_writer& writer, const pugi::char_t* indent, unsigned int flags,
                       pugi::xml_encoding encoding) const {
  if (m_encodingName[0] == '\0' || (flags & pugi::format_no_declaration) != 0 || HasDeclaration(*this)) {
    pugi::xml_document::save(writer, indent, flags, encoding);
    return;
  }
  // The declaration with the remembered name, printed by pugixml itself as a
  // one-node document so that it gets the output encoding, the byte-order
  // mark when asked, and the line feed unless format_raw.
  pugi::xml_document declaration;
  pugi::xml_node node = declaration.append_child(pugi::node_declaration);
  node.append_attribute("version") = "1.0";
  node.append_attribute("encoding") = m_encodingName;
  declaration.save(writer, indent, flags | pugi::format_no_declaration, encoding);
  pugi::xml_document::save(writer, indent, (flags | pugi::format_no_declaration) & ~pugi::format_write_bom, encoding);
}

void XmlDocument::save(std::ostream& stream, const pugi::char_t* indent, unsigned int flags,
                       pugi::xml_encoding encoding) const {
  pugi::xml_writer_stream writer(stream);
  save(writer, indent, flags, encoding);
}

bool XmlDocument::save_file(const char* path, const pugi::char_t* indent, unsigned int flags,
                            pugi::xml_encoding encoding) const {
  if (path == nullptr) return false;
  FILE* file = std::fopen(path, (flags & pugi::format_save_file_text) != 0 ? "we" : "wbe");
  if (file == nullptr) return false;
  pugi::xml_writer_file writer(file);
  save(writer, indent, flags, encoding);
  bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

bool XmlDocument::save_file(const wchar_t* path, const pugi::char_t* indent, unsigned int flags,
                            pugi::xml_encoding encoding) const {
  std::string narrow = WStrToUtf8(path);
  if (narrow.empty()) return false;
  return save_file(narrow.c_str(), indent, flags, encoding);
}

void XmlDocument::save_string(std::string& out) const {
  XmlWriterString writer(out);
  save_text(writer);
}

void XmlDocument::save_text(pugi::xml_writer& writer) const {
  save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
}
