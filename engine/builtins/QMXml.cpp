// "Xml", "XmlNode" and "XmlAttribute": an editable XML document model for
// scripts over pugixml (XmlDocument of the support library).
//
// One shared record per "Xml" object (XmlRecord) holds the document, its
// lock word, a generation number and the set of live node and attribute
// wrappers. The "Xml" state and every wrapper made from it hold a counted
// reference to the record, so a wrapper kept after its "Xml" object went
// still points into a living document.
//
// Invariants:
//  - every method takes the record's lock word: shared for queries,
//    exclusive for anything that changes the tree; a conflict raises the
//    sync exception at once, never waits;
//  - a wrapper is valid only while its generation equals the record's;
//    loadFile raises the generation, so wrappers of the old tree turn into
//    empty handles;
//  - before a subtree is removed every live wrapper inside it is emptied
//    (under the exclusive lock and the wrapper set's lock), so no wrapper
//    ever holds a freed pugixml node or attribute;
//  - an attribute wrapper remembers the node it belongs to, which is how a
//    subtree removal finds it;
//  - an object made with new XmlNode() or new XmlAttribute() has no state
//    and behaves as an empty handle.
//
// The record holds no script values, so it needs no collector hook; the
// wrapper set has a mutex of its own because wrappers are made under the
// shared lock by several threads and released by the collector's thread.
#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "InterpreterPools.h"
#include "LockWord.h"
#include "QMException.h"
#include "QMExtend.h"
#include "QMString.h"
#include "XmlExtra.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kXml = "Xml";
constexpr const char* kNode = "XmlNode";
constexpr const char* kAttribute = "XmlAttribute";

struct XmlHandle;

// The document shared by an "Xml" object and every wrapper made from it.
struct XmlRecord {
  XmlDocument document;
  LockWord lock;
  uint32_t generation = 0;  // raised by loadFile; written under the exclusive lock only
  std::mutex wrappersLock;  // guards wrappers
  std::unordered_set<XmlHandle*> wrappers;
};

// The native state of all three classes.
struct XmlHandle {
  std::shared_ptr<XmlRecord> record;  // null: an empty handle
  uint32_t generation = 0;            // the record's generation when it was made
  bool isDocument = false;            // the "Xml" object itself
  pugi::xml_node node;                // a node; for an attribute, the node it belongs to
  pugi::xml_attribute attribute;
};

XmlHandle* StateOf(IClassObject* self) {
  return self != nullptr ? static_cast<XmlHandle*>(self->GetUserParm()) : nullptr;
}

bool IsClass(IClassObject* object, const char* name) {
  return object != nullptr && std::string_view(object->GetQMClassName()) == name;
}

