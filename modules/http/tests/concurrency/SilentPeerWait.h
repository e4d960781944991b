// A script call that waits on a peer which never answers must hold up no
// full collection pass: the wait runs in blocking mode. One helper for every
// such call ("flush", "connect").
#ifndef QM_MODULES_HTTP_TESTS_SILENTPEERWAIT_H
#define QM_MODULES_HTTP_TESTS_SILENTPEERWAIT_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Eventually.h"
#include "FullPasses.h"
#include "PeerProcess.h"
#include "ServerHost.h"

// On one thread the script function `call` waits on `silent` (which has
// read the request's head when the wait is on); another thread keeps calling
// `allocate` (answering `allocated`). Two back-to-back full passes complete
// meanwhile, the allocating thread then still makes progress, and the call
// is still waiting. Ending the peer ends the wait: answers the call's result.
inline std::string WaitOnSilentPeer(ServerHost& host, std::unique_ptr<PeerProcess> silent, const char* call,
                                    const char* allocate, const std::string& allocated) {
  const std::string url = silent->Url("/");
  std::atomic<bool> done{false};
  std::string result;
  std::thread waiter([&] {
    if (host.engine->ThreadBegin() > 0) {
      result = host.Call(call, {url});
      host.engine->ThreadEnd(0);
    }
    done.store(true);
  });
  EXPECT_TRUE(Eventually([&] { return silent->Received(0).find("\r\n\r\n") != std::string::npos; }));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread allocator([&] {
    if (host.engine->ThreadBegin() <= 0) return;
    while (!stop.load()) {
      if (host.Call(allocate) == allocated) rounds.fetch_add(1);
    }
    host.engine->ThreadEnd(0);
  });
  {
    FullPasses passes(host.engine);
    EXPECT_TRUE(passes.TwoMore());
  }
  // Back-to-back passes leave the allocator little room; after them it runs
  // at its own pace again.
  const int before = rounds.load();
  EXPECT_TRUE(Eventually([&] { return rounds.load() > before + 1; }));
  EXPECT_FALSE(done.load());
  stop.store(true);
  allocator.join();
  silent.reset();
  waiter.join();
  return result;
}

#endif  // QM_MODULES_HTTP_TESTS_SILENTPEERWAIT_H
