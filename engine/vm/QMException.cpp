/*
 * Composes the texts of the script exceptions and of the stack trace that follows them. Each class
 * stores raw fields in its constructor. Its GetException builds the message once through
 * SetMessage or SetNotFoundMessage, which format with vsnprintf and cut to the class's character
 * limit, and later calls return the stored text. AppendFrame records frames and marks the full
 * text stale, so GetAllException rebuilds it only after a frame was added. ExceptionOfNativeThrow
 * turns the C++ exception currently being handled into a QMUserException.
 */
#include "QMException.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "ClassObject.h"
#include "QMString.h"

namespace {

// Message limits, in characters.
constexpr size_t kNotFoundLimit = 127;  // not-found and class texts
constexpr size_t kSyncLimit = 255;      // sync and for-each texts
constexpr size_t kUserLimit = 511;      // user texts
constexpr size_t kFrameLineLimit = 1023;

constexpr char kCutFrameFunction[] = "...............";
constexpr size_t kStackFullFrames = 21;

// vsnprintf into text, cut to at most limit characters.
void FormatCut(std::string& text, size_t limit, const char* format, va_list args) {
  // One extra byte gives vsnprintf room for its terminating null after limit characters.
  text.resize(limit + 1);
  const int written = std::vsnprintf(text.data(), limit + 1, format, args);
  // vsnprintf returns the length the whole text would have had, so the result is clamped. For
  // example, with limit 127 and a 200-character text, 127 characters are kept. A negative result
  // (an encoding error) leaves the text empty.
  text.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), limit));
}

void AppendFormatCut(std::string& text, size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void AppendFormatCut(std::string& text, size_t limit, const char* format, ...) {
  // Formatting into its own string applies the limit to this one line, not to the text already
  // accumulated.
  std::string line;
  va_list args;
  va_start(args, format);
  FormatCut(line, limit, format, args);
  va_end(args);
  text += line;
}

// Null texts become empty strings, because building a std::string from a null pointer is
// undefined.
std::string TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string ClassNameOf(ClassObject* object) { return TextOrEmpty(object->GetQMClassName()); }

// The text a value shows in an exception message.
std::string ValueText(const QMObject& value) {
  // Sixty-four bytes hold any int, uint or long in decimal, and any finite float under "%f" (at
  // most 47 characters). snprintf cuts anything longer.
  char buffer[64];
  switch (value.type) {
    case QM_TYPE_NULL: return "null";
    case QM_TYPE_INT: std::snprintf(buffer, sizeof buffer, "%d", value.value.intVal); return buffer;
    case QM_TYPE_FLOAT:
      std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value.value.floatVal));
      return buffer;
    // The setters store a bool as the whole word 0 or 1, so the whole word is tested.
    case QM_TYPE_BOOL: return value.value.longVal != 0 ? "true" : "false";
    case QM_TYPE_STRING: return value.value.stringVal->GetText();
    case QM_TYPE_CLASS_OBJECT: return ClassNameOf(value.value.objectVal);
    case QM_TYPE_UINT: std::snprintf(buffer, sizeof buffer, "%u", value.value.uintVal); return buffer;
    case QM_TYPE_LONG:
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value.value.longVal));
      return buffer;
    // Function values and any tag not listed above show this text.
    default: return "unknow";  // function values
  }
}

// "super." repeated count times (none for count <= 0); no longer than any
// message it goes into can show.
std::string SuperPrefix(int32_t count) {
  std::string prefix;
  // Each "super." adds 6 characters, and appending stops once the prefix passes 127 characters.
  // That means at most 22 repeats (132 characters), beyond what any not-found message can show.
  for (int32_t i = 0; i < count && prefix.size() <= kNotFoundLimit; ++i) prefix += "super.";
  return prefix;
}

