#include "Finishers.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "Platform.h"

namespace qmhttp {

namespace {

// Never destroyed: finishers are detached and may end while exit() runs the
// static destructors.
std::mutex& g_lock = *new std::mutex();
std::condition_variable& g_done = *new std::condition_variable();
std::map<IQuillmar*, int>& g_running = *new std::map<IQuillmar*, int>();  // finishers per engine, while any

}  // namespace

bool StartFinisher(IQuillmar* engine, void* (*body)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_running[engine];
  }
  const long thread = Platform::m_pThis->StartThread(body, arg);
  if (thread != 0) {
    Platform::m_pThis->DetachThread(thread);
    return true;
  }
  FinisherDone(engine);
  return false;
}

void FinisherDone(IQuillmar* engine) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = g_running.find(engine);
  if (found != g_running.end() && --found->second == 0) g_running.erase(found);
  g_done.notify_all();
}

void AwaitFinishers(IQuillmar* engine) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_done.wait(hold, [engine] { return g_running.find(engine) == g_running.end(); });
}

}  // namespace qmhttp
