// "ByteArray": scripts build and parse binary data over one QMByteBuffer per
// object. Every method is a thin native over the buffer: argument readings,
// script result types, and the write lock of a second ByteArray passed as an
// argument (refused, never waited for; the receiving object's own lock is
// held by the running method, so passing an object to itself is refused
// wherever a second lock is taken).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ByteArrayArgument.h"
#include "QMByteBuffer.h"
#include "QMExtend.h"
#include "QMString.h"

namespace {
namespace QM_FILE_ID {

// An argument counts as present only when the list holds an object at that index, so a missing
// trailing argument makes the callers answer false or no object.
bool Has(IQMObjectList& args, uint32_t index) { return args.GetQMObject(index) != nullptr; }

// Keeps only the low 8 bits of the coerced integer; for example, 300 becomes 44 and -1 becomes
// 0xFF.
char ByteCoerced(const IQMObject* value) { return static_cast<char>(CoercedInt(value) & 0xFF); }

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

// ---- initialiser and release ----

IQMObject* ByteArrayInit(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  // A negative script value wraps to a large unsigned capacity, which normally makes Create fail
  // and raise the exception below; 0 gets the default capacity from Create.
  const auto capacity = static_cast<uint32_t>(ArgCoercedInt(args, 0));
  QMByteBuffer* buffer = QMByteBuffer::Create(capacity);
  if (buffer == nullptr) {
    return RaiseError(engine, exceptionOut, "ByteArrayException", "ByteArray create err! size:%u", capacity);
  }
  // Stored as the interface pointer; ByteBufferOf reads it back, and every method treats a null
  // result as an object without a buffer.
  self->SetUserParm(static_cast<IQMByteArray*>(buffer));
  return nullptr;
}

void ByteArrayRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  // Only phase 1 frees the buffer; clearing the slot afterwards sends any later call on the object
  // down the null-buffer paths instead of to freed memory.
  if (phase != 1) return;
  delete ByteBufferOf(self);
  self->SetUserParm(nullptr);
}

// ---- cursors, size and switches ----

template <bool (QMByteBuffer::*kSet)(uint32_t)>
IQMObject* SetPos(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // Shared by setWritePos, setReadPos and expand; each answers the buffer's own bool, or false
  // when the buffer or argument is missing.
  QMByteBuffer* buffer = ByteBufferOf(self);
  if (buffer == nullptr || !Has(args, 0)) return Bool(engine, false);
  return Bool(engine, (buffer->*kSet)(static_cast<uint32_t>(ArgCoercedInt(args, 0))));
}

template <uint32_t (QMByteBuffer::*kGet)()>
IQMObject* GetUint(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  // With no buffer the script gets no object rather than 0, so callers can tell a released object
  // from an empty one.
  return buffer != nullptr ? engine->CreateQMObject((buffer->*kGet)()) : nullptr;
}

template <bool (QMByteBuffer::*kGet)()>
IQMObject* GetFlag(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return buffer != nullptr ? Bool(engine, (buffer->*kGet)()) : nullptr;
}

IQMObject* Clear(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (QMByteBuffer* buffer = ByteBufferOf(self); buffer != nullptr) buffer->Clear();
  return nullptr;
}

IQMObject* SetLittleEndian(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  // Takes the argument's bool value directly, while the auto switches below coerce to an integer
  // and test it against 0.
  if (buffer != nullptr && Has(args, 0)) buffer->SetLittleEndian(args.GetQMObject(0)->BoolVal());
  return nullptr;
}

template <void (QMByteBuffer::*kSet)(bool)>
IQMObject* SetAuto(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  if (buffer != nullptr && Has(args, 0)) (buffer->*kSet)(ArgCoercedInt(args, 0) != 0);
  return nullptr;
}

// ---- copying between buffers ----

IQMObject* Copy(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  // Missing position or length arguments answer false before the source argument is examined.
  if (buffer == nullptr || !Has(args, 1) || !Has(args, 2) || !Has(args, 3)) return Bool(engine, false);
  // The receiving object's lock is held by this call: a copy within its own
  // buffer takes no second one.
  ByteArrayArgument source(engine, args, 0, exceptionOut, self);
  if (!source.IsByteArray()) return Bool(engine, false);
  // A ByteArray whose buffer is already released yields no object, not false.
  if (source.Buffer() == nullptr) return nullptr;
  const auto pos = static_cast<uint32_t>(ArgCoercedInt(args, 1));
  const auto srcPos = static_cast<uint32_t>(ArgCoercedInt(args, 2));
  const auto len = static_cast<uint32_t>(ArgCoercedInt(args, 3));
  // All three numbers are absolute positions: the copy ignores both cursors and checks pos + len
  // against this capacity and srcPos + len against the source capacity.
  return Bool(engine, buffer->Copy(source.Buffer(), pos, srcPos, len));
}

IQMObject* WriteBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  IQMObject* src = args.GetQMObject(0);
  if (buffer == nullptr || src == nullptr) return Bool(engine, false);
  // A length of 0 means everything available: the whole string, or the source from its read cursor
  // to its capacity.
  const auto len = static_cast<uint32_t>(ArgCoercedInt(args, 1));
  if (src->Type() == QM_TYPE_STRING) {
    int32_t length = 0;
    const char* bytes = src->BytesVal(length);
    const auto available = static_cast<uint32_t>(length > 0 ? length : 0);
    // For example, with a 5-byte string, len 3 writes the first 3 bytes, len 0 writes all 5, and
    // len 6 answers false without writing anything.
    if (len > available) return Bool(engine, false);
    return Bool(engine, buffer->WriteBytes(bytes, len != 0 ? len : available));
  }
  // Constructed without self, so a ByteArray passed as its own source has its lock refused.
  ByteArrayArgument source(engine, args, 0, exceptionOut);
  if (!source.IsByteArray()) return Bool(engine, false);
  QMByteBuffer* from = source.Buffer();
  if (from == nullptr) return nullptr;
  // GetSize is the capacity, so the default count reaches past the written data; for example,
  // capacity 16 and read cursor 4 give 12 bytes.
  const uint32_t count = len != 0 ? len : from->GetSize() - from->GetReadPos();
  // Checked in 64 bits so that a large explicit len cannot wrap around; the source's read cursor
  // is not advanced.
  if (static_cast<uint64_t>(from->GetReadPos()) + count > from->GetSize()) return Bool(engine, false);
  return Bool(engine, buffer->WriteBytes(from->GetBuf() + from->GetReadPos(), count));
}

