// The data classes "CLibStructData" and "CLibArrayData": a block of memory
// laid out as a "CLibStruct" or a "CLibArray", filled and read member by
// member (element by element) with typed setters and getters.
//
// Every block is owned by its object; C memory is never used in place:
// memory given at construction is copied in, nested structures and arrays
// are copied out (getStruct, getArray) and written back (setStruct,
// setArray). A pointer member set from a script value points at that
// value's characters (or at the characters of its text form), and the
// object keeps the value until it is released, so the address stays valid as
// long as the object: every such setter adds one kept value, also when it
// overwrites a member set before (C may still hold the old address).
//
// Locking: methods run under the engine's shared object lock, so two
// threads may call setters on one object at once. The record's mutex guards
// the block and the kept list; it is held only for copying bytes and
// appending a handle, never across an engine call that may wait for a
// collection (the GC hook takes it too). Values are made, painted black and
// released outside it.
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "CLibModule.h"

namespace {

constexpr int64_t kMaxText = 24657920;             // longest string a pointer member reads
constexpr int64_t kMaxStructWide = 12328960 - 4;   // wide characters of a structure member
constexpr int64_t kMaxArrayWide = 24657920;        // wide characters of an array element

// A zeroed block of bytes, or null when the memory cannot be had: a block
// as large as a type allows (2 GB) must refuse, not end the process.
std::unique_ptr<char[]> NewBlock(size_t bytes) { return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]()); }

// One member (element) of a block: its descriptor, its offset and, for a
// nested structure or array, the type object that describes it.
struct Member {
  const CCallParm* parm = nullptr;
  size_t offset = 0;
  IQMObject* nestedType = nullptr;
};

const CLibStructInfo* StructTypeOf(IQMObject* type) {
  return static_cast<const CLibStructInfo*>(type->ClassObjValue()->GetUserParm());
}
const CLibArrayInfo* ArrayTypeOf(IQMObject* type) {
  return static_cast<const CLibArrayInfo*>(type->ClassObjValue()->GetUserParm());
}

int32_t CountOf(const CLibStructDataInfo& info) { return info.parm->count(); }
int32_t CountOf(const CLibArrayDataInfo& info) { return info.parm->count; }
size_t BlockBytes(const CLibStructDataInfo& info) { return static_cast<size_t>(CCallSlotBytes(info.parm->size)); }
size_t BlockBytes(const CLibArrayDataInfo& info) { return static_cast<size_t>(info.parm->total); }

Member MemberAt(const CLibStructDataInfo& info, int32_t index) {
  Member member;
  member.parm = info.parm->members[static_cast<size_t>(index)];
  member.offset = static_cast<size_t>(info.offsets[static_cast<size_t>(index)]);
  if (member.parm->kind == kCCallStruct || member.parm->kind == kCCallArray) {
    // The type objects of nested members are kept in member order.
    size_t nested = 0;
    for (int32_t i = 0; i < index; ++i) {
      const int32_t kind = info.parm->members[static_cast<size_t>(i)]->kind;
      if (kind == kCCallStruct || kind == kCCallArray) ++nested;
    }
    member.nestedType = StructTypeOf(info.type)->kept[nested];
  }
  return member;
}

Member MemberAt(const CLibArrayDataInfo& info, int32_t index) {
  Member member;
  member.parm = info.parm->element;
  member.offset = static_cast<size_t>(index) * static_cast<size_t>(info.parm->size);
  member.nestedType = ArrayTypeOf(info.type)->kept;
  return member;
}

template <bool kStruct>
using InfoOf = std::conditional_t<kStruct, CLibStructDataInfo, CLibArrayDataInfo>;

template <bool kStruct>
InfoOf<kStruct>* InfoOfSelf(IClassObject* self) {
  return static_cast<InfoOf<kStruct>*>(self->GetUserParm());
}

