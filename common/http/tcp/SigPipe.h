// The network module's once-per-process SIGPIPE setting.
#ifndef QM_HTTP_TCP_SIG_PIPE_H
#define QM_HTTP_TCP_SIG_PIPE_H

// Once per process: sets SIGPIPE to ignored while its disposition is still
// the default (a handler the host installed stays). TLS writes go through
// plain write calls without MSG_NOSIGNAL, and a write to a closed peer must
// fail, not end the process.
void IgnoreSigPipeOnce();

#endif  // QM_HTTP_TCP_SIG_PIPE_H
