// The script class "CLibPointer": a raw native address as the object's user
// parameter, with address arithmetic, allocation and typed reads and writes.
//
// The object owns nothing: collecting it frees nothing. "malloc" records each
// block it hands out in one process-wide set, and "free" frees only an
// address found there (removing it), so a copied pointer or one moved into a
// block can never free a block twice or free its inside; any other address is
// left alone. Every method runs under the object's exclusive lock; the memory
// it points at is not protected.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "CLibModule.h"

namespace {

// The longest length strlen may report before readString, given no length argument, refuses the
// read and returns nothing.
constexpr int64_t kMaxText = 20971519;
// The most bytes readWString will count, the zero terminator unit included; a longer scan returns
// nothing.
constexpr int64_t kMaxWideBytes = 10485760;

// Guards every look-up, insert and erase on the block set, which every engine in the process
// shares.
std::mutex g_blocksLock;
// The set is built on first use and never deleted, so malloc and free can reach it from any engine
// at any time.
std::unordered_set<void*>& Blocks() {
  static auto* blocks = new std::unordered_set<void*>();  // lives as long as the process
  return *blocks;
}

// The user parameter read as char*, so every offset below counts in bytes.
char* AddressOf(IClassObject* self) { return static_cast<char*>(self->GetUserParm()); }

// A missing argument counts as not being of the type, so callers need no separate null test.
bool IsType(IQMObject* value, int32_t type) { return value != nullptr && value->Type() == type; }

// Advance flag: present, a bool and true.
bool AdvanceOf(IQMObjectList& args, uint32_t index) {
  // A missing, non-bool or false argument all mean no advance.
  IQMObject* value = args.GetQMObject(index);
  return IsType(value, QM_TYPE_BOOL) && value->BoolVal();
}

// An address offset: int as signed, uint as unsigned, long by its low 32
// bits sign-extended, anything else 0.
int64_t OffsetOf(IQMObject* value) {
  if (value == nullptr) return 0;
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_LONG:
      return value->IntVal();
    case QM_TYPE_UINT:
      // A uint holding the bits of -8 becomes 4294967288, so a uint offset only ever moves
      // forward.
      return static_cast<uint32_t>(value->IntVal());
    default:
      return 0;
  }
}

// A setter's index: true with its signed 32-bit value when the argument is of
// an accepted type.
bool IndexOf(IQMObject* value, bool allowUint, bool allowLong, int32_t& index) {
  // An int index is always accepted; uint and long only when the setter allows them, and any other
  // type makes the setter write nothing.
  if (value == nullptr) return false;
  const int32_t type = value->Type();
  if (type == QM_TYPE_INT || (allowUint && type == QM_TYPE_UINT) || (allowLong && type == QM_TYPE_LONG)) {
    index = value->IntVal();
    return true;
  }
  return false;
}

IQMObject* AddAddr(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  IQMObject* offset = args.GetQMObject(0);
  // A null pointer stays null and a missing offset changes nothing; an offset of an unaccepted
  // type adds 0. At 0x1000, addAddr(16) gives 0x1010.
  if (address != nullptr && offset != nullptr) self->SetUserParm(address + OffsetOf(offset));
  return nullptr;
}

IQMObject* SubAddr(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  IQMObject* offset = args.GetQMObject(0);
  // Same rules as addAddr with the offset subtracted: at 0x1010, subAddr(16) gives back 0x1000.
  if (address != nullptr && offset != nullptr) self->SetUserParm(address - OffsetOf(offset));
  return nullptr;
}

IQMObject* Copy(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  // The copy gets the same address with no link to this object: both see the same memory but move
  // and clear independently.
  return NewCLibPointer(engine, AddressOf(self));
}

