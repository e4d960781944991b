// Module "net": the BSD socket calls one by one. Sockets are plain integers;
// families, types, protocols, option levels, options and message flags are
// the script library's own numbers (library/net.qm), translated here; data
// moves through strings and ByteArrays; addresses travel in objects of the
// script class net::socket_addr and linger settings in net::linger objects,
// both found by class name.
//
// Every call that can wait (accept, connect with its name lookup, recv,
// send, recvfrom, sendto with its name lookup) runs in blocking mode on
// native memory: text to send is copied first, a ByteArray's buffer is used
// under its write lock. Failures show in the result and in getlasterr: the
// errno of the socket call is put back just before the native returns, so
// whatever the engine does afterwards cannot replace it.
//
// Names are looked up with getaddrinfo in the family of the socket in hand,
// and addresses written with inet_ntop: both are safe on several threads.
// Sends never raise the broken-pipe signal, and sockets are made
// close-on-exec, so a child process inherits none.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ByteArrayArgument.h"
#include "QMExtend.h"
#include "QMSocketNumbers.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kSocketAddr = "net::socket_addr";
constexpr const char* kLinger = "net::linger";

// Script numbers.
constexpr int32_t kFamilyUnspec = 1000000;
constexpr int32_t kFamilyInet = 1000001;
constexpr int32_t kFamilyInet6 = 1000002;
constexpr int32_t kLevelIp = 3000000;
constexpr int32_t kLevelIpv6 = 3000001;
constexpr int32_t kLevelTcp = 3000002;
constexpr int32_t kLevelSocket = 3001000;

// errno of the last socket call, put back when the native returns (after
// its result is made).
class LastError {
 public:
  LastError() : m_saved(errno) {}
  ~LastError() { errno = m_saved; }
  LastError(const LastError&) = delete;
  LastError& operator=(const LastError&) = delete;

  void Keep() { m_saved = errno; }
  void Set(int value) { m_saved = value; }

 private:
  int m_saved;
};

// ---- translations ----
// One table per translation, read by the natives and by the exported
// functions at the end of this file alike.

struct NumberRow {
  int32_t script;
  int32_t platform;
};

constexpr NumberRow kFamilies[] = {{kFamilyUnspec, AF_UNSPEC}, {kFamilyInet, AF_INET}, {kFamilyInet6, AF_INET6}};
constexpr NumberRow kTypes[] = {{2000001, SOCK_STREAM}, {2000002, SOCK_DGRAM}};
constexpr NumberRow kProtocols[] = {
    {3000000, IPPROTO_IP}, {3000001, IPPROTO_IPV6}, {3000002, IPPROTO_TCP}, {3000003, IPPROTO_UDP}};
constexpr NumberRow kMsgFlags[] = {{4000000, MSG_PEEK}, {4000001, MSG_DONTROUTE}};

// A number outside the table passes unchanged, both ways.
template <size_t N>
int32_t ToPlatform(const NumberRow (&rows)[N], int32_t script) {
  for (const NumberRow& row : rows) {
    if (row.script == script) return row.platform;
  }
  return script;
}

template <size_t N>
int32_t ToScript(const NumberRow (&rows)[N], int32_t platform) {
  for (const NumberRow& row : rows) {
    if (row.platform == platform) return row.script;
  }
  return platform;
}

int32_t ToFamily(int32_t script) { return ToPlatform(kFamilies, script); }
int32_t ToScriptFamily(int32_t family) { return ToScript(kFamilies, family); }
int32_t ToType(int32_t script) { return ToPlatform(kTypes, script); }
int32_t ToProtocol(int32_t script) { return ToPlatform(kProtocols, script); }
int32_t ToFlags(int32_t script) { return ToPlatform(kMsgFlags, script); }

// kTranslated: an option the exported translation knows but setsockopt and
// getsockopt refuse.
enum class OptionKind { kBool, kInt, kMilliseconds, kLinger, kTranslated };

struct Option {
  int32_t level;     // platform level
  int32_t name;      // platform option
  OptionKind kind;
};

