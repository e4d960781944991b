// The string functions: split, join, compare, search, cut, overwrite,
// replace, case-map and read single bytes; and RegisterString, which offers
// them together with the encodings (QMEncoding.cpp), "sprintf"
// (QMSprintf.cpp) and the class "RegEx" (QMRegEx.cpp) in their fixed order.
//
// None keeps state and none raises: a missing or mistyped argument gives the
// neutral result each function names. Texts are read up to their first NUL
// byte, except by strlen and strascii, which read every byte. Positions and
// lengths are script ints; sums of them are formed in 64 bits, so a position
// near the int limit can never wrap past a bounds test.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "InterpreterPools.h"
#include "QMContainers.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QMString.h"
#include "QMStringFunctions.h"
#include "StringUtil.h"

namespace {
namespace QM_FILE_ID {

IQMObject* Int(IQuillmar* engine, int32_t value) { return engine->CreateQMObject(value); }

// The index of found in text, or -1 when nothing was found.
IQMObject* IndexOf(IQuillmar* engine, const char* text, const char* found) {
  return Int(engine, found != nullptr ? static_cast<int32_t>(found - text) : -1);
}

constexpr size_t kJoinSample = 64;     // elements whose texts size the join's first room
constexpr size_t kJoinSlack = 64;      // bytes the first room has beyond its estimate
// How far ahead of the copy a join asks for the handles and the strings it
// reads next: each element is two dependent reads (handle, then string),
// which a large array makes cache misses one after the other otherwise.
constexpr size_t kJoinHandlesAhead = 16;
constexpr size_t kJoinStringsAhead = 8;

// The pieces go straight into the new Array from the calling interpreter's
// pools: each piece's string is made once, unhashed (the text, read up to
// its first NUL, holds none), in one run, which carves a long split's
// strings from a few large slabs; each handle starts black, owned by the
// array, with no pin to add and take off again. No safe point lies within,
// so the pieces are reachable from the handed-out array whenever a pass runs.
IQMObject* QMSplitString(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  const char* separator = ArgText(args, 1);
  if (text == nullptr || separator == nullptr || *text == '\0') return nullptr;
  auto* host = AsBuiltinEngine(engine);
  QuillmarVM3* vm = host->GetVM();
  if (vm == nullptr) return nullptr;  // the pieces come from the thread's interpreter
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  auto* state = static_cast<QMArrayStruct*>(array->ClassObjValue()->GetUserParm());
  if (state == nullptr) return array;
  KernelModeUnlessIn kernel(engine, InKernelMode(*vm));
  const InterpreterPools pools = PoolsOf(*vm);
  StringRun strings(pools.strings);
  SplitStringEach(text, separator, [&, state, pools](std::string_view piece) {
    if (!state->MakeRoomForFill()) return;  // the piece is left out, as a failed add leaves it out
    QMObjectHandle* handle = pools.handles.GetFreeHandle();
    try {
      handle->value.SetString(strings.Make(piece));
    } catch (...) {
      pools.handles.FreeObjectHandle(handle);
      throw;
    }
    handle->state = HANDLE_BLACK;
    state->AppendFilled(handle);
  });
  return array;
}

IQMObject* JoinAnyElements(BuiltinEngine* engine, const std::vector<IQMObject*>& elements, std::string_view separator);

// The joined text of an Array's elements, read under its lock word. Null
// when the text would be longer than a string can be.
//
// The usual case: every element is a string, whose text (up to its first
// NUL) the engine knows without searching it. The elements are walked once,
// each text copied as it is read, straight into the room of the result: a
// second walk would fetch every handle and string again, which costs more
// than the room's rare growth. The room starts at an estimate from the first
// elements and grows by half when a text does not fit.
IQMObject* JoinElements(BuiltinEngine* engine, IClassObject* object, std::string_view separator) {
  const auto* state = static_cast<const QMArrayStruct*>(object->GetUserParm());
  if (state == nullptr) return engine->CreateQMObject("");
  const std::vector<IQMObject*>& elements = state->elements;
  const size_t count = elements.size();
  const auto textOf = [&elements](size_t i) -> const QMString* {
    const auto* handle = static_cast<const QMObjectHandle*>(elements[i]);
    return handle->value.type == QM_TYPE_STRING ? handle->value.value.stringVal : nullptr;
  };
  // No sum below can wrap: each size is below 2^31 and kept below the limit.
  uint64_t sampled = 0;
  const size_t sample = std::min<size_t>(count, kJoinSample);
  for (size_t i = 0; i < sample; ++i) {
    const QMString* string = textOf(i);
    if (string == nullptr) return JoinAnyElements(engine, elements, separator);
    sampled += string->GetLength();
  }
  const uint64_t perElement = (sample > 0 ? sampled / sample : 0) + separator.size();
  uint64_t capacity = perElement * count + perElement * count / 8 + kJoinSlack;
  if (capacity > kQMStringMaxLength) {
    // Near the limit the text is sized exactly before anything is allocated.
    capacity = 0;
    for (size_t i = 0; i < count; ++i) {
      const QMString* string = textOf(i);
      if (string == nullptr) return JoinAnyElements(engine, elements, separator);
      capacity += string->TextView().size() + (i > 0 ? separator.size() : 0);
    }
    if (capacity > kQMStringMaxLength) return nullptr;
  }
  StringRoom room(static_cast<size_t>(capacity));
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + kJoinHandlesAhead < count) __builtin_prefetch(elements[i + kJoinHandlesAhead]);
    if (i + kJoinStringsAhead < count) {
      const auto* ahead = static_cast<const QMObjectHandle*>(elements[i + kJoinStringsAhead]);
      if (ahead->value.type == QM_TYPE_STRING) __builtin_prefetch(ahead->value.value.stringVal);
    }
    const QMString* string = textOf(i);
    if (string == nullptr) return JoinAnyElements(engine, elements, separator);
    const std::string_view text = string->TextView();
    const size_t before = i > 0 ? separator.size() : 0;
    const uint64_t needed = static_cast<uint64_t>(used) + before + text.size();
    if (needed > room.Capacity()) {
      if (needed > kQMStringMaxLength) {
        // Too long as strings; an element of another type further on still
        // makes it the join of texts.
        for (size_t j = i + 1; j < count; ++j) {
          if (textOf(j) == nullptr) return JoinAnyElements(engine, elements, separator);
        }
        return nullptr;
      }
      const uint64_t grown = std::max<uint64_t>(needed, room.Capacity() + room.Capacity() / 2);
      room.Grow(static_cast<size_t>(std::min<uint64_t>(grown, kQMStringMaxLength)), used);
    }
    char* at = room.Data() + used;
    if (before == 1) {
      *at++ = separator[0];
    } else if (before > 0) {
      std::memcpy(at, separator.data(), before);
      at += before;
    }
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    used = static_cast<size_t>(needed);
  }
  return engine->CreateQMString(room, used, false);
}