// The member that argument 0 names: false without native state, without an
// index, or with one outside 0..count-1.
template <bool kStruct>
bool Locate(IClassObject* self, IQMObjectList& args, InfoOf<kStruct>*& info, Member& member) {
  info = InfoOfSelf<kStruct>(self);
  IQMObject* index = args.GetQMObject(0);
  if (info == nullptr || index == nullptr) return false;
  const int32_t i = CLibIntOf(index);
  if (i < 0 || i >= CountOf(*info)) return false;
  member = MemberAt(*info, i);
  return true;
}

template <typename Info>
void Load(Info& info, size_t offset, void* out, size_t bytes) {
  std::lock_guard<std::mutex> hold(info.lock);
  std::memcpy(out, info.data.get() + offset, bytes);
}

template <typename Info>
void Store(Info& info, size_t offset, const void* in, size_t bytes) {
  std::lock_guard<std::mutex> hold(info.lock);
  std::memcpy(info.data.get() + offset, in, bytes);
}

// Stores an address and keeps the (black) value the address lies in.
template <typename Info>
void StoreKept(Info& info, size_t offset, const void* address, IQMObject* kept) {
  std::lock_guard<std::mutex> hold(info.lock);
  std::memcpy(info.data.get() + offset, &address, sizeof(address));
  info.kept.push_back(kept);
}

// A scalar member's bytes, zero-extended into 64 bits.
template <typename Info>
uint64_t LoadScalar(Info& info, const Member& member) {
  uint64_t raw = 0;
  Load(info, member.offset, &raw, static_cast<size_t>(member.parm->size));
  return raw;
}

template <typename Info>
const char* LoadPointer(Info& info, const Member& member) {
  const char* pointer = nullptr;
  Load(info, member.offset, &pointer, sizeof(pointer));
  return pointer;
}

// A copy of a nested member's bytes (a structure's size, an array's total).
template <typename Info>
std::unique_ptr<char[]> LoadNested(Info& info, const Member& member) {
  const size_t bytes = static_cast<size_t>(CCallExtent(member.parm));
  auto copy = NewBlock(bytes);
  if (copy) Load(info, member.offset, copy.get(), bytes);
  return copy;
}

bool IsIntegerKind(int32_t kind) {
  return kind == kCCallInt || kind == kCCallInt8 || kind == kCCallInt16 || kind == kCCallInt64;
}

// ---- getters ----

template <bool kStruct>
IQMObject* GetInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || !IsIntegerKind(member.parm->kind)) return nullptr;
  const uint64_t raw = LoadScalar(*info, member);
  // int8 and int16 read unsigned; int and int64 as their low 32 bits, signed.
  if (member.parm->kind == kCCallInt8 || member.parm->kind == kCCallInt16) {
    return engine->CreateQMObject(static_cast<int32_t>(raw));
  }
  return engine->CreateQMObject(static_cast<int32_t>(static_cast<uint32_t>(raw)));
}

template <bool kStruct>
IQMObject* GetInt64(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || !IsIntegerKind(member.parm->kind)) return nullptr;
  // Every integer kind is zero-extended: an int of -1 reads 4294967295.
  return engine->CreateQMObject(static_cast<int64_t>(LoadScalar(*info, member)));
}

template <bool kStruct>
IQMObject* GetBool(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallInt8) return nullptr;
  return engine->CreateQMObject(LoadScalar(*info, member) != 0);
}

template <bool kStruct>
IQMObject* GetFloat(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member)) return nullptr;
  const uint64_t raw = member.parm->kind == kCCallFloat || member.parm->kind == kCCallDouble
                           ? LoadScalar(*info, member) : 0;
  if (member.parm->kind == kCCallFloat) {
    float value;
    std::memcpy(&value, &raw, sizeof(value));
    return engine->CreateQMObject(value);
  }
  if (member.parm->kind == kCCallDouble) {
    double value;
    std::memcpy(&value, &raw, sizeof(value));
    return engine->CreateQMObject(static_cast<float>(value));
  }
  return nullptr;
}