// ---- typed writes ----

IQMObject* WriteInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return Bool(engine, buffer != nullptr && Has(args, 0) && buffer->WriteInt(ArgCoercedInt(args, 0)));
}

IQMObject* WriteLong(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return Bool(engine, buffer != nullptr && Has(args, 0) && buffer->WriteInt64(ArgLong(args, 0)));
}

IQMObject* WriteFloat(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return Bool(engine, buffer != nullptr && Has(args, 0) && buffer->WriteFloat(FloatCoerced(args.GetQMObject(0))));
}

IQMObject* WriteBool(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return Bool(engine, buffer != nullptr && Has(args, 0) && buffer->WriteBool(ArgCoercedInt(args, 0) != 0));
}

IQMObject* WriteByte(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  return Bool(engine, buffer != nullptr && Has(args, 0) && buffer->WriteByte(ByteCoerced(args.GetQMObject(0))));
}

IQMObject* WriteString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (buffer == nullptr || value == nullptr) return Bool(engine, false);
  char text[128] = {};
  // The text buffer is passed to AnyTypeToString for the conversion, and the write stores the text
  // together with its terminating NUL.
  return Bool(engine, buffer->WriteString(value->AnyTypeToString(text)));
}

// ---- typed reads ----

IQMObject* ReadBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  if (buffer == nullptr || !Has(args, 0)) return nullptr;
  const auto len = static_cast<uint32_t>(ArgCoercedInt(args, 0));
  // Reading 0 bytes touches no cursor and uses an empty string as a non-null marker.
  const char* bytes = len != 0 ? buffer->ReadBytes(len) : "";
  if (bytes == nullptr) return nullptr;
  IQMObject* capacity = engine->CreateQMObject(len);
  // The read has already moved the cursor, so if the new object cannot be made, the bytes are
  // consumed and no object is returned.
  IQMObject* made = engine->CreateQMClassObject("ByteArray", 1, capacity);
  // The capacity argument is released once creation is done, whether or not creation succeeded.
  engine->ReleaseQMObject(capacity);
  if (made == nullptr) return nullptr;
  if (QMByteBuffer* target = ByteBufferOf(made->ClassObjValue()); target != nullptr && len != 0) {
    // The bytes point into this object's buffer, which nothing changes between the read and this
    // copy.
    target->WriteBytes(bytes, len);
  }
  return made;
}