// A method's view of its object: the record locked for the call, and the
// node or attribute the object stands for (empty when it has none or no
// longer has one).
class Access {
 public:
  Access(IQuillmar* engine, IClassObject* self, bool exclusive, IQMException*& exceptionOut)
      : m_handle(StateOf(self)) {
    if (m_handle == nullptr || m_handle->record == nullptr) return;
    QuillmarVM3* vm = AsBuiltinEngine(engine)->GetVM();
    LockWord& word = m_handle->record->lock;
    if (vm != nullptr) {
      if (exclusive) {
        m_exclusive = word.TryExclusive(LockOwnerOf(*vm));
        m_refused = !m_exclusive;
      } else {
        m_shared = word.TryShared(LockOwnerOf(*vm));
        m_refused = m_shared == SharedHold::kRefused;
      }
    } else {
      m_refused = true;
    }
    if (m_refused) RaiseSyncError(exceptionOut, self->GetQMClassName(), QMSyncException::kObjectMethod);
  }
  ~Access() {
    if (m_refused || m_handle == nullptr || m_handle->record == nullptr) return;
    if (m_exclusive) {
      m_handle->record->lock.ReleaseExclusive();
    } else {
      m_handle->record->lock.ReleaseShared(m_shared);
    }
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  bool Refused() const { return m_refused; }
  const std::shared_ptr<XmlRecord>& Record() const { return m_handle->record; }
  bool Valid() const {
    return m_handle != nullptr && m_handle->record != nullptr &&
           (m_handle->isDocument || m_handle->generation == m_handle->record->generation);
  }
  pugi::xml_node Node() const {
    if (!Valid()) return pugi::xml_node();
    return m_handle->isDocument ? static_cast<pugi::xml_node>(m_handle->record->document) : m_handle->node;
  }
  pugi::xml_attribute Attribute() const { return Valid() ? m_handle->attribute : pugi::xml_attribute(); }
  XmlRecord* RecordOrNull() const { return Valid() ? m_handle->record.get() : nullptr; }

 private:
  XmlHandle* m_handle;
  bool m_refused = false;
  bool m_exclusive = false;
  SharedHold m_shared = SharedHold::kRefused;
};

// The node of an argument that is an object of class name and belongs to
// the same document; an empty node otherwise.
pugi::xml_node NodeArgument(IClassObject* object, const XmlRecord* record) {
  const XmlHandle* handle = StateOf(object);
  if (handle == nullptr || handle->record.get() != record || record == nullptr) return pugi::xml_node();
  if (handle->generation != record->generation) return pugi::xml_node();
  return handle->node;
}

pugi::xml_attribute AttributeArgument(IClassObject* object, const XmlRecord* record) {
  const XmlHandle* handle = StateOf(object);
  if (handle == nullptr || handle->record.get() != record || record == nullptr) return pugi::xml_attribute();
  if (handle->generation != record->generation) return pugi::xml_attribute();
  return handle->attribute;
}

// A new wrapper object of className; registered with its record unless it
// is empty.
IQMObject* Wrap(IQuillmar* engine, const char* className, XmlRecord* record, const std::shared_ptr<XmlRecord>& owner,
                pugi::xml_node node, pugi::xml_attribute attribute) {
  IQMObject* object = engine->CreateQMClassObject(className, 0);
  if (object == nullptr) return nullptr;
  auto* handle = new XmlHandle;  // freed by XmlRelease
  const bool empty = record == nullptr || (attribute.empty() && (node.empty() || className == kAttribute));
  if (!empty) {
    handle->record = owner;
    handle->generation = record->generation;
    handle->node = node;
    handle->attribute = attribute;
    std::lock_guard<std::mutex> hold(record->wrappersLock);
    record->wrappers.insert(handle);
  }
  object->ClassObjValue()->SetUserParm(handle);
  return object;
}

IQMObject* WrapNode(IQuillmar* engine, const Access& access, pugi::xml_node node) {
  XmlRecord* record = access.RecordOrNull();
  return Wrap(engine, kNode, record, record != nullptr ? access.Record() : nullptr, node, pugi::xml_attribute());
}

IQMObject* WrapAttribute(IQuillmar* engine, const Access& access, pugi::xml_node owner, pugi::xml_attribute attr) {
  XmlRecord* record = access.RecordOrNull();
  return Wrap(engine, kAttribute, record, record != nullptr ? access.Record() : nullptr, owner, attr);
}

bool InSubtree(pugi::xml_node node, pugi::xml_node root) {
  for (pugi::xml_node at = node; at; at = at.parent()) {
    if (at == root) return true;
  }
  return false;
}

// Empties every live wrapper inside the subtree at root, which is about to
// be removed. The caller holds the record's exclusive lock.
void EmptyWrappersIn(XmlRecord& record, pugi::xml_node root) {
  std::lock_guard<std::mutex> hold(record.wrappersLock);
  for (XmlHandle* handle : record.wrappers) {
    if (handle->node && InSubtree(handle->node, root)) {
      handle->node = pugi::xml_node();
      handle->attribute = pugi::xml_attribute();
    }
  }
}

void EmptyWrappersOf(XmlRecord& record, pugi::xml_attribute attribute) {
  std::lock_guard<std::mutex> hold(record.wrappersLock);
  for (XmlHandle* handle : record.wrappers) {
    if (handle->attribute == attribute) handle->attribute = pugi::xml_attribute();
  }
}

IQMObject* Text(IQuillmar* engine, const char* text) { return engine->CreateQMObject(text != nullptr ? text : ""); }

// A writer that keeps what it is given while the text stays within keep
// bytes and only counts it from then on; a text that passes the longest
// string stops the print (ThrowTextTooLong) there.
class BoundedXmlWriter final : public pugi::xml_writer {
 public:
  BoundedXmlWriter(std::string& out, size_t keep) : m_out(out), m_keep(keep) {}
  void write(const void* data, size_t size) override {
    if (size > kQMStringMaxLength - m_total) ThrowTextTooLong();
    m_total += size;
    if (m_total <= m_keep) m_out.append(static_cast<const char*>(data), size);
  }
  size_t Total() const { return m_total; }