// The same for elements of any type, each as its text.
IQMObject* JoinAnyElements(BuiltinEngine* engine, const std::vector<IQMObject*>& elements, std::string_view separator) {
  std::string joined;
  char buffer[64];
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) joined += separator;
    joined += elements[i]->AnyTypeToString(buffer);
  }
  return engine->CreateQMText(joined);
}

// Reads the Array's state under its shared lock word, as its "size" and
// "get" would, but once for the whole join: a refused lock gives the empty
// string, as a refused "size" does.
IQMObject* QMJoinString(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* array = args.GetQMObject(0);
  const IQMObject* separatorValue = args.GetQMObject(1);
  if (!IsObjectOfClass(array, BuiltinClasses(engine).array) || separatorValue == nullptr) {
    return engine->CreateQMObject("");
  }
  char separatorBuffer[64];
  const std::string separator = separatorValue->AnyTypeToString(separatorBuffer);
  IClassObject* object = array->ClassObjValue();
  const int32_t lock = engine->ReadLockQMClsObject(object);
  if (lock == 0) return engine->CreateQMObject("");
  IQMObject* result = nullptr;
  try {
    result = JoinElements(AsBuiltinEngine(engine), object, separator);
  } catch (...) {
    engine->ReadUnlockQMClsObject(object, lock);
    throw;
  }
  engine->ReadUnlockQMClsObject(object, lock);
  return result;
}

IQMObject* QMstricmp(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* a = ArgText(args, 0);
  const char* b = ArgText(args, 1);
  if (a == nullptr || b == nullptr) return nullptr;
  return Int(engine, strcasecmp(a, b));
}

bool IsIntegerLike(const IQMObject* value) {
  switch (value != nullptr ? value->Type() : QM_TYPE_NULL) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_BOOL:
    case QM_TYPE_STRING:
    case QM_TYPE_LONG: return true;
    default: return false;
  }
}

