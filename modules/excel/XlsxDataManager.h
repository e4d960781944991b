// XlsxDataManager: the in-memory store of one xlsx package (a zip archive of
// XML parts tied together by content types and relationships).
//
// The store interprets only what the workbook model needs: content types,
// relationships, the workbook part's sheet list, the extended properties,
// the shared strings, the styles (fonts, fills, borders, cell formats) and
// the worksheets. Every other part, and everything inside an interpreted
// part that the model does not understand, is carried through unchanged:
// unmodelled attributes as ordered name-to-text maps, unmodelled elements as
// XML text parsed back on save.
//
// Invariants:
// - An entry name is in at most one of `xmlParts` and `otherParts`. Parts
//   taken into the model (content types, read relationship parts, shared
//   strings, styles, sheets) are no longer in `xmlParts`.
// - `sheets[i]` is sheet i of the workbook backend: its record, its parsed
//   document and the part name it was read from (empty for an added sheet).
//   A sheet part is written under its positional name (the n-th worksheet
//   as "xl/worksheets/sheet<n>.xml"), and the relationship set of the part
//   it was read from goes with it under that name.
// - Cells refer to shared-string entries, never to their numbers, so
//   dropping an entry renumbers the table without touching cells.
// - Saving leaves the model as it found it (every element added to a kept
//   document for the write is taken out again), so a store can be saved any
//   number of times with the same result.
//
// All maps order their text keys byte-wise. A store is used by one thread
// at a time, through its workbook.
#ifndef QM_MODULES_EXCEL_XLSXDATAMANAGER_H
#define QM_MODULES_EXCEL_XLSXDATAMANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ExcelCell.h"
#include "HugePages.h"
#include "XlsxStyle.h"
#include "XmlExtra.h"

class ZipBuilder;

// The bytes of a part carried through unchanged.
struct OtherFile {
  std::string bytes;
};

struct Relationship {
  std::string id;
  std::string type;        // the relationship-type URI as read or created
  int32_t code = 0;        // XlsxDataManager::from_string(type)
  std::string target;      // as written: relative to the source's folder, or from the root with "/"
  std::string targetMode;  // empty when the attribute is absent
};
// Relationships of one source part by Id.
using RelationshipSet = std::map<std::string, Relationship>;

// A sheet's visibility, as the "state" of the workbook part's sheet list
// gives it: shown, hidden (the user may show it again) or very hidden
// (only a program may). Any other state text reads as shown.
enum class SheetState : int32_t { kVisible, kHidden, kVeryHidden };

// One sheet of the workbook part's sheet list.
struct SheetName {
  std::string name;
  int32_t sheetId = 0;
  std::string relationshipId;  // as read; empty for an added sheet
  SheetState state = SheetState::kVisible;
  int32_t code = 31;  // relationship type: 31 worksheet, 8 chartsheet
};

// The rows of a worksheet part read without a tree: the content of its
// "sheetData", and the prefix (with its ":") their elements are named with.
struct SheetRowsText {
  std::string text;
  std::string prefix;
};

// One entry of the shared-string table. A table may hold a million
// entries: what few of them carry beyond their text sits apart.
struct SharedString {
  int32_t index = 0;       // position in the table: the number cells write
  int32_t references = 0;  // cells that refer to it
  bool runEntry = false;   // read from runs without "t": written without "t"
  bool dropped = false;    // its last cell let go: leaves at the next renumbering
  std::string text;
  struct Kept {
    std::map<std::string, std::string> attributes;  // of its "t"
    std::vector<std::string> children;              // every other child of "si", as XML text
  };
  std::unique_ptr<Kept> kept;  // null: neither

  Kept& Keep() {
    if (!kept) kept = std::make_unique<Kept>();
    return *kept;
  }
};

// Where shared-string entries live: slots cut from chunks (a table of a
// million texts is not a million allocations), a released slot taken again
// first; large chunks sit on large pages. Entries never move, so their
// texts can key the text index. The owner releases every live entry before
// the pool goes.
class SharedStringPool {
 public:
  SharedStringPool() = default;
  ~SharedStringPool();
  SharedStringPool(const SharedStringPool&) = delete;
  SharedStringPool& operator=(const SharedStringPool&) = delete;

