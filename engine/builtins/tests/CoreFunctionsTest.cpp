// The core global functions and the module "math", called through their
// registered records the way the interpreter calls a native: arguments in an
// argument list over pool handles, the exception out-parameter being the
// interpreter's pending-exception slot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BuiltinFrame.h"
#include "ConsoleLog.h"
#include "CoreFunctions.h"
#include "FrameFixture.h"
#include "ClassCode.h"
#include "FunctionCode.h"
#include "QMContainers.h"
#include "QMObjectList.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {
namespace QM_FILE_ID {

// What one call gave: the result value (a handle the test owns, null for no
// result) and the text of the exception it stored ("" for none).
struct Outcome {
  IQMObject* result = nullptr;
  std::string exception;
};

// Calls natives directly, without a script. Every argument it creates and every result it receives
// is put on one list and released in TearDown.
class CoreFunctionsTest : public AttachedEngineTest {
 protected:
  void TearDown() override {
    for (IQMObject* handle : owned) engine->ReleaseQMObject(handle);
  }

  // Argument values, released at the end of the test.
  IQMObject* Keep(IQMObject* handle) {
    owned.push_back(handle);
    return handle;
  }
  // Each helper makes a new engine object through the CreateQMObject overload for its C++ type.
  // Null uses the overload that takes no arguments.
  IQMObject* Int(int32_t v) { return Keep(engine->CreateQMObject(v)); }
  IQMObject* UInt(uint32_t v) { return Keep(engine->CreateQMObject(v)); }
  IQMObject* Long(int64_t v) { return Keep(engine->CreateQMObject(v)); }
  IQMObject* Float(float v) { return Keep(engine->CreateQMObject(v)); }
  IQMObject* Bool(bool v) { return Keep(engine->CreateQMObject(v)); }
  IQMObject* Str(const char* text) { return Keep(engine->CreateQMObject(text)); }
  // The explicit length lets embedded NUL bytes survive into the value.
  IQMObject* Bytes(const std::string& bytes) {
    return Keep(engine->CreateQMObject(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  IQMObject* Null() { return Keep(engine->CreateQMObject()); }

  // Calls the registered native name ("module::name" for module functions)
  // with copies of args, as the interpreter does.
  Outcome Call(const char* name, const std::vector<IQMObject*>& args = {}) {
    FunctionCode* fn = engine->Program().FindFunction(name);
    EXPECT_NE(fn, nullptr) << name;
    // A missing name or a function with no nativeFunc gives an empty Outcome: a null result and no
    // exception.
    if (fn == nullptr || fn->nativeFunc == nullptr) return {};
    const auto count = static_cast<int32_t>(args.size());
    std::vector<QMObjectHandle*> handles(args.size() + 1);
    // The pool fills count fresh handles. A null entry in args leaves its handle as the pool gave
    // it.
    vm->handlePool.NewObjectHandle(count, handles.data());
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] != nullptr) ValueCopy(handles[i]->value, static_cast<QMObjectHandle*>(args[i])->value);
    }
    Outcome outcome;
    {
      // The native runs, and its result is kept, while this list is still alive inside the block.
      QMObjectList list(handles.data(), count, vm->handlePool);
      // The exception slot is passed by reference, so whatever the native throws lands in the
      // interpreter's pending slot, which is read below.
      IQMObject* returned = fn->nativeFunc(engine, list, vm->exception);
      auto* result = static_cast<QMObjectHandle*>(returned);
      // A handle made for the call is the caller's; any other is copied.
      if (result != nullptr) {
        // Either way Keep registers the handle, so TearDown releases it exactly once.
        outcome.result = Keep(result->state == HANDLE_HANDED_OUT ? result : engine->CloneQMObject(result));
      }
    }
    if (vm->exception != nullptr) {
      outcome.exception = vm->exception->GetException();
      // The exception is freed and the slot cleared, so the next Call starts with no exception
      // pending.
      delete vm->exception;
      vm->exception = nullptr;
    }
    return outcome;
  }

