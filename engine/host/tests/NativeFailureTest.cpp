// C++ exceptions thrown by native code never leave the engine: the
// native-call path turns each into a script exception the script can catch,
// and what the call held (the receiver's lock word, the call depth) is given
// back as on any other failure.
#include <new>
#include <stdexcept>
#include <string>

#include "EngineFixture.h"

namespace {
namespace QM_FILE_ID {

IQMObject* ThrowsBadAlloc(IQuillmar*, IQMObjectList&, IQMException*&) { throw std::bad_alloc(); }
IQMObject* ThrowsRuntimeError(IQuillmar*, IQMObjectList&, IQMException*&) {
  throw std::runtime_error("disk on fire");
}
IQMObject* ThrowsInt(IQuillmar*, IQMObjectList&, IQMException*&) { throw 42; }
// Stores an exception of its own and then throws: the throw decides.
IQMObject* RaisesThenThrows(IQuillmar* engine, IQMObjectList&, IQMException*& out) {
  out = engine->CreateException("UserError", "raised first");
  throw std::bad_alloc();
}
IQMObject* MethodThrows(IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) { throw std::bad_alloc(); }
IQMObject* MethodAnswers(IQuillmar* engine, IQMObjectList&, IClassObject*, IQMException*&) {
  return engine->CreateQMObject("still usable");
}

class NativeFailureTest : public EngineFixture {};

TEST_F(NativeFailureTest, ThrownExceptionsBecomeScriptExceptions) {
  ASSERT_TRUE(engine->RegisterFunction("throwsBadAlloc", ThrowsBadAlloc, nullptr));
  ASSERT_TRUE(engine->RegisterFunction("throwsRuntimeError", ThrowsRuntimeError, nullptr));
  ASSERT_TRUE(engine->RegisterFunction("throwsInt", ThrowsInt, nullptr));
  ASSERT_TRUE(engine->RegisterFunction("raisesThenThrows", RaisesThenThrows, nullptr));
  // Both methods run under the object's exclusive lock: a throw must not
  // leave it held.
  ASSERT_TRUE(engine->RegisterQMClass("Thrower", nullptr, nullptr, nullptr));
  ASSERT_TRUE(engine->RegisterQMClassFunc("Thrower", "boom", MethodThrows, true));
  ASSERT_TRUE(engine->RegisterQMClassFunc("Thrower", "answer", MethodAnswers, true));
  ASSERT_EQ(LoadAndLink({{"t.qm",
                          "function main() {\n"
                          "  try { throwsBadAlloc(); } catch (e) { print e; }\n"
                          "  try { throwsRuntimeError(); } catch (e) { print e; }\n"
                          "  try { throwsInt(); } catch (e) { print e; }\n"
                          "  try { raisesThenThrows(); } catch (e) { print e; }\n"
                          "  var t = new Thrower();\n"
                          "  try { t.boom(); } catch (e) { print e; }\n"
                          "  print t.answer();\n"
                          "}\n"}}),
            "");
  EXPECT_EQ(Run("main"),
            "MemoryException: out of memory in native function 'throwsBadAlloc'\nat main [t.qm:2]\n"
            "NativeException: native function 'throwsRuntimeError' failed: disk on fire\nat main [t.qm:3]\n"
            "NativeException: native function 'throwsInt' failed\nat main [t.qm:4]\n"
            "MemoryException: out of memory in native function 'raisesThenThrows'\nat main [t.qm:5]\n"
            "MemoryException: out of memory in native function 'Thrower.boom'\nat main [t.qm:7]\n"
            "still usable\n");
  EXPECT_EQ(engine->GetVM()->callDepth, 0);
}

TEST_F(NativeFailureTest, AHostCallOfAThrowingNativeAnswersNull) {
  ASSERT_TRUE(engine->RegisterFunction("throwsBadAlloc", ThrowsBadAlloc, nullptr));
  ASSERT_EQ(LoadAndLink({{"t.qm", "function main() { }\n"}}), "");
  EXPECT_EQ(engine->CallQMFunc("throwsBadAlloc", 0), nullptr);
  EXPECT_EQ(engine->GetVM()->exception, nullptr);
  const std::vector<std::string> lines = KernelLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "MemoryException: out of memory in native function 'throwsBadAlloc'");
}

}  // namespace QM_FILE_ID
}  // namespace
