#include "MsgThread.h"

#include "Platform.h"

namespace {

// Timers are checked when more than this many milliseconds have passed since
// the previous check.
constexpr uint32_t kCheckPeriodMs = 30;
// Kill polls the ended flag at this period.
constexpr int kKillPollMs = 100;
// Remaining count of a deleted timer.
constexpr int kDeletedCount = -2;

}  // namespace

MsgThread::MsgThread()
    : m_queueLock(Platform::m_pThis->NewLock()), m_baseTick(Platform::m_pThis->GetTickCount()) {}

MsgThread::~MsgThread() { Platform::m_pThis->FreeLock(m_queueLock); }

bool MsgThread::Start() {
  if (m_hThread != 0) return false;
  Platform* platform = Platform::m_pThis;
  // A restart after Stop or Kill begins with fresh flags.
  m_stopRequested = false;
  m_ended = false;
  platform->Lock(m_queueLock);
  m_stopping = false;
  platform->UnLock(m_queueLock);

  m_hThread = platform->StartThread(&MsgThread::_Thread, this);
  if (m_hThread == 0) return false;
  m_threadId = platform->GetThreadID(m_hThread);
  return true;
}

bool MsgThread::Stop() {
  m_stopRequested = true;
  m_running = false;
  if (m_hThread != 0) {
    Platform::m_pThis->WaitThreadEnd(m_hThread);
    m_hThread = 0;
  }
  return true;
}

void MsgThread::Kill() {
  if (m_hThread == 0) return;
  Platform* platform = Platform::m_pThis;
  m_stopRequested = true;
  platform->DetachThread(m_hThread);
  m_hThread = 0;
  m_running = false;
  while (!m_ended) platform->Sleep(kKillPollMs);
}

void MsgThread::AddMsg(void* msg) {
  Platform* platform = Platform::m_pThis;
  platform->Lock(m_queueLock);
  if (!m_stopping) m_queues[m_inputIndex].push_back(msg);
  platform->UnLock(m_queueLock);
}

bool MsgThread::IsForeignWhileRunning() const {
  return m_running && Platform::m_pThis->GetThreadID() != m_threadId;
}

int MsgThread::AddTime(unsigned intervalMs, int count) {
  if (IsForeignWhileRunning()) return -1;
  const uint32_t now = static_cast<uint32_t>(Platform::m_pThis->GetTickCount()) - static_cast<uint32_t>(m_baseTick);
  TimeStruct& timer = m_timers.emplace_back();
  timer.id = m_nextTimerId++;
  timer.interval = intervalMs;
  timer.count = count;
  // One millisecond back, so that the first firing comes at the first check
  // at which at least the interval has passed since now.
  timer.lastTime = now - 1;
  m_timerIndex[timer.id] = &timer;
  return timer.id;
}

void MsgThread::DelTime(int id) {
  if (IsForeignWhileRunning()) return;
  auto found = m_timerIndex.find(id);
  if (found == m_timerIndex.end()) return;
  found->second->count = kDeletedCount;
  m_timerIndex.erase(found);
}

void MsgThread::OnTimer(int, int) {}

void MsgThread::CheckTime() {
  const uint32_t now = static_cast<uint32_t>(Platform::m_pThis->GetTickCount()) - static_cast<uint32_t>(m_baseTick);
  if (now - m_lastCheck <= kCheckPeriodMs) return;
  m_lastCheck = now;
  // OnTimer may add timers (appended; list iterators stay valid) and delete
  // any timer (marked only), so the walk never loses its place.
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    TimeStruct& timer = *it;
    if (timer.count <= kDeletedCount) {
      // A timer added with a count of -2 or less is still indexed.
      m_timerIndex.erase(timer.id);
      it = m_timers.erase(it);
      continue;
    }
    if (now - timer.lastTime <= timer.interval) {
      ++it;
      continue;
    }
    timer.lastTime = now;
    OnTimer(timer.id, timer.count);
    if (timer.count > 0) --timer.count;
    if (timer.count == 0) {
      m_timerIndex.erase(timer.id);
      it = m_timers.erase(it);
      continue;
    }
    ++it;
  }
}

void* MsgThread::_Thread(void* self) {
  static_cast<MsgThread*>(self)->ThreadMain();
  return nullptr;
}

void MsgThread::RunQueue(std::vector<void*>& queue) {
  for (void* msg : queue) Run(msg);
  queue.clear();
}

void MsgThread::ThreadMain() {
  Platform* platform = Platform::m_pThis;
  m_threadId = platform->GetThreadID();
  ThreadInit();
  if (!m_stopRequested) m_running = true;

  platform->Lock(m_queueLock);
  bool goOn = true;
  while (goOn) {
    std::vector<void*>* work = nullptr;
    if (!m_queues[m_inputIndex].empty()) {
      work = &m_queues[m_inputIndex];
      m_inputIndex ^= 1;
    }
    platform->UnLock(m_queueLock);
    // The work queue is no longer the input queue, so it is read unlocked.
    if (work) RunQueue(*work);
    CheckTime();
    platform->Sleep(1);
    goOn = !m_stopRequested;
    platform->Lock(m_queueLock);
  }
  m_stopping = true;
  m_running = false;
  platform->UnLock(m_queueLock);

  // Nothing can join the queues any more.
  RunQueue(m_queues[0]);
  RunQueue(m_queues[1]);
  ThreadEnd();
  m_ended = true;  // last touch of the object
}