 private:
  std::string& m_out;
  size_t m_keep;
  size_t m_total = 0;
};

// Text kept by the first print of PrintedText.
constexpr size_t kKeptOnFirstPrint = size_t{16} << 20;

// The text print writes (through the writer it is given), as a string. The
// indentation of a deep document grows with the square of its depth (a
// 700 KB document 100,000 levels deep prints as 10 GB), so the text is never
// built beyond what it can be: the first print keeps kKeptOnFirstPrint bytes
// and counts the rest; a longer text that still fits the longest string is
// printed again into room of its size, and one that does not raises
// MemoryException as soon as the count passes the limit. The document does
// not change in between: the caller holds its lock.
template <typename Print>
IQMObject* PrintedText(IQuillmar* engine, Print print) {
  std::string text;
  BoundedXmlWriter first(text, kKeptOnFirstPrint);
  print(first);
  if (first.Total() > text.size()) {
    std::string().swap(text);
    text.reserve(first.Total());
    BoundedXmlWriter whole(text, SIZE_MAX);
    print(whole);
  }
  return NewStringResult(engine, text);
}

// Sets an attribute's value from a script value; false (nothing set) for
// types that have no text here.
bool SetFromValue(pugi::xml_attribute attribute, const IQMObject* value) {
  if (value == nullptr) return false;
  switch (value->Type()) {
    case QM_TYPE_INT: return attribute.set_value(value->IntVal());
    case QM_TYPE_UINT: return attribute.set_value(static_cast<unsigned int>(value->IntVal()));
    case QM_TYPE_LONG: return attribute.set_value(static_cast<long long>(value->LongVal()));
    case QM_TYPE_FLOAT: return attribute.set_value(value->FloatVal());
    case QM_TYPE_BOOL: return attribute.set_value(value->BoolVal());
    case QM_TYPE_STRING: return attribute.set_value(value->StringVal());
    default: return false;
  }
}

bool HasTextValue(const IQMObject* value) {
  if (value == nullptr) return false;
  const int32_t type = value->Type();
  return type != QM_TYPE_NULL && type != QM_TYPE_CLASS_OBJECT && type != QM_TYPE_FUNCTION;
}

// ---- initialiser and release ----

IQMObject* XmlInit(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  auto* handle = new XmlHandle;  // freed by XmlRelease
  handle->record = std::make_shared<XmlRecord>();
  handle->isDocument = true;
  self->SetUserParm(handle);
  const char* text = ArgText(args, 0);
  if (text == nullptr) return nullptr;
  const pugi::xml_parse_result parsed = handle->record->document.load_string(text);
  if (!parsed) return RaiseError(engine, exceptionOut, "XmlException", "%s", parsed.description());
  return nullptr;
}

void XmlRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  XmlHandle* handle = StateOf(self);
  if (phase != 1 || handle == nullptr) return;
  if (handle->record != nullptr && !handle->isDocument) {
    std::lock_guard<std::mutex> hold(handle->record->wrappersLock);
    handle->record->wrappers.erase(handle);
  }
  delete handle;
  self->SetUserParm(nullptr);
}

// ---- document ----

IQMObject* LoadFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  Access access(engine, self, true, exceptionOut);
  if (access.Refused()) return nullptr;
  const char* path = ArgText(args, 0);
  XmlRecord* record = access.RecordOrNull();
  if (path == nullptr || record == nullptr) return engine->CreateQMObject(false);
  ++record->generation;
  return engine->CreateQMObject(static_cast<bool>(record->document.load_file(path)));
}

