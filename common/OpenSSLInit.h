// OpenSSL's process-wide state outlives exit(). By default OpenSSL frees it
// from an exit handler it registers at its first initialisation; threads a
// host leaves running (script threads sending, requesting, hashing) would
// then use freed tables while exit() runs. A deliverable that uses OpenSSL
// calls this before its first OpenSSL call, so that the first
// initialisation of the process registers no such handler (later ones
// cannot register it any more). A host that initialised OpenSSL itself
// before keeps the handler it asked for.
#ifndef QM_COMMON_OPENSSLINIT_H
#define QM_COMMON_OPENSSLINIT_H

#include <openssl/crypto.h>

// False when OpenSSL cannot be initialised (it was cleaned up already).
inline bool InitOpenSSLWithoutExitCleanup() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }

#endif  // QM_COMMON_OPENSSLINIT_H
