// XlsxDataManager: the archive, content types, relationships, the empty
// package, the load and save drivers, the workbook part, the extended
// properties and the comments parts.
#include <emmintrin.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <unordered_map>

#include "ByteSet.h"
#include "Charset.h"
#include "FileSave.h"
#include "XlsxDataManager.h"
#include "XlsxNames.h"
#include "XlsxSheetRows.h"
#include "XlsxZip.h"

namespace xlsx {

pugi::xml_node NewDocument(XmlDocument& document, const char* root) {
  document.reset();
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  declaration.append_attribute("standalone") = "yes";
  return document.append_child(root);
}

void AppendXml(pugi::xml_node parent, const std::string& text) {
  parent.append_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
}

std::string ToXml(const pugi::xml_node& node) {
  std::string text;
  XmlNodeToString(node, text);
  return text;
}

pugi::xml_node NewWorksheet(XmlDocument& document) {
  pugi::xml_node worksheet = NewDocument(document, "worksheet");
  worksheet.append_attribute("xmlns") = kMainNs.c_str();
  worksheet.append_attribute("xmlns:r") = kRelationshipsNs.c_str();
  worksheet.append_child("dimension");
  worksheet.append_child("sheetData");
  return worksheet;
}

pugi::xml_node EmptyInPlace(pugi::xml_node node) {
  pugi::xml_node parent = node.parent();
  pugi::xml_node fresh = parent.insert_child_before(node.name(), node);
  parent.remove_child(node);
  return fresh;
}

std::string PrefixOf(const pugi::xml_node& root, const std::string& uri) {
  for (const pugi::xml_attribute& attribute : root.attributes()) {
    if (std::strncmp(attribute.name(), "xmlns:", 6) == 0 && uri == attribute.value()) return attribute.name() + 6;
  }
  return std::string();
}

bool AttributeInNamespace(const pugi::xml_node& element, const pugi::xml_attribute& attribute, const std::string& uri) {
  const char* name = attribute.name();
  const char* colon = std::strchr(name, ':');
  if (colon == nullptr) return false;  // no prefix: in no namespace
  const std::string declaration = "xmlns:" + std::string(name, static_cast<size_t>(colon - name));
  for (pugi::xml_node node = element; node.type() == pugi::node_element; node = node.parent()) {
    if (pugi::xml_attribute bound = node.attribute(declaration.c_str())) return uri == bound.value();
  }
  return false;
}

const char* DefaultNamespaceAt(const pugi::xml_node& element) {
  for (pugi::xml_node node = element; node.type() == pugi::node_element; node = node.parent()) {
    if (pugi::xml_attribute declared = node.attribute("xmlns")) return declared.value();
  }
  return "";
}

pugi::xml_attribute RelationshipIdOf(const pugi::xml_node& element) {
  for (pugi::xml_attribute attribute : element.attributes()) {
    const char* colon = std::strchr(attribute.name(), ':');
    if (colon != nullptr && std::strcmp(colon + 1, "id") == 0 &&
        AttributeInNamespace(element, attribute, kRelationshipsNs)) {
      return attribute;
    }
  }
  // Some writers leave "r" undeclared; a declared "r" names what it binds.
  for (pugi::xml_node node = element; node.type() == pugi::node_element; node = node.parent()) {
    if (node.attribute("xmlns:r")) return pugi::xml_attribute();
  }
  return element.attribute("r:id");
}

std::string Decimal(int64_t value) { return std::to_string(value); }

void AppendDecimal(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    const char* entity = nullptr;
    if (ch == '&') {
      entity = "&amp;";
    } else if (ch == '<') {
      entity = "&lt;";
    } else if (ch == '>' && !attribute) {
      entity = "&gt;";
    } else if (ch == '"' && attribute) {
      entity = "&quot;";
    } else if (ch >= 32 || (!attribute && (ch == '\t' || ch == '\n' || ch == '\r'))) {
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (entity != nullptr) {
      out += entity;
    } else {
      const char code[] = {'&', '#', static_cast<char>('0' + ch / 10), static_cast<char>('0' + ch % 10), ';'};
      out.append(code, sizeof code);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void AppendPrinted(std::string& out, const std::string& xml, int32_t depth) {
  XmlDocument holder;
  pugi::xml_node parent = holder.append_child("parent");
  AppendXml(parent, xml);
  std::string printed;
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    printed.clear();
    XmlWriterString writer(printed);
    child.print(writer, "\t", pugi::format_indent, pugi::encoding_auto, static_cast<unsigned>(depth));
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    out += '\n';
    out += printed;
  }
}

namespace {

int32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of an escape "_xHHHH_" at text[at], or -1.
int32_t EscapeAt(std::string_view text, size_t at) {
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return -1;
  int32_t code = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int32_t digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

bool IsSurrogate(int32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The bytes a cell text's writer must look at: the three that XML escapes,
// "_" (which may open an escape), the controls XML cannot carry (every one
// below 32 but TAB and LF; CR is one, since readers make it a LF), and
// every byte of a multi-byte sequence, which must be UTF-8 and may be one
// of the two characters XML cannot carry (U+FFFE, U+FFFF).
using namespace std::string_view_literals;
constexpr ByteSet kCellTextStops = [] {
  ByteSet set = MakeByteSet(
      "&<>_\0\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\r\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D"
      "\x1E\x1F"sv);
  for (size_t byte = 0x80; byte < set.size(); ++byte) set[byte] = true;
  return set;
}();

}  // namespace

size_t AppendCellText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = bytes[i];
    if (!InByteSet(kCellTextStops, text[i])) continue;
    std::string_view replacement;
    size_t used = 1;  // the bytes the replacement stands for
    char escape[] = {'_', 'x', '0', '0', kHex[ch >> 4], kHex[ch & 0xF], '_'};
    if (ch >= 0x80) {
      if (!isLegalUTF8Sequence(bytes + i, bytes + text.size())) return i;
      used = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
      if (ch != 0xEF || bytes[i + 1] != 0xBF || bytes[i + 2] < 0xBE) {
        i += used - 1;
        continue;
      }
      replacement = bytes[i + 2] == 0xBE ? "_xFFFE_"sv : "_xFFFF_"sv;
    } else if (ch == '&') {
      replacement = "&amp;";
    } else if (ch == '<') {
      replacement = "&lt;";
    } else if (ch == '>') {
      replacement = "&gt;";
    } else if (ch == '_') {
      // Only the "_" of a literal escape is escaped; the rest follows as is.
      if (EscapeAt(text, i) < 0) continue;
      replacement = "_x005F_";
    } else {
      replacement = std::string_view(escape, sizeof escape);
    }
    out.append(text.data() + run, i - run);
    out += replacement;
    run = i + used;
    i = run - 1;
  }
  out.append(text.data() + run, text.size() - run);
  return std::string_view::npos;
}

void UnescapeInPlace(std::string& text) {
  const size_t first = text.find("_x");
  if (first == std::string::npos) return;
  // Each escape is longer than what it reads as, so the write position
  // never passes the read position.
  size_t out = first;
  for (size_t i = first; i < text.size();) {
    int32_t code = EscapeAt(text, i);
    size_t used = 7;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const int32_t low = EscapeAt(text, i + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        used = 14;
      }
    }
    if (code > 0 && !IsSurrogate(code)) {
      char utf8[4];
      const int length = EncodeUTF8CodePoint(static_cast<unsigned>(code), utf8);
      std::memcpy(&text[out], utf8, static_cast<size_t>(length));
      out += static_cast<size_t>(length);
      i += used;
    } else {
      text[out++] = text[i++];
    }
  }
  text.resize(out);
}

std::string UnescapeText(const char* text) {
  std::string out(text);
  UnescapeInPlace(out);
  return out;
}

int32_t XmlFlag(const pugi::xml_attribute& attribute) {
  const char* text = attribute.value();
  if (std::strcmp(text, "true") == 0) return 1;
  if (std::strcmp(text, "false") == 0) return 0;
  return attribute.as_int();
}

}  // namespace xlsx

using namespace xlsx;

namespace {

constexpr const char* kContentTypesPart = "[Content_Types].xml";
constexpr const char* kAppPart = "docProps/app.xml";
constexpr const char* kSharedStringsPart = "xl/sharedStrings.xml";
constexpr const char* kCalcChainPart = "xl/calcChain.xml";

struct TypePath {
  int32_t code;
  const char* path;
};
// Relationship types by code; the first path of a code is the one written.
constexpr TypePath kTypePaths[] = {
    {1, "/package/2006/relationships/metadata/core-properties"},
    {1, "/officedocument/2006/relationships/metadata/core-properties"},
    {2, "/officeDocument/2006/relationships/extended-properties"},
    {3, "/officeDocument/2006/relationships/custom-properties"},
    {4, "/officeDocument/2006/relationships/officeDocument"},
    {5, "/package/2006/relationships/metadata/thumbnail"},
    {6, "/officeDocument/2006/relationships/printerSettings"},
    {7, "/officeDocument/2006/relationships/calcChain"},
    {8, "/officeDocument/2006/relationships/chartsheet"},
    {9, "/officeDocument/2006/relationships/comments"},
    {10, "/officeDocument/2006/relationships/connections"},
    {11, "/officeDocument/2006/relationships/customProperty"},
    {12, "/officeDocument/2006/relationships/customXmlMappings"},
    {13, "/officeDocument/2006/relationships/dialogsheet"},
    {14, "/officeDocument/2006/relationships/drawing"},
    {15, "/officeDocument/2006/relationships/externalLinkPath"},
    {16, "/officeDocument/2006/relationships/pivotTable"},
    {17, "/officeDocument/2006/relationships/pivotCacheDefinition"},
    {18, "/officeDocument/2006/relationships/pivotCacheRecords"},
    {19, "/officeDocument/2006/relationships/queryTable"},
    {20, "/officeDocument/2006/relationships/sharedStrings"},
    {21, "/officeDocument/2006/relationships/revisionHeaders"},
    {22, "/officeDocument/2006/relationships/sharedWorkbook"},
    {23, "/officeDocument/2006/relationships/theme"},
    {24, "/officeDocument/2006/relationships/revisionLog"},
    {25, "/officeDocument/2006/relationships/usernames"},
    {26, "/officeDocument/2006/relationships/tableSingleCells"},
    {27, "/officeDocument/2006/relationships/styles"},
    {28, "/officeDocument/2006/relationships/table"},
    {29, "/officeDocument/2006/relationships/vmlDrawing"},
    {30, "/officeDocument/2006/relationships/volatileDependencies"},
    {31, "/officeDocument/2006/relationships/worksheet"},
    {32, "/officeDocument/2006/relationships/hyperlink"},
    {33, "/officeDocument/2006/relationships/image"},
};

// Everything up to and including the last "/"; empty when there is none.
std::string Folder(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A Target that names part as seen from source: relative when part lies in
// source's folder, else from the package root.
std::string TargetFrom(const std::string& source, const std::string& part) {
  const std::string folder = Folder(source);
  if (part.compare(0, folder.size(), folder) == 0) return part.substr(folder.size());
  return "/" + part;
}

bool IsExternal(const Relationship& relationship) { return relationship.targetMode == "External"; }

// Writes a relationship part.
pugi::xml_node NewRelationships(XmlDocument& document) {
  pugi::xml_node root = NewDocument(document, "Relationships");
  root.append_attribute("xmlns") = kPackageRelationshipsNs.c_str();
  return root;
}

void AppendRelationship(pugi::xml_node root, const std::string& id, const Relationship& relationship) {
  pugi::xml_node node = root.append_child("Relationship");
  node.append_attribute("Id") = id.c_str();
  node.append_attribute("Type") = relationship.type.c_str();
  node.append_attribute("Target") = relationship.target.c_str();
  if (!relationship.targetMode.empty()) node.append_attribute("TargetMode") = relationship.targetMode.c_str();
}

// The "state" texts of a sheet; a visible sheet is written without one.
struct StateName {
  SheetState state;
  const char* text;
};
constexpr StateName kStates[] = {{SheetState::kHidden, "hidden"}, {SheetState::kVeryHidden, "veryHidden"}};

SheetState StateOf(const char* text) {
  for (const StateName& entry : kStates) {
    if (std::strcmp(text, entry.text) == 0) return entry.state;
  }
  return SheetState::kVisible;
}

// Null for a visible sheet.
const char* StateText(SheetState state) {
  for (const StateName& entry : kStates) {
    if (entry.state == state) return entry.text;
  }
  return nullptr;
}

Relationship MakeRelationship(int32_t code, const std::string& target) {
  Relationship relationship;
  relationship.code = code;
  relationship.type = XlsxDataManager::TypeUri(code);
  relationship.target = target;
  return relationship;
}

}  // namespace

XlsxDataManager::XlsxDataManager() = default;
XlsxDataManager::~XlsxDataManager() {
  for (SharedString* entry : m_sharedByIndex) m_sharedPool.Release(entry);
}

XlsxReadLimits& XlsxDataManager::ReadLimits() {
  static XlsxReadLimits limits;
  return limits;
}

int32_t XlsxDataManager::from_string(const std::string& type) {
  const size_t host = std::strlen(kOpenXmlHost);
  if (type.compare(0, host, kOpenXmlHost) != 0) return 0;
  for (const TypePath& entry : kTypePaths) {
    if (type.compare(host, std::string::npos, entry.path) == 0) return entry.code;
  }
  return 0;
}

std::string XlsxDataManager::TypeUri(int32_t code) {
  for (const TypePath& entry : kTypePaths) {
    if (entry.code == code) return std::string(kOpenXmlHost) + entry.path;
  }
  return std::string();
}

std::string XlsxDataManager::RelsPartName(const std::string& part) {
  const std::string folder = Folder(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

std::string XlsxDataManager::ResolveTarget(const std::string& source, const std::string& target) {
  // "/x" names x from the package root; "." and ".." walk the folders.
  const std::string path = !target.empty() && target[0] == '/' ? target.substr(1) : Folder(source) + target;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string& segment : segments) resolved += (resolved.empty() ? "" : "/") + segment;
  return resolved;
}

std::unique_ptr<XmlDocument> XlsxDataManager::TakeXmlPart(const std::string& part) {
  auto found = m_xmlParts.find(part);
  if (found == m_xmlParts.end()) return nullptr;
  std::unique_ptr<XmlDocument> document = std::move(found->second);
  m_xmlParts.erase(found);
  return document;
}

bool XlsxDataManager::Load(const char* path) {
  std::string bytes;
  if (path == nullptr || !ReadWholeFile(path, bytes)) return false;
  return LoadBytes(bytes);
}

namespace {

// The elements a part opens ('<' not followed by '/'): a bound, counted
// before parsing, on what its tree would hold (a text per element at most).
uint64_t OpenTags(std::string_view bytes) {
  // Sixteen bytes a step: a search per '<' would stop every few bytes of a
  // sheet.
  const char* text = bytes.data();
  const size_t size = bytes.size();
  uint64_t count = 0;
  size_t i = 0;
  const __m128i open = _mm_set1_epi8('<');
  const __m128i slash = _mm_set1_epi8('/');
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 1));
    const __m128i opens = _mm_andnot_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(here, open));
    count += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(opens))));
  }
  for (; i < size; ++i) {
    if (text[i] == '<' && (i + 1 == size || text[i + 1] != '/')) ++count;
  }
  return count;
}