struct OptionRow {
  int32_t script;
  int32_t name;
  OptionKind kind;
  bool readOnly;
};

// 3001007 has no platform option: refused.
constexpr OptionRow kSocketOptions[] = {
    {3001001, SO_DEBUG, OptionKind::kBool, false},
    {3001002, SO_ACCEPTCONN, OptionKind::kBool, true},
    {3001003, SO_REUSEADDR, OptionKind::kBool, false},
    {3001004, SO_KEEPALIVE, OptionKind::kBool, false},
    {3001005, SO_DONTROUTE, OptionKind::kBool, false},
    {3001006, SO_BROADCAST, OptionKind::kBool, false},
    {3001008, SO_LINGER, OptionKind::kLinger, false},
    {3001009, SO_OOBINLINE, OptionKind::kBool, false},
    {3001010, SO_SNDBUF, OptionKind::kInt, false},
    {3001011, SO_RCVBUF, OptionKind::kInt, false},
    {3001012, SO_SNDLOWAT, OptionKind::kInt, false},
    {3001013, SO_RCVLOWAT, OptionKind::kInt, false},
    {3001014, SO_SNDTIMEO, OptionKind::kMilliseconds, false},
    {3001015, SO_RCVTIMEO, OptionKind::kMilliseconds, false},
    {3001016, SO_ERROR, OptionKind::kBool, true},
    {3001017, SO_TYPE, OptionKind::kInt, true},
};

constexpr OptionRow kIpOptions[] = {
    {3003000, IP_OPTIONS, OptionKind::kTranslated, false},
    {3003001, IP_HDRINCL, OptionKind::kBool, false},
    {3003002, IP_TOS, OptionKind::kInt, false},
    {3003003, IP_TTL, OptionKind::kInt, false},
};

constexpr OptionRow kTcpOptions[] = {
    {3002001, TCP_NODELAY, OptionKind::kBool, false},
    {3002000, TCP_MAXSEG, OptionKind::kInt, false},
};

// The IPv6 level is refused by the natives altogether.
constexpr OptionRow kIpv6Options[] = {
    {3004000, IPV6_V6ONLY, OptionKind::kTranslated, false},
};

struct LevelRow {
  int32_t script;
  int32_t platform;
  const OptionRow* options;  // null: a level the natives refuse
  size_t count;
};

constexpr LevelRow kLevels[] = {
    {kLevelSocket, SOL_SOCKET, kSocketOptions, std::size(kSocketOptions)},
    {kLevelIp, IPPROTO_IP, kIpOptions, std::size(kIpOptions)},
    {kLevelTcp, IPPROTO_TCP, kTcpOptions, std::size(kTcpOptions)},
    {kLevelIpv6, IPPROTO_IPV6, nullptr, 0},
};

const LevelRow* FindLevel(int32_t script) {
  for (const LevelRow& row : kLevels) {
    if (row.script == script) return &row;
  }
  return nullptr;
}

// The row of a script option number, or of the platform's own number too.
const OptionRow* FindOption(const OptionRow* rows, size_t count, int32_t option, bool platformToo) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].script == option || (platformToo && rows[i].name == option)) return &rows[i];
  }
  return nullptr;
}

// A script option number as the platform's; other numbers unchanged.
template <size_t N>
int32_t ToPlatformOption(const OptionRow (&rows)[N], int32_t option) {
  const OptionRow* row = FindOption(rows, N, option, false);
  return row != nullptr ? row->name : option;
}

// The platform option for a script level and option (script number or the
// platform's own); nothing for anything refused.
std::optional<Option> ToOption(int32_t level, int32_t option, bool forSet) {
  const LevelRow* found = FindLevel(level);
  if (found == nullptr || found->options == nullptr) return std::nullopt;
  const OptionRow* row = FindOption(found->options, found->count, option, true);
  if (row == nullptr || row->kind == OptionKind::kTranslated || (forSet && row->readOnly)) return std::nullopt;
  return Option{found->platform, row->name, row->kind};
}

// ---- arguments ----

