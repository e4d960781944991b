// The one-time OpenSSL set-up: callers that meet on the first call all
// return after it ran.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HttpDefine.h"
#include "Platform.h"

namespace {
namespace QM_FILE_ID {

TEST(OpenSSLSetUpTest, ConcurrentFirstCallsReturnAfterTheSetUp) {
  ASSERT_NE(PlatformLiunx::GetPlatform(), nullptr);
  std::atomic<bool> go{false};
  std::atomic<int> readyAfterReturn{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      InitOpenSSLMulThread();
      if (IsOpenSSLMulThreadReady()) readyAfterReturn.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(readyAfterReturn.load(), 8);
  EXPECT_EQ(pthreads_thread_id(), static_cast<unsigned long>(Platform::m_pThis->GetThreadID()));
}

}  // namespace QM_FILE_ID
}  // namespace
