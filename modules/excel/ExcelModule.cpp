// The spreadsheet module: the script classes "Excel" (one workbook),
// "ExcelSheet" (one sheet) and "ExcelCell" (one cell).
//
// Each object's user parameter is a holder. A sheet holder keeps its book
// holder alive and a cell holder its sheet holder, by atomic counts, so the
// workbook lives until its last object is released in any order.
//
// Sheet and cell objects are script objects of their own, so the engine's
// object lock does not serialise calls on one workbook: every native takes
// the book's mutex around its model operation (never around a call into the
// engine) and waits for it in blocking mode, so a waiting thread never holds
// up a full collection. The book also keeps the set of its live sheet
// holders: removing a sheet or loading a file destroys sheets and cells, and
// marks the affected holders dead (sheet pointer null) under that mutex; a
// cell holder is dead when its sheet holder is. A dead object, like a sheet
// or cell object made from the class name alone (no holder), reaches nothing
// and answers false, null or 0 of the result's type.
//
// The set has a mutex of its own, taken only for its updates and never while
// waiting for anything: release hooks may run on the collector's thread while
// a script thread that holds the book's mutex waits for that collection.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Excel.h"
#include "QMModule.h"

namespace {

struct ExcelSheetHolder;

struct ExcelHolder {
  explicit ExcelHolder(IExcel* book) : excel(book) {}
  IExcel* excel;
  std::atomic<int32_t> refs{1};
  std::mutex bookLock;                 // the model and every sheet holder's `sheet`
  std::mutex liveLock;                 // `live` only
  std::set<ExcelSheetHolder*> live;
};

struct ExcelSheetHolder {
  ExcelHolder* book;
  IExcelSheet* sheet;  // null once the sheet was destroyed; under book->bookLock
  std::atomic<int32_t> refs{1};
};

struct ExcelCellHolder {
  ExcelSheetHolder* sheetHolder;
  IExcleCell* cell;  // valid while sheetHolder->sheet is not null
};

void DropBook(ExcelHolder* book) {
  if (book->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  book->excel->Release();
  delete book;
}

void DropSheetHolder(ExcelSheetHolder* holder) {
  if (holder->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ExcelHolder* book = holder->book;
  {
    std::lock_guard<std::mutex> guard(book->liveLock);
    book->live.erase(holder);
  }
  delete holder;
  DropBook(book);
}

// Holds a workbook's mutex for one model operation.
class BookScope {
 public:
  BookScope(IQuillmar* engine, ExcelHolder& book) : m_lock(book.bookLock) {
    if (m_lock.try_lock()) return;
    const int32_t mode = engine->ThreadBlockingModeBegin();
    m_lock.lock();
    engine->ThreadModeEnd(mode);
  }
  ~BookScope() { m_lock.unlock(); }
  BookScope(const BookScope&) = delete;
  BookScope& operator=(const BookScope&) = delete;

 private:
  std::mutex& m_lock;
};

// Blocking mode for one file load or save: the file may be slow (a pipe, a
// network share, a large sheet), and a thread in it must not hold up the
// collector's full passes. Only the model is touched inside, never a script
// object.
class FileScope {
 public:
  explicit FileScope(IQuillmar* engine) : m_engine(engine), m_mode(engine->ThreadBlockingModeBegin()) {}
  ~FileScope() { m_engine->ThreadModeEnd(m_mode); }
  FileScope(const FileScope&) = delete;
  FileScope& operator=(const FileScope&) = delete;

 private:
  IQuillmar* m_engine;
  int32_t m_mode;
};

template <typename Holder>
Holder* HolderOf(IClassObject* self) {
  return self != nullptr ? static_cast<Holder*>(self->GetUserParm()) : nullptr;
}

// The module's integer coercion: int and uint as they are, float truncated,
// bool 0 or 1, a string through atoi, a long cut to its low 32 bits, anything
// else 0.
int32_t IntOf(IQMObject* value) {
  if (value == nullptr) return 0;
  if (value->Type() == QM_TYPE_STRING) return std::atoi(value->StringVal());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->AnyTypeToLong())));
}

bool IsText(IQMObject* value) { return value != nullptr && value->Type() == QM_TYPE_STRING; }

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

