// The SOCKS5 negotiation against a peer that answers arbitrary bytes, in
// pieces: what is sent is always a prefix of the greeting, the login and the
// connect request with every one-byte length equal to its field's length
// (nothing is sent for a field too long for it), and every error text is
// one of the negotiation's own.
// Input: one byte for the piece size, three for the host, user and password
// lengths (twice the byte, so lengths beyond 255 occur), then the answers.
#include <string>

#include "ByteSource.h"
#include "FuzzEntry.h"
#include "Proxy.h"

namespace {

bool KnownError(const std::string& error) {
  static const char* const kTexts[] = {"",
                                       "proxy err",
                                       "proxy auth err",
                                       "proxy err general SOCKS server failure",
                                       "proxy err connection not allowed by ruleset",
                                       "proxy err Network unreachable",
                                       "proxy err Host unreachable",
                                       "proxy err Connection refused",
                                       "proxy err TTL expired",
                                       "proxy err Command not supported",
                                       "proxy err Address type not supported",
                                       "proxy err to 0xff unassigned"};
  for (const char* text : kTexts) {
    if (error == text) return true;
  }
  for (int code = -128; code < 128; ++code) {
    if ((code < 0 || code > 9) && error == "proxy err " + std::to_string(code)) return true;
  }
  return false;
}

}  // namespace

QM_FUZZ_ENTRY(Socks5Fuzz) {
  FuzzInput input{data, size};
  const size_t chunk = input.Byte() % 4;
  const std::string host(input.Byte() * 2u, 'h');
  const std::string user(input.Byte() * 2u, 'u');
  const std::string password(input.Byte() * 2u, 'p');
  MemoryByteSource peer(input.Rest(), chunk);
  std::string error;
  const bool ok = Socks5Negotiate(peer, host, 8080, user, password, error);
  QM_FUZZ_CHECK(KnownError(error));
  QM_FUZZ_CHECK(ok == error.empty());
  const std::string& sent = peer.Sent();
  if (host.size() > 255 || user.size() > 255 || password.size() > 255) {
    QM_FUZZ_CHECK(sent.empty() && !ok);
    return 0;
  }
  const std::string greeting("\x05\x02\x00\x02", 4);
  std::string login(1, '\x01');
  login += static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(host.size()) + host + "\x1f\x90";
  // The login goes out only when the proxy chose it.
  const std::string withLogin = greeting + login + connect;
  const std::string without = greeting + connect;
  QM_FUZZ_CHECK(withLogin.compare(0, sent.size(), sent) == 0 || without.compare(0, sent.size(), sent) == 0);
  QM_FUZZ_CHECK(sent.size() <= withLogin.size());
  if (ok) QM_FUZZ_CHECK(sent == withLogin || sent == without);
  return 0;
}