IQMObject* SaveFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  Access access(engine, self, false, exceptionOut);
  const char* path = ArgText(args, 0);
  if (!access.Refused() && path != nullptr && access.RecordOrNull() != nullptr) {
    (void)access.RecordOrNull()->document.save_file(path);
  }
  return nullptr;
}

IQMObject* DocumentToXmlString(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  Access access(engine, self, false, exceptionOut);
  if (access.Refused()) return nullptr;
  const XmlRecord* record = access.RecordOrNull();
  if (record == nullptr) return Text(engine, "");
  return PrintedText(engine, [record](pugi::xml_writer& writer) { record->document.save_text(writer); });
}

// ---- children ----

// Whether text is an XML name, so that written out it stays one name: a
// letter, '_' or ':' first, then letters, digits, '-', '.', '_' and ':'.
// Bytes from 0x80 up (UTF-8 sequences) pass in any position.
bool IsXmlName(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* at = text; *at != '\0'; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool inner = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!start && !(inner && at != text)) return false;
  }
  return true;
}

// The name argument of the methods that create or rename: null when it is
// missing or no XML name.
const char* NameArg(IQMObjectList& args) {
  const char* name = ArgText(args, 0);
  return IsXmlName(name) ? name : nullptr;
}

// The first node path names from start, as pugixml's first_element_by_path
// finds it (segments between delimiters, "." the node itself, ".." its
// parent, a leading delimiter from the document root, a named segment any
// child of that name, trying the next such child when the rest of the path
// fails below one), but walked with a stack of its own: the path is outside
// input and its length must not decide the depth of the call stack.
pugi::xml_node FirstNodeByPath(pugi::xml_node start, const char* path, char delimiter) {
  if (!start || path[0] == '\0') return start;
  pugi::xml_node context = start;
  if (path[0] == delimiter) {
    context = context.root();
    ++path;
  }
  // A named segment's child being tried, the segment, and the path after it.
  struct Choice {
    pugi::xml_node child;
    std::string_view segment;
    const char* rest;
  };
  auto named = [](pugi::xml_node from, std::string_view segment) {
    while (from && std::string_view(from.name()) != segment) from = from.next_sibling();
    return from;
  };
  std::vector<Choice> choices;
  const char* at = path;
  for (;;) {
    if (context) {
      while (*at == delimiter) ++at;
      const char* end = at;
      while (*end != '\0' && *end != delimiter) ++end;
      const std::string_view segment(at, static_cast<size_t>(end - at));
      at = end;
      if (segment.empty()) return context;
      if (segment == ".") continue;
      if (segment == "..") {
        context = context.parent();
        continue;
      }
      context = named(context.first_child(), segment);
      if (context) {
        choices.push_back(Choice{context, segment, at});
        continue;
      }
    }
    // A dead end: the latest named segment tries its next child of that name.
    for (;;) {
      if (choices.empty()) return pugi::xml_node();
      Choice& choice = choices.back();
      choice.child = named(choice.child.next_sibling(), choice.segment);
      if (choice.child) {
        context = choice.child;
        at = choice.rest;
        break;
      }
      choices.pop_back();
    }
  }
}

template <bool Exclusive, typename Body>
IQMObject* OnNode(IQuillmar* engine, IClassObject* self, IQMException*& exceptionOut, Body body) {
  Access access(engine, self, Exclusive, exceptionOut);
  if (access.Refused()) return nullptr;
  return body(access, access.Node());
}

IQMObject* FindChild(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapNode(engine, a, n.child(name)) : nullptr;
  });
}

IQMObject* FindChildByPath(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* path = ArgText(args, 0);
  const char* delimiter = ArgText(args, 1);
  const char separator = delimiter != nullptr && delimiter[0] != '\0' ? delimiter[0] : '/';
  return OnNode<false>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return path != nullptr ? WrapNode(engine, a, FirstNodeByPath(n, path, separator)) : nullptr;
  });
}