// The deepest element nesting of a tree, walked without recursion; stops
// counting once past limit.
uint32_t Depth(const pugi::xml_node& root, uint32_t limit) {
  uint32_t depth = 0;
  uint32_t deepest = 0;
  pugi::xml_node node = root.first_child();
  if (node) depth = 1;
  while (node && deepest <= limit) {
    deepest = std::max(deepest, depth);
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == root) break;
    node = node.next_sibling();
  }
  return deepest;
}

// The last element child of node, or null.
pugi::xml_node LastElement(const pugi::xml_node& node) {
  pugi::xml_node child = node.last_child();
  while (child && child.type() != pugi::node_element) child = child.previous_sibling();
  return child;
}

// Converts a part whose XML declaration names an 8-bit encoding other than
// UTF-8 into UTF-8 through the system's converter, and makes the
// declaration name UTF-8. An encoding counts as 8-bit when the declaration,
// which is read as ASCII to find the name, reads the same in it; a part
// that names another one (UTF-16 while written in 8-bit units), or opens
// with a byte-order mark, is read as its bytes say (the parser's own
// detection). Answers what went wrong, empty when the part is UTF-8 now.
std::string ConvertToUtf8(std::string& data) {
  size_t at = 0;
  size_t length = 0;
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0 || !DeclaredEncoding(data, at, length)) return std::string();
  const std::string encoding = data.substr(at, length);
  if (IsUtf8Name(encoding)) return std::string();
  iconv_t converter = ::iconv_open("UTF-8", encoding.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return "declares the encoding \"" + encoding + "\", which cannot be converted";
  }
  // Converts from the input's start until it runs out or fails (answering
  // false, with errno), growing out as needed; out holds `done` bytes.
  std::string out;
  size_t done = 0;
  char* in = nullptr;
  size_t inLeft = 0;
  auto convert = [&](std::string_view input) {
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    in = const_cast<char*>(input.data());
    inLeft = input.size();
    done = 0;
    // Room for most texts at once; more when a round runs out (three bytes
    // of UTF-8 at most for each byte of an 8-bit encoding). The last round
    // (no input) ends a stateful encoding's shift state.
    out.assign(input.size() + input.size() / 2 + 16, '\0');
    for (bool flushing = false;;) {
      char* to = out.data() + done;
      size_t outLeft = out.size() - done;
      const size_t converted = flushing ? ::iconv(converter, nullptr, nullptr, &to, &outLeft)
                                        : ::iconv(converter, &in, &inLeft, &to, &outLeft);
      done = out.size() - outLeft;
      if (converted != static_cast<size_t>(-1)) {
        if (flushing) return true;
        flushing = true;
      } else if (errno == E2BIG) {
        out.resize(done + inLeft * 3 + 16);
      } else {
        return false;
      }
    }
  };
  const std::string_view declaration(data.data(), at + length + 1);
  if (!convert(declaration) || std::string_view(out.data(), done) != declaration) {
    ::iconv_close(converter);
    return std::string();
  }
  const bool converted = convert(data);
  ::iconv_close(converter);
  if (!converted) {
    return "is not valid " + encoding + " text (at byte " + Decimal(static_cast<int64_t>(data.size() - inLeft)) + ")";
  }
  out.resize(done);
  out.shrink_to_fit();
  if (DeclaredEncoding(out, at, length)) out.replace(at, length, "UTF-8");
  data.swap(out);
  return std::string();
}

