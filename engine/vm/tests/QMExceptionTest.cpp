// Script exceptions: the message of every class and case, the cut-off
// lengths, the stack-trace lines and the stack-full truncation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QMException.h"
#include "QMString.h"
#include "QMValue.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

// Values to build messages from; the pointer cells hold no reference of
// their own (the fixture's string and object outlive every exception).
class ExceptionFixture : public ::testing::Test {
 protected:
  // The length argument 0 still yields the text 'hi', which every "string" case below expects to
  // see in its message.
  ExceptionFixture() {
    m_string = m_pool.NewQMString("hi", 0);
    // A function value with no callback; the fixture owns it and deletes it in the destructor, and
    // Function() cells only point at it.
    m_function = new FuncCallBack(nullptr, 0);
  }
  ~ExceptionFixture() override { delete m_function; }

  // A default-built cell is the null value, printed as 'null' in the messages.
  QMObject Null() { return QMObject{}; }
  QMObject Int(int32_t v) { QMObject c; c.SetInt(v); return c; }
  QMObject UInt(uint32_t v) { QMObject c; c.SetUInt(v); return c; }
  QMObject Long(int64_t v) { QMObject c; c.SetLong(v); return c; }
  QMObject Float(float v) { QMObject c; c.SetFloat(v); return c; }
  QMObject Bool(bool v) { QMObject c; c.SetBool(v); return c; }
  QMObject String() { QMObject c; c.SetString(m_string); return c; }
  QMObject Object() { QMObject c; c.SetClassObject(&m_object); return c; }
  QMObject Function() { QMObject c; c.SetFunction(m_function); return c; }

  StringGC m_pool;
  QMString* m_string = nullptr;
  TestClassObject m_object{"Point"};
  FuncCallBack* m_function = nullptr;
};

// One case: a name for failure output, a factory that builds a fresh exception each time it runs,
// and the exact message expected.
struct MessageCase {
  const char* name;
  std::function<std::unique_ptr<QMException>()> make;
  std::string expected;
};

// Checks both texts: with no stack frames added, GetAllException must equal GetException word for
// word.
void ExpectMessages(const std::vector<MessageCase>& cases) {
  for (const MessageCase& c : cases) {
    std::unique_ptr<QMException> exception = c.make();
    EXPECT_EQ(std::string(exception->GetException()), c.expected) << c.name;
    EXPECT_EQ(std::string(exception->GetAllException()), c.expected) << c.name << " (no frames)";
  }
}

// Captures the constructor arguments by value, so the factory can be kept in a case table and run
// later, building a new T on each call.
template <typename T, typename... Args>
std::function<std::unique_ptr<QMException>()> Make(Args... args) {
  return [=]() { return std::make_unique<T>(args...); };
}

// The third member argument adds one 'super.' per count (2 gives '.super.super.x'), 0 gives '.x',
// and -1 drops even the leading dot. A class name in place of a value gives no leading dot.
// Numbers print in their own type: a float with six decimals (1.5 as '1.500000'), 4294967295
// unsigned, and a long above 32 bits in full.
TEST_F(ExceptionFixture, NotFoundAndClassMessages) {
  const std::vector<std::string> path = {"a", "x"};
  const std::string name = "x";
  const std::string point = "Point";
  using Pro = QMClassProNotFindException;
  ExpectMessages({
      {"base", Make<QMException>(), "Exception"},
      {"name", Make<QMNotFindException>("abc"), "NotFindException:can't find 'abc'"},
      {"name as string", Make<QMNotFindException>(std::string("abc")), "NotFindException:can't find 'abc'"},
      {"member of null", Make<Pro>(Null(), name, 0), "NotFindException:can't find '.x' in 'null'"},
      {"member of int, by path", Make<Pro>(Int(5), path, 1), "NotFindException:can't find '.x' in a number '5'"},
      {"member of float", Make<Pro>(Float(1.5f), name, 0),
       "NotFindException:can't find '.x' in a number '1.500000'"},
      {"member of uint", Make<Pro>(UInt(4294967295u), name, 0),
       "NotFindException:can't find '.x' in a number '4294967295'"},
      {"member of long", Make<Pro>(Long(4294967296LL), name, 0),
       "NotFindException:can't find '.x' in a number '4294967296'"},
      {"member of bool", Make<Pro>(Bool(true), name, 0), "NotFindException:can't find '.x' in 'true'"},
      {"member of string", Make<Pro>(String(), name, 0), "NotFindException:can't find '.x' in a string 'hi'"},
      {"member of object", Make<Pro>(Object(), name, 0), "NotFindException:can't find '.x' in class 'Point'"},
      {"member of function", Make<Pro>(Function(), name, 0), "NotFindException:can't find '.x' in a 'function'"},
      {"member through supers", Make<Pro>(Object(), name, 2),
       "NotFindException:can't find '.super.super.x' in class 'Point'"},
      {"negative super count: bare name", Make<Pro>(Int(5), name, -1),
       "NotFindException:can't find 'x' in a number '5'"},
      {"class-scope name", Make<Pro>(point, name, 1), "NotFindException:can't find 'super.x' in class 'Point'"},
      {"class-scope name, no super", Make<Pro>(point, name, 0), "NotFindException:can't find 'x' in class 'Point'"},
      {"class", Make<QMClassNotFindException>(std::string("Foo")), "NotFindException:can't find class 'Foo'"},
      {"pure virtual", Make<QMClassPureVirtualException>(std::string("Shape"), std::string("area")),
       "NewClassException:'Shape.area' is pure virtual function."},
  });
}