IQMObject* AppendChild(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapNode(engine, a, n.append_child(name)) : nullptr;
  });
}

IQMObject* PrependChild(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapNode(engine, a, n.prepend_child(name)) : nullptr;
  });
}

template <bool After>
IQMObject* InsertChild(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  IClassObject* where = ArgObject(args, 1);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    if (name == nullptr || !IsClass(where, kNode)) return nullptr;
    const pugi::xml_node at = NodeArgument(where, a.RecordOrNull());
    const pugi::xml_node made = !at ? pugi::xml_node()
                                    : (After ? n.insert_child_after(name, at) : n.insert_child_before(name, at));
    return WrapNode(engine, a, made);
  });
}

IQMObject* RemoveChild(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  IClassObject* object = ArgObject(args, 0);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    XmlRecord* record = a.RecordOrNull();
    if (record == nullptr) return nullptr;
    pugi::xml_node child;
    if (name != nullptr) {
      child = n.child(name);
    } else if (IsClass(object, kNode)) {
      child = NodeArgument(object, record);
    }
    if (!child || child.parent() != n) return nullptr;
    EmptyWrappersIn(*record, child);
    n.remove_child(child);
    return nullptr;
  });
}

IQMObject* AppendXmlString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  return OnNode<true>(engine, self, out, [&](const Access&, pugi::xml_node n) -> IQMObject* {
    if (bytes != nullptr && n) (void)n.append_buffer(bytes, static_cast<size_t>(length));
    return nullptr;
  });
}

IQMObject* FirstChild(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out,
                       [&](const Access& a, pugi::xml_node n) { return WrapNode(engine, a, n.first_child()); });
}

IQMObject* LastChild(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out,
                       [&](const Access& a, pugi::xml_node n) { return WrapNode(engine, a, n.last_child()); });
}

IQMObject* NextChild(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    const pugi::xml_node next = n.next_sibling();
    return next ? WrapNode(engine, a, next) : nullptr;
  });
}

// ---- the node's own text ----

IQMObject* GetName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) { return Text(engine, n.name()); });
}

IQMObject* NodeToXmlString(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) {
    return PrintedText(engine, [n](pugi::xml_writer& writer) { XmlNodePrint(n, writer); });
  });
}

IQMObject* GetValue(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out,
                       [&](const Access&, pugi::xml_node n) { return Text(engine, n.first_child().value()); });
}

// The text becomes N's first child when that is character data of the
// wanted kind; a first child of the other text kind is replaced; otherwise
// a new text child is appended.
IQMObject* SetValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* text = ArgText(args, 0);
  const IQMObject* cdata = args.GetQMObject(1);
  const pugi::xml_node_type wanted = cdata != nullptr && cdata->BoolVal() ? pugi::node_cdata : pugi::node_pcdata;
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    XmlRecord* record = a.RecordOrNull();
    if (text == nullptr || !n || record == nullptr) return nullptr;
    pugi::xml_node first = n.first_child();
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
      if (first.type() == wanted) {
        first.set_value(text);
        return nullptr;
      }
      EmptyWrappersIn(*record, first);
      n.remove_child(first);
    }
    n.append_child(wanted).set_value(text);
    return nullptr;
  });
}

// ---- attributes of a node ----

IQMObject* GetAttributeInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) {
    return engine->CreateQMObject(static_cast<int32_t>(name != nullptr ? n.attribute(name).as_int(0) : 0));
  });
}

IQMObject* GetAttributeUInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) {
    return name != nullptr ? engine->CreateQMObject(static_cast<uint32_t>(n.attribute(name).as_uint(0)))
                           : engine->CreateQMObject(int32_t{0});
  });
}

IQMObject* GetAttributeFloat(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) {
    return engine->CreateQMObject(name != nullptr ? n.attribute(name).as_float(0.0f) : 0.0f);
  });
}

IQMObject* GetAttributeString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access&, pugi::xml_node n) {
    return name != nullptr ? Text(engine, n.attribute(name).as_string("")) : engine->CreateQMObject(int32_t{0});
  });
}

