#include "TcpModule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILogger.h"
#include "MsgThread.h"
#include "Platform.h"
#include "SafeSocketThread.h"
#include "SigPipe.h"
#include "SocketMaster.h"
#include "SocketQueue.h"

namespace {

// What the calling thread is to which core. A worker serves one connection
// at a time (the served id stays set after its callback returns); OnSend
// may run on any sending thread, which is then inside a callback.
thread_local const TcpCore* t_workerOf = nullptr;
thread_local bool t_served = false;
thread_local uint32_t t_servedId = 0;
thread_local const TcpCore* t_callbackOf = nullptr;
thread_local const TcpCore* t_forwarderOf = nullptr;

// The epoll data of the wake-up descriptor: outside the 32-bit id range.
constexpr uint64_t kWakeTag = uint64_t{1} << 40;
// How long a closing connection may take to hand its queued output to a
// peer that reads slowly (the servers' default out-time): what a send
// accepted is sent before the connection ends, unless the peer stalls.
constexpr int kCloseDrainMs = 10000;
constexpr int kCloseDrainSliceMs = 100;

// A pointer as log lines show it: its low 32 bits in hexadecimal.
unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

enum class IoResult { kDone, kIgnore, kClose };
enum class DrainResult { kEmpty, kWouldBlock, kFailed };

// A peer address as text and host-order port.
void AddressText(const sockaddr_storage& address, char (&ip)[64], int32_t& port) {
  ip[0] = '\0';
  port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    port = ntohs(v6.sin6_port);
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    port = ntohs(v4.sin_port);
  }
}

}  // namespace

class TcpCore {
 public:
  TcpCore(TcpModule* owner, ILogger* logger);
  ~TcpCore();

  // Configuration: the setters act only while the core is not running.
  void SetAction(ITcpAction* action) {
    if (!m_running.load()) m_action = action;
  }
  ITcpAction* Action() const { return m_action; }
  int32_t MaxConnect() const { return m_maxConnect; }
  void SetWorkThread(int32_t count) {
    if (!m_running.load() && count > 0) m_workerCount = count;
  }
  void SetMaxConnect(int32_t count) {
    if (!m_running.load() && count > 0 && static_cast<uint32_t>(count) <= SocketMaster::kSlotMask + 1) {
      m_maxConnect = count;
    }
  }
  void SetNormalBufLen(int32_t recvLen, int32_t sendLen) {
    m_recvLen.store(recvLen);
    m_sendLen.store(sendLen);
  }
  void AddListenPort(int32_t port, const char* ip);

  bool Start();
  bool Shutdown();
  // The owner's destructor: shuts down, then frees the core here or hands
  // that to the shutdown thread.
  void Destroy();
  // Waits for a shutdown handed to the shutdown thread; nothing on one of
  // the core's own threads.
  void AwaitShutdown();

  int32_t Connect(const char* ip, int32_t port);
  int32_t AddSocket(int fd, bool connected);
  int32_t GetSocketCount();
  bool SendData(uint32_t id, const char* data, int32_t len);
  bool CloseSocket(uint32_t id);
  bool SetSockBufLen(uint32_t id, int32_t recvLen, int32_t sendLen);
  bool GetRemoteIp(uint32_t id, char* out);
  int32_t GetRemotePort(uint32_t id);
  bool SetUserData(uint32_t id, void* p);
  void* GetUserData(uint32_t id);

  // A forwarded call, on a forwarding thread.
  void RunForwarded(const SafeSocketMsg& msg);
  const void* OwnerForLog() const { return m_ownerForLog; }

 private:
  struct ListenPort {
    int32_t port;
    std::string ip;
    int fd = -1;  // -1 while not open
  };

  // Counts a call from outside for as long as it uses the core's structures;
  // false when they are not (or no longer) open. Shutdown waits for the
  // count to fall to zero before freeing them.
  class CallGuard {
   public:
    explicit CallGuard(TcpCore& core) : m_core(core) {
      m_core.m_calls.fetch_add(1);
      m_open = m_core.m_open.load();
    }
    ~CallGuard() { m_core.m_calls.fetch_sub(1); }
    explicit operator bool() const { return m_open; }

   private:
    TcpCore& m_core;
    bool m_open;
  };

  static void* EpollMain(void* self);
  static void* ListenMain(void* self);
  static void* WorkerMain(void* arg);
  static void* ShutdownMain(void* self);

  void EpollLoop();
  void ListenLoop();
  void WorkerLoop(int32_t index);
  void Finish();
  // On one of the core's own threads after a Shutdown: OnShutdownSocket for
  // every connection still open, now, while the owner is whole.
  void ShutdownHooksHere();

  bool OnOwnThread() const { return t_workerOf == this || t_callbackOf == this || t_forwarderOf == this; }
  // A worker serving another connection than id.
  bool ServesOther(uint32_t id) const { return t_workerOf == this && t_served && t_servedId != id; }
  bool InTable(uint32_t id) const { return SocketMaster::SlotOf(id) < m_maxConnect; }
  // The slot of id locked for a query from the calling thread; null when
  // refused (closed core, a worker serving another id, stale id).
  Socket* LockForQuery(uint32_t id);