// getString() on an int8 array: its bytes up to the first NUL.
IQMObject* ArrayText(IQuillmar* engine, CLibArrayDataInfo& info) {
  if (info.parm->element->kind != kCCallInt8) return nullptr;
  const size_t count = static_cast<size_t>(info.parm->count);
  auto copy = NewBlock(count);
  if (!copy) return nullptr;
  Load(info, 0, copy.get(), count);
  const size_t length = strnlen(copy.get(), count);
  if (length == 0) return engine->CreateQMObject("");
  return engine->CreateQMObject(copy.get(), static_cast<int32_t>(length));
}

// getWString() on an array of 4-byte ints: the characters before the first 0
// and a 0 terminator, whether or not the array held one.
IQMObject* ArrayWideText(IQuillmar* engine, CLibArrayDataInfo& info) {
  if (info.parm->element->kind != kCCallInt) return nullptr;
  const size_t count = static_cast<size_t>(info.parm->count);
  auto copy = NewBlock((count + 1) * 4);
  if (!copy) return nullptr;
  Load(info, 0, copy.get(), count * 4);
  size_t characters = 0;
  for (int32_t c = 0; characters < count; ++characters) {
    std::memcpy(&c, copy.get() + characters * 4, 4);
    if (c == 0) break;
  }
  std::memset(copy.get() + characters * 4, 0, 4);
  return engine->CreateQMObject(copy.get(), static_cast<int32_t>((characters + 1) * 4));
}

template <bool kStruct>
IQMObject* GetString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  if constexpr (!kStruct) {
    auto* info = InfoOfSelf<false>(self);
    if (info != nullptr && args.Size() == 0) return ArrayText(engine, *info);
  }
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallPointer) return nullptr;
  const char* text = LoadPointer(*info, member);
  if (text == nullptr) return nullptr;
  const size_t length = strnlen(text, static_cast<size_t>(kMaxText) + 1);
  if (length > static_cast<size_t>(kMaxText)) return nullptr;
  if (length == 0) return engine->CreateQMObject("");
  return engine->CreateQMObject(text, static_cast<int32_t>(length));
}

template <bool kStruct>
IQMObject* GetWString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  if constexpr (!kStruct) {
    auto* info = InfoOfSelf<false>(self);
    if (info != nullptr && args.Size() == 0) return ArrayWideText(engine, *info);
  }
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallPointer) return nullptr;
  return NewWideString(engine, LoadPointer(*info, member), kStruct ? kMaxStructWide : kMaxArrayWide);
}

template <bool kStruct>
IQMObject* GetPointer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallPointer) return nullptr;
  return NewCLibPointer(engine, const_cast<char*>(LoadPointer(*info, member)));
}

template <bool kStruct>
IQMObject* GetStruct(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallStruct) return nullptr;
  auto copy = LoadNested(*info, member);
  return copy ? NewStructData(engine, member.nestedType, copy.get()) : nullptr;
}

IQMObject* GetArray(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CLibStructDataInfo* info;
  Member member;
  if (!Locate<true>(self, args, info, member) || member.parm->kind != kCCallArray) return nullptr;
  auto copy = LoadNested(*info, member);
  return copy ? NewArrayData(engine, member.nestedType, copy.get()) : nullptr;
}

// ---- setters (always null) ----

// Stores the low bytes of value in an integer member of any width.
template <bool kStruct>
void SetInteger(IClassObject* self, IQMObjectList& args, int64_t value) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || args.GetQMObject(1) == nullptr ||
      !IsIntegerKind(member.parm->kind)) {
    return;
  }
  Store(*info, member.offset, &value, static_cast<size_t>(member.parm->size));
}

template <bool kStruct>
IQMObject* SetInt(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  SetInteger<kStruct>(self, args, CLibIntOf(args.GetQMObject(1)));  // sign-extended for int64
  return nullptr;
}