  std::vector<IQMObject*> owned;
};

// The result's type and its value as text, for one-line expectations.
std::string Show(const IQMObject* value) {
  // "none" is how every expectation in this file spells "no result".
  if (value == nullptr) return "none";
  char buffer[64];
  std::string text;
  switch (value->Type()) {
    case QM_TYPE_FLOAT: {
      // With nine significant digits a float reads back exactly. For example, -1 turned to float
      // gives 4294967296, which prints as 4.2949673e+09.
      snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(value->FloatVal()));
      text = buffer;
      break;
    }
    case QM_TYPE_STRING: {
      int32_t length = 0;
      // The explicit length keeps the bytes after a NUL, which the withNul check relies on.
      const char* bytes = value->BytesVal(length);
      text = std::string(bytes, static_cast<size_t>(length));
      break;
    }
    default: text = value->AnyTypeToString(buffer);
  }
  // The table is indexed by Type(), so its order must follow the QM_TYPE numbers.
  static const char* const kNames[] = {"null", "int", "float", "bool", "string", "object", "func", "uint", "long"};
  return std::string(kNames[value->Type()]) + " " + text;
}

TEST_F(CoreFunctionsTest, ConversionTable) {
  struct Case {
    const char* function;
    IQMObject* argument;  // null: called without arguments
    const char* expected;
  };
  // Strings are read with C-style prefixes, so 010 gives 8 and 0x1F gives 31. UINT and LONG of
  // null answer int 0 rather than their own type, and a NaN float becomes INT_MIN for INT but 0
  // for UINT.
  const Case cases[] = {
      {"INT", Str("010"), "int 8"},
      {"INT", Str("0x1F"), "int 31"},
      {"INT", Str("-1"), "int -1"},
      {"INT", Str("4294967296"), "int -1"},
      {"INT", Str("99999999999999999999999"), "int -1"},
      {"INT", Str("junk"), "int 0"},
      {"INT", Float(-1.5f), "int -1"},
      {"INT", Float(3e9f), "int -2147483648"},
      {"INT", Float(std::nanf("")), "int -2147483648"},
      {"INT", Bool(true), "int 1"},
      {"INT", UInt(4294967295u), "int -1"},
      {"INT", Long((int64_t{1} << 32) + 5), "int 5"},
      {"INT", Null(), "int 0"},
      {"INT", nullptr, "int 0"},
      {"UINT", Int(-1), "uint 4294967295"},
      {"UINT", Float(-1.5f), "uint 4294967295"},
      {"UINT", Float(std::nanf("")), "uint 0"},
      {"UINT", Str("0x10"), "uint 16"},
      {"UINT", Bool(true), "uint 1"},
      {"UINT", Null(), "int 0"},
      {"UINT", nullptr, "int 0"},
      {"LONG", Int(-1), "long 4294967295"},
      {"LONG", Str("-1"), "long -1"},
      {"LONG", Str("0x10"), "long 16"},
      {"LONG", Float(-1.5f), "long -1"},
      {"LONG", Float(1e30f), "long -9223372036854775808"},
      {"LONG", Long(int64_t{1} << 40), "long 1099511627776"},
      {"LONG", Bool(true), "long 1"},
      {"LONG", Null(), "int 0"},
      {"FLOAT", Int(-1), "float 4.2949673e+09"},
      {"FLOAT", Str("-1"), "float -1"},
      {"FLOAT", Str("1e400"), "float inf"},
      {"FLOAT", Long(int64_t{1} << 40), "float 1.09951163e+12"},
      {"FLOAT", Bool(true), "float 1"},
      {"FLOAT", Float(2.5f), "float 2.5"},
      {"FLOAT", Null(), "float 0"},
      {"FLOAT", nullptr, "float 0"},
  };
  for (const Case& c : cases) {
    std::vector<IQMObject*> args;
    // A null argument in a case means the function is called with an empty list.
    if (c.argument != nullptr) args.push_back(c.argument);
    const Outcome outcome = Call(c.function, args);
    EXPECT_EQ(Show(outcome.result), c.expected) << c.function << "(" << Show(c.argument) << ")";
    EXPECT_EQ(outcome.exception, "");
  }
}