  int32_t OpenListenPorts(std::vector<int32_t>& opened);
  void Accept(size_t index);
  bool InitSocket(int fd, const sockaddr_storage& peer, int32_t event, bool owned, uint32_t& id);
  // Releases a slot without OnClose; the caller holds its lock.
  void Release(int32_t slot);
  bool Watch(const Socket& socket, uint32_t id, bool output);
  void SetBuffers(Socket& socket, int32_t recvLen, int32_t sendLen);
  void EnsureBuffers(Socket& socket) { SetBuffers(socket, m_recvLen.load(), m_sendLen.load()); }

  void HandleEvent(const SocketMsg& msg, std::vector<char>& buffer);
  IoResult Readable(Socket& socket, uint32_t id, std::vector<char>& buffer);
  IoResult Writable(Socket& socket, uint32_t id);
  DrainResult Drain(Socket& socket, int32_t& total);
  // On the close path: sends what the ring still holds, waiting for the peer
  // at most kCloseDrainMs, then ends the writing direction.
  void FlushBeforeClose(Socket& socket);
  void CallOnSend(uint32_t id, int32_t total);
  void Serve(uint32_t id) {
    t_served = true;
    t_servedId = id;
  }

  std::vector<ListenPort> m_listens;
  ITcpAction* m_action = nullptr;  // not owned
  long m_listenThread = 0;
  std::vector<long> m_workers;
  long m_epollThread = 0;
  int m_wakeFd = -1;
  std::unique_ptr<SocketMaster> m_table;
  std::vector<std::unique_ptr<SocketQueue>> m_queues;  // one per worker
  int32_t m_maxConnect = 2048;
  int32_t m_workerCount = 5;
  std::atomic<int32_t> m_sendLen{8192};
  std::atomic<int32_t> m_recvLen{4096};
  std::vector<std::unique_ptr<SafeSocketThread>> m_forwarders;  // one per worker
  int m_epollFd = -1;
  std::atomic<bool> m_running{false};  // between Start and Shutdown
  std::atomic<bool> m_open{false};     // table, queues and descriptors usable
  std::atomic<int32_t> m_calls{0};     // CallGuard count
  // The object whose virtual operations forwarded calls and hooks go
  // through; null once it is being destroyed.
  std::atomic<TcpModule*> m_owner;
  const void* m_ownerForLog;
  std::atomic<int32_t> m_forwardCalls{0};  // forwarded calls inside the owner
  ILogger* m_logger;                       // may be null
  std::mutex m_lifecycle;                  // Start, Shutdown and the shutdown thread's handle
  long m_shutdownThread = 0;
  std::atomic<bool> m_freeWhenDone{false};  // the shutdown thread frees the core
  std::atomic<bool> m_hooksDone{false};     // ShutdownHooksHere ran: Finish makes no hook call

  friend class SafeSocketThread;
};

// ---- forwarding threads ------------------------------------------------------

SafeSocketThread::SafeSocketThread(TcpModule* module, ILogger* logger) : m_core(module->m_core), m_logger(logger) {}

void SafeSocketThread::PostMsg(int32_t kind, uint32_t id, const char* data, int32_t len) {
  auto* record = new SafeSocketMsg{kind, id, 0, nullptr};
  if (len > 0 && data != nullptr) {
    record->length = len;
    record->data = new char[static_cast<size_t>(len)];
    std::memcpy(record->data, data, static_cast<size_t>(len));
  }
  AddMsg(record);
}

void SafeSocketThread::RunMsg(int32_t kind, uint32_t id, const char* data, int32_t len) {
  const bool bytes = len > 0 && data != nullptr;
  const SafeSocketMsg call{kind, id, bytes ? len : 0, bytes ? const_cast<char*>(data) : nullptr};
  m_core->RunForwarded(call);
}

void SafeSocketThread::ThreadInit() {
  t_forwarderOf = m_core;
  if (m_logger != nullptr) m_logger->Info("SafeSocketThread %x %x", Hex(m_core->OwnerForLog()), Hex(this));
}

void SafeSocketThread::Run(void* msg) {
  std::unique_ptr<SafeSocketMsg> record(static_cast<SafeSocketMsg*>(msg));
  m_core->RunForwarded(*record);
  delete[] record->data;
}

void TcpCore::RunForwarded(const SafeSocketMsg& msg) {
  m_forwardCalls.fetch_add(1);
  TcpModule* owner = m_owner.load();
  if (owner != nullptr && m_open.load()) {
    // Take the slot lock by polling, never by waiting: the worker holding it
    // may be the one destroying the core, and it waits for this call.
    Socket* held = nullptr;
    bool go = true;
    if (InTable(msg.id)) {
      Socket& socket = m_table->At(SocketMaster::SlotOf(msg.id));
      while (!socket.lock.try_lock()) {
        if (!m_open.load()) {
          go = false;
          break;
        }
        Platform::m_pThis->Sleep(1);
      }
      if (go) held = &socket;
    }
    if (go) {
      if (msg.kind == 1) {
        owner->SendData(static_cast<int>(msg.id), msg.data, msg.length);
      } else {
        owner->CloseSocket(static_cast<int>(msg.id));
      }
    }
    if (held != nullptr) held->lock.unlock();
  }
  m_forwardCalls.fetch_sub(1);
}