// A plain integer argument that must be an int or a uint; anything else
// counts as missing and gives fallback.
int32_t PlainArg(IQMObjectList& args, uint32_t index, int32_t fallback) {
  const IQMObject* value = args.GetQMObject(index);
  if (value == nullptr || (value->Type() != QM_TYPE_INT && value->Type() != QM_TYPE_UINT)) return fallback;
  return value->IntVal();
}

// The socket argument; -1 when missing.
int32_t SocketArg(IQMObjectList& args) { return PlainArg(args, 0, -1); }

// The argument's object when its class is named className; null otherwise.
IQMObject* ArgNamedObject(IQMObjectList& args, uint32_t index, const char* className) {
  IQMObject* value = args.GetQMObject(index);
  if (value == nullptr || value->Type() != QM_TYPE_CLASS_OBJECT) return nullptr;
  return strcmp(value->ClassObjValue()->GetQMClassName(), className) == 0 ? value : nullptr;
}

IQMObject* Int(IQuillmar* engine, int32_t value) { return engine->CreateQMObject(value); }

// The family of the socket in hand (AF_UNSPEC when it cannot be read).
int SocketFamily(int fd) {
  int family = AF_UNSPEC;
  socklen_t length = sizeof(family);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) return AF_UNSPEC;
  return family;
}

// The first address getaddrinfo gives for host and port in family; false
// when there is none (errno then tells nothing more specific than EINVAL).
bool Resolve(const std::string& host, int32_t port, int family, int socketType, int flags, sockaddr_storage& out,
             socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_flags = flags;
  if (port < 0 || port > 65535) {  // the service text would be cut to 16 bits, naming another port
    errno = EINVAL;
    return false;
  }
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return false;
  }
  memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

// The address's text, port (host order) and script family.
struct AddressParts {
  std::string ip;
  int32_t port = 0;
  int32_t family = 0;
};

AddressParts PartsOf(const sockaddr_storage& address) {
  AddressParts parts;
  parts.family = ToScriptFamily(address.ss_family);
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    parts.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    parts.port = ntohs(v6.sin6_port);
  }
  parts.ip = text;
  return parts;
}

// Hands the parts to a socket_addr through its setters, releasing results.
void CallSetters(IQuillmar* engine, IQMObject* target, const AddressParts& parts) {
  const struct {
    const char* method;
    IQMObject* value;
  } calls[] = {
      {"setIP", engine->CreateQMObject(parts.ip.c_str())},
      {"setPort", engine->CreateQMObject(parts.port)},
      {"setFamily", engine->CreateQMObject(parts.family)},
  };
  for (const auto& call : calls) {
    engine->ReleaseQMObject(engine->CallQMClassFunc(target, call.method, 1, call.value));
    engine->ReleaseQMObject(call.value);
  }
}

// Stores one property of a socket_addr; false when it cannot be set (the
// exception that leaves pending is dropped: the function answers null).
bool SetProperty(IQuillmar* engine, IQMObject* target, const char* name, IQMObject* value,
                 IQMException*& exceptionOut) {
  const bool stored = engine->SetQMClassProperty(target, name, value, 0);
  engine->ReleaseQMObject(value);
  if (!stored) {
    delete exceptionOut;
    exceptionOut = nullptr;
  }
  return stored;
}

// The bytes a send takes: a string's (copied) or a ByteArray's unread ones
// (its buffer, locked for the call).
class SendData {
 public:
  SendData(IQuillmar* engine, IQMObjectList& args, uint32_t index, IQMException*& exceptionOut)
      : m_array(engine, args, index, exceptionOut) {
    int32_t length = 0;
    if (const char* bytes = ArgBytes(args, index, length); bytes != nullptr) {
      m_text.assign(bytes, static_cast<size_t>(length));
      m_data = m_text.data();
      m_size = m_text.size();
      m_usable = true;
    } else if (QMByteBuffer* buffer = m_array.Buffer(); buffer != nullptr) {
      m_data = buffer->GetData();
      m_size = buffer->GetDataSize();
      m_usable = true;
    }
  }

