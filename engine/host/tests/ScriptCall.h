// Calling a script function from a test as a host does: on the calling
// thread's interpreter, with copies of the arguments, and with what the
// function prints captured.
#ifndef QM_ENGINE_HOST_TESTS_SCRIPTCALL_H
#define QM_ENGINE_HOST_TESTS_SCRIPTCALL_H

#include <cstdint>
#include <string>

#include "CodeLister.h"
#include "ConsoleLog.h"
#include "FunctionCode.h"
#include "HostSteps.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

// Calls fn with copies of args (the caller keeps its handles) and answers
// the lines it printed, each followed by "\n"; a failed call ends with
// "failed: <exception text>" and leaves no exception pending. listed, when
// given, receives the value the call returned as the code lister shows it
// ("i:7"), or "" when it failed or returned nothing.
inline std::string CallCapturingPrint(Quillmar* engine, FunctionCode* fn, IQMObject* const* args = nullptr,
                                      int32_t count = 0, std::string* listed = nullptr) {
  if (listed != nullptr) listed->clear();
  QuillmarVM3* vm = engine->GetVM();
  if (vm == nullptr) return "not attached";
  std::string printed;
  ConsoleLogSetCapture([&printed](int, const std::string&, const std::string& text) { printed += text + "\n"; });
  QMObjectHandle* result = nullptr;
  bool ok;
  {
    ThreadModeScope kernel(vm);
    ArgumentCopy copy(vm, args, count);
    ok = vm->CallFunc(fn, copy.Data(), copy.Count(), &result, nullptr);
  }
  ConsoleLogSetCapture({});
  if (!ok) {
    printed += std::string("failed: ") + (vm->exception != nullptr ? vm->exception->GetException() : "?");
    delete vm->exception;
    vm->exception = nullptr;
    return printed;
  }
  if (result != nullptr) {
    if (listed != nullptr) *listed = ListValue(result->value);
    vm->ReleaseHandle(result);
  }
  return printed;
}

#endif  // QM_ENGINE_HOST_TESTS_SCRIPTCALL_H
