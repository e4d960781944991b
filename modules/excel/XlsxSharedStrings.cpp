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
      for (const pugi::xml_attribute& attribute : t.attributes()) entry->Keep().attributes[attribute.name()] = attribute.value();
    } else if (item.child("r")) {
      for (pugi::xml_node run = item.child("r"); run; run = run.next_sibling("r")) entry->text += UnescapeText(run.child("t").text().get());
      entry->runEntry = true;
    }
    for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && std::strcmp(child.name(), "t") != 0) entry->Keep().children.push_back(ToXml(child));
    }
    entry->index = static_cast<int32_t>(m_sharedByIndex.size());
    IndexText(entry.get());
    m_sharedByIndex.push_back(std::move(entry));
  }
  TakeXmlPart(part);
  return true;
}

void XlsxDataManager::IndexText(SharedString* entry) {
  // The key views the newest entry's own text: an older entry of the text
  // may go while this one stays.
  auto [at, fresh] = m_sharedByText.try_emplace(entry->text, entry);
  if (!fresh) {
    m_sharedByText.erase(at);
    m_sharedByText.emplace(entry->text, entry);
  }
}

SharedString* XlsxDataManager::TakeSharedString(std::string_view text) {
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
    entry->Keep().attributes["xml:space"] = "preserve";
  }
  SharedString* made = entry.get();
  IndexText(made);
  m_sharedByIndex.push_back(std::move(entry));
  return made;
}

SharedString* XlsxDataManager::SharedStringAt(int64_t index) {
  RenumberSharedStrings();
  if (index < 0 || index >= static_cast<int64_t>(m_sharedByIndex.size())) return nullptr;
  return m_sharedByIndex[static_cast<size_t>(index)].get();
}

void XlsxDataManager::DelShardString(SharedString* entry) {
  if (entry == nullptr || entry->dropped) return;
  if (--entry->references > 0) return;
  if (auto found = m_sharedByText.find(entry->text); found != m_sharedByText.end() && found->second == entry) {
    m_sharedByText.erase(found);
  }
  entry->dropped = true;
  ++m_sharedDropped;
}

void XlsxDataManager::RenumberSharedStrings() {
  if (m_sharedDropped == 0) return;
  size_t kept = 0;
  for (auto& entry : m_sharedByIndex) {
    if (entry->dropped) continue;
    entry->index = static_cast<int32_t>(kept);
    m_sharedByIndex[kept++] = std::move(entry);
  }
  m_sharedByIndex.resize(kept);
  m_sharedDropped = 0;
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
  // The entries are written as text, in the document's layout, straight
  // into the archive: a table of a million texts is never a tree.
  const RowWriter entries = [this](const RowSink& sink) {
    std::string out;
    for (const auto& entry : m_sharedByIndex) {
      out += "\n\t<si";
      static const SharedString::Kept kNone;
      const SharedString::Kept& kept = entry->kept ? *entry->kept : kNone;
      if (entry->runEntry && kept.children.empty()) {
        out += " />";
      } else {
        out += '>';
        if (!entry->runEntry) {
          out += "\n\t\t<t";
          for (const auto& [name, value] : kept.attributes) {
            out += ' ';
            out += name;
            out += "=\"";
            AppendEscaped(out, value, true);
            out += '"';
          }
          out += '>';
          AppendEscaped(out, EscapeText(entry->text), false);
          out += "</t>";
        }
        for (const std::string& child : kept.children) AppendPrinted(out, child, 2);
        out += "\n\t</si>";
      }
      if (out.size() >= (size_t{1} << 20)) {
        if (!sink(out)) return false;
        out.clear();
      }
    }
    return sink(out);
  };
  return SaveStreamed(zip, "xl/sharedStrings.xml", document, table, 0, m_sharedByIndex.size() >= (size_t{1} << 23),
                      entries);
}