IQMObject* QMstrnicmp(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* a = ArgText(args, 0);
  const char* b = ArgText(args, 1);
  if (a == nullptr || b == nullptr) return nullptr;
  const IQMObject* countValue = args.GetQMObject(2);
  const int32_t count = IsIntegerLike(countValue) ? CoercedInt(countValue) : 0;
  const size_t span = count > 0 ? static_cast<size_t>(count) : std::min(strlen(a), strlen(b));
  return Int(engine, strncasecmp(a, b, span));
}

// The forward searches: from start when it lies inside the text (read as
// unsigned, so a negative start searches from 0 too).
IQMObject* FindForward(IQuillmar* engine, IQMObjectList& args, bool ignoreCase) {
  const char* text = ArgText(args, 0);
  const char* needle = ArgText(args, 1);
  if (text == nullptr || needle == nullptr) return Int(engine, -1);
  const uint32_t start = static_cast<uint32_t>(ArgCoercedInt(args, 2));
  const char* from = start < strlen(text) ? text + start : text;
  const char* found = nullptr;
  if (strlen(needle) >= 2) {
    found = ignoreCase ? stristr(from, needle) : strstr(from, needle);
  } else {
    found = ignoreCase ? strichr(from, needle[0]) : strchr(from, needle[0]);
  }
  return IndexOf(engine, text, found);
}

// The backward searches: the last occurrence at least skip bytes before the
// end; a skip at or beyond the text's length (read as unsigned) finds nothing.
IQMObject* FindBackward(IQuillmar* engine, IQMObjectList& args, bool ignoreCase) {
  const char* text = ArgText(args, 0);
  const char* needle = ArgText(args, 1);
  if (text == nullptr || needle == nullptr || *text == '\0') return Int(engine, -1);
  const int32_t skip = ArgCoercedInt(args, 2);
  if (static_cast<uint32_t>(skip) >= strlen(text)) return Int(engine, -1);
  const char* found = nullptr;
  if (strlen(needle) >= 2) {
    found = ignoreCase ? strirstr(text, needle, skip) : strrstr(text, needle, skip);
  } else {
    found = ignoreCase ? strirchr(text, needle[0], skip) : strrchr(text, needle[0], skip);
  }
  return IndexOf(engine, text, found);
}

IQMObject* QMstrfind(IQuillmar* engine, IQMObjectList& args, IQMException*&) { return FindForward(engine, args, false); }
IQMObject* QMstrifind(IQuillmar* engine, IQMObjectList& args, IQMException*&) { return FindForward(engine, args, true); }
IQMObject* QMstrrfind(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  return FindBackward(engine, args, false);
}
IQMObject* QMstrirfind(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  return FindBackward(engine, args, true);
}

IQMObject* QMstrlen(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  int32_t length = 0;
  return Int(engine, ArgBytes(args, 0, length) != nullptr ? length : 0);
}

// strlen on the call's cells: loops that measure every piece they make
// spend more on a native frame than on the count.
void StrlenInPlace(ClassObject*, QMObject* args, int32_t argc, QMObject& result, HandleGC&) {
  const bool string = argc >= 1 && args[0].type == QM_TYPE_STRING;
  result.SetInt(string ? static_cast<int32_t>(args[0].value.stringVal->GetLength()) : 0);
}

IQMObject* QMstrget(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  if (text == nullptr) return Int(engine, 0);
  if (args.GetQMObject(1) == nullptr) return nullptr;
  const int64_t length = static_cast<int64_t>(strlen(text));
  const int64_t start = ArgCoercedInt(args, 1);
  const int64_t end = args.GetQMObject(2) != nullptr ? ArgCoercedInt(args, 2) : length;
  if (start < 0 || end < 0 || end < start || start > length || end > length) return nullptr;
  // An empty range gives the byte at start (nothing at the very end).
  const int64_t count = end == start ? (start < length ? 1 : 0) : end - start;
  return engine->CreateQMObject(std::string(text + start, static_cast<size_t>(count)).c_str());
}

IQMObject* QMstrset(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  if (text == nullptr || args.GetQMObject(1) == nullptr) return nullptr;
  const size_t length = strlen(text);
  std::string copy;
  bool applied = false;
  for (uint32_t i = 1; args.GetQMObject(i) != nullptr; i += 2) {
    const char* piece = ArgText(args, i + 1);
    const int64_t position = ArgCoercedInt(args, i);
    if (piece == nullptr || position < 0) break;
    const size_t pieceLength = strlen(piece);
    if (static_cast<uint64_t>(position) + pieceLength > length) break;
    if (!applied) copy.assign(text, length);
    applied = true;
    copy.replace(static_cast<size_t>(position), pieceLength, piece, pieceLength);
  }
  return applied ? engine->CreateQMObject(copy.c_str()) : nullptr;
}

}  // namespace QM_FILE_ID
}  // namespace