TEST_F(CoreFunctionsTest, StringAndTypeNames) {
  const std::string withNul("a\0b\0", 4);
  // STRING keeps all four bytes, NULs included. No argument or a null gives the text "null", and a
  // float prints with six decimals.
  EXPECT_EQ(Show(Call("STRING", {Bytes(withNul)}).result), "string " + withNul);
  EXPECT_EQ(Show(Call("STRING").result), "string null");
  EXPECT_EQ(Show(Call("STRING", {Str("")}).result), "string ");
  EXPECT_EQ(Show(Call("STRING", {Float(1.5f)}).result), "string 1.500000");
  EXPECT_EQ(Show(Call("STRING", {UInt(4294967295u)}).result), "string 4294967295");
  EXPECT_EQ(Show(Call("STRING", {Null()}).result), "string null");

  struct Case {
    IQMObject* argument;
    const char* expected;
  };
  const Case cases[] = {
      {Null(), "null"}, {Int(1), "int"}, {Float(1), "float"}, {Bool(false), "bool"}, {Str("x"), "string"},
      {UInt(1), "uint"}, {Long(1), "long"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(Call("QMType", {c.argument}).result), std::string("string ") + c.expected);
  EXPECT_EQ(Show(Call("QMType").result), "string null");
  // UINT of null answers an int, as the conversion table shows, so QMType names it "int".
  EXPECT_EQ(Show(Call("QMType", {Call("UINT", {Null()}).result}).result), "string int");
}

// An exception "Type: message" is stored only for two string arguments. Every other shape of call
// stores nothing and returns no result.
TEST_F(CoreFunctionsTest, ThrowNeedsTwoStrings) {
  const Outcome thrown = Call("throw", {Str("MyError"), Str("went wrong")});
  EXPECT_EQ(thrown.exception, "MyError: went wrong");
  EXPECT_EQ(thrown.result, nullptr);

  const std::vector<std::vector<IQMObject*>> ignored = {
      {Int(1), Str("message")}, {Str("Type"), Int(2)}, {Str("Type")}, {}, {Null(), Null()}};
  for (const auto& args : ignored) {
    const Outcome outcome = Call("throw", args);
    EXPECT_EQ(outcome.exception, "") << args.size() << " arguments";
    EXPECT_EQ(outcome.result, nullptr);
  }
}

TEST_F(CoreFunctionsTest, RandStaysInsideItsBounds) {
  // The largest draws round to 1 in float; the fraction stays below it.
  EXPECT_LT(RandFraction(RAND_MAX), 1.0f);
  EXPECT_LT(RandFraction(INT32_MAX), 1.0f);
  EXPECT_EQ(RandFraction(0), 0.0f);
  // RandFraction(0) giving 0 and 2^30 giving 0.5 fix the scale at a division by 2^31.
  EXPECT_EQ(RandFraction(1 << 30), 0.5f);

  // Both names are drawn 200 times each way. No arguments gives a float in [0, 1), two int bounds
  // give an int in [low, high), and even the widest range stays below INT32_MAX.
  for (const char* name : {"Rand", "math::rand"}) {
    for (int i = 0; i < 200; ++i) {
      const IQMObject* fraction = Call(name).result;
      ASSERT_EQ(fraction->Type(), QM_TYPE_FLOAT);
      EXPECT_GE(fraction->FloatVal(), 0.0f);
      EXPECT_LT(fraction->FloatVal(), 1.0f);

      const IQMObject* drawn = Call(name, {Int(-3), Int(4)}).result;
      ASSERT_EQ(drawn->Type(), QM_TYPE_INT);
      EXPECT_GE(drawn->IntVal(), -3);
      EXPECT_LT(drawn->IntVal(), 4);

      const IQMObject* wide = Call(name, {Int(INT32_MIN), Int(INT32_MAX)}).result;
      ASSERT_EQ(wide->Type(), QM_TYPE_INT);
      EXPECT_LT(wide->IntVal(), INT32_MAX);
    }
  }
  // An empty or reversed range, or a high bound that is not a number, returns the low bound.
  // Floats are truncated first, so 2.9 becomes 2.
  EXPECT_EQ(Show(Call("Rand", {Int(5), Int(5)}).result), "int 5");
  EXPECT_EQ(Show(Call("Rand", {Int(7), Int(3)}).result), "int 7");
  EXPECT_EQ(Show(Call("Rand", {Int(0), Str("x")}).result), "int 0");
  EXPECT_EQ(Show(Call("Rand", {Float(2.9f), Float(2.9f)}).result), "int 2");
  // A low bound that is not a number gives a plain fraction, just as no arguments do.
  const IQMObject* noLowBound = Call("Rand", {Str("x"), Int(10)}).result;
  ASSERT_EQ(noLowBound->Type(), QM_TYPE_FLOAT);
  EXPECT_LT(noLowBound->FloatVal(), 1.0f);
  EXPECT_EQ(Call("Rand", {Int(3)}).result->Type(), QM_TYPE_FLOAT) << "one bound is no range";
}

TEST_F(CoreFunctionsTest, MathFunctions) {
  struct Case {
    const char* function;
    std::vector<IQMObject*> args;
    const char* expected;
  };
  // pow of two integer kinds answers a long, and 10^30 overflows to INT64_MIN. A float base or a
  // string exponent answers a float, and a single argument gives no result.
  const Case cases[] = {
      {"math::pow", {Int(2), Int(10)}, "long 1024"},
      {"math::pow", {Float(2), Int(10)}, "float 1024"},
      {"math::pow", {Long(3), UInt(2)}, "long 9"},
      {"math::pow", {Int(2), Str("3")}, "float 8"},
      {"math::pow", {Int(2)}, "none"},
      {"math::pow", {Int(10), Int(30)}, "long -9223372036854775808"},
      {"math::abs", {Int(-5)}, "int 5"},
      {"math::abs", {Int(INT32_MIN)}, "int -2147483648"},
      {"math::abs", {UInt(4294967295u)}, "int 1"},
      {"math::abs", {Long(-(int64_t{1} << 40))}, "long 1099511627776"},
      {"math::abs", {Long(INT64_MIN)}, "long -9223372036854775808"},
      {"math::abs", {Float(-2.5f)}, "float 2.5"},
      {"math::abs", {Bool(true)}, "none"},
      {"math::abs", {Str("-3")}, "none"},
      {"math::abs", {}, "none"},
      {"math::sqrt", {Int(16)}, "float 4"},
      {"math::sqrt", {Str("2.25")}, "float 1.5"},
      {"math::sqrt", {Bool(true)}, "float 1"},
      {"math::sqrt", {}, "none"},
      {"math::cbrt", {Int(27)}, "float 3"},
      {"math::sin", {Int(0)}, "float 0"},
      {"math::cos", {Int(0)}, "float 1"},
      {"math::tan", {Null()}, "float 0"},
      {"math::acos", {Int(1)}, "float 0"},
      {"math::asin", {Int(0)}, "float 0"},
      {"math::atan", {Int(0)}, "float 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Call(c.function, c.args).result), c.expected) << c.function << " of " << c.args.size();
  }
  EXPECT_TRUE(std::isnan(Call("math::cbrt", {Int(-8)}).result->FloatVal()));
  // A uint above 2^31 - 1 counts as negative.
  EXPECT_TRUE(std::isnan(Call("math::sqrt", {UInt(4294967295u)}).result->FloatVal()));
}

TEST_F(CoreFunctionsTest, EngineFacts) {
  EXPECT_EQ(Show(Call("QuillmarBit").result), "int 64");
  EXPECT_EQ(Show(Call("QuillmarInstruction").result), "string x86_64");
  EXPECT_EQ(Show(Call("QuillmarVersion").result), "string 2.5.4");
  EXPECT_EQ(Show(Call("GetRoot").result), "string ");
  // QuillmarHome must answer the same path the engine reports through GetHomePath.
  EXPECT_EQ(Show(Call("QuillmarHome").result), std::string("string ") + engine->GetHomePath());
}

// stdin is swapped for a temp file. Each call answers one whitespace-separated word with leading
// spaces skipped, a 2000-byte word comes back as 1023 bytes and then the rest, and the end of
// input gives an empty string.
TEST_F(CoreFunctionsTest, GetInputReadsOneWordAndLogsThePrompt) {
  char path[] = "/tmp/getinputXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string longWord(2000, 'w');
  const std::string input = "  first second\n" + longWord + "\n";
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  ASSERT_NE(freopen(path, "r", stdin), nullptr);

  // The mode is saved so the test can confirm that the blocking read ends with it restored.
  const int32_t mode = vm->Mode();
  std::vector<std::string> logged;
  ConsoleLogSetCapture([&](int priority, const std::string& tag, const std::string& text) {
    logged.push_back(std::to_string(priority) + " " + tag + " " + text);
  });
  EXPECT_EQ(Show(Call("GetInput").result), "string first");
  EXPECT_EQ(Show(Call("GetInput", {Float(2.5f)}).result), "string second");
  EXPECT_EQ(Show(Call("GetInput").result), "string " + longWord.substr(0, 1023));
  EXPECT_EQ(Show(Call("GetInput").result), "string " + longWord.substr(1023));
  EXPECT_EQ(Show(Call("GetInput").result), "string ") << "end of input";
  ConsoleLogSetCapture({});
  // Only the call made with an argument logs it, as a prompt at priority 3 under the tag quillmar,
  // printed with six decimals.
  EXPECT_EQ(logged, std::vector<std::string>{"3 quillmar 2.500000"});
  EXPECT_EQ(vm->Mode(), mode) << "blocking mode ends with the read";

  // stdin is pointed at /dev/null before the file is unlinked, so later tests do not read the
  // deleted file.
  freopen("/dev/null", "r", stdin);
  unlink(path);
}

// A native for the calls by name: 1000 per argument plus the sum of the
// arguments' int values.
IQMObject* CountAndSum(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  // For example, the arguments 1, 2 and 3 give 3000 + 6 = 3006.
  int32_t total = 1000 * args.Size();
  for (int32_t i = 0; i < args.Size(); ++i) total += args.GetQMObject(static_cast<uint32_t>(i))->IntVal();
  return engine->CreateQMObject(total);
}

class CallsByNameTest : public CoreFunctionsTest {
 protected:
  // CountAndSum is registered before each test, so CallQMFunc can find it by name.
  void SetUp() override {
    CoreFunctionsTest::SetUp();
    ASSERT_TRUE(engine->RegisterFunction("CountAndSum", CountAndSum, nullptr));
  }
  IQMObject* Array(std::vector<IQMObject*> elements) {
    return Keep(engine->CreateQMClassObject("Array", elements.data(), static_cast<int32_t>(elements.size())));
  }
};

TEST_F(CallsByNameTest, CallQMFuncPassesTheElementsOfAnArray) {
  // With no Array argument the function is called with no arguments, which gives 1000 * 0 = 0. A
  // name that is not a string gives no result.
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum")}).result), "int 0");
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum"), Array({Int(1), Int(2), Int(3)})}).result), "int 3006");
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum"), Array({})}).result), "int 0");
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum"), Int(5)}).result), "int 0") << "no Array: no arguments";
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("math::abs"), Array({Int(-4)})}).result), "int 4");
  EXPECT_EQ(Show(Call("CallQMFunc", {Int(1)}).result), "none");
}

