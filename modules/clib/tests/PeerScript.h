// PeerScript: script text for the module's engine tests, with every PEER
// replaced by the quoted path of the partner C library in the build's module
// folder (tests open it by path: the loader path is not set for them).
#ifndef QM_MODULES_CLIB_TESTS_PEERSCRIPT_H
#define QM_MODULES_CLIB_TESTS_PEERSCRIPT_H

#include <string>

inline const std::string kPeerPath = std::string(QM_MODULE_OUTPUT_DIR) + "/libqmclibscriptpeer.so";

inline std::string PeerScript(std::string text) {
  for (size_t at; (at = text.find("PEER")) != std::string::npos;) text.replace(at, 4, "\"" + kPeerPath + "\"");
  return text;
}

#endif  // QM_MODULES_CLIB_TESTS_PEERSCRIPT_H
