// QMException and its subclasses: the script exceptions.
//
// Every failure inside script execution is one heap object behind
// IQMException. The code that detects the failure creates it; the
// interpreter keeps it as its pending exception and adds one frame (file,
// function, line) per function it unwinds through, innermost first; whoever
// consumes it (a script catch, or the host call path after printing it)
// deletes it through the virtual destructor. Extension modules see only the
// interface, so nothing here may change its slots.
//
// Texts. Each class composes its message from the fields its constructor
// stored, on the first GetException, into a buffer of its own; the text is
// then fixed, so the pointer stays valid for the exception's lifetime. Every
// message is cut to its class's limit (127 characters for not-found and class
// texts, 255 for sync and for-each texts, 511 for user texts), and every
// frame line of GetAllException to 1023 characters. Formatting never fails.
#ifndef QM_ENGINE_VM_QMEXCEPTION_H
#define QM_ENGINE_VM_QMEXCEPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "IQMObject.h"
#include "QMObject.h"

// One frame of a stack trace.
struct ExceptionStack {
  std::string function;
  std::string file;
  int32_t line = 0;
};

// The base: "Exception", and the frame list every subclass shares.
class QMException : public IQMException {
 public:
  QMException() = default;
  ~QMException() override = default;

  QMException(const QMException&) = delete;
  QMException& operator=(const QMException&) = delete;

  // Appends one frame (null texts are stored empty).
  void AddExceptionStack(const char* file, const char* function, int32_t line) override;
  // The message without frames; valid for the exception's lifetime.
  const char* GetException() override;
  // The message followed by one "\nat %s [%s:%d]" line (function, file,
  // line) per frame; valid until the next AddExceptionStack or the
  // exception's destruction.
  const char* GetAllException() final;

  const std::vector<ExceptionStack>& Frames() const { return m_frames; }

 protected:
  // Appends a frame and invalidates the composed full text.
  void AppendFrame(const char* file, const char* function, int32_t line);
  // The message once composed (empty until the first GetException). A
  // subclass's GetException composes it with SetMessage when it is empty.
  bool HasMessage() const { return !m_text.empty(); }
  const char* Message() const { return m_text.c_str(); }
  // Formats the message, cut to at most limit characters.
  void SetMessage(size_t limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // "NotFindException:can't find <subject> in <place>", the place told by
  // the value's kind and text: the common form of missing members and
  // functions.
  void SetNotFoundMessage(const std::string& subject, uint8_t kind, const std::string& valueText);

 private:
  std::vector<ExceptionStack> m_frames;  // innermost function first
  std::string m_text;                    // the message, fixed once composed
  std::string m_all;                     // GetAllException's text
  bool m_allCurrent = false;             // m_all matches m_frames
};

// A global variable, function or module-qualified name the engine lacks.
class QMNotFindException : public QMException {
 public:
  explicit QMNotFindException(const char* name);
  explicit QMNotFindException(const std::string& name);
  const char* GetException() override;

 private:
  std::string m_name;
};

// A missing member, or a member path through a value that is no object.
class QMClassProNotFindException : public QMException {
 public:
  // Member text "." + path[index]; the value's text and tag.
  QMClassProNotFindException(const QMObject& value, const std::vector<std::string>& path, int32_t index);
  // Member text "." + "super." x superCount + name; a negative superCount
  // gives the bare name.
  QMClassProNotFindException(const QMObject& value, const std::string& name, int32_t superCount);
  // Member text "super." x superCount + name, in class className.
  QMClassProNotFindException(const std::string& className, const std::string& name, int32_t superCount);
  const char* GetException() override;

 private:
  std::string m_member;
  std::string m_valueText;
  uint8_t m_valueKind = QM_TYPE_NULL;  // the value's tag
};

// A missing method, bracket hook, invoke or for-each hook of a value.
class QMClassFuncNotFindException : public QMException {
 public:
  // Kind is the value's tag; function values (and unknown tags) read as null.
  QMClassFuncNotFindException(const QMObject& value, const char* functionName);
  QMClassFuncNotFindException(const std::string& className, const std::string& functionName);
  const char* GetException() override;

 private:
  std::string m_function;
  std::string m_valueText;
  uint8_t m_valueKind = QM_TYPE_NULL;
};

// new of a class name that is not registered.
class QMClassNotFindException : public QMException {
 public:
  explicit QMClassNotFindException(const std::string& className);
  const char* GetException() override;

 private:
  std::string m_className;
};

// new of an abstract class.
class QMClassPureVirtualException : public QMException {
 public:
  QMClassPureVirtualException(const std::string& className, const std::string& functionName);
  const char* GetException() override;

 private:
  std::string m_className;
  std::string m_functionName;
};

// A lock-word conflict: two interpreters reached the same object or variable.
class QMSyncException : public QMException {
 public:
  enum Kind : uint8_t { kNamed = 0, kObjectMethod = 1, kObjectBracket = 2 };

  // A named variable, or with kind 1 or 2 the class of the object.
  explicit QMSyncException(const char* name, uint8_t kind = kNamed);
  explicit QMSyncException(const std::string& name, uint8_t kind = kNamed);
  // Kind 0 named "." + path[0] + "." + path[1] ... over the first count names.
  QMSyncException(const std::vector<std::string>& path, int32_t count);
  const char* GetException() override;

 private:
  uint8_t m_kind = kNamed;
  // Which side of an unnamed access conflicted. No construction knows it,
  // so it is always false ("right value"): the text stays deterministic.
  bool m_leftSide = false;
  std::string m_name;
};

// The call depth limit was reached. Keeps at most 21 frames, then one frame
// of fifteen dots marking the cut, then nothing.
class QMStackFullException : public QMException {
 public:
  QMStackFullException() = default;
  void AddExceptionStack(const char* file, const char* function, int32_t line) override;
  const char* GetException() override;

 private:
  bool m_truncated = false;
};

// A foreach over a value that cannot be iterated, or a failed iteration.
class QMForEachException : public QMException {
 public:
  static constexpr int32_t kNoValue = 1000;

  QMForEachException() = default;
  explicit QMForEachException(const QMObject& value);
  const char* GetException() override;

 private:
  std::string m_valueText;
  int32_t m_valueKind = kNoValue;
};

// An exception native code raises through IQuillmar::CreateException.
class QMUserException : public QMException {
 public:
  QMUserException(const char* type, const char* message);
  const char* GetException() override;

 private:
  std::string m_type;
  std::string m_userMessage;
};

// The script exception for the C++ exception being handled; called only
// inside a catch handler around a call of native code named native (a
// function, a method "Class.method" or a class's hook). No C++ exception may
// leave native code for the interpreter: a std::bad_alloc becomes
// "MemoryException: out of memory in native function '<native>'", any other
// one "NativeException: native function '<native>' failed[: <what>]".
IQMException* ExceptionOfNativeThrow(const std::string& native) noexcept;

#endif  // QM_ENGINE_VM_QMEXCEPTION_H