template <bool kStruct>
IQMObject* SetInt64(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  SetInteger<kStruct>(self, args, CLibInt64Of(args.GetQMObject(1)));
  return nullptr;
}

template <bool kStruct>
IQMObject* SetBool(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  IQMObject* value = args.GetQMObject(1);
  if (!Locate<kStruct>(self, args, info, member) || value == nullptr || member.parm->kind != kCCallInt8) {
    return nullptr;
  }
  const uint8_t byte = CLibBoolOf(value) ? 1 : 0;
  Store(*info, member.offset, &byte, 1);
  return nullptr;
}

// A float member takes the float coercion, a double member the double
// conversion (an int keeps every digit).
template <bool kStruct>
IQMObject* SetFloat(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  IQMObject* value = args.GetQMObject(1);
  if (!Locate<kStruct>(self, args, info, member) || value == nullptr) return nullptr;
  if (member.parm->kind == kCCallFloat) {
    const float number = CLibFloatOf(value);
    Store(*info, member.offset, &number, sizeof(number));
  } else if (member.parm->kind == kCCallDouble) {
    const double number = CLibDoubleOf(value);
    Store(*info, member.offset, &number, sizeof(number));
  }
  return nullptr;
}

// setString(text) on an int8 array: the text, cut to leave room for a NUL.
void SetArrayText(CLibArrayDataInfo& info, IQMObject* text) {
  if (info.parm->element->kind != kCCallInt8) return;
  int32_t length = 0;
  const char* bytes = text->BytesVal(length);
  const size_t count = static_cast<size_t>(info.parm->count);
  const size_t n = static_cast<size_t>(length) + 1;
  std::lock_guard<std::mutex> hold(info.lock);
  char* data = info.data.get();
  if (n < count) {
    std::memcpy(data, bytes, n - 1);
    data[n - 1] = '\0';
    data[n] = '\0';
  } else {
    std::memcpy(data, bytes, count - 1);
    data[count - 1] = '\0';
  }
}

// setWString(text) on an array of 4-byte ints: the raw characters, cut to
// leave room for a 0 character, which follows them.
void SetArrayWideText(CLibArrayDataInfo& info, IQMObject* text) {
  if (info.parm->element->kind != kCCallInt) return;
  int32_t length = 0;
  const char* bytes = text->BytesVal(length);
  const size_t room = (static_cast<size_t>(info.parm->count) - 1) * 4;
  const size_t copied = std::min(static_cast<size_t>(length), room);
  const int32_t zero = 0;
  std::lock_guard<std::mutex> hold(info.lock);
  std::memcpy(info.data.get(), bytes, copied);
  std::memcpy(info.data.get() + copied, &zero, sizeof(zero));
}

// A pointer member set to a value's characters: a string keeps its own
// handle; with textForm any other value is kept as a new string of its text.
template <bool kStruct>
void SetText(IQuillmar* engine, IQMObjectList& args, IClassObject* self, bool textForm) {
  InfoOf<kStruct>* info;
  Member member;
  IQMObject* value = args.GetQMObject(1);
  if (!Locate<kStruct>(self, args, info, member) || value == nullptr || member.parm->kind != kCCallPointer) return;
  IQMObject* kept = nullptr;
  if (value->Type() == QM_TYPE_STRING) {
    kept = KeepHandle(value);
  } else if (textForm) {
    char buffer[64];
    kept = engine->CreateQMObject(value->AnyTypeToString(buffer));
    if (kept == nullptr) return;
    kept->PaintBlack();
  } else {
    return;
  }
  StoreKept(*info, member.offset, kept->StringVal(), kept);
}

template <bool kStruct>
IQMObject* SetString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  if constexpr (!kStruct) {
    auto* info = InfoOfSelf<false>(self);
    IQMObject* first = args.GetQMObject(0);
    if (info != nullptr && first != nullptr && first->Type() == QM_TYPE_STRING) {
      SetArrayText(*info, first);
      return nullptr;
    }
  }
  SetText<kStruct>(engine, args, self, true);
  return nullptr;
}

