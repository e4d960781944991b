// Json: the engine's JSON document model and its text reader and writer.
//
// A document is a tree of reference-counted nodes of one class family. Every
// node answers the whole virtual interface of JsonObject: an operation that
// does not fit the node's kind gives a neutral answer (null, 0, false or an
// empty string), so callers never cast. The virtual operations are called by
// slot from code compiled into other deliverables, so their order below is
// fixed and must not change.
//
// Ownership. A node is born with one reference. A container holds exactly one
// reference on each child; a node made by an add, push or set operation is
// owned by the container that received it, a node made by a factory or by the
// reader is owned by the caller. Release() drops one reference and destroys
// the node at zero; destroying a container releases its children (members in
// key order, elements in index order), so a subtree lives on while anybody
// else holds it. Destruction of deep trees is iterative: no call-stack depth
// grows with the depth of a document. There are no parent pointers; one node
// may be shared by several holders.
//
// Concurrency. Reference counts change only atomically, so any thread may
// hold and release references. The tree itself has no lock: a container may
// be read by several threads but written by one thread with no reader, and the
// try-lock word of objects and arrays (TryLockWord.h) is how callers keep to
// that. Nothing ever waits on the word: a refusal is final for that call.
//
// Text. The reader is lenient and builds the tree without recursion from
// explicit stacks; it answers what it has built at the first token it cannot
// place. The writer is compact (no blanks), iterative, and writes object
// members in descending byte order of their keys.
#ifndef QM_COMMON_JSON_H
#define QM_COMMON_JSON_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TryLockWord.h"

namespace QM_CUSTOM_JSON {

static_assert(sizeof(long long) == 8, "JSON integers are 64 bits");

// Type codes of the nodes.
enum JsonType : int32_t {
  JSON_TYPE_NULL = 0,
  JSON_TYPE_NUMBER = 1,
  JSON_TYPE_STRING = 2,
  JSON_TYPE_BOOL = 3,
  JSON_TYPE_OBJECT = 4,
  JSON_TYPE_ARRAY = 5,
};

class JsonObject;
// The nodes already met during one deep copy (membership by address only).
using JsonSeenSet = std::set<JsonObject*>;

// The interface of every node, and by itself the JSON null.
class JsonObject {
 public:
  JsonObject() : JsonObject(JSON_TYPE_NULL) {}
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Slots 0-1. Use Release() rather than delete on a node that others may hold.
  virtual ~JsonObject();

  virtual JsonObject* GetArrayValue(unsigned int i) const;                  // 2
  virtual JsonObject* GetValue(const char* key) const;                      // 3
  virtual const char* AsString() const;                                     // 4
  virtual int AsInt() const;                                                // 5
  virtual long long AsLong() const;                                         // 6
  virtual double AsDouble() const;                                          // 7
  virtual bool AsBool() const;                                              // 8
  // Every kind answers true; callers tell null apart by the type code.
  virtual bool IsNull() const;                                              // 9
  virtual int Size() const;                                                 // 10

  // Keyed adds (objects): answer the node placed in the tree, or null when
  // nothing was placed (the key exists, or the receiver is no object).
  virtual JsonObject* AddString(std::string key, std::string value);        // 11
  virtual JsonObject* AddInt(std::string key, int value);                   // 12
  virtual JsonObject* AddDouble(std::string key, double value);             // 13
  virtual JsonObject* AddLong(std::string key, long long value);            // 14
  virtual JsonObject* AddBool(std::string key, bool value);                 // 15
  virtual JsonObject* AddObject(std::string key);                           // 16
  virtual JsonObject* AddArray(std::string key);                            // 17
  // Deep copy of other under key; nodes in seen are left out of the copy and
  // every node copied joins seen. Null when other is null or the receiver.
  virtual JsonObject* AddOtherJson(std::string key, JsonObject* other, JsonSeenSet& seen);  // 18

  // Keyed replacement (objects): remove the key if present, then add.
  virtual JsonObject* SetString(std::string key, std::string value);        // 19
  virtual JsonObject* SetInt(std::string key, int value);                   // 20
  virtual JsonObject* SetDouble(std::string key, double value);             // 21
  virtual JsonObject* SetLong(std::string key, long long value);            // 22
  virtual JsonObject* SetBool(std::string key, bool value);                 // 23
  // Null, and nothing changes, when other is null or the receiver itself.
  virtual JsonObject* SetOtherObject(std::string key, JsonObject* other);   // 24