  SharedString* Make();
  void Release(SharedString* entry);

 private:
  union Slot {
    Slot() {}
    ~Slot() {}
    SharedString entry;
    Slot* next;  // while free
  };
  struct Chunk {
    Slot* slots;
    size_t count;
  };
  std::vector<Chunk> m_chunks;
  Slot* m_free = nullptr;
  size_t m_chunkLeft = 0;  // slots never used at the end of the last chunk
  size_t m_chunkSize = 64;  // slots of the next chunk
};

// Text -> shared-string entry, by open addressing in one flat array: a
// lookup walks neighbouring slots and reads the text of an entry only when
// the stored hash matches, where a node-based map reads a node, a bucket
// and the text, each a cache miss on a large table.
class SharedTextIndex {
 public:
  SharedTextIndex();
  static size_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }
  SharedString* Find(std::string_view text) const { return Find(text, Hash(text)); }
  // hash: Hash(text).
  SharedString* Find(std::string_view text, size_t hash) const;
  // Asks for the slot where a lookup of hash starts, ahead of the lookup:
  // on a large table each lookup otherwise waits for its slot from memory.
  void Prefetch(size_t hash) const {
    if (!m_slots.empty()) __builtin_prefetch(&m_slots[hash & (m_slots.size() - 1)]);
  }
  // Then, once that slot has arrived, asks for the entry it holds when the
  // entry may be the one the lookup compares its text with.
  void PrefetchEntry(size_t hash) const {
    if (m_slots.empty()) return;
    const Slot& slot = m_slots[hash & (m_slots.size() - 1)];
    if (slot.hash == hash && slot.entry != nullptr) __builtin_prefetch(slot.entry);
  }
  // Makes entry the one its text finds (an earlier entry of the text no
  // longer does).
  void Set(SharedString* entry) { Set(entry, Hash(entry->text)); }
  void Set(SharedString* entry, size_t hash);
  // Forgets the text of entry when entry is the one it finds.
  void Erase(const SharedString* entry);
  void Reserve(size_t entries);
  size_t Size() const { return m_used; }

 private:
  struct Slot {
    size_t hash = 0;
    SharedString* entry = nullptr;  // null: empty
  };
  // The slot holding text, or the empty slot where it would go.
  size_t Probe(std::string_view text, size_t hash) const;
  void Grow(size_t slots);

  std::pmr::vector<Slot> m_slots;  // a power of two, at most three quarters used
  size_t m_used = 0;
};

// Bounds on what a package may make the reader hold, so that a small archive
// declaring huge entries, or a small part that expands to millions of cells
// or to a deep tree, is refused instead of filling memory. Cells and nodes
// follow the memory level (1 to 10, as the engine's): each level doubles
// them.
struct XlsxReadLimits {
  uint64_t entryBytes = uint64_t{1} << 30;    // one entry, uncompressed
  uint64_t packageBytes = uint64_t{2} << 30;  // all entries together
  uint64_t sheetCells = uint64_t{1} << 21;    // cells of one worksheet
  uint64_t partNodes = uint64_t{1} << 23;     // elements and texts of one XML part
  uint32_t depth = 128;                       // element nesting of one XML part

  // Sets the cell and node bounds for a memory level; other levels are ignored.
  void SetMemoryLevel(int32_t level) {
    if (level < 1 || level > 10) return;
    sheetCells = uint64_t{1} << (level + 16);
    partNodes = sheetCells * 4;
  }
};

class XlsxDataManager {
 public:
  // Relationship-type codes the store interprets.
  enum Code : int32_t {
    kExtendedProperties = 2,
    kOfficeDocument = 4,
    kCalcChain = 7,
    kChartsheet = 8,
    kComments = 9,
    kSharedStrings = 20,
    kStyles = 27,
    kWorksheet = 31,
  };

