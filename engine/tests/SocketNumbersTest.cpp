// The socket number translations the engine library exports, called as a
// native module calls them: every row of their tables, and what a number
// the tables do not know becomes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "QMSocketNumbers.h"

namespace {
namespace QM_FILE_ID {

// One check: a translation, its name for failure messages, the number given and the number
// expected.
struct Row {
  int (*translate)(int);
  const char* name;
  int given;
  int expected;
};

// Stringising the function gives each row its name without writing it twice.
#define QM_ROW(function, given, expected) Row{&function, #function, given, expected}

TEST(SocketNumbersTest, EveryTableRowAndTheUnknownNumbers) {
  // Engine numbers in the millions map to the platform's constants. A number the tables do not
  // know mostly comes back unchanged: GetFamily(-5) gives -5, and GetSoSet(3001007), a gap in its
  // table, gives 3001007. GetSocketOptLevel differs: 3000003 and a platform SOL_SOCKET both give
  // -1, while 3000001 passes through. FamilyToQMFamily runs the other way, turning AF_INET into
  // 1000001.
  const Row rows[] = {
      QM_ROW(GetFamily, 1000000, AF_UNSPEC), QM_ROW(GetFamily, 1000001, AF_INET),
      QM_ROW(GetFamily, 1000002, AF_INET6), QM_ROW(GetFamily, AF_INET, AF_INET), QM_ROW(GetFamily, -5, -5),
      QM_ROW(FamilyToQMFamily, AF_UNSPEC, 1000000), QM_ROW(FamilyToQMFamily, AF_INET, 1000001),
      QM_ROW(FamilyToQMFamily, AF_INET6, 1000002), QM_ROW(FamilyToQMFamily, AF_UNIX, AF_UNIX),
      QM_ROW(GetType, 2000001, SOCK_STREAM), QM_ROW(GetType, 2000002, SOCK_DGRAM),
      QM_ROW(GetType, SOCK_RAW, SOCK_RAW),
      QM_ROW(GetProtocol, 3000000, IPPROTO_IP), QM_ROW(GetProtocol, 3000001, IPPROTO_IPV6),
      QM_ROW(GetProtocol, 3000002, IPPROTO_TCP), QM_ROW(GetProtocol, 3000003, IPPROTO_UDP),
      QM_ROW(GetProtocol, 3000004, 3000004),
      QM_ROW(GetSocketOptLevel, 3000000, IPPROTO_IP), QM_ROW(GetSocketOptLevel, 3000002, IPPROTO_TCP),
      QM_ROW(GetSocketOptLevel, 3001000, SOL_SOCKET), QM_ROW(GetSocketOptLevel, 3000001, 3000001),
      QM_ROW(GetSocketOptLevel, 3000003, -1), QM_ROW(GetSocketOptLevel, SOL_SOCKET, -1),
      QM_ROW(GetMsgFlags, 4000000, MSG_PEEK), QM_ROW(GetMsgFlags, 4000001, MSG_DONTROUTE),
      QM_ROW(GetMsgFlags, MSG_OOB, MSG_OOB),
      QM_ROW(GetSoSet, 3001001, SO_DEBUG), QM_ROW(GetSoSet, 3001002, SO_ACCEPTCONN),
      QM_ROW(GetSoSet, 3001003, SO_REUSEADDR), QM_ROW(GetSoSet, 3001004, SO_KEEPALIVE),
      QM_ROW(GetSoSet, 3001005, SO_DONTROUTE), QM_ROW(GetSoSet, 3001006, SO_BROADCAST),
      QM_ROW(GetSoSet, 3001008, SO_LINGER), QM_ROW(GetSoSet, 3001009, SO_OOBINLINE),
      QM_ROW(GetSoSet, 3001010, SO_SNDBUF), QM_ROW(GetSoSet, 3001011, SO_RCVBUF),
      QM_ROW(GetSoSet, 3001012, SO_SNDLOWAT), QM_ROW(GetSoSet, 3001013, SO_RCVLOWAT),
      QM_ROW(GetSoSet, 3001014, SO_SNDTIMEO), QM_ROW(GetSoSet, 3001015, SO_RCVTIMEO),
      QM_ROW(GetSoSet, 3001016, SO_ERROR), QM_ROW(GetSoSet, 3001017, SO_TYPE),
      QM_ROW(GetSoSet, 3001007, 3001007), QM_ROW(GetSoSet, SO_REUSEADDR, SO_REUSEADDR),
      QM_ROW(GetIpSet, 3003000, IP_OPTIONS), QM_ROW(GetIpSet, 3003001, IP_HDRINCL),
      QM_ROW(GetIpSet, 3003002, IP_TOS), QM_ROW(GetIpSet, 3003003, IP_TTL), QM_ROW(GetIpSet, 3003004, 3003004),
      QM_ROW(GetTcpSet, 3002001, TCP_NODELAY), QM_ROW(GetTcpSet, 3002000, TCP_MAXSEG),
      QM_ROW(GetTcpSet, 3002002, 3002002),
      QM_ROW(GetIpv6Set, 3004000, IPV6_V6ONLY), QM_ROW(GetIpv6Set, 3004001, 3004001),
  };
  for (const Row& row : rows) {
    // The message names the row, such as GetSoSet(3001007), since the loop alone would not show
    // which one failed.
    EXPECT_EQ(row.translate(row.given), row.expected) << row.name << "(" << row.given << ")";
  }
}

#undef QM_ROW

// The library's own exports: what a module finds by name.
TEST(SocketNumbersTest, TheLibraryExportsEachTranslation) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&GetFamily), &info), 0);
  // RTLD_NOLOAD returns the library already loaded, found through GetFamily's address, and loads
  // no second copy. The dlclose below drops the reference this call takes.
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // Each name must resolve in the library itself, as it would for a module that looks it up by
  // name.
  for (const char* name : {"GetFamily", "FamilyToQMFamily", "GetType", "GetProtocol", "GetSocketOptLevel",
                           "GetMsgFlags", "GetSoSet", "GetIpSet", "GetTcpSet", "GetIpv6Set"}) {
    auto* translate = reinterpret_cast<int (*)(int)>(dlsym(library, name));
    ASSERT_NE(translate, nullptr) << name;
  }
  auto* family = reinterpret_cast<int (*)(int)>(dlsym(library, "GetFamily"));
  // Calling through the looked-up pointer must give what the direct call gave in the table test.
  EXPECT_EQ(family(1000002), AF_INET6);
  dlclose(library);
}

}  // namespace QM_FILE_ID
}  // namespace
