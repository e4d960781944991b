// quillmar-test-host: the smallest host, the road without any logging
// configuration: engine errors reach no output, only what the script prints
// is seen.
//
//   quillmar-test-host ROOT SCRIPT
//
// Exit status 0 when the engine could be destroyed at the end (every thread
// detached), 1 otherwise or for a bad command line.
#include <cstdio>

#include "IQuillmar.h"

namespace {

// Creates an engine on root, runs the script's "main" when it loads and
// links, and destroys the engine: DestroyQuillmar's answer.
bool test(const char* root, const char* script) {
  IQuillmar* engine = CreateQuillmar();
  engine->SetRoot(root);
  engine->ThreadBegin();
  if (engine->LoadScript(script) && engine->LinkScript()) {
    IQMObject* result = engine->CallQMFunc("main", 0);
    if (result != nullptr) {
      std::printf("main return:%d\n", result->IntVal());
      engine->ReleaseQMObject(result);
    }
  }
  engine->ThreadEnd(0);
  std::printf("main thread end\n");
  std::fflush(stdout);
  return DestroyQuillmar(engine);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fputs("usage: quillmar-test-host ROOT SCRIPT\n", stderr);
    return 1;
  }
  return test(argv[1], argv[2]) ? 0 : 1;
}