// The namespaces whose elements the store reads by name: the parts of the
// workbook, the content types, the relationships and the extended
// properties. Other writers may name them with any prefix.
bool IsReadNamespace(std::string_view uri) {
  return uri == kMainNs || uri == kContentTypesNs || uri == kPackageRelationshipsNs || uri == kExtendedPropertiesNs;
}

bool IsXmlBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Whether a part's UTF-8 text binds a prefix to a namespace the store reads
// (xmlns:p="..."): only then does its tree need UnprefixKnownNamespaces.
// A namespace name written with character references is not seen here.
bool BindsKnownPrefix(std::string_view text) {
  for (const std::string* uri : {&kMainNs, &kContentTypesNs, &kPackageRelationshipsNs, &kExtendedPropertiesNs}) {
    for (size_t at = text.find(*uri); at != std::string_view::npos; at = text.find(*uri, at + 1)) {
      size_t p = at;
      if (p == 0 || (text[p - 1] != '"' && text[p - 1] != '\'')) continue;
      --p;
      while (p > 0 && IsXmlBlank(text[p - 1])) --p;
      if (p == 0 || text[p - 1] != '=') continue;
      --p;
      while (p > 0 && IsXmlBlank(text[p - 1])) --p;
      // A name holds no quote or "=": the walk back never crosses the
      // value of an earlier match.
      const size_t nameEnd = p;
      while (p > 0 && !IsXmlBlank(text[p - 1]) && std::strchr("<=\"'", text[p - 1]) == nullptr) --p;
      if (nameEnd - p > 6 && text.compare(p, 6, "xmlns:") == 0) return true;
    }
  }
  return false;
}