  // Takes the text of a sheet's rows piece by piece; false stops the write.
  using RowSink = std::function<bool(std::string_view)>;
  // Writes a sheet's rows, in the layout the document's other elements are
  // written in, into a sink; false when the sink refused a piece.
  using RowWriter = std::function<bool(const RowSink&)>;

  struct Sheet {
    SheetName record;
    std::unique_ptr<XmlDocument> document;
    std::string partName;  // the part it was read from; empty when added
    // Set by the workbook for one save when the sheet has rows: they go
    // straight into the archive in place of the document's empty
    // "sheetData", never into the document.
    RowWriter rows;
    bool large = false;  // the rows may pass 4 GiB
    // The rows of a worksheet read without a tree (the document holds its
    // "sheetData" empty); the sheet reads them once and lets them go.
    SheetRowsText rowsText;
  };

  XlsxDataManager();
  ~XlsxDataManager();
  XlsxDataManager(const XlsxDataManager&) = delete;
  XlsxDataManager& operator=(const XlsxDataManager&) = delete;

  // Reads a package file (or its bytes) into this fresh store. False when the
  // archive cannot be opened, an entry cannot be read in full, or the
  // entries exceed the read limits; the entries read before stay, and
  // nothing is interpreted then.
  bool Load(const char* path);
  bool LoadBytes(std::string_view bytes);
  // Writes the store as a package. The file is replaced only once the whole
  // package is written; any failure answers false and leaves an earlier
  // file as it was. False before anything is written when the store has
  // parts but no workbook part, and false when a cell text cannot be
  // written (see AddUnwritableText). Problems() then tells what failed.
  bool Save(const char* path);
  bool SaveBytes(std::string& out);
  // Fills an empty store with the empty package.
  void InitEmpty();

  static int32_t from_string(const std::string& type);
  // The URI of a relationship-type code, empty for 0 or an unknown code.
  static std::string TypeUri(int32_t code);
  // The relationship part of a part ("xl/workbook.xml" ->
  // "xl/_rels/workbook.xml.rels"; "" -> "_rels/.rels").
  static std::string RelsPartName(const std::string& part);
  // The part a relationship's Target names, seen from source.
  static std::string ResolveTarget(const std::string& source, const std::string& target);

  // The limits every store reads under (one place for the whole module).
  static XlsxReadLimits& ReadLimits();

  // What went wrong with the package read or written last, one line each
  // ("<part>: <what>"): parts that did not parse or arrived damaged, and
  // limits that refused the load or the save.
  const std::vector<std::string>& Problems() const { return m_problems; }
  void AddProblem(const std::string& part, const std::string& what) { m_problems.push_back(part + ": " + what); }
  // A cell text that no package can hold (bytes that are not UTF-8, at
  // byte `at` of it; see AppendCellText) fails the save: the problem names
  // the cell (where: "sheet \"S\" cell B2").
  void AddUnwritableText(const std::string& where, size_t at);
  // The shared string the last save could not write, and where in it the
  // bytes that are not UTF-8 begin; null when there was none. The workbook,
  // which knows the cells, names one that holds it.
  const SharedString* UnwritableSharedString(size_t& at) const {
    at = m_unwritableAt;
    return m_unwritableShared;
  }
  // Whether a part did not parse in full (or arrived damaged); its document
  // holds what parsed before the break.
  bool Damaged(const std::string& part) const { return m_damaged.count(part) != 0; }

