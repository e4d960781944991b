// Test certificates made by the openssl command for one process, and the
// shell runner that makes them.
#ifndef QM_HTTP_TESTS_TEST_CERTIFICATES_H
#define QM_HTTP_TESTS_TEST_CERTIFICATES_H

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "ScratchDir.h"

// The standard output of a shell command.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// Makes DIR/CA.pem and CA.key, a test CA, and DIR/PREFIX + NAME.pem and .key
// signed by it for the names "localhost" and "host1".
inline void MakeCertificates(const std::string& dir, const std::string& ca = "ca", const std::string& prefix = "") {
  std::string script = "cd " + dir +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca +
                       ".key -out " + ca + ".pem -days 2 -subj /CN=qm" + ca + " >/dev/null 2>&1";
  for (const char* name : {"localhost", "host1"}) {
    const std::string n = name;
    const std::string file = prefix + n;
    script += " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + file +
              ".key -out " + file + ".csr -subj /CN=" + n + " >/dev/null 2>&1 && printf 'subjectAltName=DNS:" + n +
              "' > " + file + ".ext && openssl x509 -req -in " + file + ".csr -CA " + ca + ".pem -CAkey " + ca +
              ".key -CAcreateserial -out " + file + ".pem -days 2 -extfile " + file + ".ext >/dev/null 2>&1";
  }
  Shell(script);
}

// The process's certificates, made on first use: ca.pem (trusted by the
// client through SSL_CERT_FILE) with localhost and host1, rogue.pem (never
// trusted) with rogue-localhost. The folder ends with a "/". The client
// context reads the trusted paths once per process, so every TLS client
// test of a process shares this CA.
inline const std::string& TrustedCertificates() {
  static ScratchDir dir("qm-client-tls");
  static const std::string path = [] {
    MakeCertificates(dir.Dir().string());
    MakeCertificates(dir.Dir().string(), "rogue", "rogue-");
    setenv("SSL_CERT_FILE", dir.Path("ca.pem").c_str(), 1);
    return dir.Dir().string() + "/";
  }();
  return path;
}

#endif  // QM_HTTP_TESTS_TEST_CERTIFICATES_H
