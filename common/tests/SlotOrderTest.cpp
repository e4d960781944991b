// Pins the slot order of the support library's interfaces that code compiled
// into other deliverables calls by slot: the platform object, the JSON nodes,
// the message-thread base and the logger manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"
#include "Logger.h"
#include "MsgThread.h"
#include "Platform.h"
#include "VtableSlots.h"

namespace {
namespace QM_FILE_ID {

using namespace QM_CUSTOM_JSON;

// Sleep is pinned at slot 0, so no virtual member, destructor included, may be declared before it
// in Platform; adding one shifts every row below and fails this test.
TEST(SlotOrderTest, Platform) {
  using P = Platform;
  // The rows cover slots 0 through 30 with none skipped, and the two trailing arguments bound that
  // run as 0 and 31. A new virtual member therefore belongs after OpenProcessArgs, and this row
  // list and the 31 grow with it.
  ExpectSlots<Platform>(
      {
          SLOT_ROW(P, Sleep, void(int), 0),
          SLOT_ROW(P, NewLocalFlag, unsigned(), 1),
          SLOT_ROW(P, GetLocalValue, void*(unsigned), 2),
          SLOT_ROW(P, SetLocalValue, bool(unsigned, void*), 3),
          SLOT_ROW(P, FreeLocalFlag, bool(unsigned), 4),
          SLOT_ROW(P, NewLock, void*(), 5),
          SLOT_ROW(P, Lock, void(void*), 6),
          SLOT_ROW(P, UnLock, void(void*), 7),
          SLOT_ROW(P, FreeLock, void(void*), 8),
          SLOT_ROW(P, LoadDll, void*(const char*, bool), 9),
          SLOT_ROW(P, FreeDll, void(void*), 10),
          SLOT_ROW(P, GetDllErr, std::string(), 11),
          SLOT_ROW(P, GetDllFunc, void*(void*, const char*), 12),
          SLOT_ROW(P, GetTickCount, int(), 13),
          SLOT_ROW(P, access, int(const char*), 14),
          SLOT_ROW(P, mkdir, int(const char*), 15),
          SLOT_ROW(P, rmdir, bool(const char*), 16),
          SLOT_ROW(P, GetDirList, bool(const char*, std::vector<Platform::DirFile>&), 17),
          SLOT_ROW(P, StartThread, long(Platform::ThreadProc, void*), 18),
          SLOT_ROW(P, GetThreadID, int64_t(long&), 19),
          SLOT_ROW(P, GetThreadID, int64_t(), 20),
          SLOT_ROW(P, WaitThreadEnd, void(long), 21),
          SLOT_ROW(P, DetachThread, void(long), 22),
          SLOT_ROW(P, GetProcessPath, bool(char*, int), 23),
          SLOT_ROW(P, AbsPath, char*(const char*, char*, int), 24),
          SLOT_ROW(P, GetProcessID, unsigned(), 25),
          SLOT_ROW(P, OpenProcess, int(const char*, const char*, bool, Platform::StartupInfo*), 26),
          SLOT_ROW(P, KillProcess, bool(unsigned, bool), 27),
          SLOT_ROW(P, KillProcessByName, int(const char*, bool), 28),
          SLOT_ROW(P, GetProcessByName, int(const char*, std::vector<unsigned>&), 29),
          SLOT_ROW(P, OpenProcessArgs,
                   int(const char*, const std::vector<std::string>&, Platform::StartupInfo*), 30),
      },
      0, 31);
}

// Slots 0 and 1 are the complete and deleting destructor.
TEST(SlotOrderTest, JsonObject) {
  using J = JsonObject;
  using S = std::string;
  // Overloads are told apart only by the signature in each row. The key-taking setters sit at 19
  // to 24 and their index-taking twins at 33 to 38, so reordering either group moves the other.
  // The run ends at 48, which is where the derived nodes below begin.
  ExpectSlots<JsonObject>(
      {
          SLOT_ROW(J, GetArrayValue, J*(unsigned int) const, 2),
          SLOT_ROW(J, GetValue, J*(const char*) const, 3),
          SLOT_ROW(J, AsString, const char*() const, 4),
          SLOT_ROW(J, AsInt, int() const, 5),
          SLOT_ROW(J, AsLong, long long() const, 6),
          SLOT_ROW(J, AsDouble, double() const, 7),
          SLOT_ROW(J, AsBool, bool() const, 8),
          SLOT_ROW(J, IsNull, bool() const, 9),
          SLOT_ROW(J, Size, int() const, 10),
          SLOT_ROW(J, AddString, J*(S, S), 11),
          SLOT_ROW(J, AddInt, J*(S, int), 12),
          SLOT_ROW(J, AddDouble, J*(S, double), 13),
          SLOT_ROW(J, AddLong, J*(S, long long), 14),
          SLOT_ROW(J, AddBool, J*(S, bool), 15),
          SLOT_ROW(J, AddObject, J*(S), 16),
          SLOT_ROW(J, AddArray, J*(S), 17),
          SLOT_ROW(J, AddOtherJson, J*(S, J*, JsonSeenSet&), 18),
          SLOT_ROW(J, SetString, J*(S, S), 19),
          SLOT_ROW(J, SetInt, J*(S, int), 20),
          SLOT_ROW(J, SetDouble, J*(S, double), 21),
          SLOT_ROW(J, SetLong, J*(S, long long), 22),
          SLOT_ROW(J, SetBool, J*(S, bool), 23),
          SLOT_ROW(J, SetOtherObject, J*(S, J*), 24),
          SLOT_ROW(J, PushString, J*(S), 25),
          SLOT_ROW(J, PushInt, J*(int), 26),
          SLOT_ROW(J, PushDouble, J*(double), 27),
          SLOT_ROW(J, PushLong, J*(long long), 28),
          SLOT_ROW(J, PushBool, J*(bool), 29),
          SLOT_ROW(J, PushObject, J*(), 30),
          SLOT_ROW(J, PushArray, J*(), 31),
          SLOT_ROW(J, PushOtherJson, J*(J*, JsonSeenSet&), 32),
          SLOT_ROW(J, SetString, J*(unsigned int, S), 33),
          SLOT_ROW(J, SetInt, J*(unsigned int, int), 34),
          SLOT_ROW(J, SetDouble, J*(unsigned int, double), 35),
          SLOT_ROW(J, SetLong, J*(unsigned int, long long), 36),
          SLOT_ROW(J, SetBool, J*(unsigned int, bool), 37),
          SLOT_ROW(J, SetOtherObject, J*(unsigned int, J*), 38),
          SLOT_ROW(J, SetArrayValue, J*(unsigned int, J*), 39),
          SLOT_ROW(J, BeginRead, bool(), 40),
          SLOT_ROW(J, EndRead, void(), 41),
          SLOT_ROW(J, BeginWrite, bool(), 42),
          SLOT_ROW(J, EndWrite, void(), 43),
          SLOT_ROW(J, operator[], J*(unsigned int) const, 44),
          SLOT_ROW(J, AddJsonObject, bool(S, J*), 45),
          SLOT_ROW(J, PushJsonObj, bool(J*), 46),
          SLOT_ROW(J, ToString, S() const, 47),
      },
      2, 48);
}

// The number and boolean nodes add their setters after the shared slots.
TEST(SlotOrderTest, JsonNodesAddTheirOwnSetters) {
  using N = JsonObjectNumber;
  // JsonObjectNumber continues JsonObject's table at slot 48, where JsonObject's range ends. Its
  // setters return bool and take no key, so they are distinct from JsonObject's same-named setters
  // rather than overriding them, and they occupy new slots.
  ExpectSlots<JsonObjectNumber>(
      {
          SLOT_ROW(N, IsDouble, bool() const, 48),
          SLOT_ROW(N, SetInt, bool(int), 49),
          SLOT_ROW(N, SetDouble, bool(double), 50),
          SLOT_ROW(N, SetLong, bool(long long), 51),
      },
      48, 52);
  // JsonObjectBool also starts at slot 48, the same slot the number node uses. Sibling classes
  // each extend the shared base table on their own, so the two rows do not conflict.
  ExpectSlots<JsonObjectBool>({SLOT_ROW(JsonObjectBool, SetBool, bool(bool), 48)}, 48, 49);
}

// The hooks are protected: a derived class names them.
class MsgThreadHooks : public MsgThread {
 public:
  // The rows start at 2 because the two destructor slots come first, and they stop before 6, the
  // end bound that the MsgThread test passes.
  static std::vector<SlotCase> Rows() {
    // Naming a member through MsgThreadHooks still yields a pointer to the member MsgThread
    // declares, since the derived class adds none. The slots checked are therefore MsgThread's
    // own.
    return {
        SLOT_ROW(MsgThreadHooks, ThreadInit, void(), 2),
        SLOT_ROW(MsgThreadHooks, ThreadEnd, void(), 3),
        SLOT_ROW(MsgThreadHooks, Run, void(void*), 4),
        SLOT_ROW(MsgThreadHooks, OnTimer, void(int, int), 5),
    };
  }
};

// Slots 0 and 1 are the complete and deleting destructor.
TEST(SlotOrderTest, MsgThread) { ExpectSlots<MsgThread>(MsgThreadHooks::Rows(), 2, 6); }

// Like Platform, this interface starts its rows at slot 0, so nothing virtual may precede
// GetRootLogger.
TEST(SlotOrderTest, ILoggerManager) {
  using M = ILoggerManager;
  // The six rows fill slots 0 to 5 against an end bound of 6. A new method appended to
  // ILoggerManager needs a row at 6 and an end of 7.
  ExpectSlots<ILoggerManager>(
      {
          SLOT_ROW(M, GetRootLogger, Logger*(), 0),
          SLOT_ROW(M, GetLogger, Logger*(const char*, bool), 1),
          SLOT_ROW(M, SetLoggerLevel, bool(const char*, LOGGER_LEVEL), 2),
          SLOT_ROW(M, AddLoggerOutput, bool(const char*, ILoggerOutput*, const char*), 3),
          SLOT_ROW(M, SetRootLoggerLevel, bool(LOGGER_LEVEL), 4),
          SLOT_ROW(M, AddRootLoggerOutput, bool(ILoggerOutput*, const char*), 5),
      },
      0, 6);
}

}  // namespace QM_FILE_ID
}  // namespace