// Gives every element whose prefix binds a namespace the store reads its
// local name alone, so that the readers, which look elements up by local
// name, find it, and the writers' new elements land in the same namespace.
// Each element keeps its namespace: where the default namespace in force
// is not the one an element is now named in, the element declares it
// (xmlns="..."); an element without a prefix that finds another default
// in force than it was read with declares its own again (xmlns="" for
// none). Declarations of prefixes stay. Walked without recursion.
void UnprefixKnownNamespaces(XmlDocument& document) {
  // Default namespaces are texts held once each in `defaults` (a deque, so
  // they stay where they are), and scopes point at them.
  std::deque<std::string> defaults(1);
  struct Scope {
    size_t bindings;                 // entries of `declared` before the element's own
    size_t defaults;                 // entries of `defaults` before the element's own
    const std::string* readDefault;  // the default namespace as the part declared it
    const std::string* newDefault;   // the default namespace as it is declared now
  };
  // Each prefix's namespaces, innermost last, and the prefixes in the order
  // elements declared them, so that leaving an element undoes its own.
  std::unordered_map<std::string, std::vector<std::string>> bound;
  std::vector<std::string> declared;
  std::vector<Scope> scopes{Scope{0, 1, &defaults.front(), &defaults.front()}};
  auto enter = [&bound, &declared, &defaults, &scopes](pugi::xml_node element) {
    Scope scope{declared.size(), defaults.size(), scopes.back().readDefault, scopes.back().newDefault};
    pugi::xml_attribute own;  // the element's own default declaration
    for (pugi::xml_attribute attribute : element.attributes()) {
      const char* name = attribute.name();
      if (std::strncmp(name, "xmlns", 5) != 0) continue;
      if (name[5] == ':') {
        declared.emplace_back(name + 6);
        bound[declared.back()].emplace_back(attribute.value());
      } else if (name[5] == '\0') {
        own = attribute;
        scope.readDefault = &defaults.emplace_back(attribute.value());
      }
    }
    const std::string qualified = element.name();
    const size_t colon = qualified.find(':');
    // The default the element needs in force, when it needs one.
    const std::string* wanted = scope.readDefault;
    if (colon != std::string::npos) {
      auto uris = bound.find(qualified.substr(0, colon));
      if (uris != bound.end() && !uris->second.empty() && IsReadNamespace(uris->second.back())) {
        wanted = &defaults.emplace_back(uris->second.back());
        element.set_name(qualified.c_str() + colon + 1);
      } else if (!own) {
        // A foreign element: only its unprefixed children need a default,
        // and they see to it themselves.
        wanted = nullptr;
      }
    }
    const std::string* current = own ? scope.readDefault : scope.newDefault;
    if (wanted != nullptr && *wanted != *current) {
      if (!own) own = element.append_attribute("xmlns");
      own.set_value(wanted->c_str());
    }
    scope.newDefault = wanted != nullptr ? wanted : current;
    scopes.push_back(scope);
  };
  auto leave = [&bound, &declared, &defaults, &scopes] {
    while (declared.size() > scopes.back().bindings) {
      bound[declared.back()].pop_back();
      declared.pop_back();
    }
    defaults.resize(scopes.back().defaults);
    scopes.pop_back();
  };
  pugi::xml_node node = document.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      enter(node);
      if (pugi::xml_node child = node.first_child()) {
        node = child;
        continue;
      }
      leave();
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) return;
      leave();
    }
    node = node.next_sibling();
  }
}

}  // namespace

bool XlsxDataManager::AcceptPart(const std::string& name, XmlDocument& document, std::string_view bytes,
                                 const pugi::xml_parse_result& parsed) {
  const XlsxReadLimits& limits = ReadLimits();
  if (Depth(document, limits.depth) > limits.depth) {
    AddProblem(name, "nests elements deeper than " + Decimal(limits.depth) + " levels");
    return false;
  }
  if (parsed) return true;
  // The elements still open at the break are the last ones on each level.
  // The root stays, and so does the sheet's data, whose complete rows are
  // kept; the first other open element goes with all it holds.
  const size_t broken = std::min<size_t>(static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)), bytes.size());
  pugi::xml_node node = LastElement(document);
  while (node && (node = LastElement(node))) {
    const ptrdiff_t start = node.offset_debug();
    const std::string close = std::string("</") + node.name();
    const bool closed = start >= 0 && static_cast<size_t>(start) < broken &&
                        bytes.substr(static_cast<size_t>(start), broken - static_cast<size_t>(start)).find(close) !=
                            std::string_view::npos;
    if (closed) break;
    if (std::strcmp(node.name(), "sheetData") == 0) continue;
    node.parent().remove_child(node);
    break;
  }
  return true;
}

std::unique_ptr<XmlDocument> XlsxDataManager::TakeDamagedPart(const std::string& part) {
  auto found = m_damagedDocuments.find(part);
  if (found == m_damagedDocuments.end()) return nullptr;
  std::unique_ptr<XmlDocument> document = std::move(found->second);
  m_damagedDocuments.erase(found);
  m_otherParts.erase(part);
  return document;
}

pugi::xml_parse_result XlsxDataManager::ParsePart(const std::string& name, std::string& data, XmlDocument& document,
                                                 bool& accepted) {
  m_sheetRows.erase(name);
  size_t begin = 0;
  size_t end = 0;
  std::string prefix;
  if (FindSheetRows(data, begin, end, prefix)) {
    // The rest of the part is small: the rows are read later, from text.
    std::string rest;
    rest.reserve(data.size() - (end - begin));
    rest.append(data, 0, begin).append(data, end, std::string::npos);
    const pugi::xml_parse_result parsed = document.load_buffer(rest.data(), rest.size(), kParseOptions);
    if (parsed && AcceptPart(name, document, rest, parsed)) {
      accepted = true;
      if (BindsKnownPrefix(rest)) UnprefixKnownNamespaces(document);
      // Cut in place: a second copy of the rows would double the part.
      data.erase(end);
      data.erase(0, begin);
      m_sheetRows[name] = SheetRowsText{std::move(data), std::move(prefix)};
      return parsed;
    }
  }
  const pugi::xml_parse_result parsed = document.load_buffer(data.data(), data.size(), kParseOptions);
  accepted = AcceptPart(name, document, data, parsed);
  // The quick look for prefixes reads UTF-8 alone; a part the parser
  // decoded from another form (UTF-16, UTF-32) is walked whole.
  if (accepted && (parsed.encoding != pugi::encoding_utf8 || BindsKnownPrefix(data))) UnprefixKnownNamespaces(document);
  return parsed;
}