// ---- life cycle --------------------------------------------------------------

TcpCore::TcpCore(TcpModule* owner, ILogger* logger) : m_owner(owner), m_ownerForLog(owner), m_logger(logger) {
  // Sends use MSG_NOSIGNAL; the mask is for code the callbacks run.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  IgnoreSigPipeOnce();
}

TcpCore::~TcpCore() = default;

void TcpCore::AddListenPort(int32_t port, const char* ip) {
  if (m_running.load()) return;
  for (const ListenPort& entry : m_listens) {
    if (entry.port == port) return;
  }
  m_listens.push_back(ListenPort{port, ip != nullptr ? ip : "", -1});
  if (m_logger != nullptr) m_logger->Info("AddListenPort %x %s:%d", Hex(m_ownerForLog), m_listens.back().ip.c_str(), port);
}

bool TcpCore::Start() {
  std::vector<int32_t> opened;
  {
    std::lock_guard<std::mutex> guard(m_lifecycle);
    if (m_running.exchange(true)) return false;
    m_hooksDone.store(false);
    if (m_shutdownThread != 0) {
      Platform::m_pThis->WaitThreadEnd(m_shutdownThread);
      m_shutdownThread = 0;
    }
    if (m_action == nullptr) return false;
    m_table.reset(new SocketMaster(m_maxConnect));
    const int32_t capacity = m_maxConnect / m_workerCount * 4 + 4;
    for (int32_t i = 0; i < m_workerCount; ++i) m_queues.emplace_back(new SocketQueue(capacity));
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (m_epollFd < 0 || m_wakeFd < 0) return false;
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.u64 = kWakeTag;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) return false;
    m_open.store(true);
    m_epollThread = Platform::m_pThis->StartThread(&TcpCore::EpollMain, this);
    if (m_epollThread == 0) return false;
    if (!m_listens.empty() && OpenListenPorts(opened) > 0) {
      m_listenThread = Platform::m_pThis->StartThread(&TcpCore::ListenMain, this);
      if (m_listenThread == 0) {
        for (ListenPort& entry : m_listens) {
          if (entry.fd >= 0) close(entry.fd);
          entry.fd = -1;
        }
        return false;
      }
    }
    for (int32_t i = 0; i < m_workerCount; ++i) {
      m_forwarders.emplace_back(new SafeSocketThread(m_owner.load(), m_logger));
      if (m_logger != nullptr) m_logger->Info("Start SafeSocketThread %d %x", i, Hex(m_forwarders.back().get()));
      if (!m_forwarders.back()->Start()) return false;
    }
    for (int32_t i = 0; i < m_workerCount; ++i) {
      auto* arg = new std::pair<TcpCore*, int32_t>(this, i);
      const long thread = Platform::m_pThis->StartThread(&TcpCore::WorkerMain, arg);
      if (thread == 0) {
        delete arg;
        return false;
      }
      m_workers.push_back(thread);
    }
  }
  // Outside the life-cycle lock: the callback may shut the core down.
  for (int32_t port : opened) m_action->OnListen(port);
  return true;
}

int32_t TcpCore::OpenListenPorts(std::vector<int32_t>& opened) {
  for (ListenPort& entry : m_listens) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool any = entry.ip == "*";
    const std::string service = std::to_string(entry.port);
    if (getaddrinfo(any ? "::" : entry.ip.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) continue;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) {
      freeaddrinfo(found);
      continue;
    }
    const int on = 1, off = 0;
    // Connections closed here linger in TIME_WAIT on the port; a restart must
    // still bind it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (any && found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!bound) {
      if (m_logger != nullptr) m_logger->Error("[%s::%d] bind err! lasterr:[%u] ", entry.ip.c_str(), entry.port, static_cast<unsigned>(errno));
      close(fd);
      continue;
    }
    if (listen(fd, 5) != 0) {
      if (m_logger != nullptr) m_logger->Error("[%s::%d] bind err! listen:[%u] ", entry.ip.c_str(), entry.port, static_cast<unsigned>(errno));
      close(fd);
      continue;
    }
    if (entry.port == 0) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        char ip[64];
        AddressText(address, ip, entry.port);
      }
    }
    entry.fd = fd;
    if (m_logger != nullptr) m_logger->Info("[%s::%d] listen success %x", entry.ip.c_str(), entry.port, Hex(m_ownerForLog));
    opened.push_back(entry.port);
  }
  return static_cast<int32_t>(opened.size());
}