  // Appends (arrays): answer the new element, or null on another kind.
  virtual JsonObject* PushString(std::string value);                        // 25
  virtual JsonObject* PushInt(int value);                                   // 26
  virtual JsonObject* PushDouble(double value);                             // 27
  virtual JsonObject* PushLong(long long value);                            // 28
  virtual JsonObject* PushBool(bool value);                                 // 29
  virtual JsonObject* PushObject();                                         // 30
  virtual JsonObject* PushArray();                                          // 31
  virtual JsonObject* PushOtherJson(JsonObject* other, JsonSeenSet& seen);  // 32

  // Indexed replacement (arrays): null and no change when i >= Size().
  virtual JsonObject* SetString(unsigned int i, std::string value);         // 33
  virtual JsonObject* SetInt(unsigned int i, int value);                    // 34
  virtual JsonObject* SetDouble(unsigned int i, double value);              // 35
  virtual JsonObject* SetLong(unsigned int i, long long value);             // 36
  virtual JsonObject* SetBool(unsigned int i, bool value);                  // 37
  virtual JsonObject* SetOtherObject(unsigned int i, JsonObject* other);    // 38
  // Does nothing and answers null in every class.
  virtual JsonObject* SetArrayValue(unsigned int i, JsonObject* value);     // 39

  // Try-lock of objects and arrays; scalars always succeed.
  virtual bool BeginRead();                                                 // 40
  virtual void EndRead();                                                   // 41
  virtual bool BeginWrite();                                                // 42
  virtual void EndWrite();                                                  // 43

  virtual JsonObject* operator[](unsigned int i) const;                     // 44
  // Takes over the caller's reference on child in every case: kept in the
  // tree on success; released when the key exists or the receiver is no
  // object (false).
  virtual bool AddJsonObject(std::string key, JsonObject* child);           // 45
  // Appends child to an array, taking over the caller's reference (true).
  // Any other kind leaves child untouched and the caller's (false).
  virtual bool PushJsonObj(JsonObject* child);                              // 46
  // Every kind answers an empty string; text comes from Json::CreateString.
  virtual std::string ToString() const;                                     // 47

  int32_t GetType() const { return m_type; }
  bool IsContainer() const { return m_type == JSON_TYPE_OBJECT || m_type == JSON_TYPE_ARRAY; }
  // One more reference.
  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  // One reference less; the node is destroyed when none remains.
  void Release();

 protected:
  explicit JsonObject(int32_t type) : m_type(type), m_refCount(1) {}

 private:
  int32_t m_type;                    // JsonType, fixed for the node's life
  std::atomic<int32_t> m_refCount;   // holders of the node; starts at 1
};

// A JSON object: unique keys in byte-wise ascending order (bytes compared as
// unsigned, a prefix before every longer key that starts with it).
class JsonObjectMap : public JsonObject {
 public:
  // std::less<> lets lookups take a key without building a std::string.
  using Members = std::map<std::string, JsonObject*, std::less<>>;

  JsonObjectMap() : JsonObject(JSON_TYPE_OBJECT) {}
  ~JsonObjectMap() override;

  using JsonObject::SetString;
  using JsonObject::SetInt;
  using JsonObject::SetDouble;
  using JsonObject::SetLong;
  using JsonObject::SetBool;
  using JsonObject::SetOtherObject;

  JsonObject* GetValue(const char* key) const override;
  int Size() const override;
  JsonObject* AddString(std::string key, std::string value) override;
  JsonObject* AddInt(std::string key, int value) override;
  JsonObject* AddDouble(std::string key, double value) override;
  JsonObject* AddLong(std::string key, long long value) override;
  JsonObject* AddBool(std::string key, bool value) override;
  JsonObject* AddObject(std::string key) override;
  JsonObject* AddArray(std::string key) override;
  JsonObject* AddOtherJson(std::string key, JsonObject* other, JsonSeenSet& seen) override;
  JsonObject* SetString(std::string key, std::string value) override;
  JsonObject* SetInt(std::string key, int value) override;
  JsonObject* SetDouble(std::string key, double value) override;
  JsonObject* SetLong(std::string key, long long value) override;
  JsonObject* SetBool(std::string key, bool value) override;
  JsonObject* SetOtherObject(std::string key, JsonObject* other) override;
  bool BeginRead() override { return m_lock.BeginRead(); }
  void EndRead() override { m_lock.EndRead(); }
  bool BeginWrite() override { return m_lock.BeginWrite(); }
  void EndWrite() override { m_lock.EndWrite(); }
  bool AddJsonObject(std::string key, JsonObject* child) override;