bool XlsxDataManager::LoadBytes(std::string_view bytes) {
  const XlsxReadLimits& limits = ReadLimits();
  m_problems.clear();
  const ZipReadResult read = ReadZipEntries(
      bytes, limits.entryBytes, limits.packageBytes,
      [this, &limits](const std::string& name, std::string& data, ZipEntryState state) {
        if (m_refused) return;
        const bool xml = name.find(".xml") != std::string::npos || name.find(".rels") != std::string::npos;
        m_xmlParts.erase(name);
        m_sheetRows.erase(name);
        m_otherParts.erase(name);
        m_damagedDocuments.erase(name);
        if (state == ZipEntryState::kChecksumMismatch) {
          // Nothing of it can be trusted: a sheet or table made from it is
          // empty, and the part is not written back.
          m_damaged.insert(name);
          AddProblem(name, "damaged in the archive (checksum mismatch); nothing of it was read");
          if (xml) m_damagedDocuments[name] = std::make_unique<XmlDocument>();
          return;
        }
        if (xml) {
          if (const std::string problem = ConvertToUtf8(data); !problem.empty()) {
            // Its texts would be read wrongly and saved into parts that
            // declare UTF-8.
            AddProblem(name, problem);
            m_refused = true;
            return;
          }
          if (OpenTags(data) > limits.partNodes) {
            AddProblem(name, "holds more than " + Decimal(static_cast<int64_t>(limits.partNodes)) + " elements");
            m_refused = true;
            return;
          }
          auto document = std::make_unique<XmlDocument>();
          bool accepted = false;
          const pugi::xml_parse_result parsed = ParsePart(name, data, *document, accepted);
          if (!accepted) {
            m_refused = true;
            return;
          }
          if (parsed) {
            m_xmlParts[name] = std::move(document);
            return;
          }
          // A part that does not parse keeps its bytes, carried unchanged
          // when nothing reads it; a sheet or table takes what parsed.
          m_damaged.insert(name);
          m_damagedDocuments[name] = std::move(document);
          AddProblem(name, std::string("does not parse (") + parsed.description() + " at byte " +
                               Decimal(static_cast<int64_t>(parsed.offset)) + ")");
        }
        m_otherParts[name].bytes = std::move(data);
      });
  if (read != ZipReadResult::kDone) {
    if (read == ZipReadResult::kTooLarge) AddProblem("package", "entries larger than the read limits");
    if (read == ZipReadResult::kBadEntry) AddProblem("package", "an entry cannot be read in full");
    if (read == ZipReadResult::kNotAnArchive) AddProblem("package", "not a zip archive");
    return false;
  }
  if (m_refused) return false;
  // The parts that tie the package together: without them whole, what it
  // holds cannot be found.
  for (const std::string& name : m_damaged) {
    if (name == kContentTypesPart || name.find(".rels") != std::string::npos) {
      AddProblem(name, "is needed to read the package");
      return false;
    }
  }

  ReadContentType();
  ReadRels("");
  // The relationships of every other part (each relationship part is read
  // once: reading takes it out).
  std::vector<std::string> names;
  for (const auto& [name, document] : m_xmlParts) names.push_back(name);
  for (const std::string& name : names) {
    if (m_xmlParts.count(name) != 0 && m_xmlParts.count(RelsPartName(name)) != 0) ReadRels(name);
  }
  if (auto package = m_relationships.find(""); package != m_relationships.end()) {
    for (const auto& [id, relationship] : package->second) {
      if (relationship.code == kOfficeDocument) {
        if (!IsExternal(relationship)) m_workbookPath = ResolveTarget("", relationship.target);
      } else {
        ReadRelsPart("", relationship);
      }
    }
  }
  if (Damaged(m_workbookPath)) {
    AddProblem(m_workbookPath, "is needed to read the package");
    return false;
  }
  ReadWorkbook();
  for (const auto& [part, type] : m_overrides) {
    if (type == kCommentsType && !part.empty()) ReadComments(part.substr(1));
  }
  // Rows of parts that no sheet took go back into their document, which is
  // carried as it was read.
  for (auto& [part, text] : m_sheetRows) {
    auto found = m_xmlParts.find(part);
    if (found == m_xmlParts.end()) continue;
    pugi::xml_node data = found->second->child("worksheet").child("sheetData");
    if (data) AppendXml(data, text.text);
  }
  m_sheetRows.clear();
  return !m_refused;
}

std::unique_ptr<XmlDocument> XlsxDataManager::RepairedSheet(const std::string& part, bool worksheet) {
  std::unique_ptr<XmlDocument> document = TakeDamagedPart(part);
  if (!document) return nullptr;
  if (!worksheet) {
    AddProblem(part, "left out: a chartsheet cut short is not written");
    return nullptr;
  }
  if (document->child("worksheet").child("sheetData")) {
    AddProblem(part, "kept the rows before the break");
  } else {
    NewWorksheet(*document);
    AddProblem(part, "read as an empty sheet");
  }
  return document;
}

bool XlsxDataManager::ReadContentType() {
  auto found = m_xmlParts.find(kContentTypesPart);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node types = found->second->child("Types");
  if (!types) return false;
  for (pugi::xml_node child = types.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (::strcasecmp(child.name(), "Override") == 0) {
      m_overrides[child.attribute("PartName").value()] = child.attribute("ContentType").value();
    } else if (std::strcmp(child.name(), "Default") == 0) {
      m_defaults[child.attribute("Extension").value()] = child.attribute("ContentType").value();
    }
  }
  m_xmlParts.erase(found);
  return true;
}

bool XlsxDataManager::ReadRels(const std::string& part) {
  auto found = m_xmlParts.find(RelsPartName(part));
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node root = found->second->child("Relationships");
  if (!root) return false;
  RelationshipSet& set = m_relationships[part];
  set.clear();
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    Relationship relationship;
    relationship.id = child.attribute("Id").value();
    relationship.type = child.attribute("Type").value();
    relationship.code = from_string(relationship.type);
    relationship.target = child.attribute("Target").value();
    relationship.targetMode = child.attribute("TargetMode").value();
    set[relationship.id] = relationship;
  }
  m_xmlParts.erase(found);
  return true;
}

bool XlsxDataManager::ReadRelsPart(const std::string& source, const Relationship& relationship) {
  if (IsExternal(relationship)) return true;
  const std::string part = ResolveTarget(source, relationship.target);
  switch (relationship.code) {
    case kExtendedProperties: ReadAppXml(); break;
    case kSharedStrings: ReadSharedString(part); break;
    case kStyles:
      // Cells name their formats by number: a table cut short would give
      // them other formats.
      if (Damaged(part)) {
        AddProblem(part, "is needed to read the cell formats");
        m_refused = true;
        return false;
      }
      ReadStyle(part);
      break;
    default: break;
  }
  return true;
}