bool TcpCore::Shutdown() {
  std::lock_guard<std::mutex> guard(m_lifecycle);
  if (!m_running.exchange(false)) return false;
  m_open.store(false);
  // Wakes the epoll thread (which ends) and the listen thread's poll.
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) != sizeof one && m_logger != nullptr) m_logger->Error("tcp wake-up failed");
  }
  if (m_listenThread != 0) {
    Platform::m_pThis->WaitThreadEnd(m_listenThread);
    m_listenThread = 0;
  }
  for (ListenPort& entry : m_listens) {
    if (entry.fd >= 0) close(entry.fd);
    entry.fd = -1;
  }
  if (OnOwnThread()) {
    // The rest joins the calling thread: a thread of its own does it.
    m_shutdownThread = Platform::m_pThis->StartThread(&TcpCore::ShutdownMain, this);
    if (m_shutdownThread == 0 && m_logger != nullptr) m_logger->Error("tcp shutdown thread could not start");
  } else {
    Finish();
  }
  return true;
}

void* TcpCore::ShutdownMain(void* self) {
  auto* core = static_cast<TcpCore*>(self);
  if (core->m_logger != nullptr) core->m_logger->Info("_ShutDownThread %x", Hex(core->m_ownerForLog));
  core->Finish();
  // Set by a destructor run on one of this core's threads, all of which
  // Finish has outlived.
  if (core->m_freeWhenDone.load()) delete core;
  return nullptr;
}

void TcpCore::Finish() {
  if (m_epollThread != 0) {
    Platform::m_pThis->WaitThreadEnd(m_epollThread);
    m_epollThread = 0;
  }
  for (auto& forwarder : m_forwarders) forwarder->Stop();
  m_forwarders.clear();
  for (long worker : m_workers) Platform::m_pThis->WaitThreadEnd(worker);
  m_workers.clear();
  while (m_calls.load() != 0) Platform::m_pThis->Sleep(1);
  if (m_table != nullptr) {
    TcpModule* owner = m_owner.load();
    for (int32_t slot = 0; slot < m_table->Capacity(); ++slot) {
      Socket& socket = m_table->At(slot);
      std::lock_guard<std::recursive_mutex> guard(socket.lock);
      if (socket.descriptor < 0) continue;
      if (owner != nullptr && !m_hooksDone.load()) owner->OnShutdownSocket(socket.Id(slot), socket.userData);
      Release(slot);
    }
  }
  m_table.reset();
  m_queues.clear();
  if (m_epollFd >= 0) close(m_epollFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_epollFd = -1;
  m_wakeFd = -1;
}

void TcpCore::AwaitShutdown() {
  if (OnOwnThread()) {
    ShutdownHooksHere();
    return;
  }
  std::lock_guard<std::mutex> guard(m_lifecycle);
  if (m_shutdownThread != 0) {
    Platform::m_pThis->WaitThreadEnd(m_shutdownThread);
    m_shutdownThread = 0;
  }
}

void TcpCore::ShutdownHooksHere() {
  // Finish cannot reach the table before this thread is done (it joins the
  // workers and forwarders and waits for every outside call), and after a
  // Shutdown no worker starts another event; one in progress holds its slot
  // lock, which this waits for. The slots stay taken: Finish releases them.
  TcpModule* owner = m_owner.load();
  if (m_running.load() || owner == nullptr || m_table == nullptr || m_hooksDone.exchange(true)) return;
  for (int32_t slot = 0; slot < m_table->Capacity(); ++slot) {
    Socket& socket = m_table->At(slot);
    std::lock_guard<std::recursive_mutex> guard(socket.lock);
    if (socket.descriptor >= 0) owner->OnShutdownSocket(socket.Id(slot), socket.userData);
  }
}

void TcpCore::Destroy() {
  Shutdown();
  const bool ownThread = OnOwnThread();
  m_owner.store(nullptr);
  const int32_t mine = t_forwarderOf == this ? 1 : 0;
  while (m_forwardCalls.load() > mine) Platform::m_pThis->Sleep(1);
  std::unique_lock<std::mutex> guard(m_lifecycle);  // a Shutdown on another thread has handed over
  if (ownThread) {
    // The shutdown thread joins this thread: it frees the core when done,
    // and nobody joins it.
    if (m_shutdownThread != 0) {
      Platform::m_pThis->DetachThread(m_shutdownThread);
      m_shutdownThread = 0;
      m_freeWhenDone.store(true);
    }
    return;
  }
  if (m_shutdownThread != 0) {
    Platform::m_pThis->WaitThreadEnd(m_shutdownThread);
    m_shutdownThread = 0;
  }
  guard.unlock();
  delete this;
}

// ---- threads -----------------------------------------------------------------

void* TcpCore::EpollMain(void* self) {
  static_cast<TcpCore*>(self)->EpollLoop();
  return nullptr;
}

void TcpCore::EpollLoop() {
  if (m_logger != nullptr) m_logger->Info("EPollThread");
  std::vector<epoll_event> events(static_cast<size_t>(m_maxConnect) + 1);
  for (;;) {
    const int room = m_table->Count() + 1;
    const int ready = epoll_wait(m_epollFd, events.data(), room < m_maxConnect + 1 ? room : m_maxConnect + 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      std::puts("epoll_wait err! sdfasdfasfdasdfasdfasdf");
      std::printf("epoll_wait err! %d\n", error);
      return;
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeTag) return;
      const uint32_t id = static_cast<uint32_t>(events[i].data.u64);
      const int32_t slot = SocketMaster::SlotOf(id);
      Socket& socket = m_table->At(slot);
      SocketQueue& queue = *m_queues[static_cast<size_t>(slot % m_workerCount)];
      // An error or hang-up is found by reading.
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 &&
          (socket.pending.fetch_or(SocketMaster::kReadPending) & SocketMaster::kReadPending) == 0) {
        queue.AddData(static_cast<int32_t>(id), SOCKET_READABLE);
      }
      if ((events[i].events & EPOLLOUT) != 0 &&
          (socket.pending.fetch_or(SocketMaster::kWritePending) & SocketMaster::kWritePending) == 0) {
        queue.AddData(static_cast<int32_t>(id), SOCKET_WRITABLE);
      }
    }
  }
}