  // Releases the member's reference and erases it; false when key is absent.
  bool RemoveObject(std::string key);
  // The members, for readers that walk the object (the writer).
  const Members& GetMembers() const { return m_members; }

 private:
  // Adds a node made here under key; the node when placed, else null.
  JsonObject* AddMade(std::string&& key, JsonObject* node);

  Members m_members;  // one reference held on each child
  TryLockWord m_lock;  // see the file comment
};

// A JSON array: elements in insertion order.
class JsonObjectArr : public JsonObject {
 public:
  JsonObjectArr() : JsonObject(JSON_TYPE_ARRAY) {}
  ~JsonObjectArr() override;

  using JsonObject::SetString;
  using JsonObject::SetInt;
  using JsonObject::SetDouble;
  using JsonObject::SetLong;
  using JsonObject::SetBool;
  using JsonObject::SetOtherObject;

  JsonObject* GetArrayValue(unsigned int i) const override;
  int Size() const override;
  JsonObject* PushString(std::string value) override;
  JsonObject* PushInt(int value) override;
  JsonObject* PushDouble(double value) override;
  JsonObject* PushLong(long long value) override;
  JsonObject* PushBool(bool value) override;
  JsonObject* PushObject() override;
  JsonObject* PushArray() override;
  JsonObject* PushOtherJson(JsonObject* other, JsonSeenSet& seen) override;
  JsonObject* SetString(unsigned int i, std::string value) override;
  JsonObject* SetInt(unsigned int i, int value) override;
  JsonObject* SetDouble(unsigned int i, double value) override;
  JsonObject* SetLong(unsigned int i, long long value) override;
  JsonObject* SetBool(unsigned int i, bool value) override;
  // Null and no change when other is null, i >= Size() or other is the array.
  JsonObject* SetOtherObject(unsigned int i, JsonObject* other) override;
  bool BeginRead() override { return m_lock.BeginRead(); }
  void EndRead() override { m_lock.EndRead(); }
  bool BeginWrite() override { return m_lock.BeginWrite(); }
  void EndWrite() override { m_lock.EndWrite(); }
  bool PushJsonObj(JsonObject* child) override;

  // Replaces element i (i < Size()) by node, which the array takes over,
  // releasing the old element first; answers node.
  JsonObject* ReplaceElement(unsigned int i, JsonObject* node);

 private:
  JsonObject* PushMade(JsonObject* node);

  std::vector<JsonObject*> m_elements;  // one reference held on each
  TryLockWord m_lock;  // see the file comment
};

// A JSON string: the text bytes unchanged (UTF-8 passes through).
class JsonObjectString : public JsonObject {
 public:
  explicit JsonObjectString(std::string text) : JsonObject(JSON_TYPE_STRING), m_text(std::move(text)) {}
  const char* AsString() const override;
  // The whole text, embedded NUL bytes included.
  const std::string& GetText() const { return m_text; }

 private:
  std::string m_text;
};

// A JSON number: a signed 64-bit integer or a double, in the same 8 bytes.
class JsonObjectNumber : public JsonObject {
 public:
  // An integer number; use the double constructor for a floating one. Pass
  // the exact type: an int argument would be ambiguous.
  explicit JsonObjectNumber(long long value);
  explicit JsonObjectNumber(double value);

  using JsonObject::SetInt;
  using JsonObject::SetDouble;
  using JsonObject::SetLong;

  // The accessors of the other kind convert (an integer read as double, a
  // double read as integer truncated toward zero and clamped to the range).
  int AsInt() const override;
  long long AsLong() const override;
  double AsDouble() const override;

  virtual bool IsDouble() const;        // 48
  virtual bool SetInt(int value);       // 49
  virtual bool SetDouble(double value); // 50
  virtual bool SetLong(long long value);// 51

  // The raw 8 storage bytes, for copies that keep them verbatim.
  uint64_t GetBits() const { return m_bits; }
  void SetBits(uint64_t bits, bool isDouble) {
    m_bits = bits;
    m_isDouble = isDouble;
  }

 private:
  bool m_isDouble = false;  // which of the two kinds m_bits holds
  uint64_t m_bits = 0;      // an int64 or the bits of a double
};

class JsonObjectBool : public JsonObject {
 public:
  explicit JsonObjectBool(bool value) : JsonObject(JSON_TYPE_BOOL), m_value(value) {}

  using JsonObject::SetBool;

  bool AsBool() const override;
  virtual bool SetBool(bool value);  // 48