// Marks dead every live sheet holder of the book whose sheet is `sheet`, or
// all of them for null. The caller holds the book's mutex.
void MarkDead(ExcelHolder& book, IExcelSheet* sheet) {
  std::lock_guard<std::mutex> guard(book.liveLock);
  for (ExcelSheetHolder* holder : book.live) {
    if (sheet == nullptr || holder->sheet == sheet) holder->sheet = nullptr;
  }
}

// Gives a made holder to a new object of the class; null (and the holder
// dropped through `drop`) when the engine makes none.
template <typename Holder, typename Drop>
IQMObject* MakeObject(IQuillmar* engine, const char* className, Holder* holder, Drop drop) {
  IQMObject* made = engine->CreateQMClassObject(className, 0);
  IClassObject* object = made != nullptr ? made->ClassObjValue() : nullptr;
  if (object == nullptr) {
    if (made != nullptr) engine->ReleaseQMObject(made);
    drop(holder);
    return nullptr;
  }
  object->SetUserParm(holder);
  return made;
}

// A holder for a new "ExcelSheet" on sheet (not null), made under the book's
// mutex.
ExcelSheetHolder* NewSheetHolder(ExcelHolder& book, IExcelSheet* sheet) {
  auto* holder = new ExcelSheetHolder{&book, sheet};
  book.refs.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(book.liveLock);
    book.live.insert(holder);
  }
  return holder;
}

// ---- Excel ----

IQMObject* QMExcel_Init(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new ExcelHolder(IExcel::CreateExcel()));
  return nullptr;
}

void QMExcel_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  auto* book = HolderOf<ExcelHolder>(self);
  if (book == nullptr) return;
  self->SetUserParm(nullptr);
  DropBook(book);
}

// Reports, outside the book's lock, what a load or save left out or refused
// (to the outputs of "quillmar.excel" or of its nearest configured ancestor):
// the answer alone cannot say which part of a file failed.
void LogProblems(IQuillmar* engine, const std::vector<std::string>& problems) {
  if (problems.empty()) return;
  ILogger* logger = engine->GetLogger("quillmar.excel", true);
  for (const std::string& problem : problems) logger->Warn("%s", problem.c_str());
}

IQMObject* QMExcel_Load(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* book = HolderOf<ExcelHolder>(self);
  IQMObject* path = args.GetQMObject(0);
  if (book == nullptr || !IsText(path)) return Bool(engine, false);
  bool loaded;
  std::vector<std::string> problems;
  const std::string file = path->StringVal();
  {
    BookScope scope(engine, *book);
    // The old workbook goes whatever the outcome.
    MarkDead(*book, nullptr);
    FileScope reading(engine);
    loaded = book->excel->Load(file.c_str());
    problems = static_cast<Excle*>(book->excel)->Problems();
  }
  LogProblems(engine, problems);
  return Bool(engine, loaded);
}

IQMObject* QMExcel_Save(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* book = HolderOf<ExcelHolder>(self);
  IQMObject* path = args.GetQMObject(0);
  if (book == nullptr || !IsText(path)) return Bool(engine, false);
  bool saved;
  std::vector<std::string> problems;
  const std::string file = path->StringVal();
  {
    BookScope scope(engine, *book);
    FileScope writing(engine);
    saved = book->excel->Save(file.c_str());
    problems = static_cast<Excle*>(book->excel)->Problems();
  }
  LogProblems(engine, problems);
  return Bool(engine, saved);
}

IQMObject* QMExcel_GetWorksheetCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* book = HolderOf<ExcelHolder>(self);
  int32_t count = 0;
  if (book != nullptr) {
    BookScope scope(engine, *book);
    count = book->excel->GetWorksheetCount();
  }
  return engine->CreateQMObject(static_cast<uint32_t>(count));
}

// The sheet chosen by name (text) or unsigned index; null when missing.
IExcelSheet* SelectSheet(IExcel& excel, IQMObject* which) {
  if (which == nullptr) return nullptr;
  if (IsText(which)) return excel.GetWorksheet(which->StringVal());
  return excel.GetWorksheet(static_cast<uint32_t>(IntOf(which)));
}

enum class SheetOp { kGet, kAdd };

template <SheetOp op>
IQMObject* QMExcel_SheetObject(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* book = HolderOf<ExcelHolder>(self);
  IQMObject* which = args.GetQMObject(0);
  if (book == nullptr || which == nullptr) return nullptr;
  if (op == SheetOp::kAdd && !IsText(which)) return nullptr;
  ExcelSheetHolder* holder = nullptr;
  {
    BookScope scope(engine, *book);
    IExcelSheet* sheet = op == SheetOp::kAdd ? book->excel->AddWorksheet(which->StringVal())
                                             : SelectSheet(*book->excel, which);
    if (sheet == nullptr) return nullptr;
    holder = NewSheetHolder(*book, sheet);
  }
  return MakeObject(engine, "ExcelSheet", holder, DropSheetHolder);
}