void* TcpCore::ListenMain(void* self) {
  static_cast<TcpCore*>(self)->ListenLoop();
  return nullptr;
}

void TcpCore::ListenLoop() {
  if (m_logger != nullptr) m_logger->Info("_ListenThread %x", Hex(m_ownerForLog));
  // The wake-up descriptor first, so Shutdown need not wait out the time-out.
  std::vector<pollfd> watched{pollfd{m_wakeFd, POLLIN, 0}};
  std::vector<size_t> ports{0};
  for (size_t i = 0; i < m_listens.size(); ++i) {
    if (m_listens[i].fd < 0) continue;
    watched.push_back(pollfd{m_listens[i].fd, POLLIN, 0});
    ports.push_back(i);
  }
  while (m_running.load()) {
    if (poll(watched.data(), watched.size(), 1000) <= 0) continue;
    for (size_t i = 1; i < watched.size() && m_running.load(); ++i) {
      if ((watched[i].revents & POLLIN) != 0) Accept(ports[i]);
    }
  }
}

void TcpCore::Accept(size_t index) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(m_listens[index].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors (or memory) accept fails at once: do not spin.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Platform::m_pThis->Sleep(100);
    return;
  }
  CallGuard guard(*this);
  uint32_t id;
  if (!guard) {
    close(fd);
    return;
  }
  InitSocket(fd, peer, SOCKET_ACCEPTED, true, id);
}

void* TcpCore::WorkerMain(void* arg) {
  std::unique_ptr<std::pair<TcpCore*, int32_t>> start(static_cast<std::pair<TcpCore*, int32_t>*>(arg));
  start->first->WorkerLoop(start->second);
  return nullptr;
}

void TcpCore::WorkerLoop(int32_t index) {
  t_workerOf = this;
  t_served = false;
  if (m_logger != nullptr) m_logger->Info("_WorkThread %x", Hex(m_ownerForLog));
  m_action->OnWorkThreadInit();
  std::vector<char> buffer;  // only grows; shared by this worker's connections
  SocketQueue& queue = *m_queues[static_cast<size_t>(index)];
  while (m_running.load()) {
    SocketMsg* batch = nullptr;
    const int32_t count = queue.GetAllData(batch);
    if (count == 0) {
      Platform::m_pThis->Sleep(1);
      continue;
    }
    // After a Shutdown no further event of the batch is delivered.
    for (int32_t i = 0; i < count && m_running.load(); ++i) HandleEvent(batch[i], buffer);
  }
  m_action->OnWorkThreadEnd();
  t_workerOf = nullptr;
  t_served = false;
}

// ---- connections -------------------------------------------------------------

bool TcpCore::InitSocket(int fd, const sockaddr_storage& peer, int32_t event, bool owned, uint32_t& id) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (owned) close(fd);
    return false;
  }
  const int on = 1, idle = 3, interval = 3, probes = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  char ip[64];
  int32_t port;
  AddressText(peer, ip, port);
  int32_t generation = 0;
  const int32_t slot = m_table->AddSocket(fd, ip, port, generation);
  if (slot < 0) {
    if (owned) close(fd);
    return false;
  }
  id = SocketMaster::MakeId(slot, generation);
  if (TcpModule* owner = m_owner.load()) {
    // The hook may run user code (the WebSocket upgrade callbacks): a
    // Shutdown made there must not wait for this very call.
    const TcpCore* outer = t_callbackOf;
    t_callbackOf = this;
    owner->SocketOnAdd(id, fd);
    t_callbackOf = outer;
  }
  // Registered before the accepted/connected event is queued: a readiness
  // event that comes first is skipped (not yet announced) and the
  // announcing event reads what it would have.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET;
  watch.data.u64 = id;
  if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &watch) != 0) {
    Socket& socket = m_table->At(slot);
    std::lock_guard<std::recursive_mutex> guard(socket.lock);
    if (!owned) socket.descriptor = -1;  // the adopting caller keeps it
    m_table->DelSocket(slot);
    return false;
  }
  m_queues[static_cast<size_t>(slot % m_workerCount)]->AddData(static_cast<int32_t>(id), event);
  return true;
}

