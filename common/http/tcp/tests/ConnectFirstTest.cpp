// The connect loop tries every resolved address in order: a name that
// resolves to ::1 first and 127.0.0.1 second still reaches a peer that
// listens on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "TcpModule.h"

namespace {
namespace QM_FILE_ID {

TEST(ConnectFirst, FallsThroughToTheFirstAddressThatConnects) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof v4;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
  ASSERT_EQ(listen(listener, 5), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&v4), &length), 0);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = v4.sin_port;  // nothing listens there
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  second.ai_addrlen = sizeof v4;
  addrinfo first{};
  first.ai_family = AF_INET6;
  first.ai_socktype = SOCK_STREAM;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  first.ai_addrlen = sizeof v6;
  first.ai_next = &second;

  sockaddr_storage used{};
  socklen_t usedLength = 0;
  const int fd = ConnectFirst(&first, used, usedLength);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(used.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<sockaddr_in&>(used).sin_port, v4.sin_port);
  const int accepted = accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(fd);

  // Alone, the address nobody listens on gives no descriptor.
  first.ai_next = nullptr;
  EXPECT_EQ(ConnectFirst(&first, used, usedLength), -1);
  close(listener);
}

}  // namespace QM_FILE_ID
}  // namespace