bool XlsxDataManager::ReadWorkbook() {
  auto found = m_xmlParts.find(m_workbookPath);
  if (m_workbookPath.empty() || found == m_xmlParts.end()) return false;
  pugi::xml_node workbook = found->second->child("workbook");
  if (!workbook) return false;
  if (pugi::xml_node view = workbook.child("bookViews").child("workbookView")) {
    activeTab = view.attribute("activeTab").as_int();
    view.remove_attribute("activeTab");
  }
  pugi::xml_node list = workbook.child("sheets");
  if (!list) return false;
  std::vector<SheetName> records;
  std::vector<bool> named;  // whether each record names a relationship
  for (pugi::xml_node child = list.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    SheetName record;
    record.name = child.attribute("name").value();
    record.sheetId = child.attribute("sheetId").as_int();
    const pugi::xml_attribute id = RelationshipIdOf(child);
    named.push_back(static_cast<bool>(id));
    record.relationshipId = id.value();
    record.state = StateOf(child.attribute("state").value());
    highestSheetId = std::max(highestSheetId, record.sheetId);
    records.push_back(std::move(record));
  }
  EmptyInPlace(list);

  auto set = m_relationships.find(m_workbookPath);
  const int32_t readTab = activeTab;
  if (set != m_relationships.end()) {
    for (const auto& [id, relationship] : set->second) {
      if (relationship.code == kStyles || relationship.code == kSharedStrings) ReadRelsPart(m_workbookPath, relationship);
    }
  }
  // Only records that find their part become sheets, and the log says why
  // each other one is left out; the active tab moves down with every
  // record dropped before it, so it names the same sheet.
  bool dropped = false;
  std::vector<int32_t> positions;  // where each record's sheet went, -1 when dropped
  for (size_t i = 0; i < records.size(); ++i) {
    SheetName& record = records[i];
    std::unique_ptr<XmlDocument> document;
    std::string part;
    SheetRowsText rowsText;
    std::string why = "names no relationship";
    if (named[i]) why = "names the relationship \"" + record.relationshipId + "\", which the workbook's relationships lack";
    if (set != m_relationships.end()) {
      if (auto relationship = set->second.find(record.relationshipId); named[i] && relationship != set->second.end()) {
        record.code = relationship->second.code;
        why = "is not a worksheet or chartsheet of the package";
        if ((record.code == kWorksheet || record.code == kChartsheet) && !IsExternal(relationship->second)) {
          part = ResolveTarget(m_workbookPath, relationship->second.target);
          why = "names the part \"" + part + "\", which the package lacks";
          document = TakeXmlPart(part);
          if (!document && Damaged(part)) {
            document = RepairedSheet(part, record.code == kWorksheet);
            why.clear();  // the repair said what became of it
          }
          if (auto text = m_sheetRows.find(part); document && text != m_sheetRows.end()) {
            rowsText = std::move(text->second);
            m_sheetRows.erase(text);
          }
        }
      }
    }
    if (!document) {
      if (!why.empty()) AddProblem(m_workbookPath, "sheet \"" + record.name + "\" " + why + "; it is left out");
      dropped = true;
      positions.push_back(-1);
      if (static_cast<int64_t>(i) < readTab && activeTab > 0) --activeTab;
      continue;
    }
    positions.push_back(static_cast<int32_t>(sheets.size()));
    m_sheetPartsRead.insert(part);
    sheets.push_back(Sheet{std::move(record), std::move(document), part, nullptr, false, std::move(rowsText)});
  }
  if (!records.empty() && sheets.empty()) {
    // An empty workbook in place of the one the file lists is no reading of it.
    AddProblem(m_workbookPath, "none of its sheets can be found");
    m_refused = true;
    return false;
  }
  if (dropped && activeTab >= static_cast<int32_t>(sheets.size())) {
    activeTab = std::max<int32_t>(0, static_cast<int32_t>(sheets.size()) - 1);
  }
  // Names scoped to a dropped record would fall to the sheet after it.
  if (dropped) MoveSheetScopes(positions);
  return set != m_relationships.end();
}

void XlsxDataManager::MoveSheetScopes(const std::vector<int32_t>& newIndexOfOld) {
  auto found = m_xmlParts.find(m_workbookPath);
  if (found == m_xmlParts.end()) return;
  pugi::xml_node names = found->second->child("workbook").child("definedNames");
  bool removed = false;
  for (pugi::xml_node name = names.child("definedName"); name;) {
    const pugi::xml_node next = name.next_sibling("definedName");
    if (pugi::xml_attribute scope = name.attribute("localSheetId")) {
      const char* text = scope.value();
      char* end = nullptr;
      const long long old = std::strtoll(text, &end, 10);
      if (*text >= '0' && *text <= '9' && *end == '\0' && old < static_cast<long long>(newIndexOfOld.size())) {
        const int32_t moved = newIndexOfOld[static_cast<size_t>(old)];
        if (moved < 0) {
          names.remove_child(name);
          removed = true;
        } else {
          scope.set_value(moved);
        }
      }
    }
    name = next;
  }
  // The list goes when its last name went with a sheet.
  if (removed && !names.child("definedName")) names.parent().remove_child(names);
}

bool XlsxDataManager::ReadAppXml() {
  auto found = m_xmlParts.find(kAppPart);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node properties = found->second->child("Properties");
  if (!properties) return false;
  for (const char* name : {"Application", "TitlesOfParts", "HeadingPairs"}) properties.remove_child(name);
  return true;
}

bool XlsxDataManager::ReadComments(const std::string& part) {
  auto found = m_xmlParts.find(part);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node list = found->second->child("comments").child("commentList");
  if (!list) return false;
  for (pugi::xml_node comment = list.first_child(); comment; comment = comment.next_sibling()) {
    for (pugi::xml_node text = comment.child("text"); text; text = text.next_sibling()) {
      for (pugi::xml_node run = text.child("r"); run; run = run.next_sibling("r")) {
        pugi::xml_node t = run.child("t");
        if (t && *t.text().get() == '\0') t.append_child(pugi::node_pcdata).set_value(" ");
      }
    }
  }
  return true;
}

void XlsxDataManager::InitEmpty() {
  m_defaults["rels"] = kRelationshipsType;
  m_defaults["xml"] = "application/xml";
  m_overrides["/xl/workbook.xml"] = kWorkbookType;
  m_overrides["/docProps/app.xml"] = kExtendedPropertiesType;
  m_overrides["/xl/styles.xml"] = kStylesType;
  RelationshipSet& package = m_relationships[""];
  package.clear();
  package["rId1"] = MakeRelationship(kOfficeDocument, "xl/workbook.xml");
  package["rId1"].id = "rId1";
  package["rId2"] = MakeRelationship(kExtendedProperties, kAppPart);
  package["rId2"].id = "rId2";
  m_workbookPath = "xl/workbook.xml";

  auto app = std::make_unique<XmlDocument>();
  pugi::xml_node properties = NewDocument(*app, "Properties");
  properties.append_attribute("xmlns") = kExtendedPropertiesNs.c_str();
  properties.append_attribute("xmlns:vt") = kVariantTypesNs.c_str();
  m_xmlParts[kAppPart] = std::move(app);

  auto book = std::make_unique<XmlDocument>();
  pugi::xml_node workbook = NewDocument(*book, "workbook");
  workbook.append_attribute("xmlns") = kMainNs.c_str();
  workbook.append_attribute("xmlns:r") = kRelationshipsNs.c_str();
  workbook.append_child("bookViews").append_child("workbookView");
  workbook.append_child("sheets");
  m_xmlParts[m_workbookPath] = std::move(book);
  m_relationships[m_workbookPath];

  m_stylesDocument.reset();
  EnsureStylesDocument();
  InitStyle();
}

std::string XlsxDataManager::SheetPartName(size_t i) const {
  const bool worksheet = sheets[i].record.code == kWorksheet;
  size_t number = 0;
  for (size_t j = 0; j <= i; ++j) {
    if ((sheets[j].record.code == kWorksheet) == worksheet) ++number;
  }
  return (worksheet ? "xl/worksheets/sheet" : "xl/chartsheets/sheet") + Decimal(static_cast<int64_t>(number)) + ".xml";
}

std::set<std::string> XlsxDataManager::GeneratedNames() const {
  std::set<std::string> names = {kContentTypesPart, m_workbookPath};
  for (const auto& [source, set] : m_relationships) names.insert(RelsPartName(source));
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string part = SheetPartName(i);
    names.insert(part);
    names.insert(RelsPartName(part));
  }
  if (!m_sharedByIndex.empty()) names.insert(kSharedStringsPart);
  if (m_stylesDocument) names.insert(m_stylesPath);
  return names;
}

bool XlsxDataManager::SaveDocument(ZipBuilder& zip, const std::string& name, const XmlDocument& document) {
  std::string text;
  document.save_string(text);
  return zip.Add(name, text);
}