void TcpCore::Release(int32_t slot) {
  Socket& socket = m_table->At(slot);
  epoll_ctl(m_epollFd, EPOLL_CTL_DEL, socket.descriptor, nullptr);
  m_table->DelSocket(slot);
}

bool TcpCore::Watch(const Socket& socket, uint32_t id, bool output) {
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET | (output ? EPOLLOUT : 0u);
  watch.data.u64 = id;
  return epoll_ctl(m_epollFd, EPOLL_CTL_MOD, socket.descriptor, &watch) == 0;
}

void TcpCore::SetBuffers(Socket& socket, int32_t recvLen, int32_t sendLen) {
  if (!socket.SetBufLen(recvLen, sendLen)) return;
  const int receive = socket.recvLen, send = socket.sendSize;
  // Never below what the kernel has: a connection that has advertised a
  // large window (every accepted or adopted one) and then shrinks its buffer
  // below the peer's segment size (64 KiB on loopback) leaves the peer
  // waiting on zero-window probes, seconds apart.
  int current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(socket.descriptor, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0 || current < receive) {
    setsockopt(socket.descriptor, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  }
  setsockopt(socket.descriptor, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

void TcpCore::HandleEvent(const SocketMsg& msg, std::vector<char>& buffer) {
  uint32_t id = static_cast<uint32_t>(msg.id);
  const int32_t slot = SocketMaster::SlotOf(id);
  Socket& socket = m_table->At(slot);
  if (msg.event == SOCKET_READABLE) socket.pending.fetch_and(static_cast<uint8_t>(~SocketMaster::kReadPending));
  if (msg.event == SOCKET_WRITABLE) socket.pending.fetch_and(static_cast<uint8_t>(~SocketMaster::kWritePending));
  std::lock_guard<std::recursive_mutex> guard(socket.lock);
  IoResult result = IoResult::kIgnore;
  switch (msg.event) {
    case SOCKET_ACCEPTED:
    case SOCKET_CONNECTED:
      if (socket.descriptor < 0 || socket.Id(slot) != id) return;
      Serve(id);
      if (msg.event == SOCKET_ACCEPTED) {
        m_action->OnAccept(static_cast<int>(id));
      } else {
        m_action->OnConnect(static_cast<int>(id));
      }
      EnsureBuffers(socket);
      socket.announced = true;
      // Readiness that came before this event was skipped: catch up.
      result = Readable(socket, id, buffer);
      if (result == IoResult::kDone && !socket.canSend) result = Writable(socket, id);
      break;
    case SOCKET_READABLE:
    case SOCKET_WRITABLE:
      // For the slot's current connection: a pending bit that an older
      // connection's event held may have absorbed this one's edge.
      if (socket.descriptor < 0 || !socket.announced) return;
      id = socket.Id(slot);
      result = msg.event == SOCKET_READABLE ? Readable(socket, id, buffer) : Writable(socket, id);
      break;
    default:
      return;
  }
  if (result == IoResult::kClose) {
    Serve(id);
    m_action->OnClose(static_cast<int>(id));
    FlushBeforeClose(socket);
    Release(slot);
  }
}

IoResult TcpCore::Readable(Socket& socket, uint32_t id, std::vector<char>& buffer) {
  const size_t need = socket.recvLen > 0 ? static_cast<size_t>(socket.recvLen) : 1;
  if (buffer.size() < need) buffer.resize(need);
  for (;;) {
    const ssize_t got = recv(socket.descriptor, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        Platform::m_pThis->Sleep(1);
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::kDone : IoResult::kClose;
    }
    if (got == 0) return IoResult::kClose;
    Serve(id);
    if (!m_action->OnRecv(static_cast<int>(id), buffer.data(), static_cast<int>(got))) return IoResult::kClose;
  }
}

DrainResult TcpCore::Drain(Socket& socket, int32_t& total) {
  char* piece;
  int32_t length;
  while (socket.ring->Get(piece, length)) {
    const ssize_t sent = send(socket.descriptor, piece, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        Platform::m_pThis->Sleep(1);
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? DrainResult::kWouldBlock : DrainResult::kFailed;
    }
    if (sent == 0) return DrainResult::kFailed;
    socket.ring->Erase(static_cast<int32_t>(sent));
    total += static_cast<int32_t>(sent);
  }
  return DrainResult::kEmpty;
}

void TcpCore::FlushBeforeClose(Socket& socket) {
  if (socket.ring == nullptr || socket.ring->Used() == 0) return;
  int remaining = kCloseDrainMs;
  for (;;) {
    int32_t total = 0;
    const DrainResult drained = Drain(socket, total);
    if (drained != DrainResult::kWouldBlock) break;
    // A Shutdown meanwhile ends the wait: it joins this worker.
    if (remaining <= 0 || !m_running.load()) return;
    pollfd out{socket.descriptor, POLLOUT, 0};
    const auto before = std::chrono::steady_clock::now();
    const int ready = poll(&out, 1, remaining < kCloseDrainSliceMs ? remaining : kCloseDrainSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (out.revents & POLLOUT) == 0) return;  // error or hang-up
    remaining -= static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
  }
  // The end of the stream follows the output the kernel still holds.
  shutdown(socket.descriptor, SHUT_WR);
}

IoResult TcpCore::Writable(Socket& socket, uint32_t id) {
  if (socket.ring == nullptr || socket.ring->Used() == 0) {
    std::puts("empty");
    socket.canSend = true;
    return Watch(socket, id, false) ? IoResult::kIgnore : IoResult::kClose;
  }
  int32_t total = 0;
  switch (Drain(socket, total)) {
    case DrainResult::kWouldBlock:
      std::puts("full2");
      socket.canSend = false;
      if (!Watch(socket, id, true)) return IoResult::kClose;
      CallOnSend(id, total);
      return IoResult::kDone;
    case DrainResult::kFailed:
      return IoResult::kClose;
    case DrainResult::kEmpty:
      break;
  }
  std::puts("not full2");
  socket.canSend = true;
  if (!Watch(socket, id, false)) return IoResult::kClose;
  CallOnSend(id, total);
  return IoResult::kDone;
}

void TcpCore::CallOnSend(uint32_t id, int32_t total) {
  const TcpCore* outer = t_callbackOf;
  t_callbackOf = this;
  m_action->OnSend(static_cast<int>(id), total);
  t_callbackOf = outer;
}

// ---- operations --------------------------------------------------------------

int ConnectFirst(const addrinfo* list, sockaddr_storage& used, socklen_t& usedLength) {
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      used = sockaddr_storage{};
      usedLength = at->ai_addrlen <= sizeof used ? at->ai_addrlen : sizeof used;
      std::memcpy(&used, at->ai_addr, usedLength);
      return fd;
    }
    close(fd);
  }
  return -1;
}

int32_t TcpCore::Connect(const char* ip, int32_t port) {
  if (!m_open.load() || ip == nullptr) return -1;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(ip, service.c_str(), &hints, &found) != 0) return -1;
  sockaddr_storage peer{};
  socklen_t length = 0;
  // Blocking and without a time-out; outside the call count, so a Shutdown
  // meanwhile does not wait for it.
  const int fd = ConnectFirst(found, peer, length);
  freeaddrinfo(found);
  if (fd < 0) return -1;
  CallGuard guard(*this);
  uint32_t id;
  if (!guard) {
    close(fd);
    return -1;
  }
  return InitSocket(fd, peer, SOCKET_CONNECTED, true, id) ? static_cast<int32_t>(id) : -1;
}