  // False for neither a string nor a ByteArray (and for a refused lock).
  bool Usable() const { return m_usable; }
  // Whether a ByteArray's lock was refused (the sync exception is stored).
  bool Refused() const { return m_array.IsByteArray() && m_array.Buffer() == nullptr; }
  const char* Data() const { return m_data; }
  // The count to send: limit when it is above 0 and below the size.
  size_t Count(int32_t limit) const {
    return limit > 0 && static_cast<size_t>(limit) < m_size ? static_cast<size_t>(limit) : m_size;
  }
  // Consumes sent bytes of a ByteArray by its read rule.
  void Sent(ssize_t count) {
    if (count > 0 && m_array.Buffer() != nullptr) (void)m_array.Buffer()->ReadBytes(static_cast<uint32_t>(count));
  }

 private:
  ByteArrayArgument m_array;
  std::string m_text;
  const char* m_data = nullptr;
  size_t m_size = 0;
  bool m_usable = false;
};

// ---- functions ----

IQMObject* Socket(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t family = ToFamily(PlainArg(args, 0, kFamilyInet));
  const int32_t type = ToType(PlainArg(args, 1, 2000001));
  const int32_t protocol = ToProtocol(PlainArg(args, 2, 0));
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  last.Keep();
  return Int(engine, fd);
}

IQMObject* Bind(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return Int(engine, -1);
  const char* hostArg = ArgText(args, 2);
  const std::string host = hostArg != nullptr ? hostArg : "0.0.0.0";
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!Resolve(host, PlainArg(args, 1, 0), SocketFamily(fd), 0, AI_PASSIVE, address, length)) {
    last.Keep();
    return Int(engine, -1);
  }
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  last.Keep();
  return Int(engine, result == 0 ? 0 : -1);
}

IQMObject* Listen(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return Int(engine, -1);
  const int result = ::listen(fd, PlainArg(args, 1, 5));
  last.Keep();
  return Int(engine, result == 0 ? 0 : -1);
}

IQMObject* Accept(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return Int(engine, -1);
  IQMObject* target = ArgNamedObject(args, 1, kSocketAddr);
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  int accepted;
  {
    BlockingModeScope blocking(engine);
    accepted = target != nullptr ? ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC)
                                 : ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    last.Keep();
  }
  if (accepted < 0 || target == nullptr) return Int(engine, accepted < 0 ? -1 : accepted);
  const AddressParts parts = PartsOf(address);
  const bool stored = SetProperty(engine, target, "ip", engine->CreateQMObject(parts.ip.c_str()), exceptionOut) &&
                      SetProperty(engine, target, "port", engine->CreateQMObject(parts.port), exceptionOut) &&
                      SetProperty(engine, target, "family", engine->CreateQMObject(parts.family), exceptionOut);
  if (!stored) {
    // Nobody could learn the new socket's number: it must not stay open.
    ::close(accepted);
    return nullptr;
  }
  return Int(engine, accepted);
}

// The socket, host and port connect and sendto take as their first three
// arguments. The host is copied: it is resolved in blocking mode, while a
// pass may run.
struct Destination {
  explicit Destination(IQMObjectList& args) : fd(SocketArg(args)) {
    const char* hostArg = ArgText(args, 1);
    if (hostArg == nullptr) return;
    host = hostArg;
    usable = fd != -1;
    port = PlainArg(args, 2, 0);
  }
  // The address of host and port for the socket's family; false (errno
  // EINVAL) when the host does not resolve.
  bool Resolve(int socketType, sockaddr_storage& address, socklen_t& length) const {
    return QM_FILE_ID::Resolve(host, port, SocketFamily(fd), socketType, 0, address, length);
  }

  int32_t fd;
  std::string host;
  int32_t port = 0;
  bool usable = false;  // a socket and a host were given
};

IQMObject* Connect(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const Destination to(args);
  if (!to.usable) return Int(engine, -1);
  int result = -1;
  {
    BlockingModeScope blocking(engine);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (to.Resolve(0, address, length)) result = ::connect(to.fd, reinterpret_cast<sockaddr*>(&address), length);
    last.Keep();
  }
  return Int(engine, result == 0 ? 0 : -1);
}