IQMObject* AddAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  const IQMObject* value = args.GetQMObject(1);
  return OnNode<true>(engine, self, out, [&](const Access&, pugi::xml_node n) -> IQMObject* {
    if (name != nullptr && n && HasTextValue(value)) SetFromValue(n.append_attribute(name), value);
    return nullptr;
  });
}

IQMObject* RemoveAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    XmlRecord* record = a.RecordOrNull();
    if (name == nullptr || record == nullptr) return nullptr;
    const pugi::xml_attribute attribute = n.attribute(name);
    if (!attribute) return nullptr;
    EmptyWrappersOf(*record, attribute);
    n.remove_attribute(attribute);
    return nullptr;
  });
}

IQMObject* AppendAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapAttribute(engine, a, n, n.append_attribute(name)) : nullptr;
  });
}

IQMObject* PrependAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapAttribute(engine, a, n, n.prepend_attribute(name)) : nullptr;
  });
}

template <bool After>
IQMObject* InsertAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  IClassObject* where = ArgObject(args, 1);
  return OnNode<true>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    if (name == nullptr || !IsClass(where, kAttribute)) return nullptr;
    const pugi::xml_attribute at = AttributeArgument(where, a.RecordOrNull());
    const pugi::xml_attribute made =
        !at ? pugi::xml_attribute() : (After ? n.insert_attribute_after(name, at) : n.insert_attribute_before(name, at));
    return WrapAttribute(engine, a, n, made);
  });
}

IQMObject* GetAttribute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = ArgText(args, 0);
  return OnNode<false>(engine, self, out, [&](const Access& a, pugi::xml_node n) -> IQMObject* {
    return name != nullptr ? WrapAttribute(engine, a, n, n.attribute(name)) : nullptr;
  });
}

IQMObject* FirstAttribute(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out, [&](const Access& a, pugi::xml_node n) {
    return WrapAttribute(engine, a, n, n.first_attribute());
  });
}

IQMObject* LastAttribute(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out,
                       [&](const Access& a, pugi::xml_node n) { return WrapAttribute(engine, a, n, n.last_attribute()); });
}

IQMObject* NodeIsEmpty(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnNode<false>(engine, self, out,
                       [&](const Access&, pugi::xml_node n) { return engine->CreateQMObject(n.empty()); });
}

// ---- XmlAttribute ----

template <bool Exclusive, typename Body>
IQMObject* OnAttribute(IQuillmar* engine, IClassObject* self, IQMException*& exceptionOut, Body body) {
  Access access(engine, self, Exclusive, exceptionOut);
  if (access.Refused()) return nullptr;
  return body(access, access.Attribute());
}

IQMObject* AttributeSetValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const IQMObject* value = args.GetQMObject(0);
  return OnAttribute<true>(engine, self, out, [&](const Access&, pugi::xml_attribute attr) -> IQMObject* {
    if (attr) (void)SetFromValue(attr, value);
    return nullptr;
  });
}

IQMObject* AttributeSetName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& out) {
  const char* name = NameArg(args);
  return OnAttribute<true>(engine, self, out, [&](const Access&, pugi::xml_attribute attr) -> IQMObject* {
    if (attr && name != nullptr) (void)attr.set_name(name);
    return nullptr;
  });
}

IQMObject* AttributeName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out,
                            [&](const Access&, pugi::xml_attribute attr) { return Text(engine, attr.name()); });
}

IQMObject* AttributeValue(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out,
                            [&](const Access&, pugi::xml_attribute attr) { return Text(engine, attr.value()); });
}

IQMObject* AttributeNext(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  const XmlHandle* handle = StateOf(self);
  return OnAttribute<false>(engine, self, out, [&](const Access& a, pugi::xml_attribute attr) -> IQMObject* {
    const pugi::xml_attribute next = attr.next_attribute();
    return next ? WrapAttribute(engine, a, handle->node, next) : nullptr;
  });
}