int32_t TcpCore::AddSocket(int fd, bool connected) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  CallGuard guard(*this);
  uint32_t id;
  if (!guard) return -1;
  return InitSocket(fd, peer, connected ? SOCKET_CONNECTED : SOCKET_ACCEPTED, false, id) ? static_cast<int32_t>(id) : -1;
}

int32_t TcpCore::GetSocketCount() {
  CallGuard guard(*this);
  return guard ? m_table->Count() : 0;
}

bool TcpCore::SendData(uint32_t id, const char* data, int32_t len) {
  if (len <= 0 || data == nullptr || !InTable(id)) return false;
  CallGuard guard(*this);
  if (!guard) return false;
  if (ServesOther(id)) {
    m_forwarders[id % static_cast<uint32_t>(m_workerCount)]->PostMsg(1, id, data, len);
    return true;
  }
  Socket* socket = m_table->Lock(id);
  if (socket == nullptr) return false;
  std::lock_guard<std::recursive_mutex> hold(socket->lock, std::adopt_lock);
  EnsureBuffers(*socket);
  const char* out = data;
  int outLen = len;
  TcpModule* owner = m_owner.load();
  if (owner != nullptr && !owner->PrepareSend(id, data, len, *socket->ring, out, outLen)) return false;
  if (!socket->ring->Put(out, outLen)) return false;
  if (!socket->canSend) return true;
  int32_t total = 0;
  switch (Drain(*socket, total)) {
    case DrainResult::kWouldBlock:
      std::puts("full1");
      socket->canSend = false;
      if (!Watch(*socket, id, true)) {
        shutdown(socket->descriptor, SHUT_RDWR);
        return false;
      }
      CallOnSend(id, total);
      return true;
    case DrainResult::kFailed:
      return false;
    case DrainResult::kEmpty:
      break;
  }
  CallOnSend(id, total);
  return true;
}

bool TcpCore::CloseSocket(uint32_t id) {
  if (!InTable(id)) return false;
  CallGuard guard(*this);
  if (!guard) return false;
  if (ServesOther(id)) {
    m_forwarders[id % static_cast<uint32_t>(m_workerCount)]->PostMsg(2, id, nullptr, 0);
    return true;
  }
  Socket* socket = m_table->Lock(id);
  if (socket == nullptr) return false;
  // The owning worker reads end of stream and runs the close path, which
  // still sends the queued output; the descriptor stays open until the slot
  // is released.
  shutdown(socket->descriptor, SHUT_RD);
  socket->lock.unlock();
  return true;
}