// The socket and the ByteArray recv and recvfrom receive into, the array
// write-locked for the call.
class Receive {
 public:
  // Without a socket the array is not looked at (read past the arguments).
  Receive(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut)
      : m_fd(SocketArg(args)), m_array(engine, args, m_fd != -1 ? 1 : UINT32_MAX, exceptionOut) {}
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;

  int32_t Socket() const { return m_fd; }
  // The buffer; null when the function cannot receive, which then answers
  // Refusal().
  QMByteBuffer* Buffer() const { return m_array.Buffer(); }
  // -1 for a missing socket or an argument that is no ByteArray; null for a
  // refused lock (the sync exception is stored).
  IQMObject* Refusal(IQuillmar* engine) const {
    return m_array.IsByteArray() ? nullptr : Int(engine, -1);
  }
  // What the function answers for a receive of at most asked bytes that
  // gave got. With MSG_TRUNC got is the datagram's whole length, which may
  // pass what was stored: the write position moves over the stored bytes only.
  int32_t Received(ssize_t got, uint32_t asked) {
    if (got < 0) return -1;
    Buffer()->Filled(static_cast<uint32_t>(std::min<ssize_t>(got, asked)));
    return static_cast<int32_t>(std::min<ssize_t>(got, INT32_MAX));
  }

 private:
  int32_t m_fd;
  ByteArrayArgument m_array;  // after m_fd, which decides what it reads
};

IQMObject* Recv(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  LastError last;
  Receive into(engine, args, exceptionOut);
  QMByteBuffer* buffer = into.Buffer();
  if (buffer == nullptr) return into.Refusal(engine);
  const uint32_t space = buffer->Room();
  const int32_t max = PlainArg(args, 2, 0);
  const uint32_t count = max >= 1 && static_cast<uint32_t>(max) < space ? static_cast<uint32_t>(max) : space;
  const int flags = ToFlags(PlainArg(args, 3, 0));
  char* at = buffer->GetBuf() + buffer->GetWritePos();
  ssize_t got;
  {
    BlockingModeScope blocking(engine);
    got = ::recvfrom(into.Socket(), at, count, flags, nullptr, nullptr);
    last.Keep();
  }
  return Int(engine, into.Received(got, count));
}

IQMObject* Send(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return Int(engine, -1);
  SendData data(engine, args, 1, exceptionOut);
  if (data.Refused()) return nullptr;
  if (!data.Usable()) return Int(engine, -1);
  const size_t count = data.Count(ArgCoercedInt(args, 2));
  const int flags = ToFlags(PlainArg(args, 3, 0)) | MSG_NOSIGNAL;
  ssize_t sent;
  {
    BlockingModeScope blocking(engine);
    sent = ::sendto(fd, data.Data(), count, flags, nullptr, 0);
    last.Keep();
  }
  data.Sent(sent);
  return Int(engine, sent < 0 ? -1 : static_cast<int32_t>(sent));
}

