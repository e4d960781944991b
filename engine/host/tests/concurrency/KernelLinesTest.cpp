// The error lines the value and call operations write on the kernel logger:
// missing targets of the variadic forms, exceptions written with their
// stack, refused releases and unattached threads. Outside texts are written
// as they are, never read as formats.
#include <string>
#include <thread>
#include <vector>

#include "EngineCallFixture.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;

class KernelLinesTest : public EngineCallFixture {
 protected:
  void SetUp() override {
    EngineCallFixture::SetUp();
    FunctionBuilder fails("fails");
    fails.Line(3).Call("missingFunction", 0, true).Return();
    Define(fails);
    FunctionBuilder outer("outer");
    outer.Line(7).Call("fails", 0, true).Return();
    Define(outer);
    DefineClass(ClassBuilder("Counter").Members({"n"}));
    TakeLines();
  }
};

TEST_F(KernelLinesTest, MissingTargetsOfTheVariadicFormsWriteOneLine) {
  IQMObject* counter = NewObject("Counter");
  struct Case {
    const char* what;
    std::function<IQMObject*()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"function", [&] { return api->CallQMFunc("nosuch", 0); }, "can't find function 'nosuch'"},
      {"function named like a format", [&] { return api->CallQMFunc("%s%n%x", 0); },
       "can't find function '%s%n%x'"},
      {"method", [&] { return api->CallQMClassFunc(counter, "nosuch", 0); }, "CallQMClassFunc can't find Counter.nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(TakeLines(), std::vector<std::string>{c.line});
  }
  api->ReleaseQMObject(counter);
}

TEST_F(KernelLinesTest, AFailedCallIsWrittenWithItsStack) {
  EXPECT_EQ(api->CallQMFunc("outer", 0), nullptr);
  const std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "NotFindException:can't find 'missingFunction'");
  EXPECT_EQ(lines[1], "at fails [test.qm:3]");
  EXPECT_EQ(lines[2], "at outer [test.qm:7]");
}

// A constructor that throws is written with its stack; a member
// initialiser's exception, left for a caller, is written too when the
// caller is a host.
TEST_F(KernelLinesTest, AFailedConstructionIsWritten) {
  FunctionBuilder constructor("Broken", "Broken");
  constructor.Line(11).Call("missingFunction", 0, true);
  DefineClass(ClassBuilder("Broken").Constructor(std::move(constructor)));
  FunctionBuilder init("_g_init", "BrokenInit");
  init.Line(12).Call("missingFunction", 0, true);
  DefineClass(ClassBuilder("BrokenInit").Init(std::move(init)));

  EXPECT_EQ(api->CreateQMClassObject("Broken", 0), nullptr);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"NotFindException:can't find 'missingFunction'",
                                                   "at Broken.Broken [test.qm:11]"}));
  EXPECT_EQ(api->CreateQMClassObject("BrokenInit", 0), nullptr);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"NotFindException:can't find 'missingFunction'",
                                                   "at BrokenInit._g_init [test.qm:12]"}));
  // An unknown class: no line.
  EXPECT_EQ(api->CreateQMClassObject("Nothing", 0), nullptr);
  EXPECT_TRUE(TakeLines().empty());
}

// A host has no script frame that could consume the exception of an array
// form or a member operation: it is written and cleared at once.
TEST_F(KernelLinesTest, ExceptionsLeftByAHostCallAreWrittenAtOnce) {
  IQMObject* counter = NewObject("Counter");
  EXPECT_EQ(api->CallQMFunc("nosuch", nullptr, 0), nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"NotFindException:can't find 'nosuch'"});
  EXPECT_EQ(api->GetQMClassProperty(counter, "nosuch", 0), nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"NotFindException:can't find 'nosuch' in class 'Counter'"});
  // The next call is not failed by a stale exception.
  IQMObject* n = api->GetQMClassProperty(counter, "n", 0);
  EXPECT_NE(n, nullptr);
  EXPECT_TRUE(TakeLines().empty());
  api->ReleaseQMObject(n);
  api->ReleaseQMObject(counter);
}

TEST_F(KernelLinesTest, ASecondReleaseWritesOneLine) {
  IQMObject* value = api->CreateQMObject(int32_t{1});
  api->ReleaseQMObject(value);
  EXPECT_TRUE(TakeLines().empty());
  api->ReleaseQMObject(value);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"ReleaseQMObject err! handle released twice."});
}

TEST_F(KernelLinesTest, AnUnattachedThreadIsToldWhatItCannotDo) {
  IQMObject* counter = NewObject("Counter");
  IQMObject* one = api->CreateQMObject(int32_t{1});
  std::thread outside([&] {
    api->CallQMFunc("fails", 0);
    api->CallQMFunc("fails", nullptr, 0);
    api->CallQMClassFunc(counter, "get", 0);
    api->GetQMClassProperty(counter, "n", 0);
    api->SetQMClassProperty(counter, "n", one, 0);
    api->CreateQMClassObject("Counter", 0);
    api->CreateQMClassObject(ObjectOf(counter));
    api->CloneQMObject(one);
    api->CreateQMObject(int32_t{1});  // no line
    api->CallQMFunc(one, 0);          // no line
    engine->PrintExceptionStack();
  });
  outside.join();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "thread err!! fails",
                             "thread err!! fails",
                             "thread err!! get",
                             "thread err!! pro:n",
                             "thread err!! pro:n",
                             "thread err!! CreateQMClassObject Counter",
                             "thread err!! CreateQMClassObject Counter",
                             "thread err!! CloneQMObject",
                             "thread err!!",
                         }));
  api->ReleaseQMObject(one);
  api->ReleaseQMObject(counter);
}

}  // namespace QM_FILE_ID
}  // namespace
