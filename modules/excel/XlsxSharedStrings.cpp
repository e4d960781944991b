// XlsxDataManager: the shared-string table.
#include <cctype>
#include <cstring>

#include "XlsxDataManager.h"
#include "XlsxNames.h"
#include "XlsxZip.h"

using namespace xlsx;

bool XlsxDataManager::ReadSharedString(const std::string& part) {
  if (m_xmlParts.count(part) == 0) {
    // A table cut short: its complete entries are read, and cells that
    // name a lost one read as empty.
    std::unique_ptr<XmlDocument> damaged = TakeDamagedPart(part);
    if (!damaged) return false;
    m_sharedStringsDamaged = true;
    AddProblem(part, "kept the texts before the break; cells naming later ones read as empty");
    m_xmlParts[part] = std::move(damaged);
  }
  auto found = XmlParts().find(part);
  pugi::xml_node table = found->second->child("sst");
  if (!table) {
    if (m_sharedStringsDamaged) TakeXmlPart(part);
    return false;
  }
  for (pugi::xml_node item = table.first_child(); item; item = item.next_sibling()) {
    if (item.type() != pugi::node_element) continue;
    auto entry = std::make_unique<SharedString>();
    if (pugi::xml_node t = item.child("t")) {
      entry->text = UnescapeText(t.text().get());
      for (const pugi::xml_attribute& attribute : t.attributes()) entry->attributes[attribute.name()] = attribute.value();
    } else if (item.child("r")) {
      for (pugi::xml_node run = item.child("r"); run; run = run.next_sibling("r")) entry->text += UnescapeText(run.child("t").text().get());
      entry->runEntry = true;
    }
    for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && std::strcmp(child.name(), "t") != 0) entry->children.push_back(ToXml(child));
    }
    entry->index = static_cast<int32_t>(m_sharedByIndex.size());
    m_sharedByText[entry->text] = entry.get();
    m_sharedByIndex.push_back(std::move(entry));
  }
  TakeXmlPart(part);
  return true;
}

SharedString* XlsxDataManager::TakeSharedString(const std::string& text) {
  auto found = m_sharedByText.find(text);
  if (found != m_sharedByText.end()) {
    ++found->second->references;
    return found->second;
  }
  auto entry = std::make_unique<SharedString>();
  entry->index = static_cast<int32_t>(m_sharedByIndex.size());
  entry->text = text;
  entry->references = 1;
  // Readers trim the edges of a text unless told to keep them.
  if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
                        std::isspace(static_cast<unsigned char>(text.back())) != 0)) {
    entry->attributes["xml:space"] = "preserve";
  }
  SharedString* made = entry.get();
  m_sharedByText[text] = made;
  m_sharedByIndex.push_back(std::move(entry));
  return made;
}

SharedString* XlsxDataManager::SharedStringAt(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(m_sharedByIndex.size())) return nullptr;
  return m_sharedByIndex[static_cast<size_t>(index)].get();
}

void XlsxDataManager::DelShardString(SharedString* entry) {
  if (entry == nullptr) return;
  if (--entry->references > 0) return;
  if (auto found = m_sharedByText.find(entry->text); found != m_sharedByText.end() && found->second == entry) {
    m_sharedByText.erase(found);
  }
  const auto at = static_cast<size_t>(entry->index);
  for (size_t i = at + 1; i < m_sharedByIndex.size(); ++i) --m_sharedByIndex[i]->index;
  m_sharedByIndex.erase(m_sharedByIndex.begin() + static_cast<std::ptrdiff_t>(at));
}

bool XlsxDataManager::SaveSharedString(ZipBuilder& zip) {
  if (m_sharedByIndex.empty()) return true;
  XmlDocument document;
  pugi::xml_node table = NewDocument(document, "sst");
  table.append_attribute("xmlns") = kMainNs.c_str();
  // "count" is the number of cell references to the table at this save.
  int64_t references = m_sharedStringCells;
  if (references < 0) {
    references = 0;
    for (const auto& entry : m_sharedByIndex) references += entry->references;
  }
  table.append_attribute("count") = Decimal(references).c_str();
  table.append_attribute("uniqueCount") = Decimal(static_cast<int64_t>(m_sharedByIndex.size())).c_str();
  for (const auto& entry : m_sharedByIndex) {
    pugi::xml_node item = table.append_child("si");
    if (!entry->runEntry) {
      pugi::xml_node t = item.append_child("t");
      for (const auto& [name, value] : entry->attributes) t.append_attribute(name.c_str()) = value.c_str();
      t.text().set(EscapeText(entry->text).c_str());
    }
    for (const std::string& child : entry->children) AppendXml(item, child);
  }
  return SaveDocument(zip, "xl/sharedStrings.xml", document);
}