bool XlsxDataManager::Save(const char* path) {
  if (path == nullptr) return false;
  try {
    std::string bytes;
    return SaveBytes(bytes) && SaveWholeFile(path, bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void XlsxDataManager::AddUnwritableText(const std::string& where, size_t at) {
  AddProblem(where, "its text is not UTF-8 (at byte " + Decimal(static_cast<int64_t>(at)) +
                        "), which an xlsx package cannot hold; nothing was saved");
}

bool XlsxDataManager::SaveBytes(std::string& out) {
  m_problems.clear();
  m_partCut = false;
  m_unwritableShared = nullptr;
  if (m_xmlParts.empty()) InitEmpty();
  RenumberSharedStrings();
  // Without a workbook part there is nothing to describe the sheets in.
  auto book = m_xmlParts.find(m_workbookPath);
  if (m_workbookPath.empty() || book == m_xmlParts.end() || !book->second->child("workbook")) return false;
  m_relationships[m_workbookPath];

  ZipBuilder zip;
  const std::set<std::string> generated = GeneratedNames();
  std::set<std::string> skipped = {kCalcChainPart};
  for (const auto& [id, relationship] : m_relationships[m_workbookPath]) {
    if (relationship.code == kCalcChain) skipped.insert(ResolveTarget(m_workbookPath, relationship.target));
  }
  auto app = m_xmlParts.find(kAppPart);
  if (app != m_xmlParts.end() && app->second->child("Properties")) skipped.insert(kAppPart);
  for (const auto& [name, document] : m_xmlParts) {
    if (generated.count(name) == 0 && skipped.count(name) == 0) SaveDocument(zip, name, *document);
  }
  for (const auto& [name, part] : m_otherParts) {
    if (generated.count(name) == 0 && skipped.count(name) == 0) zip.Add(name, part.bytes);
  }
  SaveContentType(zip);
  SaveRels(zip);
  SaveAppXml(zip);
  SaveWorkbook(zip);
  // A part cut short would make a package no reader can open whole.
  if (m_partCut) return false;
  return zip.Finish(out);
}

bool XlsxDataManager::SaveContentType(ZipBuilder& zip) {
  XmlDocument document;
  pugi::xml_node types = NewDocument(document, "Types");
  types.append_attribute("xmlns") = kContentTypesNs.c_str();
  std::map<std::string, std::string> overrides;
  for (const auto& [part, type] : m_overrides) {
    // Sheets, the calculation chain and the shared strings are written
    // from the model below (or not at all).
    if (type != kWorksheetType && type != kCalcChainType && type != kChartsheetType && type != kSharedStringsType) {
      overrides[part] = type;
    }
  }
  if (!m_sharedByIndex.empty()) overrides[std::string("/") + kSharedStringsPart] = kSharedStringsType;
  auto add = [&types](const char* kind, const char* keyName, const std::string& key, const std::string& type) {
    pugi::xml_node node = types.append_child(kind);
    node.append_attribute(keyName) = key.c_str();
    node.append_attribute("ContentType") = type.c_str();
  };
  for (const auto& [part, type] : overrides) add("Override", "PartName", part, type);
  for (size_t i = 0; i < sheets.size(); ++i) {
    add("Override", "PartName", "/" + SheetPartName(i),
        sheets[i].record.code == kWorksheet ? kWorksheetType : kChartsheetType);
  }
  for (const auto& [extension, type] : m_defaults) add("Default", "Extension", extension, type);
  return SaveDocument(zip, kContentTypesPart, document);
}

bool XlsxDataManager::SaveRels(ZipBuilder& zip) {
  bool ok = true;
  std::set<std::string> positional;
  for (size_t i = 0; i < sheets.size(); ++i) positional.insert(SheetPartName(i));
  auto write = [&](const RelationshipSet& set, const std::string& name) {
    XmlDocument document;
    pugi::xml_node root = NewRelationships(document);
    for (const auto& [id, relationship] : set) AppendRelationship(root, id, relationship);
    ok = SaveDocument(zip, name, document) && ok;
  };
  for (const auto& [source, set] : m_relationships) {
    if (source == m_workbookPath) {
      ok = SaveWorkbookRels(zip, set, RelsPartName(source)) && ok;
    } else if (m_sheetPartsRead.count(source) == 0 && positional.count(source) == 0) {
      write(set, RelsPartName(source));
    }
  }
  // Each sheet's own relationships go with it to its positional name, with
  // targets that stay right from there.
  for (size_t i = 0; i < sheets.size(); ++i) {
    auto set = m_relationships.find(sheets[i].partName);
    if (sheets[i].partName.empty() || set == m_relationships.end()) continue;
    const std::string part = SheetPartName(i);
    RelationshipSet moved = set->second;
    if (Folder(part) != Folder(sheets[i].partName)) {
      for (auto& [id, relationship] : moved) {
        if (!IsExternal(relationship)) relationship.target = "/" + ResolveTarget(sheets[i].partName, relationship.target);
      }
    }
    write(moved, RelsPartName(part));
  }
  return ok;
}

bool XlsxDataManager::SaveWorkbookRels(ZipBuilder& zip, const RelationshipSet& set, const std::string& relsName) {
  XmlDocument document;
  pugi::xml_node root = NewRelationships(document);
  int32_t next = 0;
  auto nextId = [&next] { return "rId" + Decimal(++next); };
  for (size_t i = 0; i < sheets.size(); ++i) {
    const int32_t code = sheets[i].record.code == kWorksheet ? kWorksheet : kChartsheet;
    AppendRelationship(root, nextId(), MakeRelationship(code, TargetFrom(m_workbookPath, SheetPartName(i))));
  }
  m_workbookIdMap.clear();
  bool hasStyles = false;
  for (const auto& [id, relationship] : set) {
    // Sheets are written above, the calculation chain is dropped, and the
    // shared strings are announced below exactly when they are written.
    if (relationship.code == kWorksheet || relationship.code == kChartsheet || relationship.code == kCalcChain ||
        relationship.code == kSharedStrings) {
      continue;
    }
    hasStyles = hasStyles || relationship.code == kStyles;
    const std::string newId = nextId();
    m_workbookIdMap[id] = newId;
    AppendRelationship(root, newId, relationship);
  }
  if (!hasStyles && m_stylesDocument) {
    AppendRelationship(root, nextId(), MakeRelationship(kStyles, TargetFrom(m_workbookPath, m_stylesPath)));
  }
  if (!m_sharedByIndex.empty()) {
    AppendRelationship(root, nextId(), MakeRelationship(kSharedStrings, TargetFrom(m_workbookPath, kSharedStringsPart)));
  }
  return SaveDocument(zip, relsName, document);
}

bool XlsxDataManager::SaveAppXml(ZipBuilder& zip) {
  auto found = m_xmlParts.find(kAppPart);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node properties = found->second->child("Properties");
  if (!properties) return false;
  // The three sheet-describing elements are regenerated; a part that was
  // not read as the package's properties may still hold its own.
  for (const char* name : {"Application", "TitlesOfParts", "HeadingPairs"}) {
    while (properties.remove_child(name)) {
    }
  }
  std::string vt = PrefixOf(properties, kVariantTypesNs);
  if (vt.empty()) {
    vt = "vt";
    properties.append_attribute("xmlns:vt") = kVariantTypesNs.c_str();
  }
  const std::string vector = vt + ":vector";
  const std::string variant = vt + ":variant";
  const std::string lpstr = vt + ":lpstr";
  const std::string i4 = vt + ":i4";
  int32_t worksheets = 0;
  int32_t chartsheets = 0;
  for (const Sheet& sheet : sheets) ++(sheet.record.code == kWorksheet ? worksheets : chartsheets);

  pugi::xml_node application = properties.append_child("Application");
  application.text().set("QuillmarExcle");
  pugi::xml_node headings = properties.append_child("HeadingPairs");
  pugi::xml_node pairs = headings.append_child(vector.c_str());
  pairs.append_attribute("size") = worksheets > 0 && chartsheets > 0 ? 4 : 2;
  pairs.append_attribute("baseType") = "variant";
  auto pair = [&](const char* title, int32_t count) {
    pairs.append_child(variant.c_str()).append_child(lpstr.c_str()).text().set(title);
    pairs.append_child(variant.c_str()).append_child(i4.c_str()).text().set(Decimal(count).c_str());
  };
  if (worksheets > 0) pair("Worksheets", worksheets);
  if (chartsheets > 0) pair("Chartsheets", chartsheets);
  pugi::xml_node titles = properties.append_child("TitlesOfParts");
  pugi::xml_node names = titles.append_child(vector.c_str());
  names.append_attribute("size") = Decimal(static_cast<int64_t>(sheets.size())).c_str();
  names.append_attribute("baseType") = "lpstr";
  for (const Sheet& sheet : sheets) names.append_child(lpstr.c_str()).text().set(sheet.record.name.c_str());

  const bool ok = SaveDocument(zip, kAppPart, *found->second);
  properties.remove_child(application);
  properties.remove_child(headings);
  properties.remove_child(titles);
  return ok;
}

bool XlsxDataManager::SaveWorkbook(ZipBuilder& zip) {
  auto found = m_xmlParts.find(m_workbookPath);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node workbook = found->second->child("workbook");
  if (!workbook) return false;
  pugi::xml_node view = workbook.child("bookViews").child("workbookView");
  pugi::xml_attribute tab;
  if (view && activeTab > 0) {
    tab = view.append_attribute("activeTab");
    tab = activeTab;
  }
  // The sheets' Ids take the prefix the root binds to the relationships
  // namespace; without one, the root declares a prefix it leaves free.
  std::string prefix = PrefixOf(workbook, kRelationshipsNs);
  if (prefix.empty()) {
    prefix = "r";
    for (int32_t n = 1; workbook.attribute(("xmlns:" + prefix).c_str()); ++n) prefix = "r" + Decimal(n);
    workbook.append_attribute(("xmlns:" + prefix).c_str()) = kRelationshipsNs.c_str();
  }
  const std::string idName = prefix + ":id";
  pugi::xml_node list = workbook.child("sheets");
  for (size_t i = 0; list && i < sheets.size(); ++i) {
    const SheetName& record = sheets[i].record;
    pugi::xml_node sheet = list.append_child("sheet");
    sheet.append_attribute("name") = record.name.c_str();
    sheet.append_attribute("sheetId") = record.sheetId;
    if (const char* state = StateText(record.state)) sheet.append_attribute("state") = state;
    sheet.append_attribute(idName.c_str()) = ("rId" + Decimal(static_cast<int64_t>(i) + 1)).c_str();
  }
  // References to the workbook's relationships follow their new Ids for the
  // write, and are put back afterwards.
  std::vector<std::pair<pugi::xml_attribute, std::string>> renamed;
  std::vector<pugi::xml_node> pending = {workbook};
  while (!pending.empty()) {
    pugi::xml_node node = pending.back();
    pending.pop_back();
    if (node == list) continue;
    for (pugi::xml_attribute attribute : node.attributes()) {
      if (!AttributeInNamespace(node, attribute, kRelationshipsNs)) continue;
      if (auto id = m_workbookIdMap.find(attribute.value()); id != m_workbookIdMap.end()) {
        renamed.emplace_back(attribute, attribute.value());
        attribute.set_value(id->second.c_str());
      }
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) pending.push_back(child);
    }
  }
  bool ok = SaveDocument(zip, m_workbookPath, *found->second);
  for (auto& [attribute, old] : renamed) attribute.set_value(old.c_str());
  if (tab) view.remove_attribute(tab);
  if (list) EmptyInPlace(list);
  ok = SaveSharedString(zip) && ok;
  ok = (SaveStyle(zip) || !m_stylesDocument) && ok;
  ok = SaveWorkSheet(zip) && ok;
  return ok;
}

bool XlsxDataManager::SaveStreamed(ZipBuilder& zip, const std::string& name, const XmlDocument& document,
                                   pugi::xml_node parent, int32_t depth, bool large, const RowWriter& writer) {
  // The document is written with a mark in parent, and the writer's text
  // takes the mark's place. The mark is a comment no part holds by chance.
  static std::atomic<uint64_t> saves{0};
  std::random_device random;
  const std::string token = "rows-" + Decimal(static_cast<int64_t>(random() & 0x7fffffff)) + "-" +
                            Decimal(static_cast<int64_t>(random() & 0x7fffffff)) + "-" +
                            Decimal(static_cast<int64_t>(saves.fetch_add(1) & 0x7fffffffffff));
  pugi::xml_node mark = parent.append_child(pugi::node_comment);
  mark.set_value(token.c_str());
  std::string text;
  document.save_string(text);
  parent.remove_child(mark);
  const std::string placed = "\n" + std::string(static_cast<size_t>(depth) + 1, '\t') + "<!--" + token + "-->";
  const size_t at = text.find(placed);
  if (at == std::string::npos || text.find(placed, at + 1) != std::string::npos) {
    AddProblem(name, "its rows could not be placed");
    m_partCut = true;
    return false;
  }
  const std::string_view whole(text);
  const bool written = zip.Begin(name, large) && zip.Write(whole.substr(0, at)) &&
                       writer([&zip](std::string_view piece) { return zip.Write(piece); }) &&
                       zip.Write(whole.substr(at + placed.size())) && zip.End();
  if (!written) m_partCut = true;
  return written;
}

bool XlsxDataManager::SaveWorkSheet(ZipBuilder& zip) {
  bool ok = true;
  for (size_t i = 0; i < sheets.size(); ++i) {
    pugi::xml_node sheetData = sheets[i].document->child("worksheet").child("sheetData");
    if (sheets[i].rows && sheetData) {
      ok = SaveStreamed(zip, SheetPartName(i), *sheets[i].document, sheetData, 1, sheets[i].large, sheets[i].rows) && ok;
    } else {
      ok = SaveDocument(zip, SheetPartName(i), *sheets[i].document) && ok;
    }
    // Back to the state the reader left: the next save starts from it.
    pugi::xml_node worksheet = sheets[i].document->child("worksheet");
    if (sheets[i].record.code != kWorksheet || !worksheet) continue;
    if (pugi::xml_node dimension = worksheet.child("dimension")) EmptyInPlace(dimension);
    while (worksheet.remove_child("cols")) {
    }
    worksheet.remove_child("mergeCells");
    if (pugi::xml_node data = worksheet.child("sheetData")) EmptyInPlace(data);
  }
  return ok;
}
