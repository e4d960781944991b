/*
 * Reads SIGPIPE's disposition once, ignoring it only when it is the default without SA_SIGINFO.
 */
#include "SigPipe.h"

#include <signal.h>

#include <mutex>

void IgnoreSigPipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}