IQMObject* ReadInt(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  int32_t value = 0;
  return buffer != nullptr && buffer->ReadInt(value) ? engine->CreateQMObject(value) : nullptr;
}

IQMObject* ReadLong(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  int64_t value = 0;
  return buffer != nullptr && buffer->ReadInt64(value) ? engine->CreateQMObject(value) : nullptr;
}

IQMObject* ReadFloat(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  float value = 0;
  return buffer != nullptr && buffer->ReadFloat(value) ? engine->CreateQMObject(value) : nullptr;
}

IQMObject* ReadBool(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  bool value = false;
  return buffer != nullptr && buffer->ReadBool(value) ? engine->CreateQMObject(value) : nullptr;
}

IQMObject* ReadByte(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  char value = 0;
  if (buffer == nullptr || !buffer->ReadByte(value)) return nullptr;
  // Cast through unsigned char so that the script sees 0 to 255; a stored 0xFF reads as 255, not
  // -1.
  return engine->CreateQMObject(static_cast<int32_t>(static_cast<unsigned char>(value)));
}

IQMObject* ReadString(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  if (buffer == nullptr) return nullptr;
  // Bytes that cannot be one string raise MemoryException and stay unread.
  const auto len = static_cast<uint32_t>(ArgInt(args, 0));
  // The capacity minus the read cursor, not the written data, and kept in 64 bits.
  const uint64_t held = buffer->GetSize() - buffer->GetReadPos();
  if (len != 0) {
    // The error is raised only when the bytes actually exist; a longer len fails in ReadBytes and
    // answers no object.
    if (len > kQMStringMaxLength && len <= held) ThrowTextTooLong();
    const char* bytes = buffer->ReadBytes(len);
    return bytes != nullptr ? engine->CreateQMObject(bytes, static_cast<int32_t>(len)) : nullptr;
  }
  // strnlen is bounded by held, so the check looks only at bytes up to the capacity.
  if (held > kQMStringMaxLength && strnlen(buffer->GetData(), held) > kQMStringMaxLength) {
    ThrowTextTooLong();
  }
  const char* text = buffer->ReadString();
  return text != nullptr ? engine->CreateQMObject(text) : nullptr;
}

IQMObject* GetByte(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  char value = 0;
  if (buffer == nullptr || !Has(args, 0) || !buffer->GetByte(static_cast<uint32_t>(ArgCoercedInt(args, 0)), value)) {
    return nullptr;
  }
  // Like ReadByte, this answers 0 to 255; the position is absolute and the cursors do not move.
  return engine->CreateQMObject(static_cast<int32_t>(static_cast<unsigned char>(value)));
}

IQMObject* SetByte(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  if (buffer == nullptr || !Has(args, 0) || !Has(args, 1)) return Bool(engine, false);
  // Any position from 0 to capacity - 1 can be written, including past the write cursor, and the
  // write cursor stays where it is.
  return Bool(engine, buffer->SetByte(static_cast<uint32_t>(ArgCoercedInt(args, 0)), ByteCoerced(args.GetQMObject(1))));
}

// ---- searches ----

// The position of pattern within the buffer's data (read to write cursor),
// the first or the last; -1 when it does not occur.
int32_t Find(QMByteBuffer& buffer, std::string_view pattern, bool reverse) {
  // Widened to 64 bits so that the subtraction and the size comparison cannot wrap.
  const uint64_t read = buffer.GetReadPos();
  const uint64_t write = buffer.GetWritePos();
  // A read cursor past the write cursor means there is no data; a pattern longer than the data
  // cannot match.
  if (read > write || pattern.size() > write - read) return -1;
  const std::string_view data(buffer.GetBuf() + read, static_cast<size_t>(write - read));
  const size_t found = reverse ? data.rfind(pattern) : data.find(pattern);
  // The offset is made absolute: with read 2 and write 10, a match at data offset 3 answers 5. An
  // empty pattern answers the read cursor going forward and the write cursor in reverse.
  return found == std::string_view::npos ? -1 : static_cast<int32_t>(read + found);
}