Socket* TcpCore::LockForQuery(uint32_t id) {
  if (!InTable(id) || ServesOther(id)) return nullptr;
  return m_table->Lock(id);
}

bool TcpCore::SetSockBufLen(uint32_t id, int32_t recvLen, int32_t sendLen) {
  CallGuard guard(*this);
  Socket* socket = guard ? LockForQuery(id) : nullptr;
  if (socket == nullptr) return false;
  SetBuffers(*socket, recvLen, sendLen);
  TcpModule* owner = m_owner.load();
  if (owner != nullptr) owner->OnSockBufLen(id, recvLen, sendLen);
  socket->lock.unlock();
  return true;
}

bool TcpCore::GetRemoteIp(uint32_t id, char* out) {
  CallGuard guard(*this);
  Socket* socket = guard && out != nullptr ? LockForQuery(id) : nullptr;
  if (socket == nullptr) return false;
  std::memcpy(out, socket->remoteIp, std::strlen(socket->remoteIp) + 1);
  socket->lock.unlock();
  return true;
}

int32_t TcpCore::GetRemotePort(uint32_t id) {
  CallGuard guard(*this);
  Socket* socket = guard ? LockForQuery(id) : nullptr;
  if (socket == nullptr) return 0;
  const int32_t port = socket->remotePort;
  socket->lock.unlock();
  return port;
}

bool TcpCore::SetUserData(uint32_t id, void* p) {
  CallGuard guard(*this);
  Socket* socket = guard ? LockForQuery(id) : nullptr;
  if (socket == nullptr) return false;
  socket->SetUserData(p);
  socket->lock.unlock();
  return true;
}

void* TcpCore::GetUserData(uint32_t id) {
  CallGuard guard(*this);
  Socket* socket = guard ? LockForQuery(id) : nullptr;
  if (socket == nullptr) return nullptr;
  void* p = socket->userData;
  socket->lock.unlock();
  return p;
}

// ---- TcpModule ---------------------------------------------------------------

TcpModule* ITcpModule::CreateTcpModule(ILogger* logger) { return new TcpModule(logger); }

TcpModule::TcpModule(ILogger* logger) : m_core(new TcpCore(this, logger)) {}

// Everything after the call belongs to the core: when run on one of its
// threads it lives on until its shutdown thread frees it.
TcpModule::~TcpModule() { m_core->Destroy(); }

void TcpModule::AwaitShutdown() { m_core->AwaitShutdown(); }

void TcpModule::SetSocketAction(ITcpAction* action) { m_core->SetAction(action); }
ITcpAction* TcpModule::GetSocketAction() { return m_core->Action(); }
void TcpModule::SetWorkThread(int count) { m_core->SetWorkThread(count); }
void TcpModule::SetMaxConnectCount(int count) { m_core->SetMaxConnect(count); }
void TcpModule::SetSockNormalBuflLen(int recvLen, int sendLen) { m_core->SetNormalBufLen(recvLen, sendLen); }
void TcpModule::AddListenPort(int port, const char* ip) { m_core->AddListenPort(port, ip); }
int TcpModule::Connect(const char* ip, int port) { return m_core->Connect(ip, port); }
bool TcpModule::SetSockBuflLen(int id, int recvLen, int sendLen) {
  return m_core->SetSockBufLen(static_cast<uint32_t>(id), recvLen, sendLen);
}
bool TcpModule::Start() { return m_core->Start(); }
bool TcpModule::Shutdown() { return m_core->Shutdown(); }
int TcpModule::GetSocketCount() { return m_core->GetSocketCount(); }
bool TcpModule::SendData(int id, const char* data, int len) {
  return m_core->SendData(static_cast<uint32_t>(id), data, len);
}
bool TcpModule::CloseSocket(int id) { return m_core->CloseSocket(static_cast<uint32_t>(id)); }
bool TcpModule::GetSocketRemoteIP(int id, char* out) { return m_core->GetRemoteIp(static_cast<uint32_t>(id), out); }
int TcpModule::GetSocketRemotePort(int id) { return m_core->GetRemotePort(static_cast<uint32_t>(id)); }
bool TcpModule::SetSocketUserData(int id, void* p) { return m_core->SetUserData(static_cast<uint32_t>(id), p); }
void* TcpModule::GetSocketUserData(int id) { return m_core->GetUserData(static_cast<uint32_t>(id)); }
void TcpModule::SocketOnAdd(unsigned, int) {}
int TcpModule::AddSocket(int fd, bool connected) { return m_core->AddSocket(fd, connected); }
int TcpModule::MaxConnectCount() const { return m_core->MaxConnect(); }
void TcpModule::OnShutdownSocket(unsigned, void*) {}
void TcpModule::OnSockBufLen(unsigned, int, int) {}
bool TcpModule::PrepareSend(unsigned, const char* data, int len, const SendLoopBuf&, const char*& out, int& outLen) {
  out = data;
  outLen = len;
  return true;
}
