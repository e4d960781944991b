// A complete C++ host: configures logging and the collector, registers a
// native function and a native class, loads and links greet.qm, calls script
// functions and methods, and destroys the engine.
//
//   cpp_host ROOT        (ROOT holds greet.qm)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "IQuillmar.h"

namespace {

// twice(n): the native global function; answers 2 * n.
IQMObject* Twice(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  IQMObject* n = args.GetQMObject(0);
  if (n == nullptr || n->Type() != QM_TYPE_INT) {
    exceptionOut = engine->CreateException("ParamException", "twice takes one int");
    return nullptr;
  }
  return engine->CreateQMObject(2 * n->IntVal());
}

// pause(ms): waits outside the engine. Blocking mode lets a full collection
// run meanwhile; no script value is touched until the mode is put back.
IQMObject* Pause(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  IQMObject* ms = args.GetQMObject(0);
  if (ms == nullptr || ms->Type() != QM_TYPE_INT) {
    exceptionOut = engine->CreateException("ParamException", "pause takes one int");
    return nullptr;
  }
  const int32_t wait = ms->IntVal();
  const int32_t mode = engine->ThreadBlockingModeBegin();
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  engine->ThreadModeEnd(mode);
  return nullptr;
}

// Counter: a native class whose state, an int64_t, is the object's user
// parameter, made by the initialiser and freed by the release hook.
IQMObject* CounterInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new int64_t(0));
  return nullptr;
}

void CounterRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase == 1) delete static_cast<int64_t*>(self->GetUserParm());
}

IQMObject* CounterAdd(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                      IQMException*& exceptionOut) {
  IQMObject* n = args.GetQMObject(0);
  if (n == nullptr || n->Type() != QM_TYPE_INT) {
    exceptionOut = engine->CreateException("ParamException", "add takes one int");
    return nullptr;
  }
  *static_cast<int64_t*>(self->GetUserParm()) += n->IntVal();
  return nullptr;
}

IQMObject* CounterTotal(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  return engine->CreateQMObject(*static_cast<int64_t*>(self->GetUserParm()));
}

// Every line of the logger "host" comes here.
void PrintLine(QMLOGGER_LEVEL level, const char* text, void*) {
  std::printf("log %d: %s\n", static_cast<int>(level), text);
}

int Fail(const char* what) {
  std::fprintf(stderr, "cpp_host: %s\n", what);
  return 1;
}

// Runs the script's functions on an engine that is loaded and linked; the
// calling thread is attached.
int Run(IQuillmar* engine) {
  IQMObject* args[2] = {engine->CreateQMObject(int32_t{2}), engine->CreateQMObject(int32_t{40})};
  IQMObject* sum = engine->CallQMFunc("add", args, 2);
  engine->ReleaseQMObject(args[0]);
  engine->ReleaseQMObject(args[1]);
  if (sum == nullptr) return Fail("add failed");
  std::printf("add(2, 40) = %d\n", sum->IntVal());
  engine->ReleaseQMObject(sum);

  IQMObject* greeting = engine->CreateQMObject("Hi");
  IQMObject* greeter = engine->CreateQMClassObject("Greeter", &greeting, 1);
  engine->ReleaseQMObject(greeting);
  if (greeter == nullptr) return Fail("no Greeter");
  IQMObject* name = engine->CreateQMObject("host");
  IQMObject* text = engine->CallQMClassFunc(greeter, "greet", &name, 1);
  engine->ReleaseQMObject(name);
  IQMObject* member = engine->GetQMClassProperty(greeter, "greeting", 0);
  engine->ReleaseQMObject(greeter);
  if (text == nullptr || member == nullptr) return Fail("greet failed");
  std::printf("greet: %s (greeting %s)\n", text->StringVal(), member->StringVal());
  engine->ReleaseQMObject(text);
  engine->ReleaseQMObject(member);

  IQMObject* total = engine->CallQMFunc("useNatives", nullptr, 0);
  if (total == nullptr) return Fail("useNatives failed");
  std::printf("useNatives() = %lld\n", static_cast<long long>(total->LongVal()));
  engine->ReleaseQMObject(total);

  // A failed call and a call that answers nothing both give null.
  if (engine->CallQMFunc("absent", nullptr, 0) != nullptr || !QuillmarCallFailed(engine)) {
    return Fail("a missing function was not reported");
  }
  std::puts("absent: the call failed");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) return Fail("usage: cpp_host ROOT");
  // Script print writes to the descriptor at once; line buffering keeps the
  // host's own lines in order with it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  IQuillmar* engine = CreateQuillmar();

  // Configuration comes before the first ThreadBegin.
  engine->SetRoot(argv[1]);
  engine->SetYoungGcTime(2);
  engine->SetSmallGCTime(30);
  engine->SetFullGCTime(600);
  engine->SetMemeryOptimizeLevel(5);
  void* output = engine->CreateLoggerOutputCustom(PrintLine, nullptr);
  engine->AddLoggerOutput("host", output, nullptr);
  engine->SetLoggerLevel("host", QMLOGGER_INFO);

  // Natives are registered before linking.
  engine->RegisterFunction("twice", Twice, nullptr);
  engine->RegisterFunction("pause", Pause, nullptr);
  engine->RegisterQMClass("Counter", CounterInit, CounterRelease, nullptr);
  engine->RegisterQMClassFunc("Counter", "add", CounterAdd, true);
  engine->RegisterQMClassFunc("Counter", "total", CounterTotal, false);

  engine->ThreadBegin();
  ILogger* log = engine->GetLogger("host", true);
  log->Info("loading %s", "greet.qm");
  int status = 1;
  if (!engine->LoadScript("greet.qm") || !engine->LinkScript()) {
    Fail("greet.qm did not load and link");
  } else {
    status = Run(engine);
  }
  log->Debug("below the threshold: not written");
  engine->ThreadEnd(0);
  if (!DestroyQuillmar(engine)) return Fail("the engine was not freed");
  std::puts("cpp_host: done");
  return status;
}
