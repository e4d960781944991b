// Starting, stopping and destroying the core, and its books: every
// descriptor and thread it took is given back, from outside or from inside
// a callback; events are never lost while workers are slow; a listening
// socket above 1024 works.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessBooks.h"
#include "SafeSocketThread.h"
#include "StressRounds.h"
#include "TcpFixture.h"

namespace {
namespace QM_FILE_ID {

using TcpLifecycle = TcpTest;

// Shutdown (or destruction) must end within this bound: a hang guard, not a
// speed target.
bool EndsSoon(std::future<void>& done) { return done.wait_for(kHangGuard) == std::future_status::ready; }

TEST_F(TcpLifecycle, ShutdownFromOutsideClosesEveryConnectionAndGivesBackItsBooks) {
  const int descriptors = OpenDescriptors();
  const int threads = Threads();
  const int port = StartListening();
  const std::vector<int> fds = DialAccepted(port, 10);
  ASSERT_EQ(Accepted(10).size(), 10u);
  EXPECT_EQ(core->GetSocketCount(), 10);
  EXPECT_TRUE(core->Shutdown());
  EXPECT_FALSE(core->Shutdown());
  EXPECT_EQ(core->GetSocketCount(), 0);
  for (int fd : fds) EXPECT_TRUE(ReadsEndOfStream(fd));
  for (int fd : fds) close(fd);
  // No OnClose for connections the shutdown ended; each worker ended.
  EXPECT_EQ(action.Count("close"), 0);
  EXPECT_EQ(action.Count("end"), 4);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(Eventually([&] { return Threads() == threads; }));
  // Every per-connection operation now fails.
  const uint32_t id = Accepted(1).front();
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", 1));
  EXPECT_EQ(core->Connect("127.0.0.1", port), -1);
}

TEST_F(TcpLifecycle, ShutdownFromInsideACallbackStopsTheCore) {
  const int threads = Threads();
  std::atomic<int> answer{-1};
  action.onRecv = [&](uint32_t, const char*, int) {
    answer = core->Shutdown() ? 1 : 0;
    return true;
  };
  const int port = StartListening();
  const int other = Dial(port);
  const int fd = Dial(port);
  ASSERT_EQ(Accepted(2).size(), 2u);
  ASSERT_TRUE(WriteAll(fd, "stop"));
  ASSERT_TRUE(Eventually([&] { return answer.load() != -1; }));
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(core->GetSocketCount(), 0);
  EXPECT_TRUE(ReadsEndOfStream(fd));
  EXPECT_TRUE(ReadsEndOfStream(other));
  EXPECT_TRUE(Eventually([&] { return action.Count("end") == 4; }));
  close(fd);
  close(other);
  delete core;  // waits for the shutdown thread
  core = nullptr;
  EXPECT_TRUE(Eventually([&] { return Threads() == threads; }));
}

TEST_F(TcpLifecycle, ShutdownInsideOnRecvThenDestructionFromAnotherThread) {
  const int descriptors = OpenDescriptors();
  const int threads = Threads();
  std::promise<void> stopped;
  action.onRecv = [&](uint32_t, const char*, int) {
    core->Shutdown();
    stopped.set_value();
    return true;
  };
  const int port = StartListening();
  const int fd = Dial(port);
  ASSERT_TRUE(WriteAll(fd, "x"));
  stopped.get_future().wait();
  std::future<void> gone = std::async(std::launch::async, [&] { delete core; });
  ASSERT_TRUE(EndsSoon(gone));
  core = nullptr;
  EXPECT_TRUE(ReadsEndOfStream(fd));
  close(fd);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(Eventually([&] { return Threads() == threads; }));
}

TEST_F(TcpLifecycle, DestructionFromInsideACallback) {
  // Shut down first, or let the destructor do it: either way the worker
  // cannot wait for itself, and the core is freed by its shutdown thread.
  for (const bool shutdownFirst : {true, false}) {
    const int descriptors = OpenDescriptors();
    const int threads = Threads();
    std::atomic<bool> deleted{false};
    action.onRecv = [&](uint32_t, const char*, int) {
      if (shutdownFirst) {
        EXPECT_TRUE(core->Shutdown());
      }
      TcpModule* doomed = core;
      core = nullptr;
      delete doomed;
      deleted = true;
      return true;
    };
    const int port = StartListening();
    const int fd = Dial(port);
    ASSERT_TRUE(WriteAll(fd, "x"));
    const bool ended = Eventually([&] { return deleted.load(); });
    ASSERT_TRUE(ended) << shutdownFirst;
    EXPECT_TRUE(ReadsEndOfStream(fd));
    close(fd);
    // Each worker's last act is OnWorkThreadEnd.
    EXPECT_TRUE(Eventually([&] { return action.Count("end") == 4 * (shutdownFirst ? 1 : 2); })) << shutdownFirst;
    EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << shutdownFirst;
    EXPECT_EQ(OpenDescriptors(), descriptors) << shutdownFirst;
    action.onRecv = nullptr;
  }
}

// A subclass with per-connection state: its destructor shuts down and waits
// (or, on a core thread, has the hooks made at once) while it is whole.
class HookedModule final : public TcpModule {
 public:
  explicit HookedModule(std::atomic<int>& hooks) : TcpModule(nullptr), m_hooks(hooks) {}
  ~HookedModule() override {
    Shutdown();
    AwaitShutdown();
  }