IQMObject* Malloc(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* size = args.GetQMObject(0);
  // Refuses while an address is held, so a held address is never replaced; the pointer must be
  // freed or be a fresh object first.
  if (AddressOf(self) != nullptr || size == nullptr) return nullptr;
  int64_t bytes = 0;
  if (size->Type() == QM_TYPE_INT || size->Type() == QM_TYPE_LONG) bytes = size->IntVal();
  if (size->Type() == QM_TYPE_UINT) bytes = static_cast<uint32_t>(size->IntVal());
  // Zero, a negative size or an argument of another type (bytes stays 0) allocates nothing and
  // leaves the pointer null, which isNull reports.
  if (bytes <= 0) return nullptr;
  // calloc returns zeroed memory, so reads before any write see zeros.
  void* block = std::calloc(static_cast<size_t>(bytes), 1);
  if (block == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    // Recording the block is what lets free release it later, from this object or from any other
    // object holding the same address.
    Blocks().insert(block);
  }
  self->SetUserParm(block);
  return nullptr;
}

IQMObject* Free(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  void* address = AddressOf(self);
  if (address == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    // Only the caller whose erase removes the entry goes on to free, so objects freeing the same
    // address release it once; an unrecorded address, such as one moved by addAddr, returns here
    // with this object's address unchanged.
    if (Blocks().erase(address) == 0) return nullptr;
  }
  // Runs after the lock is dropped; the block is already out of the set, so no other free can
  // reach it.
  std::free(address);
  // Only this object is cleared; copies still hold the freed address.
  self->SetUserParm(nullptr);
  return nullptr;
}

IQMObject* IsNull(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  return engine->CreateQMObject(AddressOf(self) == nullptr);
}

IQMObject* AddrToInt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  // A null address comes back as an int 0 and any other as a long, so the result's type depends on
  // the address.
  if (address == nullptr) return engine->CreateQMObject(int32_t{0});
  return engine->CreateQMObject(static_cast<int64_t>(reinterpret_cast<intptr_t>(address)));
}

IQMObject* IsSameAddr(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  IQMObject* other = args.GetQMObject(0);
  // False whenever this pointer is null, so two null pointers never compare the same; the argument
  // must be a class object with an object behind it, whose user parameter is compared.
  bool same = address != nullptr && IsType(other, QM_TYPE_CLASS_OBJECT) && other->ClassObjValue() != nullptr &&
              other->ClassObjValue()->GetUserParm() == address;
  return engine->CreateQMObject(same);
}

IQMObject* ReadBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  if (address == nullptr || args.GetQMObject(0) == nullptr) return nullptr;
  // The byte count to copy; a negative count returns nothing.
  const int32_t length = CLibIntOf(args.GetQMObject(0));
  if (length < 0) return nullptr;
  // The address moves before the array is built, while the copy below still reads from the old
  // local address; with advance it moves length + 1 bytes, so a 4-byte read moves it 5.
  if (AdvanceOf(args, 1)) self->SetUserParm(address + length + 1);
  // The byte array is made with capacity length + 1, so a zero length still gets capacity 1 and an
  // empty array.
  IQMObject* capacity = engine->CreateQMObject(static_cast<uint32_t>(length) + 1u);
  IQMObject* bytes = engine->CreateQMClassObject("ByteArray", 1, capacity);
  // The capacity object is needed only for construction and is released at once.
  engine->ReleaseQMObject(capacity);
  // A failed construction is returned as it stands, with nothing copied.
  if (bytes == nullptr || bytes->ClassObjValue() == nullptr) return bytes;
  auto* buffer = static_cast<IQMByteArray*>(bytes->ClassObjValue()->GetUserParm());
  if (buffer != nullptr) buffer->WriteBytes(address, static_cast<uint32_t>(length));
  return bytes;
}

IQMObject* ReadString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  if (address == nullptr) return nullptr;
  int64_t length = 0;
  // Argument 0 is the advance flag and argument 1 an optional byte length; with a length no strlen
  // runs, so zero bytes inside it are copied and kMaxText is not applied.
  if (args.GetQMObject(1) != nullptr) {
    length = CLibIntOf(args.GetQMObject(1));
    if (length < 0) return nullptr;
  } else {
    // Without a length the memory must hold a zero byte, whose position gives the length.
    length = static_cast<int64_t>(std::strlen(address));
    if (length > kMaxText) return nullptr;
  }
  // Advancing skips the text and one more byte for the terminator: "abc" moves the address 4.
  if (AdvanceOf(args, 0)) self->SetUserParm(address + length + 1);
  // The empty case uses the one-argument string constructor instead of a pointer with length 0.
  if (length == 0) return engine->CreateQMObject("");
  return engine->CreateQMObject(address, static_cast<int32_t>(length));
}

