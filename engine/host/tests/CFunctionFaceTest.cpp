// The C-function face: every forwarder reaches the slot of its name, the
// lookup answers exactly the names of its tables, the logger forwarders
// format like the logger, and a module written in C runs through the face.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <dlfcn.h>

#include "EngineFixture.h"
#include "quillmar_c.h"

namespace {
namespace QM_FILE_ID {

// Recording doubles: every operation notes its own slot (the declaration
// order of the interface).
struct RecordingEngine final : IQuillmar {
  // A set of tests that checks the C forwarders reach the right C++ methods, that the name lookup
  // answers exactly its tables, that the logger forwarders format like the logger, and that a
  // module written in C runs through this interface. Each recording double implements one
  // interface and writes the declaration-order slot of the last method called into its slot field.
  // Doubles hands a forwarder the double matching its first parameter, and Reached reads that slot
  // and resets it. CallOn builds default arguments for any forwarder signature, so one macro
  // expansion over the forwarder table can call every entry and compare the results with
  // kExpected.
  void SetDebugPort(int32_t) override { slot = 0; }
  void SetRoot(const char*) override { slot = 1; }
  void SetYoungGcTime(uint32_t) override { slot = 2; }
  void SetFullGCTime(uint32_t) override { slot = 3; }
  void SetSmallGCTime(uint32_t) override { slot = 4; }
  void SetMemeryOptimizeLevel(uint32_t) override { slot = 5; }
  void SetAassetManager(void*) override { slot = 6; }
  void* GetAassetManager() override { slot = 7; return {}; }
  const char* GetRoot() override { slot = 8; return {}; }
  const char* GetVersion() override { slot = 9; return {}; }
  bool CompileScript(const char*, const char*, const char*) override { slot = 10; return {}; }
  bool LoadScript(const char*) override { slot = 11; return {}; }
  bool LinkScript() override { slot = 12; return {}; }
  bool RegisterFunction(const char*, NativeFunc, const char*) override { slot = 13; return {}; }
  bool RegisterGCFunc(GCCallback) override { slot = 14; return {}; }
  bool RegisterStateChangeFunc(StateChangeCallback) override { slot = 15; return {}; }
  bool RegisterQMClass(const char*, NativeClassFunc, NativeClassRelease, const char*) override { slot = 16; return {}; }
  bool RegisterQMClassFunc(const char*, const char*, NativeClassFunc, bool) override { slot = 17; return {}; }
  bool RegisterQMClassBracketFunc(const char*, NativeClassFunc) override { slot = 18; return {}; }
  bool RegisterQMClassGCFunc(const char*, NativeClassGCFunc) override { slot = 19; return {}; }
  bool RegisterQMClassDebugFunc(const char*, NativeClassDebugFunc) override { slot = 20; return {}; }
  IQMObject* CallQMFunc(const char*, int32_t, ...) override { slot = 21; return {}; }
  IQMObject* CallQMFunc(const char*, IQMObject**, int32_t) override { slot = 22; return {}; }
  IQMObject* CallQMFunc(IQMObject*, int32_t, ...) override { slot = 23; return {}; }
  IQMObject* CallQMFunc(IQMObject*, IQMObject**, int32_t) override { slot = 24; return {}; }
  IQMObject* CallQMClassFunc(IQMObject*, const char*, int32_t, ...) override { slot = 25; return {}; }
  IQMObject* CallQMClassFunc(IQMObject*, const char*, IQMObject**, int32_t) override { slot = 26; return {}; }
  bool SetQMClassProperty(IQMObject*, const char*, IQMObject*, int32_t) override { slot = 27; return {}; }
  IQMObject* GetQMClassProperty(IQMObject*, const char*, int32_t) override { slot = 28; return {}; }
  int32_t ThreadBegin() override { slot = 29; return {}; }
  void ThreadEnd(int32_t) override { slot = 30; }
  int32_t ThreadBlockingModeBegin() override { slot = 31; return {}; }
  int32_t ThreadKernelModeBegin() override { slot = 32; return {}; }
  void ThreadModeEnd(int32_t) override { slot = 33; }
  IQMObject* CreateQMObject() override { slot = 34; return {}; }
  IQMObject* CreateQMObject(int32_t) override { slot = 35; return {}; }
  IQMObject* CreateQMObject(uint32_t) override { slot = 36; return {}; }
  IQMObject* CreateQMObject(int64_t) override { slot = 37; return {}; }
  IQMObject* CreateQMObject(float) override { slot = 38; return {}; }
  IQMObject* CreateQMObject(const char*) override { slot = 39; return {}; }
  IQMObject* CreateQMObject(bool) override { slot = 40; return {}; }
  IQMObject* CreateQMObject(const char*, int32_t) override { slot = 41; return {}; }
  IQMObject* CreateQMClassObject(const char*, int32_t, ...) override { slot = 42; return {}; }
  IQMObject* CreateQMClassObject(const char*, IQMObject**, int32_t) override { slot = 43; return {}; }
  IQMObject* CreateQMClassObject(IClassObject*) override { slot = 44; return {}; }
  IQMObject* CloneQMObject(IQMObject*) override { slot = 45; return {}; }
  void ReleaseQMObject(IQMObject*) override { slot = 46; }
  int32_t FindClass(const char*) override { slot = 47; return {}; }
  int32_t ReadLockQMClsObject(IClassObject*) override { slot = 48; return {}; }
  void ReadUnlockQMClsObject(IClassObject*, int32_t) override { slot = 49; }
  bool WriteLockQMClsObject(IClassObject*) override { slot = 50; return {}; }
  void WriteUnlockQMClsObject(IClassObject*) override { slot = 51; }
  IQMException* CreateException(const char*, const char*) override { slot = 52; return {}; }
  int32_t RegisterGlobeCache(const char*, void*) override { slot = 53; return {}; }
  void* GetGlobeCache(int32_t) override { slot = 54; return {}; }
  ILogger* GetLogger(const char*, bool) override { slot = 55; return {}; }
  void* CreateLoggerOutputFile(const char*, const char*, const char*) override { slot = 56; return {}; }
  void* CreateLoggerOutputConsole() override { slot = 57; return {}; }
  void* CreateLoggerOutputCustom(CustomLogCallback, void*) override { slot = 58; return {}; }
  bool AddLoggerOutput(const char*, void*, const char*) override { slot = 59; return {}; }
  bool SetLoggerLevel(const char*, QMLOGGER_LEVEL) override { slot = 60; return {}; }
  bool RegisterActivityFunc(ActivityCallback) override { slot = 61; return {}; }
  // -1 means nothing was called since the last reset. The field is mutable so const overrides,
  // such as the ones in RecordingObject, can record too.
  mutable int32_t slot = -1;
};

// All accessors here are const, which is why slot has to be mutable for these overrides to record
// a call.
struct RecordingObject final : IQMObject {
  int32_t Type() const override { slot = 0; return {}; }
  bool BoolVal() const override { slot = 1; return {}; }
  int32_t IntVal() const override { slot = 2; return {}; }
  int64_t LongVal() const override { slot = 3; return {}; }
  float FloatVal() const override { slot = 4; return {}; }
  const char* StringVal() const override { slot = 5; return {}; }
  const char* BytesVal(int32_t&) const override { slot = 6; return {}; }
  IClassObject* ClassObjValue() const override { slot = 7; return {}; }
  void PaintBlack() override { slot = 8; }
  mutable int32_t slot = -1;
};

struct RecordingList final : IQMObjectList {
  IQMObject* GetQMObject(uint32_t) override { slot = 0; return {}; }
  IQMObject* GetBlackQMObject(uint32_t) override { slot = 1; return {}; }
  int32_t Size() override { slot = 2; return {}; }
  mutable int32_t slot = -1;
};

struct RecordingGCList final : IGCList {
  void AddQMObject(IQMObject*) override { slot = 0; }
  mutable int32_t slot = -1;
};

struct RecordingClassObject final : IClassObject {
  void SetUserParm(void*) override { slot = 0; }
  void* GetUserParm() override { slot = 1; return {}; }
  const char* GetQMClassName() override { slot = 2; return {}; }
  int32_t GetQMClassIndex() override { slot = 3; return {}; }
  bool FindFunc(const char*) override { slot = 4; return {}; }
  mutable int32_t slot = -1;
};

struct RecordingByteArray final : IQMByteArray {
  bool SetWritePos(uint32_t) override { slot = 0; return {}; }
  uint32_t GetWritePos() override { slot = 1; return {}; }
  bool SetReadPos(uint32_t) override { slot = 2; return {}; }
  uint32_t GetReadPos() override { slot = 3; return {}; }
  uint32_t GetSize() override { slot = 4; return {}; }
  uint32_t GetDataSize() override { slot = 5; return {}; }
  char* GetData() override { slot = 6; return {}; }
  void Clear() override { slot = 7; }
  bool Expand(uint32_t) override { slot = 8; return {}; }
  char* GetBuf() override { slot = 9; return {}; }
  bool Copy(IQMByteArray*, uint32_t, uint32_t, uint32_t) override { slot = 10; return {}; }
  void SetLittleEndian(bool) override { slot = 11; }
  bool IsLittleEndian() override { slot = 12; return {}; }
  bool WriteBytes(const char*, uint32_t) override { slot = 13; return {}; }
  bool WriteInt(int32_t) override { slot = 14; return {}; }
  bool WriteFloat(float) override { slot = 15; return {}; }
  bool WriteBool(bool) override { slot = 16; return {}; }
  bool WriteByte(char) override { slot = 17; return {}; }
  bool WriteString(const char*) override { slot = 18; return {}; }
  const char* ReadBytes(uint32_t) override { slot = 19; return {}; }
  bool ReadInt(int32_t&) override { slot = 20; return {}; }
  bool ReadFloat(float&) override { slot = 21; return {}; }
  bool ReadBool(bool&) override { slot = 22; return {}; }
  bool ReadByte(char&) override { slot = 23; return {}; }
  const char* ReadString() override { slot = 24; return {}; }
  bool GetByte(uint32_t, char&) override { slot = 25; return {}; }
  bool SetByte(uint32_t, char) override { slot = 26; return {}; }
  bool IsAutoWritePos() override { slot = 27; return {}; }
  void SetAutoWritePos(bool) override { slot = 28; }
  bool IsAutoReadPos() override { slot = 29; return {}; }
  void SetAutoReadPos(bool) override { slot = 30; }
  mutable int32_t slot = -1;
};

struct RecordingDebugProperty final : IDebugProperty {
  void AddProperty(const char*, int32_t) override { slot = 0; }
  void AddProperty(const char*, uint32_t) override { slot = 1; }
  void AddProperty(const char*, float) override { slot = 2; }
  void AddProperty(const char*, bool) override { slot = 3; }
  void AddProperty(const char*, const char*) override { slot = 4; }
  void AddPropertyJson(const char*, const char*) override { slot = 5; }
  mutable int32_t slot = -1;
};

struct RecordingActivityPass final : IActivityPass {
  bool Reached(IClassObject*) override { slot = 0; return {}; }
  void Keep(IClassObject*) override { slot = 1; }
  mutable int32_t slot = -1;
};

// Owns one double per interface. The For overloads are chosen by the static type of a null
// pointer, so CallOn can pick the double from a forwarder's first parameter type without naming
// the interface.
struct Doubles {
  RecordingEngine engine;
  RecordingObject object;
  RecordingList list;
  RecordingGCList gcList;
  RecordingClassObject classObject;
  RecordingByteArray byteArray;
  RecordingDebugProperty debugProperty;
  RecordingActivityPass activityPass;