IQMObject* SetArrayWString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* info = InfoOfSelf<false>(self);
  IQMObject* first = args.GetQMObject(0);
  if (info != nullptr && first != nullptr && first->Type() == QM_TYPE_STRING) {
    SetArrayWideText(*info, first);
    return nullptr;
  }
  SetText<false>(engine, args, self, false);
  return nullptr;
}

template <bool kStruct>
IQMObject* SetPointer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  IQMObject* value = args.GetQMObject(1);
  if (!Locate<kStruct>(self, args, info, member) || value == nullptr || member.parm->kind != kCCallPointer) {
    return nullptr;
  }
  if (IsModuleObject(engine, value, kClassPointer)) {
    StoreKept(*info, member.offset, value->ClassObjValue()->GetUserParm(), KeepHandle(value));
    return nullptr;
  }
  if constexpr (kStruct) {
    const int32_t type = value->Type();
    if (type == QM_TYPE_INT || type == QM_TYPE_UINT || type == QM_TYPE_LONG || type == QM_TYPE_NULL) {
      const int64_t address = type == QM_TYPE_NULL ? 0 : value->LongVal();
      Store(*info, member.offset, &address, sizeof(address));
    }
  }
  return nullptr;
}

IQMObject* SetCallBack(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CLibStructDataInfo* info;
  Member member;
  IQMObject* value = args.GetQMObject(1);
  if (!Locate<true>(self, args, info, member) || member.parm->kind != kCCallCallback) return nullptr;
  const CCallBack* callback = CallBackOf(engine, value);
  if (callback == nullptr) return nullptr;
  StoreKept(*info, member.offset, callback->Entry(), KeepHandle(value));
  return nullptr;
}

// Copies a nested block of the same shape from another data object; the
// source is read under its own lock first, so the object may be its own
// source.
template <bool kStruct>
IQMObject* SetStruct(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  InfoOf<kStruct>* info;
  Member member;
  if (!Locate<kStruct>(self, args, info, member) || member.parm->kind != kCCallStruct) return nullptr;
  auto* source = static_cast<CLibStructDataInfo*>(ModuleState(engine, args.GetQMObject(1), kClassStructData));
  const auto* shape = static_cast<const CCallParmStruct*>(member.parm);
  if (source == nullptr || source->parm->size != shape->size || source->parm->count() != shape->count()) {
    return nullptr;
  }
  auto copy = NewBlock(static_cast<size_t>(shape->size));
  if (!copy) return nullptr;
  Load(*source, 0, copy.get(), static_cast<size_t>(shape->size));
  Store(*info, member.offset, copy.get(), static_cast<size_t>(shape->size));
  return nullptr;
}

IQMObject* SetArray(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CLibStructDataInfo* info;
  Member member;
  if (!Locate<true>(self, args, info, member) || member.parm->kind != kCCallArray) return nullptr;
  auto* source = static_cast<CLibArrayDataInfo*>(ModuleState(engine, args.GetQMObject(1), kClassArrayData));
  const auto* shape = static_cast<const CCallParmArray*>(member.parm);
  if (source == nullptr || source->parm->total != shape->total || source->parm->count != shape->count) {
    return nullptr;
  }
  auto copy = NewBlock(static_cast<size_t>(shape->total));
  if (!copy) return nullptr;
  Load(*source, 0, copy.get(), static_cast<size_t>(shape->total));
  Store(*info, member.offset, copy.get(), static_cast<size_t>(shape->total));
  return nullptr;
}

IQMObject* Addr(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* info = InfoOfSelf<true>(self);
  return info != nullptr ? NewCLibPointer(engine, info->data.get()) : nullptr;
}

// ---- construction, collection, release ----