IQMObject* ReadWString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  if (address == nullptr) return nullptr;
  int64_t characters = 0;
  // Reads 4-byte units through memcpy, so the address need not be aligned, and stops at the first
  // unit equal to 0.
  for (int32_t c = 0;; ++characters) {
    std::memcpy(&c, address + characters * 4, 4);
    if (c == 0) break;
    // Checked before the next unit is read, so the scan never reads past kMaxWideBytes bytes.
    if ((characters + 1) * 4 > kMaxWideBytes) return nullptr;
  }
  const int64_t bytes = (characters + 1) * 4;
  // The loop checked only the units before the terminator: for n characters it allowed n * 4
  // bytes, but the result needs n * 4 + 4.
  if (bytes > kMaxWideBytes) return nullptr;
  if (AdvanceOf(args, 0)) self->SetUserParm(address + bytes);
  // The string holds the raw bytes including the zero unit, so one character gives 8 bytes.
  return engine->CreateQMObject(address, static_cast<int32_t>(bytes));
}

// A typed read at the address; with advance the address moves past it.
template <typename T>
bool ReadValue(IQMObjectList& args, IClassObject* self, T& out) {
  char* address = AddressOf(self);
  if (address == nullptr) return false;
  std::memcpy(&out, address, sizeof(T));
  // memcpy reads T at any alignment; with advance the address moves sizeof(T), for example 8 for
  // an int64.
  if (AdvanceOf(args, 0)) self->SetUserParm(address + sizeof(T));
  return true;
}

template <typename T, typename Script>
IQMObject* ReadNumber(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // T is the width read from memory and Script the type the script receives; byte and short reads
  // widen with their sign, so a stored 0xFF byte comes back as -1.
  T value{};
  if (!ReadValue(args, self, value)) return nullptr;
  return engine->CreateQMObject(static_cast<Script>(value));
}

IQMObject* ReadPointer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  void* value = nullptr;
  if (!ReadValue(args, self, value)) return nullptr;
  // The new pointer is not recorded as a block; free on it succeeds only if the address it read is
  // one that malloc recorded.
  return NewCLibPointer(engine, value);
}

// Writes value at address + index * sizeof(T) when the address is set and
// the index is of an accepted type.
template <typename T>
void WriteAt(IQMObjectList& args, IClassObject* self, bool allowUint, bool allowLong, T value) {
  char* address = AddressOf(self);
  int32_t index = 0;
  // Argument 0 is the element index and argument 1 the value; a null address, a missing value or a
  // refused index writes nothing.
  if (address == nullptr || args.GetQMObject(1) == nullptr ||
      !IndexOf(args.GetQMObject(0), allowUint, allowLong, index)) {
    return;
  }
  // The index scales by the element size in 64-bit arithmetic, so index 3 of an int64 writes at
  // address + 24 and a negative index writes before the address; the address itself never moves.
  std::memcpy(address + static_cast<int64_t>(index) * static_cast<int64_t>(sizeof(T)), &value, sizeof(T));
}

IQMObject* SetInt(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // The value is converted before WriteAt checks anything, so the conversion runs even when
  // nothing is written.
  WriteAt<int32_t>(args, self, true, false, CLibIntOf(args.GetQMObject(1)));
  return nullptr;
}

IQMObject* SetByte(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // Only an int value is written, and only at an int index.
  if (IsType(args.GetQMObject(1), QM_TYPE_INT)) {
    WriteAt<int8_t>(args, self, false, false, static_cast<int8_t>(args.GetQMObject(1)->IntVal()));
  }
  return nullptr;
}

IQMObject* SetShort(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // The value is cut to 16 bits: 70000 is stored as 4464.
  WriteAt<int16_t>(args, self, true, false, static_cast<int16_t>(CLibIntOf(args.GetQMObject(1))));
  return nullptr;
}

IQMObject* SetInt64(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // The only setter that also accepts a long index.
  WriteAt<int64_t>(args, self, true, true, CLibInt64Of(args.GetQMObject(1)));
  return nullptr;
}

IQMObject* SetFloat(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WriteAt<float>(args, self, true, false, CLibFloatOf(args.GetQMObject(1)));
  return nullptr;
}