 private:
  bool m_value;
};

// The reader's cursor: [cur, end) of a buffer that the caller keeps alive.
struct StrPoint {
  const char* cur;
  const char* end;
};

// Token codes of ReadToken, also the reader's state codes.
enum TokenType {
  TOKEN_OBJECT_BEGIN = 0,  // {
  TOKEN_OBJECT_END = 1,    // }
  TOKEN_ARRAY_BEGIN = 2,   // [
  TOKEN_ARRAY_END = 3,     // ]
  TOKEN_STRING = 4,        // "
  TOKEN_NUMBER = 5,        // - or 0-9
  TOKEN_COLON = 6,         // :
  TOKEN_COMMA = 7,         // ,
  TOKEN_NULL = 8,          // n
  TOKEN_TRUE = 9,          // t
  TOKEN_FALSE = 10,        // f
  TOKEN_END = 11,          // end of text or any other character
};

// Items of the writer's token stack.
enum WriteToken {
  WRITE_OBJECT_END = 0,  // write "}"
  WRITE_ARRAY_END = 1,   // write "]"
  WRITE_MEMBER = 2,      // write key, colon and value
  WRITE_ELEMENT = 3,     // write an array element or the root
};

// Where the cursor stands n characters on, never past the end.
inline const char* SkipUpTo(const StrPoint& p, ptrdiff_t n) { return p.end - p.cur < n ? p.end : p.cur + n; }
// Moves the cursor over blanks (space, TAB, CR, LF). Inline, as ReadToken:
// the readers call both for every token.
inline void SkipSpace(StrPoint& p) {
  while (p.cur < p.end && (*p.cur == ' ' || *p.cur == '\t' || *p.cur == '\r' || *p.cur == '\n')) ++p.cur;
}
// Consumes one token's first character (the whole literal for n, t, f, whose
// letters are not compared) and classifies it. Never moves past the end.
inline TokenType ReadToken(StrPoint& p) {
  if (p.cur >= p.end) return TOKEN_END;
  const char c = *p.cur++;
  switch (c) {
    case '{': return TOKEN_OBJECT_BEGIN;
    case '}': return TOKEN_OBJECT_END;
    case '[': return TOKEN_ARRAY_BEGIN;
    case ']': return TOKEN_ARRAY_END;
    case '"': return TOKEN_STRING;
    case ':': return TOKEN_COLON;
    case ',': return TOKEN_COMMA;
    // Literals are skipped by length (never past the end); their letters are
    // not compared.
    case 'n': p.cur = SkipUpTo(p, 3); return TOKEN_NULL;
    case 't': p.cur = SkipUpTo(p, 3); return TOKEN_TRUE;
    case 'f': p.cur = SkipUpTo(p, 4); return TOKEN_FALSE;
    default: return (c == '-' || (c >= '0' && c <= '9')) ? TOKEN_NUMBER : TOKEN_END;
  }
}
// The first quote or backslash in [from, end), or end: where a string's run
// of plain bytes stops. Compares a block of bytes at a time, never reading
// at or past end.
const char* FindStringStop(const char* from, const char* end);
// Appends the string that starts after the opening quote (already consumed);
// leaves the cursor after the closing quote, or at the end of the text.
void ReadString(StrPoint& p, std::string& out);
// Reads the number whose first character ReadToken consumed. Stores a double,
// or the bits of a signed 64-bit integer, into value; sets isFloating for a
// floating number (an integer beyond the 64-bit range is read as floating)
// and never clears it. A run that converts to nothing leaves value unchanged.
void ReadNumber(StrPoint& p, double& value, bool& isFloating);
// Appends text as a quoted JSON string.
void WriteString(std::string& out, const std::string& text);
// Appends a number: integers as "%lld", finite doubles as "%.4lf", and null
// for a double that is not finite.
void WriteNumber(std::string& out, double value, bool isFloating);

// Static operations only.
class Json {
 public:
  Json() = delete;
  // New empty containers with one reference, owned by the caller.
  static JsonObjectMap* CreteEmptyJson();
  static JsonObjectArr* CreteEmptyArray();
  // Parses the zero-terminated text; the root container (one reference, the
  // caller's), or null when the text holds none. Never fails loudly.
  static JsonObject* CreateJson(const char* text);
  // The compact text of the tree under root. Takes no lock.
  static std::string CreateString(JsonObject* root);
};

}  // namespace QM_CUSTOM_JSON

#endif  // QM_COMMON_JSON_H
