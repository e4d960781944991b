// GCShared: what the interpreters and pools of one engine share with its
// collection thread, and the linked program's tables they all read.
//
// The collection thread owns one of these. Interpreters poll its stop flag
// and epochs before every node and at every mode change; ended interpreters
// hand their pools' contents to its lists; threads without an interpreter,
// and objects cleared on the collection thread, return handles to its free
// handle list.
//
// The handshake of a full pass is a store-then-load on both sides: an
// interpreter stores its mode or safe-point mark and then loads the stop
// flag; the collection thread stores the stop flag and then loads every mode
// and mark. Both sides use sequentially consistent atomics, so at least one
// of them sees the other's store: a pass never marks an interpreter that is
// still running script. The epochs only pace the pool passes and are read
// with relaxed order.
//
// Who touches what:
//  - program tables: filled by linking before any script runs, then read
//    by every thread without a lock (ProgramTables.h);
//  - stop flag, epochs: written by the collection thread, read by every
//    interpreter; each write raises every interpreter's attention word;
//  - interpreter count: changed under the collector's registry lock, read
//    by every interpreter (sequentially consistent); each change raises
//    every attention word. Lone holders: each interpreter adds and takes
//    back its own (sequentially consistent), newcomers wait for 0;
//  - object and string lists: the collection thread only (hand-over, its own
//    passes, the full pass);
//  - object totals: atomic, added by hand-overs and the collector's passes;
//  - free handle list: any thread, under the list's own lock (its totals
//    too), so that totals added by a hand-over are never lost against a
//    handle made or freed by another thread at the same moment.
#ifndef QM_ENGINE_VM_GCSHARED_H
#define QM_ENGINE_VM_GCSHARED_H

#include <atomic>
#include <cstdint>

#include "Attention.h"
#include "ClassObjectGC.h"
#include "HandleGC.h"
#include "ProgramTables.h"
#include "QMParm.h"
#include "QMString.h"

class IQuillmar;

// Where interpreters ask for a full pass because the pools grew (the collector).
class GrowthPassSink {
 public:
  virtual void AskGrowthPass() = 0;

 protected:
  ~GrowthPassSink() = default;
};

class GCShared {
 public:
  // settings and owner must outlive this object; owner is the engine that
  // release callbacks receive (null where no engine exists, as in tests).
  GCShared(const QMParm& settings, IQuillmar* owner) : parm(settings), engine(owner) {}
  // Releases (phase 0 for all, then phase 1 for all) and deletes every object
  // still listed; the strings and free handles go with their lists.
  ~GCShared();

  GCShared(const GCShared&) = delete;
  GCShared& operator=(const GCShared&) = delete;

  const QMParm& parm;
  IQuillmar* const engine;

  // The linked program's globals, functions and modules.
  ProgramTables program;

  // The interpreters' attention words; every write of the three signals
  // below raises all of them, so the loop polls one word per node.
  AttentionBoard attention;
  // 1 while a full pass is pending or running (sequentially consistent).
  NoticedAtomic<uint8_t> stopFlag{attention, 0};
  // Advanced by the young and small timers; interpreters compare their copies.
  NoticedAtomic<int32_t> youngEpoch{attention, 0};
  NoticedAtomic<int32_t> smallEpoch{attention, 0};
  // Lone mode (QuillmarVM3.h): the interpreters registered with the
  // collector, whose every change raises all attention words, and the number
  // of interpreters in lone mode (0 or 1, and 1 only while the first is 1).
  NoticedAtomic<int32_t> interpreters{attention, 0};
  std::atomic<int32_t> loneHolders{0};

  ClassObjectList youngObjects;  // ended interpreters' young objects
  ClassObjectList oldObjects;    // their old objects and those full passes took over
  StringList strings;            // ended interpreters' strings
  std::atomic<int32_t> objectsMade{0};
  std::atomic<int32_t> objectsDeleted{0};
  SharedHandleList handles;

  // Growth trigger of full passes. Cycles are freed only by a full pass, so
  // one also starts when the objects listed anywhere pass a bound: twice what
  // the last full pass left, and never below the memory level's floor, so
  // that a program that holds much pays for its passes in proportion to what
  // it makes. Interpreters add what their lists gained since they last told
  // (listedInPools) and ask once; the collector publishes its own lists'
  // count, sets the bound after every pass and takes the question back.
  std::atomic<int64_t> listedInPools{0};
  std::atomic<int64_t> listedByCollector{0};
  std::atomic<int64_t> growthBound{FullPassFloor(5)};
  std::atomic<bool> growthPassAsked{false};
  std::atomic<GrowthPassSink*> growthSink{nullptr};

  // The fewest listed objects that start a full pass at a memory level (1
  // to 10; others as level 5): 64Ki at levels 1-2, doubling every two
  // levels, 1Mi at levels 9-10.
  static int64_t FullPassFloor(int32_t level) {
    if (level < 1 || level > 10) level = 5;
    return int64_t{32768} << ((level + 1) / 2);
  }
  // An interpreter's lists now hold listed objects where it last told
  // told of: asks for a full pass when everything listed passes the bound.
  void TellListed(int32_t& told, int32_t listed) {
    const int64_t total = listedInPools.fetch_add(listed - told, std::memory_order_relaxed) + (listed - told) +
                          listedByCollector.load(std::memory_order_relaxed);
    told = listed;
    if (total <= growthBound.load(std::memory_order_relaxed)) return;
    if (growthPassAsked.exchange(true, std::memory_order_relaxed)) return;
    if (GrowthPassSink* sink = growthSink.load(std::memory_order_acquire)) sink->AskGrowthPass();
  }
};

#endif  // QM_ENGINE_VM_GCSHARED_H