// A missing function, a function that throws, and a missing method all answer null and leave no
// pending exception.
TEST_F(CallsByNameTest, MissingOrFailingFunctionsGiveNullWithoutAnException) {
  const Outcome missing = Call("CallQMFunc", {Str("NoSuchFunction"), Array({Int(1)})});
  EXPECT_EQ(missing.result, nullptr);
  EXPECT_EQ(missing.exception, "");
  const Outcome failing = Call("CallQMFunc", {Str("throw"), Array({Str("Boom"), Str("inside")})});
  EXPECT_EQ(failing.result, nullptr);
  EXPECT_EQ(failing.exception, "");
  const Outcome missingMethod = Call("CallQMObjFunc", {Array({}), Str("noSuchMethod")});
  EXPECT_EQ(missingMethod.result, nullptr);
  EXPECT_EQ(missingMethod.exception, "");
}

TEST_F(CallsByNameTest, ObjectMethodsByName) {
  IQMObject* array = Array({Int(1), Int(2)});
  EXPECT_EQ(Show(Call("CallQMObjFunc", {array, Str("size")}).result), "int 2");
  // add answers nothing but still appends, which is why get(2) then finds "x".
  EXPECT_EQ(Show(Call("CallQMObjFunc", {array, Str("add"), Array({Str("x")})}).result), "none");
  EXPECT_EQ(Show(Call("CallQMObjFunc", {array, Str("get"), Array({Int(2)})}).result), "string x");
  EXPECT_EQ(Show(Call("CallQMObjFunc", {Int(1), Str("size")}).result), "none");
  EXPECT_EQ(Show(Call("CallQMObjFunc", {array, Int(1)}).result), "none");

  EXPECT_EQ(Show(Call("FindQMObjFunc", {array, Str("resize")}).result), "bool true");
  EXPECT_EQ(Show(Call("FindQMObjFunc", {array, Str("fly")}).result), "bool false");
  // FindQMObjFunc answers a bool only for an object plus a name. A class name given as a string,
  // or a missing name, gives no result.
  EXPECT_EQ(Show(Call("FindQMObjFunc", {Str("Array"), Str("size")}).result), "none");
  EXPECT_EQ(Show(Call("FindQMObjFunc", {array}).result), "none");
}