  // Shared strings. Take: the entry of text with one more reference (a new
  // entry when there is none). At: the entry at index, or null. Drop: one
  // reference less; the last one removes the entry and renumbers the rest
  // (all removals at once, before the numbers are next used: one by one,
  // each would renumber the whole table).
  SharedString* TakeSharedString(std::string_view text) { return TakeSharedString(text, SharedTextIndex::Hash(text)); }
  // Takes the entries of many texts (entries[i] for texts[i]), as
  // TakeSharedString does one by one, with their lookups overlapped.
  void TakeSharedStrings(const std::string_view* texts, size_t count, SharedString** entries);
  // Readies the table for up to that many more texts. The text index is
  // left to grow: many of them may be repeats, and an index sized for all
  // would be mostly empty.
  void ReserveSharedStrings(size_t more) { ReserveOnHugePages(m_sharedByIndex, m_sharedByIndex.size() + more); }
  SharedString* SharedStringAt(int64_t index);
  // Whether the shared-string table was cut short by a damaged part: a
  // number beyond it then names a text that was lost, not a bad reference.
  bool SharedStringsDamaged() const { return m_sharedStringsDamaged; }
  void DelShardString(SharedString* entry);
  size_t SharedStringCount() const { return m_sharedByIndex.size() - m_sharedDropped; }
  // The number of cells that refer to the table, as the sheets counted them
  // while writing themselves: the "count" the next save writes. Without
  // it, the entries' reference counts are summed.
  void SetSharedStringCells(int64_t count) { m_sharedStringCells = count; }

  // Styles: default pool entries; the cell-format index that represents
  // style (appending fonts, fills, borders and formats as needed); and the
  // copy of a cell format into a cell's style record.
  void InitStyle();
  int32_t FindFormat(int32_t index, const UI_FormatStyle& style);
  void ApplyFormat(int32_t index, UI_FormatStyle& style) const;

  // Sheets: records, documents and read part names together (see above).
  std::vector<Sheet> sheets;
  // Names of the workbook part scoped to a sheet ("localSheetId", a sheet
  // position: print areas, filters) follow their sheets when the list
  // changes: newIndexOfOld[i] is where the sheet at position i went, -1
  // when it went away, and a name scoped to such a sheet goes with it. A
  // position the map does not cover stays as it is.
  void MoveSheetScopes(const std::vector<int32_t>& newIndexOfOld);
  int32_t activeTab = 0;
  int32_t highestSheetId = 0;

  // What a test may look at.
  const std::map<std::string, std::unique_ptr<XmlDocument>>& XmlParts() const { return m_xmlParts; }
  const std::map<std::string, RelationshipSet>& RelationshipSets() const { return m_relationships; }
  const std::map<std::string, std::string>& Overrides() const { return m_overrides; }
  const std::string& WorkbookPath() const { return m_workbookPath; }
  const std::vector<XlsxFont>& Fonts() const { return m_fonts; }
  const std::vector<XlsxBackgroundColor>& Fills() const { return m_fills; }
  const std::vector<XlsxBorderColor>& Borders() const { return m_borders; }
  const std::vector<XlsxFormat>& CellFormats() const { return m_cellFormats; }

 private:
  bool ReadContentType();
  bool ReadRels(const std::string& part);
  bool ReadRelsPart(const std::string& source, const Relationship& relationship);
  bool ReadWorkbook();
  bool ReadAppXml();
  bool ReadComments(const std::string& part);
  bool ReadSharedString(const std::string& part);
  bool ReadStyle(const std::string& part);
  // Makes entry the one its text finds.
  void IndexText(SharedString* entry);
  // hash: SharedTextIndex::Hash(text).
  SharedString* TakeSharedString(std::string_view text, size_t hash);
  std::unique_ptr<XmlDocument> TakeXmlPart(const std::string& part);
  // Takes a damaged part's document in place of the part (its carried bytes
  // go: a damaged part is never written back); null when it is not damaged.
  std::unique_ptr<XmlDocument> TakeDamagedPart(const std::string& part);
  // A damaged sheet part's document, cut back to its complete rows (an
  // empty worksheet when none parsed); null for a chartsheet.
  std::unique_ptr<XmlDocument> RepairedSheet(const std::string& part, bool worksheet);

