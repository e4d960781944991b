// XlsxDataManager: the shared-string table.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <new>

#include "ExcelSheet.h"
#include "XlsxDataManager.h"
#include "XlsxNames.h"
#include "XlsxZip.h"

using namespace xlsx;

SharedStringPool::~SharedStringPool() {
  for (const Chunk& chunk : m_chunks) {
    ExcelSheetBase::LargeChunks()->deallocate(chunk.slots, chunk.count * sizeof(Slot), alignof(Slot));
  }
}

SharedString* SharedStringPool::Make() {
  Slot* slot = m_free;
  if (slot != nullptr) {
    m_free = slot->next;
  } else {
    if (m_chunkLeft == 0) {
      void* slots = ExcelSheetBase::LargeChunks()->allocate(m_chunkSize * sizeof(Slot), alignof(Slot));
      m_chunks.push_back(Chunk{static_cast<Slot*>(slots), m_chunkSize});
      m_chunkLeft = m_chunkSize;
      // Chunks double up to a bound: a small table stays small, and a
      // large one leaves at most one chunk partly unused.
      m_chunkSize = std::min<size_t>(m_chunkSize * 2, (size_t{8} << 20) / sizeof(Slot));
    }
    // The last chunk hands out its slots from its start up.
    const Chunk& chunk = m_chunks.back();
    slot = &chunk.slots[chunk.count - m_chunkLeft--];
  }
  return new (&slot->entry) SharedString();
}

void SharedStringPool::Release(SharedString* entry) {
  entry->~SharedString();
  Slot* slot = reinterpret_cast<Slot*>(entry);
  slot->next = m_free;
  m_free = slot;
}

// Large tables sit on large pages, like the sheets' cells.
SharedTextIndex::SharedTextIndex() : m_slots(ExcelSheetBase::LargeChunks()) {}

size_t SharedTextIndex::Probe(std::string_view text, size_t hash) const {
  const size_t mask = m_slots.size() - 1;
  size_t at = hash & mask;
  while (m_slots[at].entry != nullptr && !(m_slots[at].hash == hash && m_slots[at].entry->text == text)) {
    at = (at + 1) & mask;
  }
  return at;
}

SharedString* SharedTextIndex::Find(std::string_view text, size_t hash) const {
  if (m_used == 0) return nullptr;
  return m_slots[Probe(text, hash)].entry;
}

void SharedTextIndex::Set(SharedString* entry, size_t hash) {
  if ((m_used + 1) * 4 > m_slots.size() * 3) Grow(std::max<size_t>(m_slots.size() * 2, 16));
  Slot& slot = m_slots[Probe(entry->text, hash)];
  if (slot.entry == nullptr) ++m_used;
  slot = Slot{hash, entry};
}

void SharedTextIndex::Erase(const SharedString* entry) {
  if (m_used == 0) return;
  const size_t mask = m_slots.size() - 1;
  size_t hole = Probe(entry->text, Hash(entry->text));
  if (m_slots[hole].entry != entry) return;
  // Later slots of the run move back into the hole when their home is not
  // after it, so that no lookup stops short at an empty slot.
  for (size_t next = (hole + 1) & mask; m_slots[next].entry != nullptr; next = (next + 1) & mask) {
    const size_t home = m_slots[next].hash & mask;
    const bool homeInGap = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (homeInGap) continue;
    m_slots[hole] = m_slots[next];
    hole = next;
  }
  m_slots[hole] = Slot{};
  --m_used;
}

void SharedTextIndex::Reserve(size_t entries) {
  size_t slots = 16;
  while (slots * 3 < entries * 4) slots *= 2;
  if (slots > m_slots.size()) Grow(slots);
}

void SharedTextIndex::Grow(size_t slots) {
  std::pmr::vector<Slot> old(slots, m_slots.get_allocator());
  old.swap(m_slots);
  const size_t mask = m_slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == nullptr) continue;
    size_t at = slot.hash & mask;
    while (m_slots[at].entry != nullptr) at = (at + 1) & mask;
    m_slots[at] = slot;
  }
}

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
    SharedString* entry = m_sharedPool.Make();
    m_sharedByIndex.push_back(entry);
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
    entry->index = static_cast<int32_t>(m_sharedByIndex.size() - 1);
    IndexText(entry);
  }
  TakeXmlPart(part);
  return true;
}

void XlsxDataManager::IndexText(SharedString* entry) {
  // The key views the newest entry's own text: an older entry of the text
  // may go while this one stays.
  m_sharedByText.Set(entry);
}

void XlsxDataManager::TakeSharedStrings(const std::string_view* texts, size_t count, SharedString** entries) {
  // Lookups in groups: every slot of a group is asked for before the first
  // lookup waits on one, then every entry those slots hold. Only hints: a
  // lookup is the same whatever they fetched (growing the index moves
  // slots, not hashes).
  constexpr size_t kGroup = 16;
  size_t hashes[kGroup];
  for (size_t first = 0; first < count; first += kGroup) {
    const size_t n = std::min(kGroup, count - first);
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = SharedTextIndex::Hash(texts[first + i]);
      m_sharedByText.Prefetch(hashes[i]);
    }
    for (size_t i = 0; i < n; ++i) m_sharedByText.PrefetchEntry(hashes[i]);
    for (size_t i = 0; i < n; ++i) entries[first + i] = TakeSharedString(texts[first + i], hashes[i]);
  }
}

SharedString* XlsxDataManager::TakeSharedString(std::string_view text, size_t hash) {
  if (SharedString* found = m_sharedByText.Find(text, hash)) {
    ++found->references;
    return found;
  }
  SharedString* entry = m_sharedPool.Make();
  m_sharedByIndex.push_back(entry);
  entry->index = static_cast<int32_t>(m_sharedByIndex.size() - 1);
  entry->text = text;
  entry->references = 1;
  // Readers trim the edges of a text unless told to keep them.
  if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
                        std::isspace(static_cast<unsigned char>(text.back())) != 0)) {
    entry->Keep().attributes["xml:space"] = "preserve";
  }
  m_sharedByText.Set(entry, hash);
  return entry;
}

SharedString* XlsxDataManager::SharedStringAt(int64_t index) {
  RenumberSharedStrings();
  if (index < 0 || index >= static_cast<int64_t>(m_sharedByIndex.size())) return nullptr;
  return m_sharedByIndex[static_cast<size_t>(index)];
}

void XlsxDataManager::DelShardString(SharedString* entry) {
  if (entry == nullptr || entry->dropped) return;
  if (--entry->references > 0) return;
  m_sharedByText.Erase(entry);
  entry->dropped = true;
  ++m_sharedDropped;
}

void XlsxDataManager::RenumberSharedStrings() {
  if (m_sharedDropped == 0) return;
  size_t kept = 0;
  for (SharedString* entry : m_sharedByIndex) {
    if (entry->dropped) {
      m_sharedPool.Release(entry);
      continue;
    }
    entry->index = static_cast<int32_t>(kept);
    m_sharedByIndex[kept++] = entry;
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
      // Never destroyed: script threads may still save while exit() runs
      // the static destructors.
      static const SharedString::Kept& kNone = *new SharedString::Kept();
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
          if (const size_t bad = AppendCellText(out, entry->text); bad != std::string_view::npos) {
            m_unwritableShared = entry;
            m_unwritableAt = bad;
            return false;
          }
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