template <bool kReverse>
IQMObject* FindBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  QMByteBuffer* buffer = ByteBufferOf(self);
  IQMObject* pattern = args.GetQMObject(0);
  if (buffer == nullptr || pattern == nullptr) return Bool(engine, false);
  if (pattern->Type() == QM_TYPE_STRING) {
    int32_t length = 0;
    const char* bytes = pattern->BytesVal(length);
    return engine->CreateQMObject(Find(*buffer, std::string_view(bytes, length > 0 ? static_cast<size_t>(length) : 0), kReverse));
  }
  // A ByteArray pattern searches for that object's data between its read and write cursors; any
  // other class object answers -1.
  if (pattern->Type() == QM_TYPE_CLASS_OBJECT) {
    ByteArrayArgument source(engine, args, 0, exceptionOut);
    if (!source.IsByteArray()) return engine->CreateQMObject(int32_t{-1});
    QMByteBuffer* from = source.Buffer();
    if (from == nullptr) return nullptr;
    return engine->CreateQMObject(Find(*buffer, std::string_view(from->GetData(), from->GetDataSize()), kReverse));
  }
  // Null searches for a 0 byte; any other value is reduced to its low byte, so 0x1FF searches for
  // 0xFF.
  const char byte = pattern->Type() == QM_TYPE_NULL ? 0 : ByteCoerced(pattern);
  return engine->CreateQMObject(Find(*buffer, std::string_view(&byte, 1), kReverse));
}

// One script method: its name, its native, and the flag passed to RegisterQMClassFunc as the last
// argument.
struct Method {
  const char* name;
  NativeClassFunc fn;
  bool exclusive;
};

// Only getSize and the three flag getters are registered with the flag false.
constexpr Method kMethods[] = {
    {"setWritePos", &SetPos<&QMByteBuffer::SetWritePos>, true},
    {"getWritePos", &GetUint<&QMByteBuffer::GetWritePos>, true},
    {"setReadPos", &SetPos<&QMByteBuffer::SetReadPos>, true},
    {"getReadPos", &GetUint<&QMByteBuffer::GetReadPos>, true},
    {"getSize", &GetUint<&QMByteBuffer::GetSize>, false},
    {"clear", &Clear, true},
    {"expand", &SetPos<&QMByteBuffer::Expand>, true},
    {"copy", &Copy, true},
    {"setLittleEndian", &SetLittleEndian, true},
    {"isLittleEndian", &GetFlag<&QMByteBuffer::IsLittleEndian>, false},
    {"writeBytes", &WriteBytes, true},
    {"writeInt", &WriteInt, true},
    {"writeLong", &WriteLong, true},
    {"writeFloat", &WriteFloat, true},
    {"writeBool", &WriteBool, true},
    {"writeByte", &WriteByte, true},
    {"writeString", &WriteString, true},
    {"readBytes", &ReadBytes, true},
    {"readInt", &ReadInt, true},
    {"readLong", &ReadLong, true},
    {"readFloat", &ReadFloat, true},
    {"readBool", &ReadBool, true},
    {"readByte", &ReadByte, true},
    {"readString", &ReadString, true},
    {"getByte", &GetByte, true},
    {"setByte", &SetByte, true},
    {"findBytes", &FindBytes<false>, true},
    {"findBytesReverse", &FindBytes<true>, true},
    {"isAutoReadPos", &GetFlag<&QMByteBuffer::IsAutoReadPos>, false},
    {"isAutoWritePos", &GetFlag<&QMByteBuffer::IsAutoWritePos>, false},
    {"setAutoReadPos", &SetAuto<&QMByteBuffer::SetAutoReadPos>, true},
    {"setAutoWritePos", &SetAuto<&QMByteBuffer::SetAutoWritePos>, true},
};

}  // namespace QM_FILE_ID
}  // namespace

// Registers the class with its initialiser and release, then each entry of kMethods under the same
// class name.
void RegisterByteArray(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass("ByteArray", &ByteArrayInit, &ByteArrayRelease, nullptr);
  for (const Method& method : kMethods) {
    (void)engine->RegisterQMClassFunc("ByteArray", method.name, method.fn, method.exclusive);
  }
}