IQMObject* QMExcel_RemoveWorksheet(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* book = HolderOf<ExcelHolder>(self);
  IQMObject* which = args.GetQMObject(0);
  if (book == nullptr || which == nullptr) return Bool(engine, false);
  bool removed = false;
  {
    BookScope scope(engine, *book);
    IExcelSheet* sheet = SelectSheet(*book->excel, which);
    removed = IsText(which) ? book->excel->RemoveWorksheet(which->StringVal())
                            : book->excel->RemoveWorksheet(static_cast<uint32_t>(IntOf(which)));
    if (removed && sheet != nullptr) MarkDead(*book, sheet);
  }
  return Bool(engine, removed);
}

// ---- ExcelSheet ----

void QMExcelSheet_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  auto* holder = HolderOf<ExcelSheetHolder>(self);
  if (holder == nullptr) return;
  self->SetUserParm(nullptr);
  DropSheetHolder(holder);
}

// Runs fn on the object's sheet under the book's mutex; false when the object
// reaches no sheet.
template <typename Fn>
bool WithSheet(IQuillmar* engine, IClassObject* self, Fn fn) {
  auto* holder = HolderOf<ExcelSheetHolder>(self);
  if (holder == nullptr) return false;
  BookScope scope(engine, *holder->book);
  if (holder->sheet == nullptr) return false;
  fn(*holder->sheet);
  return true;
}

template <int32_t (IExcelSheet::*get)()>
IQMObject* QMExcelSheet_Count(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  int32_t value = 0;
  WithSheet(engine, self, [&](IExcelSheet& sheet) { value = (sheet.*get)(); });
  return engine->CreateQMObject(static_cast<uint32_t>(value));
}

IQMObject* QMExcelSheet_GetSheetName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  std::string name;
  if (!WithSheet(engine, self, [&](IExcelSheet& sheet) { name = sheet.GetSheetName(); })) return nullptr;
  return engine->CreateQMObject(name.c_str());
}

IQMObject* QMExcelSheet_SetSheetName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* name = args.GetQMObject(0);
  bool done = false;
  if (IsText(name)) WithSheet(engine, self, [&](IExcelSheet& sheet) { done = sheet.SetSheetName(name->StringVal()); });
  return Bool(engine, done);
}

void DropCellHolder(ExcelCellHolder* holder) {
  ExcelSheetHolder* sheetHolder = holder->sheetHolder;
  delete holder;
  DropSheetHolder(sheetHolder);
}

enum class CellOp { kGet, kAdd };

// The cell at an A1 name, (row, letters) or (row, column); null when the
// arguments name none.
template <CellOp op>
IExcleCell* AddressCell(IExcelSheet& sheet, IQMObjectList& args) {
  IQMObject* first = args.GetQMObject(0);
  if (first == nullptr) return nullptr;
  if (IsText(first)) return op == CellOp::kAdd ? sheet.AddCell(first->StringVal()) : sheet.GetCell(first->StringVal());
  const int32_t row = IntOf(first);
  IQMObject* second = args.GetQMObject(1);
  if (second == nullptr) return nullptr;
  if (IsText(second)) {
    return op == CellOp::kAdd ? sheet.AddCell(row, second->StringVal()) : sheet.GetCell(row, second->StringVal());
  }
  return op == CellOp::kAdd ? sheet.AddCell(row, IntOf(second)) : sheet.GetCell(row, IntOf(second));
}

template <CellOp op>
IQMObject* QMExcelSheet_CellObject(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* sheetHolder = HolderOf<ExcelSheetHolder>(self);
  ExcelCellHolder* holder = nullptr;
  WithSheet(engine, self, [&](IExcelSheet& sheet) {
    IExcleCell* cell = AddressCell<op>(sheet, args);
    if (cell == nullptr) return;
    sheetHolder->refs.fetch_add(1, std::memory_order_relaxed);
    holder = new ExcelCellHolder{sheetHolder, cell};
  });
  if (holder == nullptr) return nullptr;
  return MakeObject(engine, "ExcelCell", holder, DropCellHolder);
}