std::unique_ptr<CLibStructDataInfo> MakeStructInfo(const CCallParmStruct* parm) {
  auto info = std::make_unique<CLibStructDataInfo>();
  info->parm = parm;
  info->data = NewBlock(static_cast<size_t>(CCallSlotBytes(parm->size)));
  if (!info->data) return nullptr;
  info->offsets.resize(parm->members.size());
  int32_t offset = 0;
  for (size_t i = 0; i < parm->members.size(); ++i) {
    info->offsets[i] = offset;
    offset += CCallExtent(parm->members[i]) + parm->pads[i];
  }
  return info;
}

std::unique_ptr<CLibArrayDataInfo> MakeArrayInfo(const CCallParmArray* parm) {
  auto info = std::make_unique<CLibArrayDataInfo>();
  info->parm = parm;
  info->data = NewBlock(static_cast<size_t>(parm->total));
  if (!info->data) return nullptr;
  return info;
}

const CCallParmStruct* ParmOf(const CLibStructInfo* type) { return type->parm; }
const CCallParmArray* ParmOf(const CLibArrayInfo* type) { return type->parm; }
std::unique_ptr<CLibStructDataInfo> MakeInfo(const CCallParmStruct* parm) { return MakeStructInfo(parm); }
std::unique_ptr<CLibArrayDataInfo> MakeInfo(const CCallParmArray* parm) { return MakeArrayInfo(parm); }

// new CLibStructData(type [, source]) and new CLibArrayData(type [, source]):
// a zeroed block, or a copy of the memory a non-null "CLibPointer" names.
template <bool kStruct>
IQMObject* Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  using TypeInfo = std::conditional_t<kStruct, CLibStructInfo, CLibArrayInfo>;
  IQMObject* type = args.GetQMObject(0);
  auto* typeInfo = static_cast<TypeInfo*>(ModuleState(engine, type, kStruct ? kClassStruct : kClassArray));
  if (typeInfo == nullptr) return nullptr;
  auto info = MakeInfo(ParmOf(typeInfo));
  if (!info) return nullptr;
  IQMObject* source = args.GetQMObject(1);
  if (IsModuleObject(engine, source, kClassPointer) && source->ClassObjValue()->GetUserParm() != nullptr) {
    const size_t bytes = kStruct ? static_cast<size_t>(info->parm->size) : BlockBytes(*info);
    std::memcpy(info->data.get(), source->ClassObjValue()->GetUserParm(), bytes);
  }
  info->type = KeepHandle(type);
  self->SetUserParm(info.release());
  return nullptr;
}

template <bool kStruct>
void Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  auto* info = InfoOfSelf<kStruct>(self);
  if (phase != 1 || info == nullptr) return;
  self->SetUserParm(nullptr);
  engine->ReleaseQMObject(info->type);
  for (IQMObject* kept : info->kept) engine->ReleaseQMObject(kept);
  delete info;
}

template <bool kStruct>
void GC(IGCList& out, IClassObject* self) {
  auto* info = InfoOfSelf<kStruct>(self);
  if (info == nullptr) return;
  out.AddQMObject(info->type);
  std::lock_guard<std::mutex> hold(info->lock);
  for (IQMObject* kept : info->kept) out.AddQMObject(kept);
}

template <bool kStruct, typename TypeInfo>
IQMObject* NewData(IQuillmar* engine, IQMObject* type, const char* bytes, const char* className) {
  auto* typeInfo = static_cast<TypeInfo*>(ModuleState(engine, type, kStruct ? kClassStruct : kClassArray));
  if (typeInfo == nullptr) return nullptr;
  auto info = MakeInfo(ParmOf(typeInfo));
  if (!info) return nullptr;
  IQMObject* object = engine->CreateQMClassObject(className, 0);
  if (object == nullptr || object->ClassObjValue() == nullptr) {
    engine->ReleaseQMObject(object);
    return nullptr;
  }
  if (bytes != nullptr) {
    const size_t size = kStruct ? static_cast<size_t>(info->parm->size) : BlockBytes(*info);
    std::memcpy(info->data.get(), bytes, size);
  }
  info->type = KeepHandle(engine->CloneQMObject(type));
  object->ClassObjValue()->SetUserParm(info.release());
  return object;
}