// Unlike the member case, where a function value reads as "a 'function'", a function value here is
// reported as 'null'.
TEST_F(ExceptionFixture, MissingFunctionMessages) {
  using Func = QMClassFuncNotFindException;
  const char* f = "f";
  ExpectMessages({
      {"null", Make<Func>(Null(), f), "NotFindException:can't find function 'f' in 'null'"},
      {"int", Make<Func>(Int(-3), f), "NotFindException:can't find function 'f' in a number '-3'"},
      {"float", Make<Func>(Float(0.25f), f), "NotFindException:can't find function 'f' in a number '0.250000'"},
      {"uint", Make<Func>(UInt(7), f), "NotFindException:can't find function 'f' in a number '7'"},
      {"long", Make<Func>(Long(-9000000000LL), f),
       "NotFindException:can't find function 'f' in a number '-9000000000'"},
      {"bool", Make<Func>(Bool(false), f), "NotFindException:can't find function 'f' in 'false'"},
      {"string", Make<Func>(String(), f), "NotFindException:can't find function 'f' in a string 'hi'"},
      {"object", Make<Func>(Object(), f), "NotFindException:can't find function 'f' in class 'Point'"},
      {"function value reads as null", Make<Func>(Function(), "invoke"),
       "NotFindException:can't find function 'invoke' in 'null'"},
      {"class name", Make<Func>(std::string("Map"), std::string("[]")),
       "NotFindException:can't find function '[]' in class 'Map'"},
  });
}

// A name path prints its first count names, and the count is clamped to the path length, so 9 over
// three names gives '.a.b.c'. A count of 0 or an empty name prints 'right value'. The small kind
// number picks the object wording: 1 is a method call and 2 is the [] operator. Two null user
// texts leave only the ': ' between them.
TEST_F(ExceptionFixture, SyncForEachStackAndUserMessages) {
  const std::vector<std::string> path = {"a", "b", "c"};
  ExpectMessages({
      {"named", Make<QMSyncException>("g"), "SyncException: multi thread access at the same time! 'g'!"},
      {"named string", Make<QMSyncException>(std::string("g")),
       "SyncException: multi thread access at the same time! 'g'!"},
      {"object method", Make<QMSyncException>("Point", uint8_t{1}),
       "SyncException: multi thread access at object func! 'Point' Object!"},
      {"object bracket", Make<QMSyncException>("Map", uint8_t{2}),
       "SyncException: multi thread access at object []! 'Map' Object!"},
      {"path of two", Make<QMSyncException>(path, 2),
       "SyncException: multi thread access at the same time! '.a.b'!"},
      {"path longer than the names", Make<QMSyncException>(path, 9),
       "SyncException: multi thread access at the same time! '.a.b.c'!"},
      {"path of none", Make<QMSyncException>(path, 0),
       "SyncException: multi thread access at the same time! 'right value'!"},
      {"empty name", Make<QMSyncException>(""),
       "SyncException: multi thread access at the same time! 'right value'!"},
      {"stack full", Make<QMStackFullException>(), "StackFullException: Stack is full!"},
      {"foreach", Make<QMForEachException>(), "ForEachException: foreach err!"},
      {"foreach null", Make<QMForEachException>(Null()), "ForEachException: 'null' can't foreach!"},
      {"foreach int", Make<QMForEachException>(Int(5)), "ForEachException: '5' can't foreach!"},
      {"foreach string", Make<QMForEachException>(String()), "ForEachException: 'hi' can't foreach!"},
      {"foreach object", Make<QMForEachException>(Object()), "ForEachException: 'Point Object' can't foreach!"},
      {"foreach function", Make<QMForEachException>(Function()), "ForEachException: 'unknow' can't foreach!"},
      {"user", Make<QMUserException>("IOException", "disk full"), "IOException: disk full"},
      {"user without texts", Make<QMUserException>(nullptr, nullptr), ": "},
  });
}

