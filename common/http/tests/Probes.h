// Probes of the server tests and the test host: what the process holds
// (ProcessBooks.h: a server that stopped must have given back every
// descriptor and thread it took), and a free loopback port.
#ifndef QM_HTTP_TESTS_PROBES_H
#define QM_HTTP_TESTS_PROBES_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessBooks.h"

// A port that was free a moment ago (the server may still lose it; Start
// retries).
inline int FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

#endif  // QM_HTTP_TESTS_PROBES_H
