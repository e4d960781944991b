// "List": the built-in doubly linked list of script values with one movable
// cursor.
//
// The cursor is a node of the list or the sentinel (on no element). Only the
// cursor methods and the removing methods move it; a foreach never does, but
// a loop's deletion that removes the cursor's own node moves it as pop would,
// so the cursor never points at a freed node. No subscripts: a list is walked
// with its cursor or a foreach.
#include "ContainerSupport.h"

namespace {
namespace QM_FILE_ID {

QMListStruct* StateOf(IClassObject* self) { return ContainerState<QMListStruct>(self); }

// Where the cursor goes when its node is removed by pop: to the new first
// node when the node was the first (the sentinel once the list is empty),
// else to the sentinel when it was the last, else to the previous node.
// Called before the node is unlinked.
QMListLink* CursorAfterPop(QMListStruct& list, QMListLink* removed) {
  if (removed == list.First()) return removed->next;
  if (removed == list.Last()) return &list.sentinel;
  return removed->prev;
}

// Unlinks the node and releases its value.
void RemoveNode(IQuillmar* engine, QMListStruct& list, QMListLink* link) {
  engine->ReleaseQMObject(list.Unlink(link));
}

// Iterates by node: insertions never invalidate a node, and the only removal
// a running loop allows is its own Del.
class QMListForEach final : public ContainerForEach {
 public:
  QMListForEach(IQuillmar* engine, QMListStruct& list, bool reverse)
      : ContainerForEach(engine, list.guard),
        m_list(list),
        m_index(reverse ? list.count - 1 : 0),
        m_node(reverse ? list.Last() : list.First()),
        m_reverse(reverse) {}

  bool Next() override {
    if (m_reverse) {
      if (m_node == m_list.First()) return false;
      --m_index;
      m_node = m_node->prev;
      return true;
    }
    if (m_list.IsSentinel(m_node)) return false;
    ++m_index;
    if (m_advance) {
      m_node = m_node->next;
    } else {
      m_advance = true;  // Del already stepped onto the following node
    }
    return !m_list.IsSentinel(m_node);
  }

  bool Del() override {
    if (m_list.IsSentinel(m_node)) return false;
    QMListLink* removed = m_node;
    if (m_reverse) {
      m_node = removed->next;
    } else if (removed == m_list.First()) {
      m_node = removed->next;
      m_index = 0;
      m_advance = false;
    } else {
      m_node = removed->prev;
    }
    if (m_list.cursor == removed) m_list.cursor = CursorAfterPop(m_list, removed);
    RemoveNode(m_engine, m_list, removed);
    return true;
  }

  IQMObject* GetKey() override { return m_engine->CreateQMObject(m_index); }
  IQMObject* GetValue() override {
    return m_list.IsSentinel(m_node) ? nullptr : QMListStruct::NodeOf(m_node)->value;
  }

 private:
  QMListStruct& m_list;
  int32_t m_index;
  QMListLink* m_node;
  const bool m_reverse;
  bool m_advance = true;  // false right after a forward Del of the first node
};

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

IQMObject* QMList_Init(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (StateOf(self) == nullptr) self->SetUserParm(new QMListStruct);  // freed by QMList_Release
  return nullptr;
}

constexpr NativeClassRelease QMList_Release = ReleaseContainer<QMListStruct>;
constexpr NativeForEachFunc QMList_ForEachBegin = BeginForEach<QMListStruct, QMListForEach>;

IQMObject* QMList_AddFirst(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (list != nullptr && value != nullptr) list->InsertBefore(list->First(), value);
  return nullptr;
}

IQMObject* QMList_AddLast(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (list != nullptr && value != nullptr) list->InsertBefore(&list->sentinel, value);
  return nullptr;
}

IQMObject* QMList_Begin(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || list->count == 0) return Bool(engine, false);
  list->cursor = list->First();
  return Bool(engine, true);
}

IQMObject* QMList_End(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || list->count == 0) return Bool(engine, false);
  list->cursor = list->Last();
  return Bool(engine, true);
}

IQMObject* QMList_Next(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || list->count < 2) return Bool(engine, false);
  list->cursor = list->cursor->next;
  return Bool(engine, !list->IsSentinel(list->cursor));
}

IQMObject* QMList_Fornt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  // In an empty list the first "node" is the sentinel, where the cursor is.
  if (list == nullptr || list->cursor == list->First()) return Bool(engine, false);
  list->cursor = list->cursor->prev;
  return Bool(engine, true);
}

