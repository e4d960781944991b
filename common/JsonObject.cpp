// The JSON node classes: reference counting, containers, deep copy and the
// try-lock word. The text reader and writer live in JsonText.cpp.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "Json.h"

namespace QM_CUSTOM_JSON {

namespace {

// Iterative destruction. A node whose count falls to zero while another node
// of this thread is being destroyed is queued instead of destroyed on the
// spot; the outermost Release drains the queue. So destroying a tree never
// recurses, however deep it is, and children still die in the order their
// parent released them.
thread_local bool t_destroying = false;
thread_local std::vector<JsonObject*> t_doomed;

// Where one copied node goes.
struct Placement {
  enum Kind { UNDER_KEY, APPENDED, AT_INDEX } kind;
  const std::string* key;  // UNDER_KEY
  unsigned int index;      // AT_INDEX
};

// A new node of other's kind: scalars with other's value (a number keeps its
// 8 storage bytes and its flag verbatim, a string its whole text), containers
// empty. Null for an unknown kind.
JsonObject* MakeShallowCopy(const JsonObject* other) {
  switch (other->GetType()) {
    case JSON_TYPE_NULL:
      return new JsonObject();
    case JSON_TYPE_NUMBER: {
      const auto* number = static_cast<const JsonObjectNumber*>(other);
      auto* copy = new JsonObjectNumber(0LL);
      copy->SetBits(number->GetBits(), number->IsDouble());
      return copy;
    }
    case JSON_TYPE_STRING:
      return new JsonObjectString(static_cast<const JsonObjectString*>(other)->GetText());
    case JSON_TYPE_BOOL:
      return new JsonObjectBool(other->AsBool());
    case JSON_TYPE_OBJECT:
      return new JsonObjectMap();
    case JSON_TYPE_ARRAY:
      return new JsonObjectArr();
    default:
      return nullptr;
  }
}

// Makes the shallow copy of other and places it into receiver; the copy when
// placed, else null (the copy is then already released).
JsonObject* PlaceShallowCopy(JsonObject* receiver, const Placement& where, const JsonObject* other) {
  JsonObject* copy = MakeShallowCopy(other);
  if (copy == nullptr) return nullptr;
  switch (where.kind) {
    case Placement::UNDER_KEY:
      return receiver->AddJsonObject(*where.key, copy) ? copy : nullptr;
    case Placement::APPENDED:
      if (receiver->PushJsonObj(copy)) return copy;
      copy->Release();
      return nullptr;
    case Placement::AT_INDEX:
      return static_cast<JsonObjectArr*>(receiver)->ReplaceElement(where.index, copy);
  }
  copy->Release();
  return nullptr;
}

// Fills the empty container copy with copies of source's children, depth
// first in key or index order, with an explicit stack. A child already in
// seen is left out; every child met joins seen before it is copied, and every
// container copy joins seen when made, so nothing is copied into itself and a
// node met twice is copied once.
void FillCopy(JsonObject* copy, JsonObject* source, JsonSeenSet& seen) {
  struct Frame {
    JsonObject* source;
    JsonObject* copy;
    JsonObjectMap::Members::const_iterator next;  // objects
    unsigned int index;                           // arrays
  };
  auto frameFor = [](JsonObject* src, JsonObject* dst) {
    Frame f{src, dst, {}, 0};
    if (src->GetType() == JSON_TYPE_OBJECT) f.next = static_cast<JsonObjectMap*>(src)->GetMembers().begin();
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(frameFor(source, copy));
  while (!stack.empty()) {
    Frame& top = stack.back();
    JsonObject* child;
    Placement where{Placement::APPENDED, nullptr, 0};
    if (top.source->GetType() == JSON_TYPE_OBJECT) {
      if (top.next == static_cast<JsonObjectMap*>(top.source)->GetMembers().end()) {
        stack.pop_back();
        continue;
      }
      where = Placement{Placement::UNDER_KEY, &top.next->first, 0};
      child = top.next->second;
      ++top.next;
    } else {
      // The size is read again at every step.
      if (top.index >= static_cast<unsigned int>(top.source->Size())) {
        stack.pop_back();
        continue;
      }
      child = top.source->GetArrayValue(top.index++);
    }
    if (child == nullptr || !seen.insert(child).second) continue;
    JsonObject* made = PlaceShallowCopy(top.copy, where, child);
    if (made != nullptr && child->IsContainer()) {
      seen.insert(made);
      stack.push_back(frameFor(child, made));  // invalidates top
    }
  }
}

// The deep copy behind AddOtherJson, PushOtherJson and both SetOtherObject:
// copies other into receiver at where; the copy, or null when other is null
// or the receiver itself, or when the placement failed.
JsonObject* DeepCopy(JsonObject* receiver, const Placement& where, JsonObject* other, JsonSeenSet& seen) {
  if (other == nullptr || other == receiver) return nullptr;
  JsonObject* top = PlaceShallowCopy(receiver, where, other);
  if (top == nullptr || !other->IsContainer()) return top;
  seen.insert(top);
  FillCopy(top, other, seen);
  return top;
}

// Holds one extra reference on a node for a scope: a source that lives inside
// the member about to be replaced must survive until it has been copied.
class ScopedRef {
 public:
  explicit ScopedRef(JsonObject* node) : node_(node) { node_->AddRef(); }
  ~ScopedRef() { node_->Release(); }
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;

 private:
  JsonObject* node_;
};

}  // namespace

// ---- JsonObject: the null node and the neutral answers ----

JsonObject::~JsonObject() = default;

void JsonObject::Release() {
  if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (t_destroying) {
    t_doomed.push_back(this);
    return;
  }
  t_destroying = true;
  delete this;
  for (size_t i = 0; i < t_doomed.size(); ++i) delete t_doomed[i];
  t_doomed.clear();
  if (t_doomed.capacity() > 4096) std::vector<JsonObject*>().swap(t_doomed);
  t_destroying = false;
}

JsonObject* JsonObject::GetArrayValue(unsigned int) const { return nullptr; }
JsonObject* JsonObject::GetValue(const char*) const { return nullptr; }
const char* JsonObject::AsString() const { return nullptr; }
int JsonObject::AsInt() const { return 0; }
long long JsonObject::AsLong() const { return 0; }
double JsonObject::AsDouble() const { return 0.0; }
bool JsonObject::AsBool() const { return false; }
bool JsonObject::IsNull() const { return true; }
int JsonObject::Size() const { return 0; }
JsonObject* JsonObject::AddString(std::string, std::string) { return nullptr; }
JsonObject* JsonObject::AddInt(std::string, int) { return nullptr; }
JsonObject* JsonObject::AddDouble(std::string, double) { return nullptr; }
JsonObject* JsonObject::AddLong(std::string, long long) { return nullptr; }
JsonObject* JsonObject::AddBool(std::string, bool) { return nullptr; }
JsonObject* JsonObject::AddObject(std::string) { return nullptr; }
JsonObject* JsonObject::AddArray(std::string) { return nullptr; }
JsonObject* JsonObject::AddOtherJson(std::string, JsonObject*, JsonSeenSet&) { return nullptr; }
JsonObject* JsonObject::SetString(std::string, std::string) { return nullptr; }
JsonObject* JsonObject::SetInt(std::string, int) { return nullptr; }
JsonObject* JsonObject::SetDouble(std::string, double) { return nullptr; }
JsonObject* JsonObject::SetLong(std::string, long long) { return nullptr; }
JsonObject* JsonObject::SetBool(std::string, bool) { return nullptr; }
JsonObject* JsonObject::SetOtherObject(std::string, JsonObject*) { return nullptr; }
JsonObject* JsonObject::PushString(std::string) { return nullptr; }
JsonObject* JsonObject::PushInt(int) { return nullptr; }
JsonObject* JsonObject::PushDouble(double) { return nullptr; }
JsonObject* JsonObject::PushLong(long long) { return nullptr; }
JsonObject* JsonObject::PushBool(bool) { return nullptr; }
JsonObject* JsonObject::PushObject() { return nullptr; }
JsonObject* JsonObject::PushArray() { return nullptr; }
JsonObject* JsonObject::PushOtherJson(JsonObject*, JsonSeenSet&) { return nullptr; }
JsonObject* JsonObject::SetString(unsigned int, std::string) { return nullptr; }
JsonObject* JsonObject::SetInt(unsigned int, int) { return nullptr; }
JsonObject* JsonObject::SetDouble(unsigned int, double) { return nullptr; }
JsonObject* JsonObject::SetLong(unsigned int, long long) { return nullptr; }
JsonObject* JsonObject::SetBool(unsigned int, bool) { return nullptr; }
JsonObject* JsonObject::SetOtherObject(unsigned int, JsonObject*) { return nullptr; }
JsonObject* JsonObject::SetArrayValue(unsigned int, JsonObject*) { return nullptr; }
bool JsonObject::BeginRead() { return true; }
void JsonObject::EndRead() {}
bool JsonObject::BeginWrite() { return true; }
void JsonObject::EndWrite() {}
JsonObject* JsonObject::operator[](unsigned int i) const { return GetArrayValue(i); }

bool JsonObject::AddJsonObject(std::string, JsonObject* child) {
  if (child != nullptr) child->Release();
  return false;
}

bool JsonObject::PushJsonObj(JsonObject*) { return false; }
std::string JsonObject::ToString() const { return std::string(); }

// ---- JsonObjectMap ----

JsonObjectMap::~JsonObjectMap() {
  for (auto& member : m_members) member.second->Release();
}

JsonObject* JsonObjectMap::GetValue(const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = m_members.find(std::string_view(key));
  return it == m_members.end() ? nullptr : it->second;
}

int JsonObjectMap::Size() const { return static_cast<int>(m_members.size()); }

bool JsonObjectMap::AddJsonObject(std::string key, JsonObject* child) {
  if (child == nullptr) return false;
  auto it = m_members.lower_bound(key);
  if (it != m_members.end() && it->first == key) {
    // The first value for a key wins.
    child->Release();
    return false;
  }
  m_members.emplace_hint(it, std::move(key), child);
  return true;
}

JsonObject* JsonObjectMap::AddMade(std::string&& key, JsonObject* node) {
  return AddJsonObject(std::move(key), node) ? node : nullptr;
}

JsonObject* JsonObjectMap::AddString(std::string key, std::string value) {
  return AddMade(std::move(key), new JsonObjectString(std::move(value)));
}
JsonObject* JsonObjectMap::AddInt(std::string key, int value) {
  return AddMade(std::move(key), new JsonObjectNumber(static_cast<long long>(value)));
}
JsonObject* JsonObjectMap::AddDouble(std::string key, double value) {
  return AddMade(std::move(key), new JsonObjectNumber(value));
}
JsonObject* JsonObjectMap::AddLong(std::string key, long long value) {
  return AddMade(std::move(key), new JsonObjectNumber(value));
}
JsonObject* JsonObjectMap::AddBool(std::string key, bool value) {
  return AddMade(std::move(key), new JsonObjectBool(value));
}
JsonObject* JsonObjectMap::AddObject(std::string key) { return AddMade(std::move(key), new JsonObjectMap()); }
JsonObject* JsonObjectMap::AddArray(std::string key) { return AddMade(std::move(key), new JsonObjectArr()); }

JsonObject* JsonObjectMap::AddOtherJson(std::string key, JsonObject* other, JsonSeenSet& seen) {
  return DeepCopy(this, Placement{Placement::UNDER_KEY, &key, 0}, other, seen);
}

bool JsonObjectMap::RemoveObject(std::string key) {
  auto it = m_members.find(key);
  if (it == m_members.end()) return false;
  JsonObject* node = it->second;
  m_members.erase(it);
  node->Release();
  return true;
}

JsonObject* JsonObjectMap::SetString(std::string key, std::string value) {
  RemoveObject(key);
  return AddString(std::move(key), std::move(value));
}
JsonObject* JsonObjectMap::SetInt(std::string key, int value) {
  RemoveObject(key);
  return AddInt(std::move(key), value);
}
JsonObject* JsonObjectMap::SetDouble(std::string key, double value) {
  RemoveObject(key);
  return AddDouble(std::move(key), value);
}
JsonObject* JsonObjectMap::SetLong(std::string key, long long value) {
  RemoveObject(key);
  return AddLong(std::move(key), value);
}
JsonObject* JsonObjectMap::SetBool(std::string key, bool value) {
  RemoveObject(key);
  return AddBool(std::move(key), value);
}

JsonObject* JsonObjectMap::SetOtherObject(std::string key, JsonObject* other) {
  // Refused before anything is removed: the copy could not take place.
  if (other == nullptr || other == this) return nullptr;
  ScopedRef keepSource(other);  // other may live inside the member removed now
  RemoveObject(key);
  JsonSeenSet seen{this};
  return AddOtherJson(std::move(key), other, seen);
}

// ---- JsonObjectArr ----

JsonObjectArr::~JsonObjectArr() {
  for (JsonObject* element : m_elements) element->Release();
}

JsonObject* JsonObjectArr::GetArrayValue(unsigned int i) const {
  return i < m_elements.size() ? m_elements[i] : nullptr;
}

int JsonObjectArr::Size() const { return static_cast<int>(m_elements.size()); }

bool JsonObjectArr::PushJsonObj(JsonObject* child) {
  if (child == nullptr) return false;
  m_elements.push_back(child);
  return true;
}

JsonObject* JsonObjectArr::PushMade(JsonObject* node) {
  m_elements.push_back(node);
  return node;
}

JsonObject* JsonObjectArr::PushString(std::string value) { return PushMade(new JsonObjectString(std::move(value))); }
JsonObject* JsonObjectArr::PushInt(int value) { return PushMade(new JsonObjectNumber(static_cast<long long>(value))); }
JsonObject* JsonObjectArr::PushDouble(double value) { return PushMade(new JsonObjectNumber(value)); }
JsonObject* JsonObjectArr::PushLong(long long value) { return PushMade(new JsonObjectNumber(value)); }
JsonObject* JsonObjectArr::PushBool(bool value) { return PushMade(new JsonObjectBool(value)); }
JsonObject* JsonObjectArr::PushObject() { return PushMade(new JsonObjectMap()); }
JsonObject* JsonObjectArr::PushArray() { return PushMade(new JsonObjectArr()); }

JsonObject* JsonObjectArr::PushOtherJson(JsonObject* other, JsonSeenSet& seen) {
  return DeepCopy(this, Placement{Placement::APPENDED, nullptr, 0}, other, seen);
}

JsonObject* JsonObjectArr::ReplaceElement(unsigned int i, JsonObject* node) {
  JsonObject* old = m_elements[i];
  m_elements[i] = node;
  old->Release();
  return node;
}

JsonObject* JsonObjectArr::SetString(unsigned int i, std::string value) {
  if (i >= m_elements.size()) return nullptr;
  return ReplaceElement(i, new JsonObjectString(std::move(value)));
}
JsonObject* JsonObjectArr::SetInt(unsigned int i, int value) {
  if (i >= m_elements.size()) return nullptr;
  return ReplaceElement(i, new JsonObjectNumber(static_cast<long long>(value)));
}
JsonObject* JsonObjectArr::SetDouble(unsigned int i, double value) {
  if (i >= m_elements.size()) return nullptr;
  return ReplaceElement(i, new JsonObjectNumber(value));
}
JsonObject* JsonObjectArr::SetLong(unsigned int i, long long value) {
  if (i >= m_elements.size()) return nullptr;
  return ReplaceElement(i, new JsonObjectNumber(value));
}
JsonObject* JsonObjectArr::SetBool(unsigned int i, bool value) {
  if (i >= m_elements.size()) return nullptr;
  return ReplaceElement(i, new JsonObjectBool(value));
}

JsonObject* JsonObjectArr::SetOtherObject(unsigned int i, JsonObject* other) {
  if (other == nullptr || i >= m_elements.size() || other == this) return nullptr;
  ScopedRef keepSource(other);  // other may be element i or live inside it
  JsonSeenSet seen{this};
  return DeepCopy(this, Placement{Placement::AT_INDEX, nullptr, i}, other, seen);
}

// ---- scalars ----

const char* JsonObjectString::AsString() const { return m_text.c_str(); }

JsonObjectNumber::JsonObjectNumber(long long value) : JsonObject(JSON_TYPE_NUMBER) {
  std::memcpy(&m_bits, &value, sizeof m_bits);
}

JsonObjectNumber::JsonObjectNumber(double value) : JsonObject(JSON_TYPE_NUMBER), m_isDouble(true) {
  std::memcpy(&m_bits, &value, sizeof m_bits);
}

long long JsonObjectNumber::AsLong() const {
  if (!m_isDouble) {
    long long value;
    std::memcpy(&value, &m_bits, sizeof value);
    return value;
  }
  double d = AsDouble();
  // Truncation of a double outside the range is undefined: clamp instead.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<long long>::max();
  if (d < -kLimit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

int JsonObjectNumber::AsInt() const { return static_cast<int>(static_cast<uint32_t>(AsLong())); }

double JsonObjectNumber::AsDouble() const {
  if (!m_isDouble) return static_cast<double>(AsLong());
  double value;
  std::memcpy(&value, &m_bits, sizeof value);
  return value;
}

bool JsonObjectNumber::IsDouble() const { return m_isDouble; }

bool JsonObjectNumber::SetInt(int value) { return SetLong(static_cast<long long>(value)); }

bool JsonObjectNumber::SetDouble(double value) {
  std::memcpy(&m_bits, &value, sizeof m_bits);
  m_isDouble = true;
  return true;
}

bool JsonObjectNumber::SetLong(long long value) {
  std::memcpy(&m_bits, &value, sizeof m_bits);
  m_isDouble = false;
  return true;
}

bool JsonObjectBool::AsBool() const { return m_value; }

bool JsonObjectBool::SetBool(bool value) {
  m_value = value;
  return true;
}

// ---- factories ----

JsonObjectMap* Json::CreteEmptyJson() { return new JsonObjectMap(); }
JsonObjectArr* Json::CreteEmptyArray() { return new JsonObjectArr(); }

}  // namespace QM_CUSTOM_JSON