IQMObject* QMExcelSheet_SetIndex(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* index = args.GetQMObject(0);
  bool done = false;
  if (index != nullptr) {
    WithSheet(engine, self, [&](IExcelSheet& sheet) { done = sheet.SetIndex(static_cast<uint32_t>(IntOf(index))); });
  }
  return Bool(engine, done);
}

IQMObject* QMExcelSheet_MergeCells(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const int32_t count = args.Size();
  IQMObject* a = args.GetQMObject(0);
  IQMObject* b = args.GetQMObject(1);
  bool done = false;
  WithSheet(engine, self, [&](IExcelSheet& sheet) {
    if (count == 1 && IsText(a)) {
      done = sheet.MergeCells(a->StringVal());
    } else if (count == 2 && IsText(a) && IsText(b)) {
      done = sheet.MergeCells(a->StringVal(), b->StringVal());
    } else if (count == 4) {
      done = sheet.MergeCells(IntOf(a), IntOf(b), IntOf(args.GetQMObject(2)), IntOf(args.GetQMObject(3)));
    }
  });
  return Bool(engine, done);
}

IQMObject* QMExcelSheet_SetRowHeight(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* row = args.GetQMObject(0);
  IQMObject* height = args.GetQMObject(1);
  bool done = false;
  if (row != nullptr && height != nullptr) {
    WithSheet(engine, self, [&](IExcelSheet& sheet) { done = sheet.SetRowHeight(IntOf(row), IntOf(height)); });
  }
  return Bool(engine, done);
}

IQMObject* QMExcelSheet_SetCloWidht(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* col = args.GetQMObject(0);
  IQMObject* width = args.GetQMObject(1);
  bool done = false;
  if (col != nullptr && width != nullptr) {
    WithSheet(engine, self, [&](IExcelSheet& sheet) {
      done = IsText(col) ? sheet.SetCloWidht(col->StringVal(), IntOf(width)) : sheet.SetCloWidht(IntOf(col), IntOf(width));
    });
  }
  return Bool(engine, done);
}

IQMObject* QMExcelSheet_InsertRow(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* row = args.GetQMObject(0);
  bool done = false;
  if (row != nullptr) WithSheet(engine, self, [&](IExcelSheet& sheet) { done = sheet.InsertRow(IntOf(row)); });
  return Bool(engine, done);
}

IQMObject* QMExcelSheet_InsertClo(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* col = args.GetQMObject(0);
  bool done = false;
  if (col != nullptr) {
    WithSheet(engine, self, [&](IExcelSheet& sheet) {
      done = IsText(col) ? sheet.InsertClo(col->StringVal()) : sheet.InsertClo(IntOf(col));
    });
  }
  return Bool(engine, done);
}

// ---- ExcelCell ----

void QMExcelCell_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  auto* holder = HolderOf<ExcelCellHolder>(self);
  if (holder == nullptr) return;
  self->SetUserParm(nullptr);
  DropCellHolder(holder);
}

// Runs fn on the object's cell under the book's mutex; false when the object
// reaches no cell.
template <typename Fn>
bool WithCell(IQuillmar* engine, IClassObject* self, Fn fn) {
  auto* holder = HolderOf<ExcelCellHolder>(self);
  if (holder == nullptr) return false;
  BookScope scope(engine, *holder->sheetHolder->book);
  if (holder->sheetHolder->sheet == nullptr) return false;
  fn(*holder->cell);
  return true;
}

IQMObject* QMExcelCell_GetInt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  int32_t value = 0;
  WithCell(engine, self, [&](IExcleCell& cell) { value = cell.GetInt(); });
  return engine->CreateQMObject(value);
}

IQMObject* QMExcelCell_GetDouble(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  double value = 0;
  WithCell(engine, self, [&](IExcleCell& cell) { value = cell.GetDouble(); });
  return engine->CreateQMObject(static_cast<float>(value));
}

IQMObject* QMExcelCell_GetString(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  std::string text;
  if (!WithCell(engine, self, [&](IExcleCell& cell) { text = cell.GetString(); })) return nullptr;
  return engine->CreateQMObject(text.c_str());
}