IQMObject* QMList_Get(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || list->IsSentinel(list->cursor)) return nullptr;
  return QMListStruct::NodeOf(list->cursor)->value;
}

IQMObject* QMList_pop(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || RefusedWhileLooping(engine, list->guard, "pop", exceptionOut)) return nullptr;
  QMListLink* removed = list->cursor;
  if (list->IsSentinel(removed)) return nullptr;
  IQMObject* copy = engine->CloneQMObject(QMListStruct::NodeOf(removed)->value);
  list->cursor = CursorAfterPop(*list, removed);
  RemoveNode(engine, *list, removed);
  return copy;
}

IQMObject* QMList_InsertNext(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (list == nullptr || value == nullptr || list->IsSentinel(list->cursor)) return Bool(engine, false);
  list->InsertBefore(list->cursor->next, value);
  return Bool(engine, true);
}

IQMObject* QMList_InsertFornt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (list == nullptr || value == nullptr) return Bool(engine, false);
  // Before the cursor's node: at the front from the first node or in an
  // empty list, at the back from the sentinel.
  list->InsertBefore(list->cursor, value);
  return Bool(engine, true);
}

IQMObject* QMList_size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMListStruct* list = StateOf(self);
  return engine->CreateQMObject(list != nullptr ? list->count : 0);
}

// popFirst and popLast: the end node leaves; a cursor on it moves to the new
// end node (the sentinel once the list is empty).
IQMObject* PopEnd(IQuillmar* engine, IClassObject* self, bool first, IQMException*& exceptionOut) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || RefusedWhileLooping(engine, list->guard, first ? "popFirst" : "popLast", exceptionOut)) {
    return nullptr;
  }
  if (list->count == 0) return nullptr;
  QMListLink* removed = first ? list->First() : list->Last();
  IQMObject* copy = engine->CloneQMObject(QMListStruct::NodeOf(removed)->value);
  if (list->cursor == removed) list->cursor = first ? removed->next : removed->prev;
  RemoveNode(engine, *list, removed);
  return copy;
}

IQMObject* QMList_popFirst(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  return PopEnd(engine, self, true, exceptionOut);
}

IQMObject* QMList_popLast(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  return PopEnd(engine, self, false, exceptionOut);
}

IQMObject* QMList_clear(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr || RefusedWhileLooping(engine, list->guard, "clear", exceptionOut)) return nullptr;
  list->ReleaseAll(engine);
  return nullptr;
}

void QMList_gc(IGCList& out, IClassObject* self) {
  QMListStruct* list = StateOf(self);
  if (list == nullptr) return;
  for (QMListLink* link = list->First(); !list->IsSentinel(link); link = link->next) {
    out.AddQMObject(QMListStruct::NodeOf(link)->value);
  }
}

constexpr ContainerMethod kListMethods[] = {
    {"addFirst", QMList_AddFirst, true},     {"addLast", QMList_AddLast, true},
    {"begin", QMList_Begin, true},           {"end", QMList_End, true},
    {"next", QMList_Next, true},             {"fornt", QMList_Fornt, true},
    {"get", QMList_Get, false},              {"pop", QMList_pop, true},
    {"insertNext", QMList_InsertNext, true}, {"insertFornt", QMList_InsertFornt, true},
    {"size", QMList_size, false},            {"popFirst", QMList_popFirst, true},
    {"popLast", QMList_popLast, true},       {"clear", QMList_clear, true},
};

}  // namespace QM_FILE_ID
}  // namespace

void QMListStruct::InsertBefore(QMListLink* position, IQMObject* handle) {
  handle->PaintBlack();
  auto* node = new QMListNode;  // freed by Unlink
  node->value = handle;
  node->next = position;
  node->prev = position->prev;
  position->prev->next = node;
  position->prev = node;
  ++count;
}

IQMObject* QMListStruct::Unlink(QMListLink* link) {
  QMListNode* node = NodeOf(link);
  node->prev->next = node->next;
  node->next->prev = node->prev;
  IQMObject* value = node->value;
  delete node;
  --count;
  return value;
}

void QMListStruct::ReleaseAll(IQuillmar* engine) {
  while (count > 0) QM_FILE_ID::RemoveNode(engine, *this, First());
  cursor = &sentinel;
}

extern const ContainerClass kListClass{
    "List",
    QM_FILE_ID::QMList_Init,
    QM_FILE_ID::QMList_Release,
    QM_FILE_ID::QMList_ForEachBegin,
    QM_FILE_ID::kListMethods,
    nullptr,
    nullptr,
    QM_FILE_ID::QMList_gc,
    nullptr,
};