 protected:
  void OnShutdownSocket(unsigned, void*) override { ++m_hooks; }

 private:
  std::atomic<int>& m_hooks;
};

// Destroyed from outside or from inside its own callback, the subclass
// hears of every connection still open exactly once.
TEST_F(TcpLifecycle, EveryOpenConnectionReachesTheShutdownHookWhereverTheModuleIsDestroyed) {
  for (const bool inside : {false, true}) {
    const int threads = Threads();
    std::atomic<int> hooks{0};
    std::atomic<bool> deleted{false};
    action.onRecv = [&](uint32_t, const char*, int) {
      TcpModule* doomed = core;
      core = nullptr;
      delete doomed;
      deleted = true;
      return true;
    };
    core = new HookedModule(hooks);
    core->SetSocketAction(&action);
    core->SetWorkThread(4);
    core->AddListenPort(0, "127.0.0.1");
    ASSERT_TRUE(core->Start());
    const int port = static_cast<int>(action.Ids("listen").back());
    const size_t before = action.Ids("accept").size();
    const std::vector<int> fds = DialAccepted(port, 3);
    ASSERT_EQ(Accepted(before + 3).size(), before + 3) << inside;
    if (inside) {
      ASSERT_TRUE(WriteAll(fds.front(), "x"));
      ASSERT_TRUE(Eventually([&] { return deleted.load(); }));
    } else {
      delete core;
      core = nullptr;
    }
    EXPECT_EQ(hooks.load(), 3) << inside;
    for (int fd : fds) {
      EXPECT_TRUE(ReadsEndOfStream(fd)) << inside;
      close(fd);
    }
    // Each worker's last act is OnWorkThreadEnd.
    EXPECT_TRUE(Eventually([&] { return action.Count("end") == 4 * (inside ? 2 : 1); })) << inside;
    EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << inside;
    EXPECT_EQ(hooks.load(), 3) << inside << ": none twice";
    action.onRecv = nullptr;
  }
}

// A forwarding thread's calls made at once (RunMsg) and queued (PostMsg)
// reach the module's own SendData and CloseSocket.
TEST_F(TcpLifecycle, AForwardingThreadRunsOrQueuesSendsAndCloses) {
  const int port = StartListening();
  const int fd = Dial(port);
  const uint32_t id = Accepted(1).front();
  SafeSocketThread forwarder(core, nullptr);
  forwarder.RunMsg(1, id, "run", 3);
  forwarder.RunMsg(1, id, "not sent", 0);
  EXPECT_EQ(ReadExactly(fd, 3), "run");
  ASSERT_TRUE(forwarder.Start());
  forwarder.PostMsg(1, id, "post", 4);
  EXPECT_EQ(ReadExactly(fd, 4), "post");
  forwarder.Stop();
  EXPECT_EQ(action.Count("close", id), 0);
  forwarder.RunMsg(2, id, nullptr, 0);
  EXPECT_TRUE(ReadsEndOfStream(fd));
  EXPECT_TRUE(Eventually([&] { return action.Count("close", id) == 1; }));
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", 1)) << "the id is stale";
  close(fd);
}

TEST_F(TcpLifecycle, ChurnKeepsTheBooksStableAndEveryOldIdStale) {
  std::mutex mutex;
  std::map<int, uint32_t> idOfPort;  // the client's port to the connection's id
  action.onAccept = [&](uint32_t id) {
    const int peer = core->GetSocketRemotePort(static_cast<int>(id));
    std::lock_guard<std::mutex> guard(mutex);
    idOfPort[peer] = id;
  };
  constexpr int kSlots = 64;
  const int port = StartListening("127.0.0.1", 3, kSlots);
  const int descriptors = OpenDescriptors();
  const int cycles = StressRounds(10000);
  for (int i = 0; i < cycles; ++i) {
    // The core closes a connection beyond its table unannounced. A close
    // ends on a worker after this loop has moved on, so on a loaded machine
    // every slot may still hold a connection on its way out: dial only into
    // a free one.
    ASSERT_TRUE(Eventually([&] { return core->GetSocketCount() < kSlots; })) << i;
    const int fd = Dial(port);
    ASSERT_GE(fd, 0) << i;
    // Each is accepted before the next is dialled (the listen backlog is 5).
    const int local = LocalPort(fd);
    uint32_t id = 0;
    ASSERT_TRUE(Eventually([&] {
      {
        std::lock_guard<std::mutex> guard(mutex);  // never held into the core: OnAccept takes it under a slot lock
        const auto found = idOfPort.find(local);
        if (found == idOfPort.end()) return false;
        id = found->second;
      }
      // Ports come back: an entry of an older connection is stale.
      return core->GetSocketRemotePort(static_cast<int>(id)) == local;
    }));
    if (i % 2 == 0) {
      close(fd);
      continue;
    }
    // Every other connection the core closes.
    EXPECT_TRUE(core->CloseSocket(static_cast<int>(id)));
    EXPECT_TRUE(ReadsEndOfStream(fd));
    close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return action.Count("close") == cycles; }));
  EXPECT_TRUE(Eventually([&] { return core->GetSocketCount() == 0; }));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  const std::vector<uint32_t> ids = action.Ids("accept");
  ASSERT_EQ(ids.size(), static_cast<size_t>(cycles));
  for (uint32_t id : ids) ASSERT_FALSE(core->SendData(static_cast<int>(id), "x", 1)) << id;
  for (uint32_t id : ids) EXPECT_EQ(action.Count("close", id), 1);
}