struct Method {
  const char* name;
  NativeClassFunc handler;
};

constexpr Method kStructMethods[] = {
    {"addr", &Addr},
    {"getInt", &GetInt<true>},
    {"getInt64", &GetInt64<true>},
    {"getBool", &GetBool<true>},
    {"getFloat", &GetFloat<true>},
    {"getDouble", &GetFloat<true>},
    {"getString", &GetString<true>},
    {"getWString", &GetWString<true>},
    {"getPointer", &GetPointer<true>},
    {"getStruct", &GetStruct<true>},
    {"getArray", &GetArray},
    {"setInt", &SetInt<true>},
    {"setInt64", &SetInt64<true>},
    {"setBool", &SetBool<true>},
    {"setFloat", &SetFloat<true>},
    {"setDouble", &SetFloat<true>},
    {"setString", &SetString<true>},
    {"setWString", &SetString<true>},
    {"setPointer", &SetPointer<true>},
    {"setStruct", &SetStruct<true>},
    {"setArray", &SetArray},
    {"setCallBack", &SetCallBack},
};

constexpr Method kArrayMethods[] = {
    {"getInt", &GetInt<false>},
    {"getInt64", &GetInt64<false>},
    {"getBool", &GetBool<false>},
    {"getFloat", &GetFloat<false>},
    {"getDouble", &GetFloat<false>},
    {"getString", &GetString<false>},
    {"getWString", &GetWString<false>},
    {"getPointer", &GetPointer<false>},
    {"getStruct", &GetStruct<false>},
    {"setInt", &SetInt<false>},
    {"setInt64", &SetInt64<false>},
    {"setBool", &SetBool<false>},
    {"setFloat", &SetFloat<false>},
    {"setDouble", &SetFloat<false>},
    {"setString", &SetString<false>},
    {"setWString", &SetArrayWString},
    {"setPointer", &SetPointer<false>},
    {"setStruct", &SetStruct<false>},
};

template <bool kStruct, size_t kCount>
bool RegisterClass(IQuillmar* engine, const char* name, const Method (&methods)[kCount]) {
  if (!engine->RegisterQMClass(name, &Init<kStruct>, &Release<kStruct>, nullptr)) return false;
  for (const Method& method : methods) {
    if (!engine->RegisterQMClassFunc(name, method.name, method.handler, false)) return false;
  }
  return engine->RegisterQMClassGCFunc(name, &GC<kStruct>);
}

}  // namespace

IQMObject* NewStructData(IQuillmar* engine, IQMObject* structType, const char* bytes) {
  return NewData<true, CLibStructInfo>(engine, structType, bytes, "CLibStructData");
}

IQMObject* NewArrayData(IQuillmar* engine, IQMObject* arrayType, const char* bytes) {
  return NewData<false, CLibArrayInfo>(engine, arrayType, bytes, "CLibArrayData");
}

IQMObject* NewWideString(IQuillmar* engine, const char* text, int64_t limit) {
  if (text == nullptr) return nullptr;
  int64_t characters = 0;
  for (int32_t c = 0;; ++characters) {
    std::memcpy(&c, text + characters * 4, 4);
    if (c == 0) break;
    if (characters >= limit) return nullptr;
  }
  const int64_t bytes = (characters + 1) * 4;
  if (bytes > INT32_MAX) return nullptr;
  return engine->CreateQMObject(text, static_cast<int32_t>(bytes));
}

bool RegisterCLibData(IQuillmar* engine) {
  return RegisterClass<true>(engine, "CLibStructData", kStructMethods) &&
         RegisterClass<false>(engine, "CLibArrayData", kArrayMethods);
}
