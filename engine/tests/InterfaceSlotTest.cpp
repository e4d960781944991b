// Pins the vtable layout of every interface that crosses a deliverable
// boundary. Modules built separately call these operations by slot index, so
// moving, inserting or retyping a declaration must fail here. How a slot is
// read from a member pointer is told in VtableSlots.h.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ILogger.h"
#include "IQMByteArray.h"
#include "IQMObject.h"
#include "IQuillmar.h"
#include "QMDefine.h"
#include "QMModule.h"
#include "VtableSlots.h"

namespace {
namespace QM_FILE_ID {

// Every interface is one vtable pointer and nothing else, abstract, and
// deletable through the interface exactly when it has destructor slots.
template <typename Interface, bool deletedThroughInterface>
constexpr bool IsSlotOnlyInterface() {
  // Each clause pins part of the layout a separately built module relies on. Polymorphic and
  // abstract means a vtable and no instances of the interface itself. Size and alignment equal to
  // one pointer mean no data members, so the vtable pointer is the whole object. The last two
  // clauses tie destruction to the flag. With true, the interface has a virtual destructor and can
  // be destroyed, which puts two destructor entries ahead of its operations. With false it has
  // neither, so its first operation sits at slot 0.
  return std::is_polymorphic_v<Interface> && std::is_abstract_v<Interface> &&
         sizeof(Interface) == sizeof(void*) && alignof(Interface) == alignof(void*) &&
         std::has_virtual_destructor_v<Interface> == deletedThroughInterface &&
         std::is_destructible_v<Interface> == deletedThroughInterface;
}

// False for these nine: none may be deleted through the interface, so each of their slot tests
// below starts its rows at slot 0.
static_assert(IsSlotOnlyInterface<IQuillmar, false>());
static_assert(IsSlotOnlyInterface<IQMObject, false>());
static_assert(IsSlotOnlyInterface<IQMObjectList, false>());
static_assert(IsSlotOnlyInterface<IClassObject, false>());
static_assert(IsSlotOnlyInterface<IGCList, false>());
static_assert(IsSlotOnlyInterface<IActivityPass, false>());
static_assert(IsSlotOnlyInterface<IDebugProperty, false>());
static_assert(IsSlotOnlyInterface<IQMByteArray, false>());
static_assert(IsSlotOnlyInterface<ILogger, false>());
// True for these three, so each of their slot tests starts at slot 2, after the destructor pair.
static_assert(IsSlotOnlyInterface<IQMException, true>());
static_assert(IsSlotOnlyInterface<IForEach, true>());
static_assert(IsSlotOnlyInterface<ILoggerOutput, true>());
// IQMLogger names the same type as ILogger, so the ILogger slot test below pins both names at
// once.
static_assert(std::is_same_v<IQMLogger, ILogger>);

// Numbers that cross the boundary by value.
static_assert(sizeof(QMOBJECT_TYPE) == 4 && sizeof(QMLOGGER_LEVEL) == 4 &&
              sizeof(QUILLMAR_STATE) == 4 && sizeof(LOGGER_LEVEL) == 4);
// The values are pinned as well as the size. A module built against the header compares the
// numbers it receives, so inserting a type before QM_TYPE_STRING would turn its 4 into 5, and such
// a module would misread every value of the shifted types.
static_assert(QM_TYPE_NULL == 0 && QM_TYPE_INT == 1 && QM_TYPE_FLOAT == 2 && QM_TYPE_BOOL == 3 &&
              QM_TYPE_STRING == 4 && QM_TYPE_CLASS_OBJECT == 5 && QM_TYPE_FUNCTION == 6 &&
              QM_TYPE_UINT == 7 && QM_TYPE_LONG == 8);
// Logger levels start at 1, not 0, and rise from fatal to debug.
static_assert(QMLOGGER_FATAL == 1 && QMLOGGER_ERROR == 2 && QMLOGGER_WARN == 3 &&
              QMLOGGER_INFO == 4 && QMLOGGER_DEBUG == 5);
static_assert(QUILLMAR_STATE_LINKED == 0 && QUILLMAR_STATE_DESTROY == 1);

// The extraction itself: destructor entries shift later slots, and a
// non-virtual function never passes for a slot.
struct SlotSample {
  // A virtual destructor takes two entries, slots 0 and 1, which pushes First to 2 and Second to
  // 3.
  virtual ~SlotSample() = default;
  virtual void First() {}
  virtual void Second() {}
  // Present so the test shows SlotOf returns kNotVirtual for it rather than mistaking it for some
  // slot number.
  void NotVirtual() {}
};

// The tables below are only as good as SlotOf, so it is checked first on a type whose layout is
// known, destructor pair included.
TEST(InterfaceSlotTest, ExtractsSlotsOfVirtualFunctionsOnly) {
  EXPECT_EQ(SlotOf(&SlotSample::First), 2);
  EXPECT_EQ(SlotOf(&SlotSample::Second), 3);
  EXPECT_EQ(SlotOf(&SlotSample::NotVirtual), kNotVirtual);
}

// The engine interface a host calls into. Its 62 operations fill slots 0 to 61, and, as its false
// flag above requires, no destructor entries come first.
TEST(InterfaceSlotTest, IQuillmar) {
  using Q = IQuillmar;
  using Obj = IQMObject;
  // Overloads share a name, so each row gives the full function type to pick one member pointer.
  // The table pins, for example, the four CallQMFunc overloads to 21 to 24 and the eight
  // CreateQMObject overloads to 34 to 41. The two trailing numbers are the first row's slot and
  // one past the last, 0 and 62 here.
  ExpectSlots<IQuillmar>(
      {
          SLOT_ROW(Q, SetDebugPort, void(int32_t), 0),
          SLOT_ROW(Q, SetRoot, void(const char*), 1),
          SLOT_ROW(Q, SetYoungGcTime, void(uint32_t), 2),
          SLOT_ROW(Q, SetFullGCTime, void(uint32_t), 3),
          SLOT_ROW(Q, SetSmallGCTime, void(uint32_t), 4),
          SLOT_ROW(Q, SetMemeryOptimizeLevel, void(uint32_t), 5),
          SLOT_ROW(Q, SetAassetManager, void(void*), 6),
          SLOT_ROW(Q, GetAassetManager, void*(), 7),
          SLOT_ROW(Q, GetRoot, const char*(), 8),
          SLOT_ROW(Q, GetVersion, const char*(), 9),
          SLOT_ROW(Q, CompileScript, bool(const char*, const char*, const char*), 10),
          SLOT_ROW(Q, LoadScript, bool(const char*), 11),
          SLOT_ROW(Q, LinkScript, bool(), 12),
          SLOT_ROW(Q, RegisterFunction, bool(const char*, NativeFunc, const char*), 13),
          SLOT_ROW(Q, RegisterGCFunc, bool(GCCallback), 14),
          SLOT_ROW(Q, RegisterStateChangeFunc, bool(StateChangeCallback), 15),
          SLOT_ROW(Q, RegisterQMClass,
                   bool(const char*, NativeClassFunc, NativeClassRelease, const char*), 16),
          SLOT_ROW(Q, RegisterQMClassFunc, bool(const char*, const char*, NativeClassFunc, bool), 17),
          SLOT_ROW(Q, RegisterQMClassBracketFunc, bool(const char*, NativeClassFunc), 18),
          SLOT_ROW(Q, RegisterQMClassGCFunc, bool(const char*, NativeClassGCFunc), 19),
          SLOT_ROW(Q, RegisterQMClassDebugFunc, bool(const char*, NativeClassDebugFunc), 20),
          SLOT_ROW(Q, CallQMFunc, Obj*(const char*, int32_t, ...), 21),
          SLOT_ROW(Q, CallQMFunc, Obj*(const char*, Obj**, int32_t), 22),
          SLOT_ROW(Q, CallQMFunc, Obj*(Obj*, int32_t, ...), 23),
          SLOT_ROW(Q, CallQMFunc, Obj*(Obj*, Obj**, int32_t), 24),
          SLOT_ROW(Q, CallQMClassFunc, Obj*(Obj*, const char*, int32_t, ...), 25),
          SLOT_ROW(Q, CallQMClassFunc, Obj*(Obj*, const char*, Obj**, int32_t), 26),
          SLOT_ROW(Q, SetQMClassProperty, bool(Obj*, const char*, Obj*, int32_t), 27),
          SLOT_ROW(Q, GetQMClassProperty, Obj*(Obj*, const char*, int32_t), 28),
          SLOT_ROW(Q, ThreadBegin, int32_t(), 29),
          SLOT_ROW(Q, ThreadEnd, void(int32_t), 30),
          SLOT_ROW(Q, ThreadBlockingModeBegin, int32_t(), 31),
          SLOT_ROW(Q, ThreadKernelModeBegin, int32_t(), 32),
          SLOT_ROW(Q, ThreadModeEnd, void(int32_t), 33),
          SLOT_ROW(Q, CreateQMObject, Obj*(), 34),
          SLOT_ROW(Q, CreateQMObject, Obj*(int32_t), 35),
          SLOT_ROW(Q, CreateQMObject, Obj*(uint32_t), 36),
          SLOT_ROW(Q, CreateQMObject, Obj*(int64_t), 37),
          SLOT_ROW(Q, CreateQMObject, Obj*(float), 38),
          SLOT_ROW(Q, CreateQMObject, Obj*(const char*), 39),
          SLOT_ROW(Q, CreateQMObject, Obj*(bool), 40),
          SLOT_ROW(Q, CreateQMObject, Obj*(const char*, int32_t), 41),
          SLOT_ROW(Q, CreateQMClassObject, Obj*(const char*, int32_t, ...), 42),
          SLOT_ROW(Q, CreateQMClassObject, Obj*(const char*, Obj**, int32_t), 43),
          SLOT_ROW(Q, CreateQMClassObject, Obj*(IClassObject*), 44),
          SLOT_ROW(Q, CloneQMObject, Obj*(Obj*), 45),
          SLOT_ROW(Q, ReleaseQMObject, void(Obj*), 46),
          SLOT_ROW(Q, FindClass, int32_t(const char*), 47),
          SLOT_ROW(Q, ReadLockQMClsObject, int32_t(IClassObject*), 48),
          SLOT_ROW(Q, ReadUnlockQMClsObject, void(IClassObject*, int32_t), 49),
          SLOT_ROW(Q, WriteLockQMClsObject, bool(IClassObject*), 50),
          SLOT_ROW(Q, WriteUnlockQMClsObject, void(IClassObject*), 51),
          SLOT_ROW(Q, CreateException, IQMException*(const char*, const char*), 52),
          SLOT_ROW(Q, RegisterGlobeCache, int32_t(const char*, void*), 53),
          SLOT_ROW(Q, GetGlobeCache, void*(int32_t), 54),
          SLOT_ROW(Q, GetLogger, ILogger*(const char*, bool), 55),
          SLOT_ROW(Q, CreateLoggerOutputFile, void*(const char*, const char*, const char*), 56),
          SLOT_ROW(Q, CreateLoggerOutputConsole, void*(), 57),
          SLOT_ROW(Q, CreateLoggerOutputCustom, void*(CustomLogCallback, void*), 58),
          SLOT_ROW(Q, AddLoggerOutput, bool(const char*, void*, const char*), 59),
          SLOT_ROW(Q, SetLoggerLevel, bool(const char*, QMLOGGER_LEVEL), 60),
          SLOT_ROW(Q, RegisterActivityFunc, bool(ActivityCallback), 61),
      },
      0, 62);
}

// Value accessors: the const in each row's type is part of the signature the row names.
TEST(InterfaceSlotTest, IQMObject) {
  using O = IQMObject;
  // Nine slots, 0 to 8; PaintBlack is the only one without const.
  ExpectSlots<IQMObject>(
      {
          SLOT_ROW(O, Type, int32_t() const, 0),
          SLOT_ROW(O, BoolVal, bool() const, 1),
          SLOT_ROW(O, IntVal, int32_t() const, 2),
          SLOT_ROW(O, LongVal, int64_t() const, 3),
          SLOT_ROW(O, FloatVal, float() const, 4),
          SLOT_ROW(O, StringVal, const char*() const, 5),
          SLOT_ROW(O, BytesVal, const char*(int32_t&) const, 6),
          SLOT_ROW(O, ClassObjValue, IClassObject*() const, 7),
          SLOT_ROW(O, PaintBlack, void(), 8),
      },
      0, 9);
}

TEST(InterfaceSlotTest, IQMObjectList) {
  using L = IQMObjectList;
  // Three slots. Both getters take an unsigned index, while Size returns a signed count.
  ExpectSlots<IQMObjectList>(
      {
          SLOT_ROW(L, GetQMObject, IQMObject*(uint32_t), 0),
          SLOT_ROW(L, GetBlackQMObject, IQMObject*(uint32_t), 1),
          SLOT_ROW(L, Size, int32_t(), 2),
      },
      0, 3);
}

TEST(InterfaceSlotTest, IClassObject) {
  using C = IClassObject;
  ExpectSlots<IClassObject>(
      {
          SLOT_ROW(C, SetUserParm, void(void*), 0),
          SLOT_ROW(C, GetUserParm, void*(), 1),
          SLOT_ROW(C, GetQMClassName, const char*(), 2),
          SLOT_ROW(C, GetQMClassIndex, int32_t(), 3),
          SLOT_ROW(C, FindFunc, bool(const char*), 4),
      },
      0, 5);
}

// A one-operation interface still has its slot and parameter type pinned, since any added
// declaration before it would move it.
TEST(InterfaceSlotTest, IGCList) {
  ExpectSlots<IGCList>({SLOT_ROW(IGCList, AddQMObject, void(IQMObject*), 0)}, 0, 1);
}

TEST(InterfaceSlotTest, IActivityPass) {
  ExpectSlots<IActivityPass>({SLOT_ROW(IActivityPass, Reached, bool(IClassObject*), 0),
                              SLOT_ROW(IActivityPass, Keep, void(IClassObject*), 1)},
                             0, 2);
}

// Slots 0 and 1 are the complete and deleting destructor.
TEST(InterfaceSlotTest, IQMException) {
  using E = IQMException;
  // Rows run from 2 up to 5 because the destructor pair keeps 0 and 1, which the true flag in
  // IsSlotOnlyInterface guarantees.
  ExpectSlots<IQMException>(
      {
          SLOT_ROW(E, AddExceptionStack, void(const char*, const char*, int32_t), 2),
          SLOT_ROW(E, GetException, const char*(), 3),
          SLOT_ROW(E, GetAllException, const char*(), 4),
      },
      2, 5);
}

// Slots 0 and 1 are the complete and deleting destructor.
TEST(InterfaceSlotTest, IForEach) {
  using F = IForEach;
  // Same shape as IQMException: five operations at 2 to 6, behind the destructor pair.
  ExpectSlots<IForEach>(
      {
          SLOT_ROW(F, Next, bool(), 2),
          SLOT_ROW(F, Del, bool(), 3),
          SLOT_ROW(F, End, bool(bool), 4),
          SLOT_ROW(F, GetKey, IQMObject*(), 5),
          SLOT_ROW(F, GetValue, IQMObject*(), 6),
      },
      2, 7);
}

TEST(InterfaceSlotTest, IDebugProperty) {
  using D = IDebugProperty;
  // The five AddProperty overloads differ only in the value's type and take slots 0 to 4 in the
  // order int32_t, uint32_t, float, bool, const char*. AddPropertyJson has the same parameters as
  // the last of them, so only its name and slot 5 keep it apart.
  ExpectSlots<IDebugProperty>(
      {
          SLOT_ROW(D, AddProperty, void(const char*, int32_t), 0),
          SLOT_ROW(D, AddProperty, void(const char*, uint32_t), 1),
          SLOT_ROW(D, AddProperty, void(const char*, float), 2),
          SLOT_ROW(D, AddProperty, void(const char*, bool), 3),
          SLOT_ROW(D, AddProperty, void(const char*, const char*), 4),
          SLOT_ROW(D, AddPropertyJson, void(const char*, const char*), 5),
      },
      0, 6);
}

TEST(InterfaceSlotTest, IQMByteArray) {
  using B = IQMByteArray;
  // The longest table after IQuillmar: 31 operations at 0 to 30. The Read rows with reference
  // parameters pin those references as part of the signature, not only the return type.
  ExpectSlots<IQMByteArray>(
      {
          SLOT_ROW(B, SetWritePos, bool(uint32_t), 0),
          SLOT_ROW(B, GetWritePos, uint32_t(), 1),
          SLOT_ROW(B, SetReadPos, bool(uint32_t), 2),
          SLOT_ROW(B, GetReadPos, uint32_t(), 3),
          SLOT_ROW(B, GetSize, uint32_t(), 4),
          SLOT_ROW(B, GetDataSize, uint32_t(), 5),
          SLOT_ROW(B, GetData, char*(), 6),
          SLOT_ROW(B, Clear, void(), 7),
          SLOT_ROW(B, Expand, bool(uint32_t), 8),
          SLOT_ROW(B, GetBuf, char*(), 9),
          SLOT_ROW(B, Copy, bool(IQMByteArray*, uint32_t, uint32_t, uint32_t), 10),
          SLOT_ROW(B, SetLittleEndian, void(bool), 11),
          SLOT_ROW(B, IsLittleEndian, bool(), 12),
          SLOT_ROW(B, WriteBytes, bool(const char*, uint32_t), 13),
          SLOT_ROW(B, WriteInt, bool(int32_t), 14),
          SLOT_ROW(B, WriteFloat, bool(float), 15),
          SLOT_ROW(B, WriteBool, bool(bool), 16),
          SLOT_ROW(B, WriteByte, bool(char), 17),
          SLOT_ROW(B, WriteString, bool(const char*), 18),
          SLOT_ROW(B, ReadBytes, const char*(uint32_t), 19),
          SLOT_ROW(B, ReadInt, bool(int32_t&), 20),
          SLOT_ROW(B, ReadFloat, bool(float&), 21),
          SLOT_ROW(B, ReadBool, bool(bool&), 22),
          SLOT_ROW(B, ReadByte, bool(char&), 23),
          SLOT_ROW(B, ReadString, const char*(), 24),
          SLOT_ROW(B, GetByte, bool(uint32_t, char&), 25),
          SLOT_ROW(B, SetByte, bool(uint32_t, char), 26),
          SLOT_ROW(B, IsAutoWritePos, bool(), 27),
          SLOT_ROW(B, SetAutoWritePos, void(bool), 28),
          SLOT_ROW(B, IsAutoReadPos, bool(), 29),
          SLOT_ROW(B, SetAutoReadPos, void(bool), 30),
      },
      0, 31);
}

TEST(InterfaceSlotTest, ILogger) {
  // Every logging call is variadic. Its slot is pinned like any other, with the ellipsis part of
  // the row's type.
  ExpectSlots<ILogger>(
      {
          SLOT_ROW(ILogger, Debug, void(const char*, ...), 0),
          SLOT_ROW(ILogger, Info, void(const char*, ...), 1),
          SLOT_ROW(ILogger, Warn, void(const char*, ...), 2),
          SLOT_ROW(ILogger, Error, void(const char*, ...), 3),
          SLOT_ROW(ILogger, Fatal, void(const char*, ...), 4),
      },
      0, 5);
}

// Slots 0 and 1 are the complete and deleting destructor.
TEST(InterfaceSlotTest, ILoggerOutput) {
  // One operation at slot 2, behind the destructor pair. Its LOGGER_LEVEL parameter is pinned as 4
  // bytes above.
  ExpectSlots<ILoggerOutput>(
      {SLOT_ROW(ILoggerOutput, OutputLog, void(LOGGER_LEVEL, const char*), 2)}, 2, 3);
}

// The C entries keep their exact signatures: hosts and the engine resolve
// them by name and call them through these pointer types.
static_assert(std::is_same_v<decltype(&CreateQuillmar), IQuillmar* (*)()>);
// Hosts read the bool: c_host expects false while a thread is still attached and for null, and
// true once the engine is freed.
static_assert(std::is_same_v<decltype(&DestroyQuillmar), bool (*)(IQuillmar*)>);
// The lookup the C face and hosts go through. Its alias is what callers cast to, so the
// declaration must keep exactly that type.
static_assert(std::is_same_v<decltype(&QueryQuillmarFunc), QueryQuillmarFuncType>);
static_assert(std::is_same_v<decltype(&Quillmar_GetVersion), QuillmarGetVersionFunc>);
// The module initialiser has a second form with the _C suffix. Each must keep the pointer type its
// own alias names.
static_assert(std::is_same_v<decltype(&Quillmar_InitQMModule), QuillmarInitQMModuleFunc>);
static_assert(std::is_same_v<decltype(&Quillmar_InitQMModule_C), QuillmarInitQMModuleCFunc>);

}  // namespace QM_FILE_ID
}  // namespace
