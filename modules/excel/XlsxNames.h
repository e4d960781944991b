// The namespace, relationship-type and content-type names of the xlsx
// package format (Office Open XML, transitional), and small XML helpers the
// part readers and writers share.
#ifndef QM_MODULES_EXCEL_XLSXNAMES_H
#define QM_MODULES_EXCEL_XLSXNAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "XmlExtra.h"

namespace xlsx {

// The names are never destroyed: script threads may still read and write
// workbooks while exit() runs the static destructors.
inline constexpr const char* kOpenXmlHost = "http://schemas.openxmlformats.org";
inline const std::string& kMainNs = *new std::string(std::string(kOpenXmlHost) + "/spreadsheetml/2006/main");
inline const std::string& kRelationshipsNs =
    *new std::string(std::string(kOpenXmlHost) + "/officeDocument/2006/relationships");
inline const std::string& kContentTypesNs = *new std::string(std::string(kOpenXmlHost) + "/package/2006/content-types");
inline const std::string& kPackageRelationshipsNs =
    *new std::string(std::string(kOpenXmlHost) + "/package/2006/relationships");
inline const std::string& kExtendedPropertiesNs =
    *new std::string(std::string(kOpenXmlHost) + "/officeDocument/2006/extended-properties");
inline const std::string& kVariantTypesNs =
    *new std::string(std::string(kOpenXmlHost) + "/officeDocument/2006/docPropsVTypes");

// Content types: the standard's media-type prefix and what follows it.
inline const std::string& kTypePrefix = *new std::string("application/vnd.openxmlformats-");
inline const std::string& kRelationshipsType = *new std::string(kTypePrefix + "package.relationships+xml");
inline const std::string& kWorkbookType = *new std::string(kTypePrefix + "officedocument.spreadsheetml.sheet.main+xml");
inline const std::string& kExtendedPropertiesType =
    *new std::string(kTypePrefix + "officedocument.extended-properties+xml");
inline const std::string& kWorksheetType = *new std::string(kTypePrefix + "officedocument.spreadsheetml.worksheet+xml");
inline const std::string& kChartsheetType =
    *new std::string(kTypePrefix + "officedocument.spreadsheetml.chartsheet+xml");
inline const std::string& kCalcChainType = *new std::string(kTypePrefix + "officedocument.spreadsheetml.calcChain+xml");
inline const std::string& kStylesType = *new std::string(kTypePrefix + "officedocument.spreadsheetml.styles+xml");
inline const std::string& kSharedStringsType =
    *new std::string(kTypePrefix + "officedocument.spreadsheetml.sharedStrings+xml");
inline const std::string& kCommentsType = *new std::string(kTypePrefix + "officedocument.spreadsheetml.comments+xml");

// Parse options of every part: the defaults, plus whitespace-only text of an
// element that holds nothing else (a shared string of one space).
inline constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// A new document opened by the declaration this module writes (version 1.0,
// UTF-8, standalone) and holding an empty root element; answers the root.
pugi::xml_node NewDocument(XmlDocument& document, const char* root);
// A new worksheet document with nothing in it but an empty "dimension" and
// "sheetData"; answers its root.
pugi::xml_node NewWorksheet(XmlDocument& document);
// Appends the element(s) of an XML text to parent, as read by kParseOptions.
void AppendXml(pugi::xml_node parent, const std::string& text);
// The element as XML text.
std::string ToXml(const pugi::xml_node& node);
// Replaces node by a new empty element of the same name at the same place.
pugi::xml_node EmptyInPlace(pugi::xml_node node);
// The prefix root binds to uri ("r" for xmlns:r="..."), empty when none.
std::string PrefixOf(const pugi::xml_node& root, const std::string& uri);
// Whether an attribute of element is in the namespace uri: its prefix binds
// uri on element or on the nearest ancestor that declares the prefix.
bool AttributeInNamespace(const pugi::xml_node& element, const pugi::xml_attribute& attribute, const std::string& uri);
// The default namespace in force at element (its own declaration or its
// nearest ancestor's), "" when none.
const char* DefaultNamespaceAt(const pugi::xml_node& element);
// The relationship Id attribute of element ("id" in the relationships
// namespace, under whatever prefix binds it there; "r:id" when "r" is
// declared nowhere), null when it has none.
pugi::xml_attribute RelationshipIdOf(const pugi::xml_node& element);
// Cell texts (shared strings, inline strings, values) in the format's own
// escape "_xHHHH_", for the characters XML cannot carry as they are: XML
// readers turn a carriage return into a line feed, and XML 1.0 has no form
// at all for U+0001 to U+001F other than TAB, LF and CR, nor for U+FFFE and
// U+FFFF, so each is written as its escape ("_x000D_", "_x000B_",
// "_xFFFE_"); a text that holds such an escape literally has its "_"
// written as "_x005F_". Reading turns every "_xHHHH_" (4 hex digits, not
// 0000) back into its character, and a high and a low surrogate escaped
// one after the other into the one character they make; a surrogate alone
// stays as written.
// AppendCellText appends text so escaped and then escaped as element text,
// and answers npos. Bytes that are not UTF-8 (an encoded surrogate among
// them) have no form in XML: it then answers the offset of the first such
// byte, with out holding part of the text.
size_t AppendCellText(std::string& out, std::string_view text);
std::string UnescapeText(const char* text);
// The same reading in place; a text without "_" is left at once.
void UnescapeInPlace(std::string& text);
// Decimal text of a number, whatever the process locale.
std::string Decimal(int64_t value);
void AppendDecimal(std::string& out, int64_t value);
// Appends text escaped as the document writer escapes element text (or an
// attribute value), for parts written as text in the writer's own layout.
void AppendEscaped(std::string& out, std::string_view text, bool attribute);
// Appends the element(s) of an XML text as the document writer prints them
// at depth, each after a line feed.
void AppendPrinted(std::string& out, const std::string& xml, int32_t depth);
// "1"/"true" -> 1, "0"/"false" -> 0, otherwise the integer value (0 when
// not a number).
int32_t XmlFlag(const pugi::xml_attribute& attribute);

}  // namespace xlsx

#endif  // QM_MODULES_EXCEL_XLSXNAMES_H