// Stores a value by its type; a uint keeps its unsigned value.
bool SetValue(IExcleCell& cell, IQMObject* value) {
  switch (value != nullptr ? value->Type() : QM_TYPE_NULL) {
    case QM_TYPE_INT:
      return cell.SetInt(value->IntVal());
    case QM_TYPE_UINT:
      return cell.SetLong(static_cast<int64_t>(static_cast<uint32_t>(value->IntVal())));
    case QM_TYPE_FLOAT:
      return cell.SetDouble(static_cast<double>(value->FloatVal()));
    case QM_TYPE_STRING:
      return cell.SetString(value->StringVal());
    case QM_TYPE_LONG:
      return cell.SetLong(value->LongVal());
    default:
      return false;
  }
}

IQMObject* QMExcelCell_Set(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* value = args.GetQMObject(0);
  bool done = false;
  WithCell(engine, self, [&](IExcleCell& cell) { done = SetValue(cell, value); });
  return Bool(engine, done);
}

template <bool (IExcleCell::*set)(const char*)>
IQMObject* QMExcelCell_SetText(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* text = args.GetQMObject(0);
  bool done = false;
  if (IsText(text)) WithCell(engine, self, [&](IExcleCell& cell) { done = (cell.*set)(text->StringVal()); });
  return Bool(engine, done);
}

IQMObject* QMExcelCell_SetFontBold(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* flag = args.GetQMObject(0);
  bool done = false;
  if (flag != nullptr) WithCell(engine, self, [&](IExcleCell& cell) { done = cell.SetFontBold(IntOf(flag) != 0); });
  return Bool(engine, done);
}

IQMObject* QMExcelCell_SetFontSize(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* size = args.GetQMObject(0);
  bool done = false;
  if (size != nullptr) WithCell(engine, self, [&](IExcleCell& cell) { done = cell.SetFontSize(IntOf(size)); });
  return Bool(engine, done);
}

IQMObject* QMExcelCell_SetDiagonalBorderShow(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                             IQMException*&) {
  IQMObject* up = args.GetQMObject(0);
  IQMObject* down = args.GetQMObject(1);
  bool done = false;
  if (up != nullptr && down != nullptr) {
    WithCell(engine, self, [&](IExcleCell& cell) { done = cell.SetDiagonalBorderShow(IntOf(up) != 0, IntOf(down) != 0); });
  }
  return Bool(engine, done);
}

constexpr const char* kBorderStyles[] = {"none",     "dashDot",          "dashDotDot",   "dashed",       "dotted",
                                         "double",   "hair",             "medium",       "mediumDashDot",
                                         "mediumDashDotDot", "mediumDashed", "slantDashDot", "thick", "thin"};
constexpr const char* kHorizontalAlignments[] = {"general", "left",  "center",           "right",
                                                 "fill",    "justify", "centerContinuous", "distributed"};
constexpr const char* kVerticalAlignments[] = {"top", "center", "bottom", "justify", "distributed"};

template <size_t size>
const char* NameAt(const char* const (&table)[size], int32_t number) {
  return number >= 0 && static_cast<size_t>(number) < size ? table[number] : "";
}

const char* GetBorderStyle(int32_t number) { return NameAt(kBorderStyles, number); }
const char* GetAlignmentHorizontal(int32_t number) { return NameAt(kHorizontalAlignments, number); }
const char* GetAlignmentVertical(int32_t number) { return NameAt(kVerticalAlignments, number); }

// A style chosen by number from a name table; a number outside it is refused
// without reaching the cell.
template <const char* (*nameOf)(int32_t), bool (IExcleCell::*set)(const char*)>
IQMObject* QMExcelCell_SetNamed(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* number = args.GetQMObject(0);
  bool done = false;
  const char* name = number != nullptr ? nameOf(IntOf(number)) : "";
  if (*name != '\0') WithCell(engine, self, [&](IExcleCell& cell) { done = (cell.*set)(name); });
  return Bool(engine, done);
}

// ---- registration ----

struct Method {
  const char* name;
  NativeClassFunc handler;
};

constexpr Method kExcelMethods[] = {
    {"load", &QMExcel_Load},
    {"save", &QMExcel_Save},
    {"getWorksheetCount", &QMExcel_GetWorksheetCount},
    {"getWorksheet", &QMExcel_SheetObject<SheetOp::kGet>},
    {"addWorksheet", &QMExcel_SheetObject<SheetOp::kAdd>},
    {"removeWorksheet", &QMExcel_RemoveWorksheet},
};