IQMObject* QMstrreplace(IQuillmar* engine, IQMObjectList& args, bool ignoreCase) {
  const char* text = ArgText(args, 0);
  const char* search = ArgText(args, 1);
  const char* replacement = ArgText(args, 2);
  if (text == nullptr || search == nullptr || replacement == nullptr) return nullptr;
  const int32_t count = ArgCoercedInt(args, 3);
  if (*search == '\0') {
    // An empty search text matches at the same place again and again: a
    // count puts the replacement that many times in front, without a count
    // the text stays as it is.
    if (count <= 0 || (ignoreCase && *text == '\0')) return engine->CreateQMObject(text);
    const size_t pieceLength = strlen(replacement);
    const size_t textLength = strlen(text);
    // The text is a string, so within the limit; the pieces must fit beside it.
    if (pieceLength > (kQMStringMaxLength - textLength) / static_cast<size_t>(count)) ThrowTextTooLong();
    std::string out;
    out.reserve(pieceLength * static_cast<size_t>(count) + textLength);
    for (int32_t i = 0; i < count; ++i) out.append(replacement, pieceLength);
    out.append(text, textLength);
    return NewStringResult(engine, out);
  }
  // A result longer than the longest string raises MemoryException; null is
  // the answer to bad arguments.
  return NewStringResult(engine, ReplaceString(text, search, replacement, count, ignoreCase));
}

namespace {
namespace QM_FILE_ID {

IQMObject* QMstrreplace(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  return QMstrreplace(engine, args, false);
}
IQMObject* QMstrireplace(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  return QMstrreplace(engine, args, true);
}

// Every ASCII letter of the case the mapping changes goes through the C
// library's case mapping (only those change in the C locale the engine runs
// under, and a locale maps no other ASCII byte); every other byte is kept
// without a call.
template <int (*Map)(int), char From, char To>
IQMObject* MapCase(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  if (text == nullptr) return Int(engine, 0);
  std::string copy(text);
  for (char& c : copy) {
    if (c >= From && c <= To) c = static_cast<char>(Map(static_cast<unsigned char>(c)));
  }
  return engine->CreateQMObject(copy.c_str());
}

IQMObject* QMstrascii(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  int32_t length = 0;
  const char* bytes = ArgBytes(args, 0, length);
  if (bytes == nullptr || args.GetQMObject(1) == nullptr) return Int(engine, 0);
  const uint32_t index = static_cast<uint32_t>(ArgCoercedInt(args, 1));
  if (index >= static_cast<uint32_t>(length)) return Int(engine, 0);
  return Int(engine, static_cast<unsigned char>(bytes[index]));
}

constexpr NativeFunctionEntry kStringFunctions[] = {
    {"strsplit", &QMSplitString},
    {"strjoin", &QMJoinString},
    {"stricmp", &QMstricmp},
    {"strnicmp", &QMstrnicmp},
    {"strfind", &QMstrfind},
    {"strifind", &QMstrifind},
    {"strrfind", &QMstrrfind},
    {"strirfind", &QMstrirfind},
    {"strlen", &QMstrlen},
    {"strget", &QMstrget},
    {"strset", &QMstrset},
    {"strreplace", &QMstrreplace},
    {"strireplace", &QMstrireplace},
    {"base64_encode", &QMBase64Encode},
    {"base64_decode", &QMBase64Decode},
    {"crc32", &QMCRC32},
    {"md5", &QMMD5},
    {"url_encode", &QMUrlEncode},
    {"url_decode", &QMUrlDecode},
    {"str_convert", &QMStrConvert},
    {"strlower", &MapCase<tolower, 'A', 'Z'>},
    {"strupper", &MapCase<toupper, 'a', 'z'>},
    {"sprintf", &QMsprintf},
    {"strascii", &QMstrascii},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterString(BuiltinEngine* engine) {
  RegisterFunctions(engine, QM_FILE_ID::kStringFunctions, nullptr);
  RegisterInPlaceFunction(engine, "strlen", &QM_FILE_ID::QMstrlen, &QM_FILE_ID::StrlenInPlace);
  RegisterRegEx(engine);
}