IQMObject* SetDouble(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WriteAt<double>(args, self, true, false, CLibDoubleOf(args.GetQMObject(1)));
  return nullptr;
}

IQMObject* SetPointer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* value = args.GetQMObject(1);
  if (value == nullptr) return nullptr;
  if (IsType(value, QM_TYPE_CLASS_OBJECT)) {
    // A class object must be one this engine recognises as the module's pointer class, or nothing
    // is written; its address is what gets stored.
    if (!IsModuleObject(engine, value, kClassPointer)) return nullptr;
    WriteAt<void*>(args, self, true, false, value->ClassObjValue()->GetUserParm());
  } else {
    // Any other value is written as a 64-bit integer, 8 bytes per index step.
    WriteAt<int64_t>(args, self, true, false, CLibInt64Of(value));
  }
  return nullptr;
}

IQMObject* SetString(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  char* address = AddressOf(self);
  IQMObject* offset = args.GetQMObject(0);
  IQMObject* text = args.GetQMObject(1);
  // The offset must be an int and counts bytes, unscaled; the text must be a string.
  if (address == nullptr || !IsType(offset, QM_TYPE_INT) || !IsType(text, QM_TYPE_STRING)) return nullptr;
  int32_t length = 0;
  const char* bytes = text->BytesVal(length);
  // Copies exactly the string's bytes with no terminator added; an empty string writes nothing.
  if (length > 0) std::memcpy(address + offset->IntVal(), bytes, static_cast<size_t>(length));
  return nullptr;
}

bool QMCLibPointer_Debug(IClassObject* self, IDebugProperty* out) {
  char text[32];
  // The address in hex; a null pointer prints as 0x0.
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(self->GetUserParm()));
  out->AddProperty("addr", text);
  return true;
}

struct Method {
  const char* name;
  NativeClassFunc handler;
};

// Each name is registered on CLibPointer in this order; one handler may serve more than one name.
constexpr Method kMethods[] = {
    {"addAddr", &AddAddr},
    {"subAddr", &SubAddr},
    {"copyAddr", &Copy},
    {"malloc", &Malloc},
    {"free", &Free},
    {"isNull", &IsNull},
    {"addrToInt", &AddrToInt},
    {"isSameAddr", &IsSameAddr},
    {"readBytes", &ReadBytes},
    {"readString", &ReadString},
    {"readWString", &ReadWString},
    {"readInt", &ReadNumber<int32_t, int32_t>},
    {"readByte", &ReadNumber<int8_t, int32_t>},
    {"readShort", &ReadNumber<int16_t, int32_t>},
    {"readInt64", &ReadNumber<int64_t, int64_t>},
    {"readFloat", &ReadNumber<float, float>},
    {"readDouble", &ReadNumber<double, float>},
    {"readPointer", &ReadPointer},
    {"setInt", &SetInt},
    {"setByte", &SetByte},
    {"setShort", &SetShort},
    {"setInt64", &SetInt64},
    {"setFloat", &SetFloat},
    {"setDouble", &SetDouble},
    {"setPointer", &SetPointer},
    {"setString", &SetString},
    {"setWString", &SetString},
};

}  // namespace

IQMObject* NewCLibPointer(IQuillmar* engine, void* address) {
  // Created with no constructor arguments; the address is set afterwards.
  IQMObject* pointer = engine->CreateQMClassObject("CLibPointer", 0);
  // A failed creation is returned unchanged with no address set; the address is never recorded as
  // a block.
  if (pointer != nullptr && pointer->ClassObjValue() != nullptr) pointer->ClassObjValue()->SetUserParm(address);
  return pointer;
}

bool RegiestQMCLibPointer(IQuillmar* engine) {
  // No constructor or release hook is given, so collecting an object frees nothing.
  if (!engine->RegisterQMClass("CLibPointer", nullptr, nullptr, nullptr)) return false;
  for (const Method& method : kMethods) {
    // Stops at the first refused registration, leaving the earlier ones in place.
    if (!engine->RegisterQMClassFunc("CLibPointer", method.name, method.handler, true)) return false;
  }
  return engine->RegisterQMClassDebugFunc("CLibPointer", &QMCLibPointer_Debug);
}