TEST_F(CallsByNameTest, AnObjectOfAClassDerivedFromArrayIsNoArgumentArray) {
  // A script class extending "Array", with an array state of its own.
  auto derived = std::make_unique<ClassCode>("MyArray", "Array");
  ClassCode* arrayClass = engine->Program().ClassAt(engine->FindClass("Array"));
  ASSERT_NE(arrayClass, nullptr);
  derived->SetParentClass(arrayClass);
  // The index is the list's size before the push_back, so ClassAt finds the class there, and
  // classIndexes maps "MyArray" to the same index.
  derived->classIndex = static_cast<int32_t>(engine->Program().classes.size());
  engine->Program().classIndexes.emplace("MyArray", derived->classIndex);
  engine->Program().classes.push_back(derived.release());  // the engine frees it

  IQMObject* mine = Keep(engine->CreateQMClassObject("MyArray", 0));
  ASSERT_NE(mine, nullptr);
  IClassObject* object = mine->ClassObjValue();
  // A fresh state is set only when creating the object left the user parameter empty.
  if (object->GetUserParm() == nullptr) object->SetUserParm(new QMArrayStruct);  // freed by Array's release
  auto* state = static_cast<QMArrayStruct*>(object->GetUserParm());
  state->Append(engine->CreateQMObject(int32_t{7}));

  // The MyArray holding 7 passes no arguments and gives 0, while a true Array holding 7 passes one
  // argument and gives 1007.
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum"), mine}).result), "int 0");
  EXPECT_EQ(Show(Call("CallQMFunc", {Str("CountAndSum"), Array({Int(7)})}).result), "int 1007");
}

}  // namespace QM_FILE_ID
}  // namespace