// Each message is cut to a fixed length for its class instead of failing: 127 characters for
// not-found and new-class, 255 for sync and foreach, and 511 for user exceptions.
TEST_F(ExceptionFixture, MessagesAreCutToTheirClassLimits) {
  // 2000 characters is longer than every limit, so each message is cut inside the long name.
  const std::string longName(2000, 'n');
  QMObject longString;
  // The cell holds the pool string's reference; ValueRelease at the end drops it once every
  // exception built from the cell has been destroyed.
  longString.SetString(m_pool.NewQMString(longName.c_str(), 0));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<QMException>()> make;
    size_t limit;
    std::string uncutStart;
  };
  const Case cases[] = {
      {"not found", Make<QMNotFindException>(longName), 127, "NotFindException:can't find 'nnn"},
      {"member", Make<QMClassProNotFindException>(Int(1), longName, 0), 127, "NotFindException:can't find '.nnn"},
      {"function", Make<QMClassFuncNotFindException>(longString, "f"), 127,
       "NotFindException:can't find function 'f' in a string 'nnn"},
      {"class", Make<QMClassNotFindException>(longName), 127, "NotFindException:can't find class 'nnn"},
      {"pure virtual", Make<QMClassPureVirtualException>(longName, std::string("f")), 127,
       "NewClassException:'nnn"},
      {"sync", Make<QMSyncException>(longName), 255, "SyncException: multi thread access at the same time! 'nnn"},
      {"foreach", Make<QMForEachException>(longString), 255, "ForEachException: 'nnn"},
      {"user", Make<QMUserException>("T", longName.c_str()), 511, "T: nnn"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QMException> exception = c.make();
    const std::string text = exception->GetException();
    // The length equals the limit exactly, so the limit counts visible characters only.
    EXPECT_EQ(text.size(), c.limit) << c.name;
    EXPECT_EQ(text.compare(0, c.uncutStart.size(), c.uncutStart), 0) << c.name << ": " << text;
    // Only 'n's follow the start, so the closing quote and any trailing text are cut off along
    // with the rest of the name.
    EXPECT_EQ(text.find_first_not_of('n', c.uncutStart.size()), std::string::npos) << c.name;
  }
  ValueRelease(longString);
}

// Frames are appended in the order they are added, the innermost first, each as "\nat function
// [file:line]".
TEST_F(ExceptionFixture, FramesFollowTheMessageInnermostFirst) {
  QMNotFindException exception("g");
  const char* message = exception.GetException();
  exception.AddExceptionStack("/s/inner.qm", "inner", 12);
  EXPECT_STREQ(exception.GetAllException(), "NotFindException:can't find 'g'\nat inner [/s/inner.qm:12]");
  exception.AddExceptionStack("/s/main.qm", "main", 3);
  EXPECT_STREQ(exception.GetAllException(),
               "NotFindException:can't find 'g'\nat inner [/s/inner.qm:12]\nat main [/s/main.qm:3]");
  // Adding frames leaves the message pointer unchanged, so earlier readers of GetException keep a
  // valid text.
  EXPECT_EQ(exception.GetException(), message);  // valid for the exception's lifetime
  EXPECT_STREQ(message, "NotFindException:can't find 'g'");

  // One frame line is at most 1023 characters, its line end included.
  const std::string longFunction(3000, 'f');
  QMException base;
  base.AddExceptionStack("file.qm", longFunction.c_str(), 1);
  const std::string all = base.GetAllException();
  // "\nat " takes 4 of the 1023 characters, so 1019 'f's remain and the file and line are lost
  // entirely.
  EXPECT_EQ(all, "Exception" + ("\nat " + longFunction).substr(0, 1023));
}

// The stack-full exception keeps the first 21 frames in full and turns the 22nd into one line of
// dots that still shows its file and line. Frames 23 to 30 are dropped.
TEST_F(ExceptionFixture, StackFullKeepsTwentyOneFramesAndOneCutMarker) {
  // Deleted through the interface, as every consumer does.
  std::unique_ptr<IQMException> exception = std::make_unique<QMStackFullException>();
  std::string expected = "StackFullException: Stack is full!";
  // Thirty frames, more than the 22 that leave a trace, so the test also shows that the later
  // frames add nothing.
  for (int frame = 1; frame <= 30; ++frame) {
    const std::string function = "f" + std::to_string(frame);
    const std::string file = "file" + std::to_string(frame) + ".qm";
    exception->AddExceptionStack(file.c_str(), function.c_str(), frame);
    if (frame <= 21) expected += "\nat " + function + " [" + file + ":" + std::to_string(frame) + "]";
    if (frame == 22) expected += "\nat ............... [file22.qm:22]";
  }
  EXPECT_EQ(std::string(exception->GetAllException()), expected);
}

}  // namespace QM_FILE_ID
}  // namespace