IQMObject* RecvFrom(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  LastError last;
  Receive into(engine, args, exceptionOut);
  QMByteBuffer* buffer = into.Buffer();
  if (buffer == nullptr) return into.Refusal(engine);
  const uint32_t space = buffer->Room();
  if (space < 1) return Int(engine, -2);
  IQMObject* target = ArgNamedObject(args, 2, kSocketAddr);
  const int flags = ToFlags(PlainArg(args, 3, 0));
  char* at = buffer->GetBuf() + buffer->GetWritePos();
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ssize_t got;
  {
    BlockingModeScope blocking(engine);
    const int fd = into.Socket();
    got = target != nullptr ? ::recvfrom(fd, at, space, flags, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::recvfrom(fd, at, space, flags, nullptr, nullptr);
    last.Keep();
  }
  const int32_t result = into.Received(got, space);
  if (result >= 0 && target != nullptr) CallSetters(engine, target, PartsOf(address));
  return Int(engine, result);
}

IQMObject* SendTo(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  LastError last;
  const Destination to(args);
  if (!to.usable) return Int(engine, -1);
  SendData data(engine, args, 3, exceptionOut);
  if (data.Refused()) return nullptr;
  if (!data.Usable()) return Int(engine, -1);
  const size_t count = data.Count(PlainArg(args, 4, 0));
  const int flags = ToFlags(PlainArg(args, 5, 0)) | MSG_NOSIGNAL;
  ssize_t sent = -1;
  {
    BlockingModeScope blocking(engine);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (to.Resolve(SOCK_DGRAM, address, length)) {
      sent = ::sendto(to.fd, data.Data(), count, flags, reinterpret_cast<sockaddr*>(&address), length);
    }
    last.Keep();
  }
  data.Sent(sent);
  return Int(engine, sent < 0 ? -1 : static_cast<int32_t>(sent));
}

IQMObject* CloseSocket(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return Int(engine, -1);
  const int result = ::close(fd);
  last.Keep();
  return Int(engine, result);
}

IQMObject* GetSockName(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1) return nullptr;
  IQMObject* made = engine->CreateQMClassObject(kSocketAddr, 0);
  if (made == nullptr) return nullptr;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int result = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  last.Keep();
  if (result == 0) CallSetters(engine, made, PartsOf(address));
  return made;
}