  IQuillmar* For(IQuillmar*) { return &engine; }
  IQMObject* For(IQMObject*) { return &object; }
  IQMObjectList* For(IQMObjectList*) { return &list; }
  IGCList* For(IGCList*) { return &gcList; }
  IClassObject* For(IClassObject*) { return &classObject; }
  IQMByteArray* For(IQMByteArray*) { return &byteArray; }
  IDebugProperty* For(IDebugProperty*) { return &debugProperty; }
  IActivityPass* For(IActivityPass*) { return &activityPass; }
  // The slot the last call reached on the double of the interface, reset.
  int32_t Reached(const std::string& interface) {
    // Compares the interface name against each double in turn. An unknown name yields no slot at
    // all instead of reading a wrong double.
    int32_t* slot = interface == "IQuillmar"        ? &engine.slot
                    : interface == "IQMObject"      ? &object.slot
                    : interface == "IQMObjectList"  ? &list.slot
                    : interface == "IGCList"        ? &gcList.slot
                    : interface == "IClassObject"   ? &classObject.slot
                    : interface == "IQMByteArray"   ? &byteArray.slot
                    : interface == "IDebugProperty" ? &debugProperty.slot
                    : interface == "IActivityPass"  ? &activityPass.slot
                                                    : nullptr;
    // -2 is kept apart from -1 (reached nothing), so a table row with a misspelled interface shows
    // up as a mismatch of its own.
    if (slot == nullptr) return -2;
    const int32_t reached = *slot;
    *slot = -1;
    return reached;
  }
};

// Arguments for a forwarder: a pointer to scratch room (out-parameters are
// written through), no callback, zero for numbers.
alignas(16) char g_scratch[256];
// Builds one argument of type T for a forwarder call. Function pointers are null, other pointers
// point at g_scratch so a forwarder that dereferences an out-parameter touches real memory, and
// everything else is value-initialised to zero.
template <typename T>
T Argument() {
  // This check must come before the general pointer case, since a function pointer is also a
  // pointer and would otherwise be cast to point at the scratch array.
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(g_scratch);
  } else {
    return T{};
  }
}

// Deduces the forwarder's parameter list, gives it the double for its first parameter, and makes
// each remaining argument with Argument. The return value is dropped because only the recorded
// slot matters.
template <typename Result, typename Self, typename... Arguments>
void CallOn(Doubles& doubles, Result (*forwarder)(Self*, Arguments...)) {
  forwarder(doubles.For(static_cast<Self*>(nullptr)), Argument<Arguments>()...);
}

// The defaulted equality lets EXPECT_EQ compare whole vectors of routes, checking interface, name
// and slot of each entry.
struct Route {
  std::string interface;
  std::string name;
  int32_t slot;
  bool operator==(const Route&) const = default;
};

// Googletest finds this by argument-dependent lookup and uses it to print each route when a
// comparison fails.
void PrintTo(const Route& route, std::ostream* out) {
  *out << route.interface << "::" << route.name << " -> " << route.slot;
}

// The tables as the interfaces define them: name and slot, in lookup order.
const std::vector<Route> kExpected = {
    {"IQuillmar", "SetDebugPort", 0}, {"IQuillmar", "SetRoot", 1}, {"IQuillmar", "SetYoungGcTime", 2},
    {"IQuillmar", "SetFullGCTime", 3}, {"IQuillmar", "SetSmallGCTime", 4},
    {"IQuillmar", "SetMemeryOptimizeLevel", 5}, {"IQuillmar", "GetRoot", 8}, {"IQuillmar", "GetVersion", 9},
    {"IQuillmar", "LoadScript", 11}, {"IQuillmar", "LinkScript", 12}, {"IQuillmar", "RegisterFunction", 13},
    {"IQuillmar", "RegisterGCFunc", 14}, {"IQuillmar", "RegisterStateChangeFunc", 15},
    {"IQuillmar", "RegisterQMClass", 16}, {"IQuillmar", "RegisterQMClassFunc", 17},
    {"IQuillmar", "RegisterQMClassBracketFunc", 18}, {"IQuillmar", "RegisterQMClassGCFunc", 19},
    {"IQuillmar", "RegisterQMClassDebugFunc", 20}, {"IQuillmar", "CallQMFunc", 22},
    {"IQuillmar", "CallQMFuncObject", 24}, {"IQuillmar", "CallQMClassFunc", 26},
    {"IQuillmar", "SetQMClassProperty", 27}, {"IQuillmar", "GetQMClassProperty", 28},
    {"IQuillmar", "ThreadBegin", 29}, {"IQuillmar", "ThreadEnd", 30},
    {"IQuillmar", "ThreadBlockingModeBegin", 31}, {"IQuillmar", "ThreadKernelModeBegin", 32},
    {"IQuillmar", "ThreadModeEnd", 33}, {"IQuillmar", "CreateQMObjectNull", 34},
    {"IQuillmar", "CreateQMObjectInt", 35}, {"IQuillmar", "CreateQMObjectUInt", 36},
    {"IQuillmar", "CreateQMObjectInt64", 37}, {"IQuillmar", "CreateQMObjectFloat", 38},
    {"IQuillmar", "CreateQMObjectString", 39}, {"IQuillmar", "CreateQMObjectBool", 40},
    {"IQuillmar", "CreateQMObjectByteString", 41}, {"IQuillmar", "CreateQMClassObject", 43},
    {"IQuillmar", "CreateQMClassObjectByOther", 44}, {"IQuillmar", "CloneQMObject", 45},
    {"IQuillmar", "ReleaseQMObject", 46}, {"IQuillmar", "FindClass", 47},
    {"IQuillmar", "ReadLockQMClsObject", 48}, {"IQuillmar", "ReadUnlockQMClsObject", 49},
    {"IQuillmar", "WriteLockQMClsObject", 50}, {"IQuillmar", "WriteUnlockQMClsObject", 51},
    {"IQuillmar", "CreateException", 52}, {"IQuillmar", "RegisterGlobeCache", 53},
    {"IQuillmar", "GetGlobeCache", 54}, {"IQuillmar", "GetLogger", 55},
    {"IQuillmar", "CreateLoggerOutputFile", 56}, {"IQuillmar", "CreateLoggerOutputConsole", 57},
    {"IQuillmar", "CreateLoggerOutputCustom", 58}, {"IQuillmar", "AddLoggerOutput", 59},
    {"IQuillmar", "SetLoggerLevel", 60}, {"IQuillmar", "RegisterActivityFunc", 61},
    {"IQuillmar", "SetAassetManager", 6},
    {"IQuillmar", "GetAassetManager", 7},
    {"IQMObject", "Type", 0}, {"IQMObject", "BoolVal", 1}, {"IQMObject", "IntVal", 2},
    {"IQMObject", "LongVal", 3}, {"IQMObject", "FloatVal", 4}, {"IQMObject", "StringVal", 5},
    {"IQMObject", "BytesVal", 6}, {"IQMObject", "ClassObjValue", 7}, {"IQMObject", "PaintBlack", 8},
    {"IQMObjectList", "GetQMObject", 0}, {"IQMObjectList", "GetBlackQMObject", 1},
    {"IQMObjectList", "Size", 2},
    {"IGCList", "AddQMObject", 0},
    {"IClassObject", "SetUserParm", 0}, {"IClassObject", "GetUserParm", 1},
    {"IClassObject", "GetQMClassName", 2}, {"IClassObject", "GetQMClassIndex", 3},
    {"IClassObject", "FindFunc", 4},
    {"IQMByteArray", "SetWritePos", 0}, {"IQMByteArray", "GetWritePos", 1}, {"IQMByteArray", "SetReadPos", 2},
    {"IQMByteArray", "GetReadPos", 3}, {"IQMByteArray", "GetSize", 4}, {"IQMByteArray", "GetDataSize", 5},
    {"IQMByteArray", "GetData", 6}, {"IQMByteArray", "Clear", 7}, {"IQMByteArray", "Expand", 8},
    {"IQMByteArray", "GetBuf", 9}, {"IQMByteArray", "Copy", 10}, {"IQMByteArray", "SetLittleEndian", 11},
    {"IQMByteArray", "IsLittleEndian", 12}, {"IQMByteArray", "WriteBytes", 13},
    {"IQMByteArray", "WriteInt", 14}, {"IQMByteArray", "WriteFloat", 15}, {"IQMByteArray", "WriteBool", 16},
    {"IQMByteArray", "WriteByte", 17}, {"IQMByteArray", "WriteString", 18}, {"IQMByteArray", "ReadBytes", 19},
    {"IQMByteArray", "ReadInt", 20}, {"IQMByteArray", "ReadFloat", 21}, {"IQMByteArray", "ReadBool", 22},
    {"IQMByteArray", "ReadByte", 23}, {"IQMByteArray", "ReadString", 24}, {"IQMByteArray", "GetByte", 25},
    {"IQMByteArray", "SetByte", 26}, {"IQMByteArray", "IsAutoWritePos", 27},
    {"IQMByteArray", "SetAutoWritePos", 28}, {"IQMByteArray", "IsAutoReadPos", 29},
    {"IQMByteArray", "SetAutoReadPos", 30},
    {"IDebugProperty", "AddPropertyInt", 0}, {"IDebugProperty", "AddPropertyUInt", 1},
    {"IDebugProperty", "AddPropertyFloat", 2}, {"IDebugProperty", "AddPropertyBool", 3},
    {"IDebugProperty", "AddPropertyString", 4}, {"IDebugProperty", "AddPropertyJson", 5},
    {"IActivityPass", "Reached", 0}, {"IActivityPass", "Keep", 1},
};

// kExpected has no entries for slots 10, 21, 23, 25 and 42, so CompileScript and the variadic
// overloads are not reached by any listed forwarder. SetAassetManager and GetAassetManager sit
// last among the IQuillmar rows, so this test checks the order of the table as well as its slots.
TEST(CFunctionFaceTest, EveryForwarderReachesTheSlotOfItsName) {
  Doubles doubles;
  std::vector<Route> reached;
// The trailing ellipsis swallows any further columns of a table row, which this expansion does not
// need.
#define QMC_ROUTE(interface, name, forwarder, ...) \
  CallOn(doubles, &forwarder);                   \
  reached.push_back({#interface, #name, doubles.Reached(#interface)});
  // Expands once per table row, in table order: call the forwarder, then record which slot it
  // reached on the double of its interface.
  QMC_ALL_FUNCS(QMC_ROUTE)
#undef QMC_ROUTE
  ASSERT_EQ(reached.size(), 114u);
  // If the count check failed, the assertion stopped the test before this line, so a missing or
  // extra row is reported as a size mismatch rather than as a long vector difference.
  EXPECT_EQ(reached, kExpected);
}

// Each name is looked up twice: through the general lookup taking interface and name, and through
// the per-interface lookup built by token pasting. Both must return the address of the same
// forwarder.
TEST(CFunctionFaceTest, TheLookupAnswersEveryNameOfItsTablesAndNothingElse) {
  int32_t entries = 0;
#define QMC_LOOKUP(interface, name, forwarder, ...)                                            \
  EXPECT_EQ(QueryQuillmarFunc(#interface, #name), reinterpret_cast<void*>(&forwarder)) << #name; \
  EXPECT_EQ(Query##interface##Func(#name), reinterpret_cast<void*>(&forwarder)) << #name;        \
  ++entries;
  // The logger table is added here, so the 119 entries are the 114 of the first test plus five
  // logger rows.
  QMC_ALL_FUNCS(QMC_LOOKUP)
  QMC_IQMLOGGER_FUNCS(QMC_LOOKUP)
#undef QMC_LOOKUP
  EXPECT_EQ(entries, 119);

  // One name pair that must not resolve. Null members are allowed, since the lookup is expected to
  // answer null for them.
  struct Miss {
    const char* interface;
    const char* name;
  };
  // The cases cover a forwarder with no table row, near misses differing only in letter case, a
  // name from the wrong interface, an unknown interface, an overload set's C++ name, empty strings
  // and null pointers.
  const Miss misses[] = {
      {"IQuillmar", "CompileScript"},   // a forwarder, but no table entry
      {"IQuillmar", "CallQMFuncs"},     {"IQuillmar", "setRoot"},      {"iquillmar", "SetRoot"},
      {"IQuillmar", "IntVal"},          // another interface's name
      {"IQMObject", "SetRoot"},         {"IQMLogger", "WriteLog"},     {"IForEach", "Next"},
      {"IQuillmar", "CreateQMObject"},  // an overload set has C names only for its forms
      {"IQuillmar", ""},                {"", "SetRoot"},               {nullptr, "SetRoot"},
      {"IQuillmar", nullptr},           {nullptr, nullptr},
  };
  // Every miss must give null from the general lookup. The streamed text names the failing pair,
  // with null shown as "(null)".
  for (const Miss& miss : misses) {
    EXPECT_EQ(QueryQuillmarFunc(miss.interface, miss.name), nullptr)
        << (miss.interface ? miss.interface : "(null)") << " " << (miss.name ? miss.name : "(null)");
  }
  // The per-interface lookup must also answer null for a null name rather than fail.
  EXPECT_EQ(QueryIQMObjectFunc(nullptr), nullptr);
}

// The C forms of the callbacks take pointers where the C++ ones take
// references, and bool is one byte: both hold for this compiler.
static_assert(sizeof(bool) == 1);
// Checks that the C function-pointer type for RegisterFunction takes the engine as an explicit
// first pointer, followed by the same parameters as the method.
static_assert(std::is_same_v<RegisterFunction_Func, bool (*)(IQuillmar*, const char*, NativeFunc, const char*)>);

// Lines of the custom outputs, with their levels.
struct Lines {
  // Guards kept, because both outputs may deliver lines through the same Keep callback.
  std::mutex lock;
  std::vector<std::string> kept;
  // The custom-output callback. user is the Lines instance passed when the output was made, and
  // each line is stored as the level number, a space, then the text.
  static void Keep(QMLOGGER_LEVEL level, const char* text, void* user) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->kept.push_back(std::to_string(static_cast<int>(level)) + " " + text);
  }
};

// Two custom outputs on one logger must each receive every line. The level is set to DEBUG so the
// Debug line is not filtered out.
TEST(CFunctionFaceTest, LoggerForwardersFormatThroughEveryOutputAtTheirLevels) {
  PlatformLiunx::GetPlatform();
  IQuillmar* engine = CreateQuillmar();
  Lines first;
  Lines second;
  // With the "%m" pattern, the kept text is just the formatted message with no prefix, as the
  // expected lines show.
  ASSERT_TRUE(engine->AddLoggerOutput("cface", engine->CreateLoggerOutputCustom(&Lines::Keep, &first), "%m"));
  ASSERT_TRUE(engine->AddLoggerOutput("cface", engine->CreateLoggerOutputCustom(&Lines::Keep, &second), "%m"));
  ASSERT_TRUE(engine->SetLoggerLevel("cface", QMLOGGER_DEBUG));
  // Here GetLogger is the C form taking the engine, not the interface method, and it returns the
  // logger that the forwarders below use.
  IQMLogger* logger = GetLogger(engine, "cface", false);
  ASSERT_NE(logger, nullptr);
  // The format and arguments are expanded as printf does: "%s %d %.1f" with "text", 7 and 2.5
  // gives "text 7 2.5", kept at level 3.
  IQMLogger_Warn(logger, "%s %d %.1f", "text", 7, 2.5);
  IQMLogger_Debug(logger, "d%d", 5);
  IQMLogger_Info(logger, "i%d", 4);
  IQMLogger_Error(logger, "e%d", 2);
  IQMLogger_Fatal(logger, "f%d", 1);
  // Per the expected lines, the levels come out as Warn 3, Debug 5, Info 4, Error 2 and Fatal 1.
  const std::vector<std::string> expected = {"3 text 7 2.5", "5 d5", "4 i4", "2 e2", "1 f1"};
  EXPECT_EQ(first.kept, expected);
  EXPECT_EQ(second.kept, expected);
  // Destruction must succeed with both custom outputs still attached.
  EXPECT_TRUE(DestroyQuillmar(engine));
}

// The module directory is linked into the engine root before the fixture starts, so the script's
// import can find the ext modules.
class CModuleTest : public EngineFixture {
 protected:
  void SetUp() override {
    // Ignoring the error lets the test run when the link already exists from an earlier run.
    std::error_code ignored;
    std::filesystem::create_directory_symlink(std::string(QM_FIXTURE_MODULE_DIR) + "/ext", root + "ext", ignored);
    EngineFixture::SetUp();
  }
  // Fetches an entry point from the already loaded fixture module, or null when it is not loaded.
  template <typename T>
  static T Entry(const char* name) {
    // RTLD_NOLOAD only returns a handle if the library is already loaded, so the test never loads
    // the module itself.
    void* library = ::dlopen(QM_FIXTURE_MODULE_DIR "/ext/libQMFixCFace.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    // The symbol stays valid after the close below only while someone else, the engine or held,
    // still keeps the library loaded.
    void* entry = ::dlsym(library, name);
    ::dlclose(library);
    return reinterpret_cast<T>(entry);
  }
};

TEST_F(CModuleTest, AModuleWrittenInCRegistersAFunctionAndAClassThroughTheFace) {
  // twice(21) prints 42. The first Counter adds 2, 3 and then 4, printing 9. A second Counter
  // adding 1 prints 1, showing each object keeps its own state. Calling twice with no argument
  // throws an ArgumentException, which is caught and printed with its stack line.
  ASSERT_EQ(LoadAndLink({{"app.qm",
                          "import QMFixCFace.code;\n"
                          "function main() {\n"
                          "  print QMFixCFace::twice(21);\n"
                          "  var c = new QMFixCFace::Counter();\n"
                          "  c.add(2, 3);\n"
                          "  print c.add(4);\n"
                          "  var d = new QMFixCFace::Counter();\n"
                          "  print d.add(1);\n"
                          "  try { QMFixCFace::twice(); } catch (e) { print e; }\n"
                          "}\n"}}),
            "");
  const std::string out = Run("main");
  // An empty string from LoadAndLink above means loading and linking gave no errors. This line
  // checks the printed output exactly, including the location line of the caught exception.
  EXPECT_EQ(out, "42\n9\n1\nArgumentException: twice needs an int\nat main [app.qm:9]\n");
  // Held here too, so the counts outlive the engine's own hold.
  void* held = ::dlopen(QM_FIXTURE_MODULE_DIR "/ext/libQMFixCFace.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(held, nullptr);
  auto inits = Entry<int (*)()>("QmCFaceInits");
  auto released = Entry<int (*)()>("QmCFaceReleased");
  ASSERT_NE(inits, nullptr);
  ASSERT_NE(released, nullptr);
  // The script's two Counter objects are already counted in inits but not yet in released.
  // Subtracting 2 sets both baselines to before those objects: with inits 5 and released 3 here,
  // initsBefore is 3 and released must reach 5.
  const int initsBefore = inits() - 2;
  const int releasedBefore = released();
  // Destroying the engine must run the release hook of every object it still holds.
  DropEngine();
  // Every object's state freed by its release hook by the time the engine
  // is gone.
  EXPECT_EQ(released() - releasedBefore, inits() - initsBefore);
  // At least the two Counter objects made by the script must have been released.
  EXPECT_GE(released() - releasedBefore, 2);
  ::dlclose(held);
}

}  // namespace QM_FILE_ID
}  // namespace