// Where a missing member or function was looked for, by the value's kind.
std::string PlaceOf(uint8_t kind, const std::string& valueText) {
  // Null and any unlisted tag fall to the default. A bool shows only its quoted text, such as
  // "'true'".
  switch (kind) {
    case QM_TYPE_INT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG: return "a number '" + valueText + "'";
    case QM_TYPE_BOOL: return "'" + valueText + "'";
    case QM_TYPE_STRING: return "a string '" + valueText + "'";
    case QM_TYPE_CLASS_OBJECT: return "class '" + valueText + "'";
    case QM_TYPE_FUNCTION: return "a 'function'";
    default: return "'null'";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// QMException

void QMException::AppendFrame(const char* file, const char* function, int32_t line) {
  // Frames are kept in call order, so the first one is the innermost function unwound.
  m_frames.push_back({TextOrEmpty(function), TextOrEmpty(file), line});
  // Marks the full text stale, so the next GetAllException rebuilds it with this frame.
  m_allCurrent = false;
}

void QMException::AddExceptionStack(const char* file, const char* function, int32_t line) {
  // The base keeps every frame; QMStackFullException overrides this to cap the count.
  AppendFrame(file, function, line);
}

const char* QMException::GetException() { return "Exception"; }

const char* QMException::GetAllException() {
  if (!m_allCurrent) {
    // GetException is virtual, so the subclass message heads the trace, and its first call also
    // composes that message.
    m_all = GetException();
    for (const ExceptionStack& frame : m_frames) {
      // Each frame line is cut to 1023 characters on its own, for example "\nat main [a.q:12]".
      AppendFormatCut(m_all, kFrameLineLimit, "\nat %s [%s:%d]", frame.function.c_str(), frame.file.c_str(),
                      frame.line);
    }
    m_allCurrent = true;
  }
  return m_all.c_str();
}

void QMException::SetNotFoundMessage(const std::string& subject, uint8_t kind, const std::string& valueText) {
  // For example, subject "'.x'", an int kind and value text "3" give "NotFindException:can't find
  // '.x' in a number '3'".
  SetMessage(kNotFoundLimit, "NotFindException:can't find %s in %s", subject.c_str(),
             PlaceOf(kind, valueText).c_str());
}

void QMException::SetMessage(size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Overwrites the message. Callers call it only while HasMessage is false, so a composed text
  // stays fixed.
  FormatCut(m_text, limit, format, args);
  va_end(args);
}

// ---------------------------------------------------------------------------
// QMNotFindException

QMNotFindException::QMNotFindException(const char* name) : m_name(TextOrEmpty(name)) {}
QMNotFindException::QMNotFindException(const std::string& name) : m_name(name) {}

const char* QMNotFindException::GetException() {
  // Composes on the first call only; later calls return the same pointer.
  if (!HasMessage()) SetMessage(kNotFoundLimit, "NotFindException:can't find '%s'", m_name.c_str());
  return Message();
}

// ---------------------------------------------------------------------------
// QMClassProNotFindException

QMClassProNotFindException::QMClassProNotFindException(const QMObject& value, const std::vector<std::string>& path,
                                                       int32_t index)
    : m_valueText(ValueText(value)), m_valueKind(static_cast<uint8_t>(value.type)) {
  m_member = ".";
  // A negative or out-of-range index leaves the member text as just ".".
  if (index >= 0 && static_cast<size_t>(index) < path.size()) m_member += path[static_cast<size_t>(index)];
}

QMClassProNotFindException::QMClassProNotFindException(const QMObject& value, const std::string& name,
                                                       int32_t superCount)
    : m_valueText(ValueText(value)), m_valueKind(static_cast<uint8_t>(value.type)) {
  // For example, superCount 2 and name "f" give ".super.super.f"; superCount -1 gives "f".
  m_member = superCount < 0 ? name : "." + SuperPrefix(superCount) + name;
}

QMClassProNotFindException::QMClassProNotFindException(const std::string& className, const std::string& name,
                                                       int32_t superCount)
    : m_member(SuperPrefix(superCount) + name), m_valueText(className), m_valueKind(QM_TYPE_CLASS_OBJECT) {}

const char* QMClassProNotFindException::GetException() {
  // For example, member ".x" on an object of class Foo reads "can't find '.x' in class 'Foo'".
  if (!HasMessage()) SetNotFoundMessage("'" + m_member + "'", m_valueKind, m_valueText);
  return Message();
}

// ---------------------------------------------------------------------------
// QMClassFuncNotFindException

QMClassFuncNotFindException::QMClassFuncNotFindException(const QMObject& value, const char* functionName)
    : m_function(TextOrEmpty(functionName)), m_valueText(ValueText(value)) {
  // Tags outside QM_TYPE_NULL through QM_TYPE_LONG, and the function tag, are stored as null, so
  // PlaceOf reports the place as 'null'.
  const bool known = value.type >= QM_TYPE_NULL && value.type <= QM_TYPE_LONG && value.type != QM_TYPE_FUNCTION;
  m_valueKind = known ? static_cast<uint8_t>(value.type) : static_cast<uint8_t>(QM_TYPE_NULL);
}

QMClassFuncNotFindException::QMClassFuncNotFindException(const std::string& className,
                                                         const std::string& functionName)
    : m_function(functionName), m_valueText(className), m_valueKind(QM_TYPE_CLASS_OBJECT) {}

const char* QMClassFuncNotFindException::GetException() {
  // The subject reads "function 'name'", e.g. "can't find function 'run' in a string 'abc'".
  if (!HasMessage()) SetNotFoundMessage("function '" + m_function + "'", m_valueKind, m_valueText);
  return Message();
}

// ---------------------------------------------------------------------------
// QMClassNotFindException, QMClassPureVirtualException

QMClassNotFindException::QMClassNotFindException(const std::string& className) : m_className(className) {}

const char* QMClassNotFindException::GetException() {
  if (!HasMessage()) SetMessage(kNotFoundLimit, "NotFindException:can't find class '%s'", m_className.c_str());
  return Message();
}

QMClassPureVirtualException::QMClassPureVirtualException(const std::string& className,
                                                         const std::string& functionName)
    : m_className(className), m_functionName(functionName) {}

const char* QMClassPureVirtualException::GetException() {
  if (!HasMessage()) {
    // For example, class "Shape" and function "area" give "NewClassException:'Shape.area' is pure
    // virtual function.".
    SetMessage(kNotFoundLimit, "NewClassException:'%s.%s' is pure virtual function.", m_className.c_str(),
               m_functionName.c_str());
  }
  return Message();
}

// ---------------------------------------------------------------------------
// QMSyncException

QMSyncException::QMSyncException(const char* name, uint8_t kind) : m_kind(kind), m_name(TextOrEmpty(name)) {}
QMSyncException::QMSyncException(const std::string& name, uint8_t kind) : m_kind(kind), m_name(name) {}

QMSyncException::QMSyncException(const std::vector<std::string>& path, int32_t count) {
  // Stops at the end of path even when count is larger. For example, path {"a","b"} with count 2
  // gives ".a.b". A count of 0 or less leaves the name empty and selects the unnamed text.
  for (int32_t i = 0; i < count && static_cast<size_t>(i) < path.size(); ++i) {
    m_name += ".";
    m_name += path[static_cast<size_t>(i)];
  }
}

const char* QMSyncException::GetException() {
  if (HasMessage()) return Message();
  // The kind decides first; only kNamed falls through to the check of the name.
  if (m_kind == kObjectMethod) {
    SetMessage(kSyncLimit, "SyncException: multi thread access at object func! '%s' Object!", m_name.c_str());
  } else if (m_kind == kObjectBracket) {
    SetMessage(kSyncLimit, "SyncException: multi thread access at object []! '%s' Object!", m_name.c_str());
  } else if (!m_name.empty()) {
    SetMessage(kSyncLimit, "SyncException: multi thread access at the same time! '%s'!", m_name.c_str());
  } else {
    // Reached only with an empty name; the side flag picks the wording.
    SetMessage(kSyncLimit, "SyncException: multi thread access at the same time! '%s'!",
               m_leftSide ? "left value" : "right value");
  }
  return Message();
}

// ---------------------------------------------------------------------------
// QMStackFullException

void QMStackFullException::AddExceptionStack(const char* file, const char* function, int32_t line) {
  // The first 21 frames are kept as given. The 22nd call adds one frame whose function is the
  // dots, and every later call adds nothing, so the list never exceeds 22 frames.
  if (Frames().size() < kStackFullFrames) {
    AppendFrame(file, function, line);
  } else if (!m_truncated) {
    AppendFrame(file, kCutFrameFunction, line);
    m_truncated = true;
  }
}

// Fixed text, so no message is stored.
const char* QMStackFullException::GetException() { return "StackFullException: Stack is full!"; }

// ---------------------------------------------------------------------------
// QMForEachException

QMForEachException::QMForEachException(const QMObject& value)
    : m_valueText(ValueText(value)), m_valueKind(value.type) {
  // A class object shows as its class name plus " Object", e.g. "Foo Object".
  if (value.type == QM_TYPE_CLASS_OBJECT) m_valueText += " Object";
}

const char* QMForEachException::GetException() {
  if (HasMessage()) return Message();
  // Only the default constructor leaves kNoValue, so it gets the text without a value.
  if (m_valueKind == kNoValue) {
    SetMessage(kSyncLimit, "ForEachException: foreach err!");
  } else {
    SetMessage(kSyncLimit, "ForEachException: '%s' can't foreach!", m_valueText.c_str());
  }
  return Message();
}

// ---------------------------------------------------------------------------
// QMUserException

QMUserException::QMUserException(const char* type, const char* message)
    : m_type(TextOrEmpty(type)), m_userMessage(TextOrEmpty(message)) {}

const char* QMUserException::GetException() {
  // For example, type "IOError" and message "closed" give "IOError: closed".
  if (!HasMessage()) SetMessage(kUserLimit, "%s: %s", m_type.c_str(), m_userMessage.c_str());
  return Message();
}

IQMException* ExceptionOfNativeThrow(const std::string& native) noexcept {
  // Texts are built in fixed buffers: memory may be short right now.
  char message[kUserLimit + 1];
  try {
    // Rethrows the exception currently handled so the catch clauses below can sort it by type.
    // Outside a handler this calls std::terminate, hence the precondition.
    throw;
  } catch (const std::bad_alloc&) {
    // snprintf cuts the text to 511 characters in the stack buffer, and no std::string is built
    // while memory may be short.
    std::snprintf(message, sizeof message, "out of memory in native function '%s'", native.c_str());
    // Out of memory gets its own type and returns here; the other two cases share the return
    // below.
    return new QMUserException("MemoryException", message);
  } catch (const std::exception& thrown) {
    std::snprintf(message, sizeof message, "native function '%s' failed: %s", native.c_str(), thrown.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "native function '%s' failed", native.c_str());
  }
  return new QMUserException("NativeException", message);
}