IQMObject* SetSockOpt(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  const IQMObject* value = args.GetQMObject(3);
  const std::optional<Option> option = ToOption(PlainArg(args, 1, 0), PlainArg(args, 2, 0), true);
  if (fd == -1 || value == nullptr || !option) return Int(engine, -1);
  int result = -1;
  switch (option->kind) {
    case OptionKind::kBool:
    case OptionKind::kInt: {
      int number = CoercedInt(value);
      if (option->kind == OptionKind::kBool) number = number != 0 ? 1 : 0;
      result = ::setsockopt(fd, option->level, option->name, &number, sizeof(number));
      break;
    }
    case OptionKind::kMilliseconds: {
      const int32_t ms = CoercedInt(value);
      if (ms < 0) {
        last.Set(EINVAL);
        return Int(engine, -1);
      }
      const timeval span{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
      result = ::setsockopt(fd, option->level, option->name, &span, sizeof(span));
      break;
    }
    case OptionKind::kLinger: {
      IQMObject* object = ArgNamedObject(args, 3, kLinger);
      if (object == nullptr) return Int(engine, -1);
      IQMObject* onoff = engine->CallQMClassFunc(object, "getOnoff", 0);
      IQMObject* seconds = engine->CallQMClassFunc(object, "getLinger", 0);
      const linger record{CoercedInt(onoff), CoercedInt(seconds)};
      engine->ReleaseQMObject(onoff);
      engine->ReleaseQMObject(seconds);
      result = ::setsockopt(fd, option->level, option->name, &record, sizeof(record));
      break;
    }
    case OptionKind::kTranslated: return Int(engine, -1);  // never offered (ToOption)
  }
  last.Keep();
  return Int(engine, result == 0 ? 0 : -1);
}

IQMObject* GetSockOpt(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  const std::optional<Option> option = ToOption(PlainArg(args, 1, 0), PlainArg(args, 2, 0), false);
  if (fd == -1 || !option) return nullptr;
  switch (option->kind) {
    case OptionKind::kBool:
    case OptionKind::kInt: {
      int number = 0;
      socklen_t length = sizeof(number);
      const int result = ::getsockopt(fd, option->level, option->name, &number, &length);
      last.Keep();
      if (result != 0) return nullptr;
      return option->kind == OptionKind::kBool ? engine->CreateQMObject(number != 0) : Int(engine, number);
    }
    case OptionKind::kMilliseconds: {
      timeval span{};
      socklen_t length = sizeof(span);
      const int result = ::getsockopt(fd, option->level, option->name, &span, &length);
      last.Keep();
      if (result != 0) return nullptr;
      // The kernel rounds a time-out up to its tick: the largest one set may
      // read back just past the int range, so it stays at the range's end.
      const int64_t ms = static_cast<int64_t>(span.tv_sec) * 1000 + span.tv_usec / 1000;
      return Int(engine, static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
    }
    case OptionKind::kLinger: {
      linger record{};
      socklen_t length = sizeof(record);
      const int result = ::getsockopt(fd, option->level, option->name, &record, &length);
      last.Keep();
      if (result != 0) return nullptr;
      IQMObject* made = engine->CreateQMClassObject(kLinger, 0);
      if (made == nullptr) return nullptr;
      IQMObject* onoff = engine->CreateQMObject(static_cast<int32_t>(record.l_onoff));
      IQMObject* seconds = engine->CreateQMObject(static_cast<int32_t>(record.l_linger));
      engine->ReleaseQMObject(engine->CallQMClassFunc(made, "setOnoff", 1, onoff));
      engine->ReleaseQMObject(engine->CallQMClassFunc(made, "setLinger", 1, seconds));
      engine->ReleaseQMObject(onoff);
      engine->ReleaseQMObject(seconds);
      return made;
    }
    case OptionKind::kTranslated: break;  // never offered (ToOption)
  }
  return nullptr;
}

IQMObject* SetBlocking(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  LastError last;
  const int32_t fd = SocketArg(args);
  if (fd == -1 || args.GetQMObject(1) == nullptr) return Int(engine, -1);
  int nonBlocking = ArgCoercedInt(args, 1) != 0 ? 0 : 1;
  const int result = ::ioctl(fd, FIONBIO, &nonBlocking);
  last.Keep();
  return Int(engine, result);
}

IQMObject* GetLastErr(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  const int error = errno;
  return Int(engine, error);
}

constexpr NativeFunctionEntry kNet[] = {
    {"socket", &Socket},         {"bind", &Bind},
    {"listen", &Listen},         {"accept", &Accept},
    {"connect", &Connect},       {"recv", &Recv},
    {"send", &Send},             {"recvfrom", &RecvFrom},
    {"sendto", &SendTo},         {"closesocket", &CloseSocket},
    {"getsockname", &GetSockName}, {"setsockopt", &SetSockOpt},
    {"getsockopt", &GetSockOpt}, {"setblocking", &SetBlocking},
    {"getlasterr", &GetLastErr},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterSocket(BuiltinEngine* engine) { RegisterFunctions(engine, QM_FILE_ID::kNet, "net"); }

// ---- the translations for native code ----

extern "C" {

QM_EXPORT int GetFamily(int family) { return QM_FILE_ID::ToFamily(family); }
QM_EXPORT int FamilyToQMFamily(int family) { return QM_FILE_ID::ToScriptFamily(family); }
QM_EXPORT int GetType(int type) { return QM_FILE_ID::ToType(type); }
QM_EXPORT int GetProtocol(int protocol) { return QM_FILE_ID::ToProtocol(protocol); }
QM_EXPORT int GetMsgFlags(int flags) { return QM_FILE_ID::ToFlags(flags); }

QM_EXPORT int GetSocketOptLevel(int level) {
  const QM_FILE_ID::LevelRow* row = QM_FILE_ID::FindLevel(level);
  if (row == nullptr) return -1;
  // The IPv6 level keeps its script number: no option function takes it.
  return row->options != nullptr ? row->platform : level;
}

QM_EXPORT int GetSoSet(int option) { return QM_FILE_ID::ToPlatformOption(QM_FILE_ID::kSocketOptions, option); }
QM_EXPORT int GetIpSet(int option) { return QM_FILE_ID::ToPlatformOption(QM_FILE_ID::kIpOptions, option); }
QM_EXPORT int GetTcpSet(int option) { return QM_FILE_ID::ToPlatformOption(QM_FILE_ID::kTcpOptions, option); }
QM_EXPORT int GetIpv6Set(int option) { return QM_FILE_ID::ToPlatformOption(QM_FILE_ID::kIpv6Options, option); }

}  // extern "C"