  // Save steps; each answers false when an entry could not be written.
  bool SaveContentType(ZipBuilder& zip);
  bool SaveRels(ZipBuilder& zip);
  bool SaveWorkbookRels(ZipBuilder& zip, const RelationshipSet& set, const std::string& relsName);
  bool SaveAppXml(ZipBuilder& zip);
  bool SaveWorkbook(ZipBuilder& zip);
  bool SaveSharedString(ZipBuilder& zip);
  bool SaveStyle(ZipBuilder& zip);
  bool SaveWorkSheet(ZipBuilder& zip);
  bool SaveDocument(ZipBuilder& zip, const std::string& name, const XmlDocument& document);
  // Writes document with the text from writer as the content of parent (an
  // empty element at the given depth), streamed into the entry.
  bool SaveStreamed(ZipBuilder& zip, const std::string& name, const XmlDocument& document, pugi::xml_node parent,
                    int32_t depth, bool large, const RowWriter& writer);
  // The positional part name of sheet i ("xl/worksheets/sheet3.xml").
  std::string SheetPartName(size_t i) const;
  // The names a save generates, which no carried part may take.
  std::set<std::string> GeneratedNames() const;
  // Builds the styles template when the first styled cell needs it.
  void EnsureStylesDocument();

  // Checks the tree of a parsed part against the limits and cuts a damaged
  // one back to what was complete before the break; false refuses the load.
  bool AcceptPart(const std::string& name, XmlDocument& document, std::string_view bytes,
                  const pugi::xml_parse_result& parsed);

  std::map<std::string, std::unique_ptr<XmlDocument>> m_xmlParts;
  // The rows text of worksheet parts whose document holds an empty
  // "sheetData", until a sheet takes it (see Sheet::rowsText).
  std::map<std::string, SheetRowsText> m_sheetRows;
  // Parses a part into a document; a worksheet's rows of the plain form
  // are kept as text instead (m_sheetRows), cut out of data in place.
  pugi::xml_parse_result ParsePart(const std::string& name, std::string& data, XmlDocument& document, bool& accepted);
  std::set<std::string> m_damaged;  // parts that did not parse in full, or failed their checksum
  // What parsed of each damaged XML part (empty when nothing can be
  // trusted), for the sheets and the shared strings to take what they can.
  std::map<std::string, std::unique_ptr<XmlDocument>> m_damagedDocuments;
  bool m_refused = false;  // a limit or a damaged structural part refuses the load
  std::vector<std::string> m_problems;
  // Set by a save: an entry written in pieces was cut short (its writer
  // failed), so the package is not whole and is not written.
  bool m_partCut = false;
  const SharedString* m_unwritableShared = nullptr;  // see UnwritableSharedString
  size_t m_unwritableAt = 0;
  bool m_sharedStringsDamaged = false;
  std::map<std::string, OtherFile> m_otherParts;
  std::map<std::string, std::string> m_defaults;   // extension -> content type
  std::map<std::string, std::string> m_overrides;  // "/part" -> content type
  std::map<std::string, RelationshipSet> m_relationships;  // source part -> its set
  std::string m_workbookPath;  // the officeDocument target; empty when there is none
  std::set<std::string> m_sheetPartsRead;  // every sheet part name read, kept or removed since
  // old -> new relationship Ids of the workbook part during one save
  std::map<std::string, std::string> m_workbookIdMap;

  // Keys view their entry's text; the later entry of a text wins.
  SharedTextIndex m_sharedByText;
  SharedStringPool m_sharedPool;
  std::vector<SharedString*> m_sharedByIndex;  // entries of m_sharedPool
  int64_t m_sharedStringCells = -1;  // -1: not counted
  size_t m_sharedDropped = 0;        // entries marked dropped, still in the list
  // Takes the dropped entries out and renumbers the rest.
  void RenumberSharedStrings();

  std::string m_stylesPath;
  std::unique_ptr<XmlDocument> m_stylesDocument;
  std::vector<XlsxFont> m_fonts;
  std::vector<XlsxBackgroundColor> m_fills;
  std::vector<XlsxBorderColor> m_borders;
  std::vector<XlsxFormat> m_cellFormats;
  // The record each format gives a new cell, made at its first use; pool
  // entries never change once made, so the records stay right.
  mutable std::vector<std::unique_ptr<UI_FormatStyle>> m_appliedFormats;
  void Overlay(const XlsxFormat& format, UI_FormatStyle& style) const;
};

#endif  // QM_MODULES_EXCEL_XLSXDATAMANAGER_H
