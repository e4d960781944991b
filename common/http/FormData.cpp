/*
 * Parses and builds HTML form bodies. BoundaryData::Init splits a multipart body into
 * MultipartData parts, each holding header parameters and either raw data or, for a
 * multipart/form-data part, a nested BoundaryData up to kMaxPartNesting levels. BoundaryDataForm
 * indexes top-level parts by name and folds repeated names into a group part. FormData keeps text
 * fields in a map and an ordered list, parses url-encoded bodies itself, and writes either kind
 * back with ToData under a new MD5-derived boundary.
 */
#include "FormData.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "MD5.h"
#include "MIME.h"
#include "Platform.h"
#include "StringUtil.h"

namespace {

// The bytes of one line of a body and whether a CR LF ended it (the last line
// of a body may end at the body's end instead).
struct Line {
  size_t begin = 0;
  size_t end = 0;    // before the CR LF
  size_t next = 0;   // after the CR LF, or the body's length
  bool ended = false;
};

Line LineAt(const char* body, size_t length, size_t at) {
  Line line;
  line.begin = at;
  const char* found = nullptr;
  // The bound i + 1 < length keeps body[i + 1] in range, so a CR as the last byte does not end a
  // line; when at is already at or past length, nothing is scanned.
  for (size_t i = at; i + 1 < length; ++i) {
    if (body[i] == '\r' && body[i + 1] == '\n') {
      found = body + i;
      break;
    }
  }
  if (found != nullptr) {
    line.end = static_cast<size_t>(found - body);
    line.next = line.end + 2;
    line.ended = true;
  } else {
    // Without a CR LF the line runs to the body's end and next equals length, which stops the
    // callers' loops.
    line.end = length;
    line.next = length;
  }
  return line;
}

bool LineEquals(const char* body, const Line& line, const std::string& text) {
  // The lengths must match exactly, and then the bytes are compared without regard to letter case.
  return line.end - line.begin == text.size() && strncasecmp(body + line.begin, text.data(), text.size()) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The parameters of a Content-Disposition value after its first ';':
// name=value pairs, a value optionally quoted and ending at its closing
// quote, the next ';' or the line end; a parameter without '=' is ignored.
void AddDispositionParms(const char* at, const char* end, MultipartData& part) {
  // Example: for ` name="a"; filename="b.txt"` this adds name=a and filename=b.txt.
  while (at < end) {
    while (at < end && IsBlank(*at)) ++at;
    const char* name = at;
    while (at < end && *at != '=' && *at != ';') ++at;
    // A parameter without '=' is skipped up to and past its ';'.
    if (at == end || *at == ';') {
      if (at < end) ++at;
      continue;
    }
    const std::string parmName(name, at);
    ++at;  // '='
    while (at < end && IsBlank(*at)) ++at;
    // The opening quote is optional, and the value ends at the first '"' or ';' that follows.
    if (at < end && *at == '"') ++at;
    const char* value = at;
    while (at < end && *at != '"' && *at != ';') ++at;
    part.AddParm(parmName, std::string(value, at));
    while (at < end && *at != ';') ++at;
    if (at < end) ++at;
  }
}

// One header line of a part.
void AddHeaderLine(const char* begin, const char* end, MultipartData& part) {
  const char* colon = static_cast<const char*>(std::memchr(begin, ':', static_cast<size_t>(end - begin)));
  // A header line without a colon is dropped.
  if (colon == nullptr) return;
  const std::string name(begin, colon);
  const char* value = colon + 1;
  while (value < end && IsBlank(*value)) ++value;
  // Any other header is stored whole under its own name, e.g. Content-Type: text/plain as
  // parameter Content-Type.
  if (strcasecmp(name.c_str(), "Content-Disposition") != 0) {
    part.AddParm(name, std::string(value, end));
    return;
  }
  const char* semicolon = static_cast<const char*>(std::memchr(value, ';', static_cast<size_t>(end - value)));
  // The disposition type, such as form-data, is stored under the header's name, and the parameters
  // after ';' go in as their own entries.
  part.AddParm(name, std::string(value, semicolon ? semicolon : end));
  if (semicolon != nullptr) AddDispositionParms(semicolon + 1, end, part);
}

std::string MultipartBoundary(const void* form) {
  // Unsigned product: a signed one may overflow; written as its int bits.
  const unsigned product = static_cast<unsigned>(std::rand()) * static_cast<unsigned>(std::rand());
  char seed[64];
  // The seed is the tick count, the random product and the form's address, written as decimal
  // text.
  std::snprintf(seed, sizeof seed, "%u%d%u", static_cast<unsigned>(Platform::m_pThis->GetTickCount()),
                static_cast<int>(product), static_cast<unsigned>(reinterpret_cast<uintptr_t>(form)));
  return MD5(std::string(seed)).toString();
}

void WritePart(MultipartData& part, const std::string& boundary, std::string& body) {
  // A filename parameter makes the part a file part, which also gets a Content-Type line.
  const std::string fileName = part.GetParm("filename");
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"";
  body += part.GetParm("name");
  if (!fileName.empty()) body += "\"; filename=\"" + fileName;
  body += "\"\r\n";
  if (!fileName.empty()) body += std::string("Content-Type: ") + part.GetParm("Content-Type") + "\r\n";
  body += "\r\n";
  // The data is appended by its length, so bytes such as NUL pass through unchanged.
  body.append(part.GetData(), static_cast<size_t>(part.GetDataLen()));
  // This CR LF belongs to the next delimiter line; Init removes it again when it reads the part
  // back.
  body += "\r\n";
}

}  // namespace

// ---- MultipartData ----------------------------------------------------------

MultipartData::~MultipartData() = default;

const char* MultipartData::GetParm(const char* name) {
  // A missing name gives "", never null; a found value's pointer stays valid while the part's
  // parameters are left unchanged.
  if (name == nullptr) return "";
  auto found = m_parms.find(name);
  return found == m_parms.end() ? "" : found->second.c_str();
}

// Either a nested set of parts or a non-empty filename makes a part a file.
bool MultipartData::IsFile() { return m_nested != nullptr || GetParm("filename")[0] != '\0'; }

int MultipartData::GetFileCount() {
  if (!IsFile()) return 0;
  return m_nested ? static_cast<int>(m_nested->Count()) : 1;
}

IMultipartData* MultipartData::GetFile(int index) {
  if (!IsFile() || index < 0) return nullptr;
  if (m_nested) return m_nested->At(static_cast<size_t>(index));
  // A plain file part is its own single file, at index 0 only.
  return index == 0 ? this : nullptr;
}

void MultipartData::SetNested(std::unique_ptr<BoundaryData> nested) { m_nested = std::move(nested); }

void MultipartData::SetData(const char* data, size_t length, int level) {
  std::vector<std::string> contentType;
  SplitString(GetParm("Content-Type"), ";", contentType);
  // Example: "multipart/form-data; boundary=x" splits into two pieces and nests; a Content-Type
  // without a parameter, or one at the nesting limit, is kept as raw bytes.
  if (contentType.size() >= 2 && strcasecmp(contentType[0].c_str(), "multipart/form-data") == 0 &&
      level < kMaxPartNesting) {
    auto nested = std::make_unique<BoundaryData>();
    // The nested parser takes its boundary from the same split Content-Type.
    nested->Init(contentType, data, length, level + 1);
    m_nested = std::move(nested);
    return;
  }
  m_data.assign(data, length);
}

// ---- BoundaryData -----------------------------------------------------------

void BoundaryData::AddMultipart(std::unique_ptr<MultipartData> part) { m_parts.push_back(std::move(part)); }

void BoundaryData::Init(const std::vector<std::string>& contentType, const char* body, size_t length, int level) {
  if (contentType.size() < 2 || body == nullptr) return;
  std::vector<std::string> boundaryPieces;
  SplitString(contentType[1], "=", boundaryPieces);
  // Both spellings are accepted because splitting "multipart/form-data; boundary=abc" at ';'
  // leaves " boundary=abc" with its blank.
  if (boundaryPieces.size() < 2 || (strcasecmp(boundaryPieces[0].c_str(), "boundary") != 0 &&
                                    strcasecmp(boundaryPieces[0].c_str(), " boundary") != 0)) {
    return;
  }
  const std::string delimiter = "--" + boundaryPieces[1];
  const std::string endDelimiter = delimiter + "--";
  Line line = LineAt(body, length, 0);
  // The body must open with the delimiter line itself; otherwise no parts are read.
  if (!LineEquals(body, line, delimiter)) return;
  size_t at = line.next;
  // The loop continues only while the last delimiter line ended with a CR LF.
  while (line.ended) {
    auto part = std::make_unique<MultipartData>();
    // Header lines up to the empty one.
    for (;;) {
      line = LineAt(body, length, at);
      // A header block cut off by the body's end discards the part being built and stops parsing.
      if (!line.ended) return;  // the body ended inside the header block
      at = line.next;
      if (line.end == line.begin) break;
      AddHeaderLine(body + line.begin, body + line.end, *part);
    }
    // The data run to the CR LF before the next delimiter line.
    const size_t dataBegin = at;
    bool closed = false;
    bool last = false;
    for (size_t scan = dataBegin;;) {
      line = LineAt(body, length, scan);
      last = LineEquals(body, line, endDelimiter);
      if (last || LineEquals(body, line, delimiter)) {
        // The data stops before the CR LF that precedes the delimiter. Example: data from 100 and
        // a delimiter line at 110 give bytes 100 to 107, 8 bytes; a delimiter at 101 gives empty
        // data.
        const size_t dataEnd = line.begin >= dataBegin + 2 ? line.begin - 2 : dataBegin;
        part->SetData(body + dataBegin, dataEnd - dataBegin, level);
        closed = true;
        break;
      }
      if (!line.ended) break;
      scan = line.next;
    }
    // A part with no delimiter after it is dropped and parsing ends.
    if (!closed) return;
    AddMultipart(std::move(part));
    // The closing delimiter ends parsing, and anything after it is ignored.
    if (last) return;
    at = line.next;
  }
}

void BoundaryDataForm::AddMultipart(std::unique_ptr<MultipartData> part) {
  const std::string name = part->GetParm("name");
  auto found = m_byName.find(name);
  if (found == m_byName.end()) {
    m_byName.emplace(name, part.get());
    m_parts.push_back(std::move(part));
    return;
  }
  MultipartData* earlier = found->second;
  // A name that already holds nested parts, a group or a nested multipart part, takes the new part
  // as one more entry.
  if (earlier->Nested() != nullptr) {
    earlier->Nested()->AddMultipart(std::move(part));
    return;
  }
  // The earlier part and the new one go into a group that takes its place.
  for (auto& slot : m_parts) {
    if (slot.get() != earlier) continue;
    auto group = std::make_unique<MultipartData>();
    group->AddParm("name", name);
    auto nested = std::make_unique<BoundaryData>();
    nested->AddMultipart(std::move(slot));
    nested->AddMultipart(std::move(part));
    group->SetNested(std::move(nested));
    // The name index is moved to the group before the slot takes it, so Find and the order of
    // parts both keep the group in the first part's place.
    found->second = group.get();
    slot = std::move(group);
    return;
  }
}

MultipartData* BoundaryDataForm::Find(const std::string& name) const {
  auto found = m_byName.find(name);
  return found == m_byName.end() ? nullptr : found->second;
}

// ---- FormData ---------------------------------------------------------------

FormData::FormData(FormEncType type) : m_type(type == FORM_WWW_URLENCODED ? FORM_WWW_URLENCODED : FORM_MULTI_PART) {
  // Only a multipart form has m_parts, so GetMultiPart on a url-encoded form gives null.
  if (m_type == FORM_MULTI_PART) m_parts = std::make_unique<BoundaryDataForm>();
}

FormData::FormData(const std::vector<std::string>& contentType, const char* body, int length)
    : m_type(contentType.empty() ? FORM_WWW_URLENCODED : FORM_MULTI_PART) {
  // A null body or a non-positive length is treated as an empty body.
  const size_t size = body != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  if (m_type == FORM_WWW_URLENCODED) {
    ParseUrlEncoded(body, size);
    return;
  }
  m_parts = std::make_unique<BoundaryDataForm>();
  if (size == 0) return;
  m_parts->Init(contentType, body, size, 0);
  // Text parts are also entered as text fields, so GetText finds multipart fields the same way as
  // url-encoded ones.
  for (size_t i = 0; i < m_parts->Count(); ++i) {
    MultipartData* part = m_parts->At(i);
    if (!part->IsFile()) AddTextField(part->GetParm("name"), part->GetData());
  }
}

FormData::~FormData() = default;

void FormData::ParseUrlEncoded(const char* body, size_t length) {
  size_t at = 0;
  while (at < length) {
    const char* item = body + at;
    const char* stop = static_cast<const char*>(std::memchr(item, '&', length - at));
    const size_t itemLength = stop ? static_cast<size_t>(stop - item) : length - at;
    // The cursor steps over the '&'; on the last item it passes length by one, which ends the
    // loop.
    at += itemLength + 1;
    const std::string_view text(item, itemLength);
    const size_t first = text.find('=');
    // An item without '=', including an empty one from "&&", is skipped.
    if (first == std::string_view::npos) continue;
    const size_t last = text.rfind('=');
    // The name runs to the first '=' and the value starts after the last one: "a=b=c" gives a and
    // c. Neither is decoded.
    AddTextField(std::string(text.substr(0, first)), std::string(text.substr(last + 1)));
  }
}

void FormData::AddTextField(const std::string& name, const std::string& value) {
  // The map keeps the last value of a repeated name, while the list keeps every pair in arrival
  // order.
  m_textMap[name] = value;
  m_textList.push_back({name, value});
}

const char* FormData::GetText(const char* name) {
  if (name == nullptr) return "";
  auto found = m_textMap.find(name);
  return found == m_textMap.end() ? "" : found->second.c_str();
}

const char* FormData::GetTextName(int index) {
  // An index out of range gives "", never null.
  return index >= 0 && static_cast<size_t>(index) < m_textList.size() ? m_textList[index].name.c_str() : "";
}

const char* FormData::GetTextValue(int index) {
  return index >= 0 && static_cast<size_t>(index) < m_textList.size() ? m_textList[index].value.c_str() : "";
}

IMultipartData* FormData::GetMultiPart(unsigned index) { return m_parts ? m_parts->At(index) : nullptr; }

IMultipartData* FormData::GetMultiPart(const char* name) {
  return m_parts && name != nullptr ? m_parts->Find(name) : nullptr;
}

bool FormData::AddText(const char* name, const char* value, int length) {
  if (name == nullptr || value == nullptr) return false;
  AddTextField(name, value);
  if (m_type == FORM_MULTI_PART) {
    auto part = std::make_unique<MultipartData>();
    part->AddParm("name", name);
    size_t count = std::strlen(value);
    // A positive length caps the data at length - 1 bytes: value "hello" with length 3 stores
    // "he".
    if (length > 0) count = std::min(count, static_cast<size_t>(length - 1));
    part->SetBytes(value, count);
    m_parts->AddMultipart(std::move(part));
  }
  return false;
}

bool FormData::AddFile(const char* name, const char* fileName, const char* data, int length,
                       const char* contentType) {
  if (name == nullptr || fileName == nullptr) return false;
  if (m_type == FORM_WWW_URLENCODED) {
    // A url-encoded form has no room for file data, so only the file name is kept, as the field's
    // value.
    AddTextField(name, fileName);
    return false;
  }
  std::string type;
  if (contentType != nullptr) {
    type = contentType;
  } else {
    std::vector<std::string> pieces;
    SplitString(fileName, ".", pieces);
    MIME::Init();
    // The type comes from the text after the last '.', e.g. "a.tar.gz" gives the type for "gz"; a
    // name without a '.' gets application/octet-stream.
    type = pieces.size() >= 2 ? MIME::m_pThis->ExtToMime(pieces.back().c_str()) : "application/octet-stream";
  }
  auto part = std::make_unique<MultipartData>();
  part->AddParm("name", name);
  part->AddParm("filename", fileName);
  part->AddParm("Content-Type", type);
  // Without data the file part stays empty but is still listed.
  if (data != nullptr && length > 0) part->SetBytes(data, static_cast<size_t>(length));
  m_parts->AddMultipart(std::move(part));
  return false;
}

void FormData::ToData(std::string& body, std::string& boundary) {
  body.clear();
  if (m_type == FORM_WWW_URLENCODED) {
    boundary.clear();
    for (size_t i = 0; i < m_textList.size(); ++i) {
      if (i != 0) body += '&';
      // Names and values are written as stored, without URL encoding.
      body += m_textList[i].name + "=" + m_textList[i].value;
    }
    return;
  }
  // Every call draws a new boundary, so the caller must send the boundary returned with this body.
  boundary = MultipartBoundary(this);
  for (size_t i = 0; i < m_parts->Count(); ++i) {
    MultipartData* entry = m_parts->At(i);
    if (!entry->IsFile()) {
      WritePart(*entry, boundary, body);
      continue;
    }
    for (int file = 0; file < entry->GetFileCount(); ++file) {
      // Each file of a group is written as its own part under the same boundary, so repeated names
      // come out flat, as they arrived.
      WritePart(*static_cast<MultipartData*>(entry->GetFile(file)), boundary, body);
    }
  }
  // The closing delimiter ends the body without a CR LF after it.
  body += "--" + boundary + "--";
}
