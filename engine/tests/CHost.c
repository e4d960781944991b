/* A host written in C, with quillmar_c.h as its only engine header: it makes
 * an engine, runs a script and frees the engine through the declarations
 * that header gives, nothing looked up by hand.
 *   c_host <scratch directory>
 */
#include <stdio.h>
#include <string.h>

#include "quillmar_c.h"

static int Fail(const char* what) {
  fprintf(stderr, "c_host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: c_host <scratch directory>");
  char path[4096];
  if (snprintf(path, sizeof path, "%s/host.qm", argv[1]) >= (int)sizeof path) return Fail("path too long");
  FILE* script = fopen(path, "w");
  if (script == NULL) return Fail("cannot write the script");
  fputs("function main() { return 42; }\n", script);
  fclose(script);

  IQuillmar* engine = CreateQuillmar();
  if (engine == NULL) return Fail("no engine");
  SetRoot(engine, argv[1]);
  const int32_t thread = ThreadBegin(engine);
  if (!LoadScript(engine, "host.qm") || !LinkScript(engine)) return Fail("the script did not load and link");
  IQMObject* result = CallQMFunc(engine, "main", NULL, 0);
  if (result == NULL || QuillmarCallFailed(engine)) return Fail("main failed");
  const int32_t value = IQMObject_IntVal(result);
  ReleaseQMObject(engine, result);
  if (value != 42) return Fail("main did not answer 42");
  if (CallQMFunc(engine, "absent", NULL, 0) != NULL || !QuillmarCallFailed(engine)) {
    return Fail("a missing function was not reported");
  }
  if (DestroyQuillmar(engine)) return Fail("an engine with a thread attached was freed");
  ThreadEnd(engine, thread);
  if (!DestroyQuillmar(engine)) return Fail("the engine was not freed");
  if (DestroyQuillmar(NULL)) return Fail("null was freed");
  puts("c_host: passed");
  return 0;
}
