// The clock functions "time", "mtime" and "GetMillSecond", and "Time": a
// broken-down local time that scripts read and set field by field, turn back
// into seconds, format and parse.
//
// A Time's state is one struct tm, kept exactly as the last operation left
// it: setters store values unchecked, and only time() normalises the record
// (mktime carries out-of-range fields and recomputes the day of week and of
// year in place). Looking at an object changes nothing: the debug hook
// normalises a copy.
//
// Seconds are 64-bit time_t inside (an initialiser given a long keeps all its
// bits); the seconds scripts get from time() stay a uint, as the language
// promises. localtime_r, not localtime: script threads share no static
// record.
//
// Locking: the getters and strftime only read the record and run under the
// shared lock word; the setters, time() (which normalises the record in
// place) and strptime write it and run under the exclusive one, so a call
// that meets another thread's write is refused with the sync exception and
// no reader ever sees a record half written.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "Platform.h"
#include "QMExtend.h"

namespace {
namespace QM_FILE_ID {

constexpr size_t kFormatBuffer = 256;  // strftime's result holds at most 255 bytes

std::tm* StateOf(IClassObject* self) { return self != nullptr ? static_cast<std::tm*>(self->GetUserParm()) : nullptr; }

// The local time of seconds; the current local time when seconds cannot be
// broken down.
std::tm LocalTimeOf(time_t seconds) {
  std::tm record{};
  if (localtime_r(&seconds, &record) != nullptr) return record;
  const time_t now = std::time(nullptr);
  localtime_r(&now, &record);
  return record;
}

// ---- clocks ----

IQMObject* QM_Time(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(static_cast<uint32_t>(std::time(nullptr)));
}

IQMObject* QM_MilliTime(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return engine->CreateQMObject(static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000);
}

IQMObject* QM_GetMillSecond(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(static_cast<uint32_t>(Platform::m_pThis->GetTickCount()));
}

constexpr NativeFunctionEntry kClockFunctions[] = {
    {"time", &QM_Time},
    {"mtime", &QM_MilliTime},
    {"GetMillSecond", &QM_GetMillSecond},
};

// ---- the class ----

IQMObject* QMTime_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const IQMObject* seconds = args.GetQMObject(0);
  std::tm record{};
  if (seconds == nullptr) {
    record = LocalTimeOf(std::time(nullptr));
  } else {
    const int64_t value = seconds->Type() == QM_TYPE_LONG ? seconds->LongVal() : seconds->AnyTypeToLong();
    record = LocalTimeOf(static_cast<time_t>(value));
  }
  self->SetUserParm(new std::tm(record));
  return nullptr;
}

void QMTime_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete StateOf(self);
  self->SetUserParm(nullptr);
}

// The fields scripts read and set, by name.
struct TimeField {
  const char* name;
  int std::tm::*field;
};

constexpr TimeField kFields[] = {
    {"year", &std::tm::tm_year}, {"mon", &std::tm::tm_mon}, {"mday", &std::tm::tm_mday},
    {"hour", &std::tm::tm_hour}, {"min", &std::tm::tm_min}, {"sec", &std::tm::tm_sec},
    {"wday", &std::tm::tm_wday}, {"yday", &std::tm::tm_yday},
};

// The getter and setter of field number Index of kFields.
template <size_t Index>
IQMObject* GetField(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const std::tm* record = StateOf(self);
  if (record == nullptr) return nullptr;
  return engine->CreateQMObject(static_cast<int32_t>(record->*kFields[Index].field));
}

template <size_t Index>
IQMObject* SetField(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  std::tm* record = StateOf(self);
  if (record != nullptr && args.GetQMObject(0) != nullptr) record->*kFields[Index].field = ArgCoercedInt(args, 0);
  return nullptr;
}

IQMObject* QMTime_GetTime(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  std::tm* record = StateOf(self);
  if (record == nullptr) return nullptr;
  return engine->CreateQMObject(static_cast<uint32_t>(std::mktime(record)));
}

IQMObject* QMTime_strftime(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const std::tm* record = StateOf(self);
  const char* format = ArgText(args, 0);
  if (record == nullptr || format == nullptr) return nullptr;
  char text[kFormatBuffer] = {};
  // 0 both for an empty result and for one that does not fit: "" either way.
  if (std::strftime(text, sizeof(text), format, record) == 0) text[0] = '\0';
  return engine->CreateQMObject(static_cast<const char*>(text));
}

IQMObject* QMTime_strptime(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  std::tm* record = StateOf(self);
  const char* text = ArgText(args, 0);
  const char* format = ArgText(args, 1);
  if (record != nullptr && text != nullptr && format != nullptr) (void)strptime(text, format, record);
  return nullptr;
}

bool QMTime_Debug(IClassObject* self, IDebugProperty* out) {
  const std::tm* record = StateOf(self);
  if (record == nullptr) return false;
  for (const TimeField& field : kFields) out->AddProperty(field.name, static_cast<int32_t>(record->*field.field));
  std::tm copy = *record;
  out->AddProperty("time", static_cast<uint32_t>(std::mktime(&copy)));
  return true;
}

constexpr NativeMethodEntry kMethods[] = {
    {"year", &GetField<0>, false},     {"mon", &GetField<1>, false},       {"mday", &GetField<2>, false},
    {"hour", &GetField<3>, false},     {"min", &GetField<4>, false},       {"sec", &GetField<5>, false},
    {"wday", &GetField<6>, false},     {"yday", &GetField<7>, false},      {"setYear", &SetField<0>, true},
    {"setMon", &SetField<1>, true},    {"setMDay", &SetField<2>, true},    {"setHour", &SetField<3>, true},
    {"setMin", &SetField<4>, true},    {"setSec", &SetField<5>, true},     {"setWDay", &SetField<6>, true},
    {"setYDay", &SetField<7>, true},   {"time", &QMTime_GetTime, true},    {"strftime", &QMTime_strftime, false},
    {"strptime", &QMTime_strptime, true},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterTime(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  RegisterFunctions(engine, kClockFunctions, nullptr);
  (void)engine->RegisterQMClass("Time", &QMTime_Init, &QMTime_Release, nullptr);
  RegisterMethods(engine, "Time", kMethods);
  (void)engine->RegisterQMClassDebugFunc("Time", &QMTime_Debug);
}