TEST_F(TcpLifecycle, NoEventIsLostWhileEveryWorkerSleeps) {
  // Every worker sleeps in its first OnRecv (and is slow in every later
  // one) while 400 clients connect and write 50 small pieces each: one edge
  // per piece, far more than the queues hold.
  std::atomic<int> sleeping{0};
  action.onRecv = [&](uint32_t, const char*, int) {
    thread_local bool slept = false;
    if (!slept) {
      slept = true;
      ++sleeping;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return true;
  };
  const int port = StartListening("127.0.0.1", 4, 2048);
  // Slots 0-3: one connection per worker puts it to sleep.
  std::vector<int> sleepers = DialAccepted(port, 4);
  for (int fd : sleepers) ASSERT_TRUE(WriteAll(fd, "z"));
  ASSERT_TRUE(Eventually([&] { return sleeping.load() == 4; }));
  constexpr int kClients = 400;
  const int pieces = 50;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Dial(port));
    // Paced by the listen thread (the workers are asleep): backlog 5.
    Eventually([&] { return core->GetSocketCount() + 3 >= 4 + i + 1; });
  }
  for (int p = 0; p < pieces; ++p) {
    for (int fd : fds) ASSERT_TRUE(WriteAll(fd, "0123456789"));
  }
  const size_t total = size_t(kClients) * pieces * 10 + 4;
  EXPECT_TRUE(Eventually([&] { return action.ReceivedTotal() == total; }))
      << action.ReceivedTotal() << " of " << total;
  EXPECT_TRUE(Eventually([&] { return action.Count("accept") == kClients + 4; })) << action.Count("accept");
  for (int fd : fds) close(fd);
  for (int fd : sleepers) close(fd);
}

TEST_F(TcpLifecycle, ListeningAboveDescriptor1024AndAResetClientDoNotStall) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 2048) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> placeholders;
  for (int i = 0; i < 1100; ++i) placeholders.push_back(dup(0));
  const int lowest = dup(0);
  ASSERT_GT(lowest, 1024);
  close(lowest);
  action.onRecv = [this](uint32_t id, const char* data, int len) { return core->SendData(static_cast<int>(id), data, len); };
  const int port = StartListening();
  ASSERT_GT(port, 0);
  // Connect and reset at once (linger 0), then a normal client.
  const int reset = Dial(port);
  linger abort{1, 0};
  setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(reset);
  const int fd = Dial(port);
  ASSERT_TRUE(WriteAll(fd, "high"));
  EXPECT_EQ(ReadExactly(fd, 4), "high");
  close(fd);
  std::future<void> stopped = std::async(std::launch::async, [&] { core->Shutdown(); });
  EXPECT_TRUE(EndsSoon(stopped));
  for (int placeholder : placeholders) close(placeholder);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace QM_FILE_ID
}  // namespace