constexpr Method kSheetMethods[] = {
    {"getTotalRows", &QMExcelSheet_Count<&IExcelSheet::GetTotalRows>},
    {"getTotalCols", &QMExcelSheet_Count<&IExcelSheet::GetTotalCols>},
    {"getSheetName", &QMExcelSheet_GetSheetName},
    {"setSheetName", &QMExcelSheet_SetSheetName},
    {"getCell", &QMExcelSheet_CellObject<CellOp::kGet>},
    {"addCell", &QMExcelSheet_CellObject<CellOp::kAdd>},
    {"getIndex", &QMExcelSheet_Count<&IExcelSheet::GetIndex>},
    {"setIndex", &QMExcelSheet_SetIndex},
    {"mergeCells", &QMExcelSheet_MergeCells},
    {"setRowHeight", &QMExcelSheet_SetRowHeight},
    {"setColWidth", &QMExcelSheet_SetCloWidht},
    {"insertRow", &QMExcelSheet_InsertRow},
    {"insertClo", &QMExcelSheet_InsertClo},
};

constexpr Method kCellMethods[] = {
    {"getInt", &QMExcelCell_GetInt},
    {"getDouble", &QMExcelCell_GetDouble},
    {"getString", &QMExcelCell_GetString},
    {"set", &QMExcelCell_Set},
    {"setFontColor", &QMExcelCell_SetText<&IExcleCell::SetFontColor>},
    {"setFontName", &QMExcelCell_SetText<&IExcleCell::SetFontName>},
    {"setFontBold", &QMExcelCell_SetFontBold},
    {"setFontSize", &QMExcelCell_SetFontSize},
    {"setBackgroundColor", &QMExcelCell_SetText<&IExcleCell::SetBackgroundColor>},
    {"setTopBorderColor", &QMExcelCell_SetText<&IExcleCell::SetTopBorderColor>},
    {"setTopBorderStyle", &QMExcelCell_SetNamed<&GetBorderStyle, &IExcleCell::SetTopBorderStyle>},
    {"setBottomBorderColor", &QMExcelCell_SetText<&IExcleCell::SetBottomBorderColor>},
    {"setBottomBorderStyle", &QMExcelCell_SetNamed<&GetBorderStyle, &IExcleCell::SetBottomBorderStyle>},
    {"setLeftBorderColor", &QMExcelCell_SetText<&IExcleCell::SetLeftBorderColor>},
    {"setLeftBorderStyle", &QMExcelCell_SetNamed<&GetBorderStyle, &IExcleCell::SetLeftBorderStyle>},
    {"setRightBorderColor", &QMExcelCell_SetText<&IExcleCell::SetRightBorderColor>},
    {"setRightBorderStyle", &QMExcelCell_SetNamed<&GetBorderStyle, &IExcleCell::SetRightBorderStyle>},
    {"setDiagonalBorderColor", &QMExcelCell_SetText<&IExcleCell::SetDiagonalBorderColor>},
    {"setDiagonalBorderStyle", &QMExcelCell_SetNamed<&GetBorderStyle, &IExcleCell::SetDiagonalBorderStyle>},
    {"setDiagonalBorderShow", &QMExcelCell_SetDiagonalBorderShow},
    {"setAlignmentHorizontal", &QMExcelCell_SetNamed<&GetAlignmentHorizontal, &IExcleCell::SetAlignmentHorizontal>},
    {"setAlignmentVertical", &QMExcelCell_SetNamed<&GetAlignmentVertical, &IExcleCell::SetAlignmentVertical>},
};

template <size_t count>
bool RegisterClass(IQuillmar* engine, const char* name, NativeClassFunc init, NativeClassRelease release,
                   const Method (&methods)[count]) {
  if (!engine->RegisterQMClass(name, init, release, nullptr)) return false;
  for (const Method& method : methods) {
    if (!engine->RegisterQMClassFunc(name, method.name, method.handler, false)) return false;
  }
  return true;
}

// A refused registration (a class name taken) answers false, so the link
// fails visibly instead of every later call failing in silence.
bool Init(IQuillmar* engine) {
  return RegisterClass(engine, "Excel", &QMExcel_Init, &QMExcel_Release, kExcelMethods) &&
         RegisterClass(engine, "ExcelSheet", nullptr, &QMExcelSheet_Release, kSheetMethods) &&
         RegisterClass(engine, "ExcelCell", nullptr, &QMExcelCell_Release, kCellMethods);
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) { return Init(engine); }

}  // extern "C"