IQMObject* AttributeAsInt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out, [&](const Access&, pugi::xml_attribute attr) {
    return engine->CreateQMObject(static_cast<int32_t>(attr.as_int(0)));
  });
}

IQMObject* AttributeAsUInt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out, [&](const Access&, pugi::xml_attribute attr) {
    return engine->CreateQMObject(static_cast<uint32_t>(attr.as_uint(0)));
  });
}

IQMObject* AttributeAsFloat(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out,
                            [&](const Access&, pugi::xml_attribute attr) { return engine->CreateQMObject(attr.as_float(0.0f)); });
}

IQMObject* AttributeIsEmpty(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& out) {
  return OnAttribute<false>(engine, self, out,
                            [&](const Access&, pugi::xml_attribute attr) { return engine->CreateQMObject(attr.empty()); });
}

// The node methods "Xml" shares with "XmlNode", applied to the document.
constexpr NativeMethodEntry kSharedNodeMethods[] = {
    {"findChild", &FindChild, false},
    {"findChildByPath", &FindChildByPath, false},
    {"appendChild", &AppendChild, false},
    {"prependChild", &PrependChild, false},
    {"insertChildAfter", &InsertChild<true>, false},
    {"insertChildBefore", &InsertChild<false>, false},
    {"removeChild", &RemoveChild, false},
    {"appendXmlString", &AppendXmlString, false},
    {"firstChild", &FirstChild, false},
    {"lastChild", &LastChild, false},
};

constexpr NativeMethodEntry kDocumentMethods[] = {
    {"loadFile", &LoadFile, false},
    {"saveFile", &SaveFile, false},
    {"toXmlString", &DocumentToXmlString, false},
};

constexpr NativeMethodEntry kNodeMethods[] = {
    {"nextChild", &NextChild, false},
    {"getName", &GetName, false},
    {"toXmlString", &NodeToXmlString, false},
    {"getValue", &GetValue, false},
    {"setValue", &SetValue, false},
    {"getAttributeInt", &GetAttributeInt, false},
    {"getAttributeUInt", &GetAttributeUInt, false},
    {"getAttributeFloat", &GetAttributeFloat, false},
    {"getAttributeString", &GetAttributeString, false},
    {"addAttribute", &AddAttribute, false},
    {"removeAttribute", &RemoveAttribute, false},
    {"appendAttribute", &AppendAttribute, false},
    {"prependAttribute", &PrependAttribute, false},
    {"insertAttributeAfter", &InsertAttribute<true>, false},
    {"insertAttributeBefore", &InsertAttribute<false>, false},
    {"getAttribute", &GetAttribute, false},
    {"firstAttribute", &FirstAttribute, false},
    {"lastAttribute", &LastAttribute, false},
    {"isEmpty", &NodeIsEmpty, false},
};

constexpr NativeMethodEntry kAttributeMethods[] = {
    {"setValue", &AttributeSetValue, false}, {"setName", &AttributeSetName, false},
    {"name", &AttributeName, false},         {"value", &AttributeValue, false},
    {"next", &AttributeNext, false},         {"asInt", &AttributeAsInt, false},
    {"asUInt", &AttributeAsUInt, false},     {"asFloat", &AttributeAsFloat, false},
    {"isEmpty", &AttributeIsEmpty, false},
};

}  // namespace QM_FILE_ID
}  // namespace

// Every method takes the object's own lock word in the shared form: the
// document's lock word, which all objects of one document share, is what
// serialises changes to the tree.
void RegisterXml(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  (void)engine->RegisterQMClass(kXml, &XmlInit, &XmlRelease, nullptr);
  RegisterMethods(engine, kXml, kSharedNodeMethods);
  RegisterMethods(engine, kXml, kDocumentMethods);
  (void)engine->RegisterQMClass(kNode, nullptr, &XmlRelease, nullptr);
  RegisterMethods(engine, kNode, kSharedNodeMethods);
  RegisterMethods(engine, kNode, kNodeMethods);
  (void)engine->RegisterQMClass(kAttribute, nullptr, &XmlRelease, nullptr);
  RegisterMethods(engine, kAttribute, kAttributeMethods);
}
