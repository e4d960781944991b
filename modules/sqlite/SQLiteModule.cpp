// The SQLite module: the script class "SQLite", one SQLiteConnect per object.
//
// Calls on one object from several threads are serialised by the object's
// call lock, held for the whole native call (prepare, bind and step; or one
// getter). A thread that finds it taken waits in the engine's blocking mode,
// so a full collection never waits for it while the holder runs script (the
// Array's "size" and "get") or makes objects.
//
// Parameters: a script null, an absent value, a function, an object of any
// class but "ByteArray" and an empty ByteArray bind SQL NULL; a uint binds its
// unsigned value. "getValue" of an integer answers an int when the value fits
// 32 bits and a long otherwise.
//
// A failed call changes nothing: one that raises or answers false leaves
// every argument as it was and no statement behind, so "next" then runs
// nothing. A ByteArray with auto-read on has its bound bytes marked read
// (both cursors 0) only once its statement ran with them: for "update" when
// its step ran; for "query" at the first "next" whose step gives a row or
// the end, and only if the ByteArray still holds what was bound (the script
// may have used it since). Until then the query keeps a handle to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "QMModule.h"
#include "SQLiteConnect.h"

namespace {

constexpr int32_t kColumnBlob = 4;
constexpr int32_t kColumnFloat = 2;
constexpr int32_t kColumnInteger = 1;

// A ByteArray a query bound with auto-read on, waiting for the query's first
// step: a handle of our own, which keeps it alive and where the collector
// sees it, and its cursors as bound.
struct AwaitingBytes {
  IQMObject* handle;
  uint32_t readPos;
  uint32_t writePos;
};

// The native state of a "SQLite" object. awaiting is used under the
// connection's call lock; it is empty unless the current statement is a
// query whose first step has not yet run.
struct SQLiteState {
  SQLiteState(const char* fileName, int32_t busyTimeout) : connect(fileName, busyTimeout) {}

  SQLiteConnect connect;
  std::vector<AwaitingBytes> awaiting;  // handles owned here
};

SQLiteState* StateOf(IClassObject* self) {
  return self != nullptr ? static_cast<SQLiteState*>(self->GetUserParm()) : nullptr;
}

SQLiteConnect* ConnectOf(IClassObject* self) {
  SQLiteState* state = StateOf(self);
  return state != nullptr ? &state->connect : nullptr;
}

// The module's integer coercion: int and uint as they are, float truncated,
// bool 0 or 1, a string through atoi, a long cut to its low 32 bits.
int32_t IntOf(IQMObject* value) {
  if (value == nullptr) return 0;
  if (value->Type() == QM_TYPE_STRING) return std::atoi(value->StringVal());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->AnyTypeToLong())));
}

bool IsClass(IQMObject* value, const char* name) {
  if (value == nullptr || value->Type() != QM_TYPE_CLASS_OBJECT || value->ClassObjValue() == nullptr) return false;
  const char* className = value->ClassObjValue()->GetQMClassName();
  return className != nullptr && std::string_view(className) == name;
}

// Holds an object's call lock for one native call.
class CallScope {
 public:
  CallScope(IQuillmar* engine, SQLiteConnect& connect) : m_lock(connect.CallLock()) {
    if (m_lock.try_lock()) return;
    const int32_t mode = engine->ThreadBlockingModeBegin();
    m_lock.lock();
    engine->ThreadModeEnd(mode);
  }
  ~CallScope() { m_lock.unlock(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::mutex& m_lock;
};

// A ByteArray whose bound bytes a statement used: they count as read (the
// caller holds its write lock).
void CountAsRead(IQMByteArray& bytes) {
  bytes.SetReadPos(0);
  bytes.SetWritePos(0);
}

// Drops the ByteArrays awaiting a query's first step, as they are: the
// statement they were bound to is gone or replaced.
void ForgetAwaiting(IQuillmar* engine, SQLiteState& state) {
  for (const AwaitingBytes& awaiting : state.awaiting) engine->ReleaseQMObject(awaiting.handle);
  state.awaiting.clear();
}

// The query's first step ran with the awaiting ByteArrays' bytes: each of
// them that still holds what was bound (its cursors where they were) counts
// them as read. One that another thread holds at this moment is in use, and
// is left as it is.
void MarkAwaitingRead(IQuillmar* engine, SQLiteState& state) {
  for (const AwaitingBytes& awaiting : state.awaiting) {
    IClassObject* object = awaiting.handle->ClassObjValue();
    if (object == nullptr || !engine->WriteLockQMClsObject(object)) continue;
    auto* bytes = static_cast<IQMByteArray*>(object->GetUserParm());
    if (bytes != nullptr && bytes->GetReadPos() == awaiting.readPos && bytes->GetWritePos() == awaiting.writePos) {
      CountAsRead(*bytes);
    }
    engine->WriteUnlockQMClsObject(object);
  }
  ForgetAwaiting(engine, state);
}

// The ByteArrays a call has write-locked, unlocked in the order taken, and
// those of them whose bound bytes count as read once their statement ran
// (auto-read on). Until then no cursor moves: a call that fails (a busy or
// locked database, a constraint, a refused lock at a later parameter) leaves
// every ByteArray as it was, so the same call can be made again.
class LockedByteArrays {
 public:
  explicit LockedByteArrays(IQuillmar* engine) : m_engine(engine) {}
  ~LockedByteArrays() {
    for (IClassObject* object : m_locked) m_engine->WriteUnlockQMClsObject(object);
  }
  LockedByteArrays(const LockedByteArrays&) = delete;
  LockedByteArrays& operator=(const LockedByteArrays&) = delete;

  bool Lock(IClassObject* object) {
    if (!m_engine->WriteLockQMClsObject(object)) return false;
    m_locked.push_back(object);
    return true;
  }
  // value is the argument handle that gave bytes.
  void ReadOnSuccess(IQMObject* value, IQMByteArray* bytes) {
    m_bound.push_back({value, bytes, bytes->GetReadPos(), bytes->GetWritePos()});
  }
  // An update's step ran: the bound bytes are consumed.
  void MarkRead() {
    for (const Bound& bound : m_bound) CountAsRead(*bound.bytes);
  }
  // A query is ready: its bound ByteArrays wait in awaiting for its first
  // step. One that no handle can be had for is never marked read.
  void AwaitFirstStep(std::vector<AwaitingBytes>& awaiting) {
    for (const Bound& bound : m_bound) {
      if (IQMObject* handle = m_engine->CloneQMObject(bound.value); handle != nullptr) {
        awaiting.push_back({handle, bound.readPos, bound.writePos});
      }
    }
  }

 private:
  struct Bound {
    IQMObject* value;     // the caller's handle, alive for the call
    IQMByteArray* bytes;  // of a ByteArray in m_locked, still locked
    uint32_t readPos;
    uint32_t writePos;
  };

  IQuillmar* m_engine;
  std::vector<IClassObject*> m_locked;
  std::vector<Bound> m_bound;
};

// Handles fetched from an Array for one call, released with it.
class FetchedValues {
 public:
  explicit FetchedValues(IQuillmar* engine) : m_engine(engine) {}
  ~FetchedValues() {
    for (IQMObject* value : values) {
      if (value != nullptr) m_engine->ReleaseQMObject(value);
    }
  }
  std::vector<IQMObject*> values;

 private:
  IQuillmar* m_engine;
};

IQMException* TooFewValues(IQuillmar* engine, int32_t needed, int32_t given) {
  char message[128];
  std::snprintf(message, sizeof message, "sql requires %d param.but now only %d", needed, given);
  return engine->CreateException("QMSQLiteException", message);
}

// Binds one value to parameter position; false (with the exception stored)
// when a ByteArray's lock is refused.
bool BindValue(IQuillmar* engine, SQLiteConnect& connect, int32_t position, IQMObject* value,
               LockedByteArrays& locked, IQMException*& exceptionOut) {
  switch (value != nullptr ? value->Type() : QM_TYPE_NULL) {
    case QM_TYPE_INT:
    case QM_TYPE_BOOL:
    case QM_TYPE_LONG:
      connect.BindLong(position, value->AnyTypeToLong());
      return true;
    case QM_TYPE_UINT:
      connect.BindLong(position, static_cast<int64_t>(static_cast<uint32_t>(value->IntVal())));
      return true;
    case QM_TYPE_FLOAT:
      connect.BindDouble(position, static_cast<double>(value->FloatVal()));
      return true;
    case QM_TYPE_STRING:
      connect.BindString(position, value->StringVal(), 0);
      return true;
    default:
      break;
  }
  if (!IsClass(value, "ByteArray")) {
    connect.BindNull(position);
    return true;
  }
  IClassObject* object = value->ClassObjValue();
  if (!locked.Lock(object)) {
    exceptionOut = engine->CreateException("SyncException", "multi thread access at object func! 'ByteArray' Object!");
    return false;
  }
  auto* bytes = static_cast<IQMByteArray*>(object->GetUserParm());
  const int64_t readable =
      bytes != nullptr ? static_cast<int64_t>(bytes->GetWritePos()) - static_cast<int64_t>(bytes->GetReadPos()) : 0;
  if (readable < 1) {
    connect.BindNull(position);
    return true;
  }
  connect.BindBytes(position, bytes->GetBuf() + bytes->GetReadPos(), static_cast<int32_t>(readable));
  if (bytes->IsAutoReadPos()) locked.ReadOnSuccess(value, bytes);
  return true;
}

// The shared part of "query", "upDate" and "update": prepares and binds.
// Returns 1 when bound, 0 for a false result, -1 for a null result. Values
// fetched from an Array stay held in fetched until the call ends.
int32_t PrepareAndBind(IQuillmar* engine, IQMObjectList& args, SQLiteConnect& connect, LockedByteArrays& locked,
                       FetchedValues& fetched, IQMException*& exceptionOut) {
  IQMObject* sql = args.GetQMObject(0);
  if (sql == nullptr || sql->Type() != QM_TYPE_STRING) return 0;
  if (!connect.PrepareStmt(sql->StringVal(), 0)) return 0;
  const int32_t needed = connect.ParamCount();
  if (needed == 0) return 1;

  std::vector<IQMObject*> values;
  IQMObject* first = args.GetQMObject(1);
  bool arrayForm = false;
  if (IsClass(first, "Array")) {
    // A failed call into the Array gives no handle; "size" then falls back
    // to the positional form and "get" to a null value.
    if (IQMObject* size = engine->CallQMClassFunc(first, "size", 0); size != nullptr) {
      arrayForm = true;
      const int32_t count = IntOf(size);
      engine->ReleaseQMObject(size);
      if (count < needed) {
        exceptionOut = TooFewValues(engine, needed, count);
        return -1;
      }
      for (int32_t i = 0; i < needed; ++i) {
        IQMObject* index = engine->CreateQMObject(i);
        fetched.values.push_back(engine->CallQMClassFunc(first, "get", 1, index));
        engine->ReleaseQMObject(index);
      }
      values = fetched.values;
    }
  }
  if (!arrayForm) {
    const int32_t given = static_cast<int32_t>(args.Size()) - 1;
    if (given < needed) {
      exceptionOut = TooFewValues(engine, needed, given);
      return -1;
    }
    for (int32_t i = 0; i < needed; ++i) values.push_back(args.GetQMObject(static_cast<uint32_t>(i + 1)));
  }
  for (int32_t i = 0; i < needed; ++i) {
    if (!BindValue(engine, connect, i + 1, values[static_cast<size_t>(i)], locked, exceptionOut)) return -1;
  }
  return 1;
}

template <bool kUpdate>
IQMObject* QMSQLite_Execute(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  SQLiteState* state = StateOf(self);
  if (state == nullptr) return engine->CreateQMObject(false);
  SQLiteConnect& connect = state->connect;
  CallScope scope(engine, connect);
  ForgetAwaiting(engine, *state);  // the statement goes, whatever happens next
  FetchedValues fetched(engine);  // outlives the locks: the ByteArrays stay alive while their cursors may move
  LockedByteArrays locked(engine);
  const int32_t bound = PrepareAndBind(engine, args, connect, locked, fetched, exceptionOut);
  if (bound <= 0) {
    (void)connect.FreeQuery();  // a statement not wholly bound must never run
    return bound < 0 ? nullptr : engine->CreateQMObject(false);
  }
  const bool done = kUpdate ? connect.ExecuteUpdata() : connect.ExecuteQuery();
  if (done && kUpdate) locked.MarkRead();
  if (done && !kUpdate) locked.AwaitFirstStep(state->awaiting);
  return engine->CreateQMObject(done);
}

IQMObject* QMSQLite_Next(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteState* state = StateOf(self);
  if (state == nullptr) return engine->CreateQMObject(false);
  CallScope scope(engine, state->connect);
  const SQLiteConnect::Step step = state->connect.NextStep();
  if (step != SQLiteConnect::Step::kFailed) MarkAwaitingRead(engine, *state);
  return engine->CreateQMObject(step == SQLiteConnect::Step::kRow);
}

// A method answering a bool from the connection, or noState without one.
template <bool (SQLiteConnect::*kOperation)(), bool kNullWithoutState>
IQMObject* BoolMethod(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteState* state = StateOf(self);
  if (state == nullptr) return kNullWithoutState ? nullptr : engine->CreateQMObject(false);
  CallScope scope(engine, state->connect);
  const bool result = (state->connect.*kOperation)();
  if (!state->connect.HasStatement()) ForgetAwaiting(engine, *state);
  return engine->CreateQMObject(result);
}

// The column a getter names: a string is a column name, anything else a
// position; false when argument 0 is absent.
bool ColumnOf(IQMObjectList& args, SQLiteConnect& connect, int32_t& position) {
  IQMObject* column = args.GetQMObject(0);
  if (column == nullptr) return false;
  position = column->Type() == QM_TYPE_STRING ? connect.GetKeyIdx(column->StringVal()) : IntOf(column);
  return true;
}

IQMObject* NewByteArray(IQuillmar* engine, const char* data, uint32_t length) {
  IQMObject* capacity = engine->CreateQMObject(length);
  IQMObject* made = engine->CreateQMClassObject("ByteArray", 1, capacity);
  engine->ReleaseQMObject(capacity);
  if (made == nullptr) return nullptr;
  IClassObject* object = made->ClassObjValue();
  auto* bytes = object != nullptr ? static_cast<IQMByteArray*>(object->GetUserParm()) : nullptr;
  if (bytes == nullptr) {
    engine->ReleaseQMObject(made);
    return nullptr;
  }
  if (length > 0 && data != nullptr) bytes->WriteBytes(data, length);
  return made;
}

enum class Getter { kString, kFloat, kDouble, kInt, kLong, kBytes, kValue };

template <Getter kGetter>
IQMObject* GetterMethod(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  SQLiteConnect* connect = ConnectOf(self);
  int32_t position = -1;
  if (connect != nullptr) {
    CallScope scope(engine, *connect);
    if (ColumnOf(args, *connect, position)) {
      switch (kGetter) {
        case Getter::kString: return engine->CreateQMObject(connect->GetString(position));
        case Getter::kFloat: return engine->CreateQMObject(connect->GetFloat(position));
        case Getter::kDouble: return engine->CreateQMObject(static_cast<float>(connect->GetDouble(position)));
        case Getter::kInt: return engine->CreateQMObject(connect->GetInt(position));
        case Getter::kLong: return engine->CreateQMObject(connect->GetLong(position));
        case Getter::kBytes: {
          uint32_t length = 0;
          const char* data = connect->GetBytes(position, length);
          return NewByteArray(engine, data, length);
        }
        case Getter::kValue:
          switch (connect->GetCloType(position)) {
            case kColumnBlob: {
              uint32_t length = 0;
              const char* data = connect->GetBytes(position, length);
              return NewByteArray(engine, data, length);
            }
            case kColumnFloat: return engine->CreateQMObject(connect->GetFloat(position));
            case kColumnInteger: {
              const int64_t value = connect->GetLong(position);
              if (value >= INT32_MIN && value <= INT32_MAX) return engine->CreateQMObject(static_cast<int32_t>(value));
              return engine->CreateQMObject(value);
            }
            default: return engine->CreateQMObject(connect->GetString(position));
          }
      }
    }
  }
  // Without native state or without argument 0.
  switch (kGetter) {
    case Getter::kFloat:
    case Getter::kDouble: return engine->CreateQMObject(0.0f);
    case Getter::kInt:
    case Getter::kLong:
    case Getter::kBytes: return engine->CreateQMObject(int32_t{0});
    default: return nullptr;
  }
}

IQMObject* QMSQLite_GetErr(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteConnect* connect = ConnectOf(self);
  if (connect == nullptr) return nullptr;
  CallScope scope(engine, *connect);
  return engine->CreateQMObject(connect->GetErr());
}

IQMObject* QMSQLite_GetAffectedRows(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteConnect* connect = ConnectOf(self);
  if (connect == nullptr) return nullptr;
  CallScope scope(engine, *connect);
  return engine->CreateQMObject(connect->GetAffectedRows());
}

IQMObject* QMSQLite_GetLastInsertID(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteConnect* connect = ConnectOf(self);
  if (connect == nullptr) return nullptr;
  CallScope scope(engine, *connect);
  return engine->CreateQMObject(connect->GetLastInsertID());
}

IQMObject* QMSQLite_GetResultColName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  SQLiteConnect* connect = ConnectOf(self);
  if (connect == nullptr) return nullptr;
  CallScope scope(engine, *connect);
  const int32_t count = connect->GetResCount();
  if (count == 0) return nullptr;
  IQMObject* names = engine->CreateQMClassObject("Array", 0);
  if (names == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = connect->getCloName(i);
    IQMObject* text = engine->CreateQMObject(name != nullptr ? name : "");
    IQMObject* added = engine->CallQMClassFunc(names, "add", 1, text);
    engine->ReleaseQMObject(text);
    if (added != nullptr) engine->ReleaseQMObject(added);
  }
  return names;
}

IQMObject* QMSQLite_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* file = args.GetQMObject(0);
  if (file == nullptr || file->Type() != QM_TYPE_STRING) return nullptr;
  self->SetUserParm(new SQLiteState(file->StringVal(), IntOf(args.GetQMObject(1))));
  return nullptr;
}

void QMSQLite_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  SQLiteState* state = StateOf(self);
  if (state == nullptr) return;
  ForgetAwaiting(engine, *state);
  delete state;
  self->SetUserParm(nullptr);
}

bool QMSQLite_Debug(IClassObject* self, IDebugProperty* out) {
  const SQLiteState* state = StateOf(self);
  if (state == nullptr || out == nullptr) return false;
  out->AddProperty("filename", state->connect.FileName().c_str());
  out->AddProperty("outtime", state->connect.BusyTimeout());
  return true;
}

struct Method {
  const char* name;
  NativeClassFunc handler;
};

constexpr Method kMethods[] = {
    {"connect", &BoolMethod<&SQLiteConnect::Connect, false>},
    {"closeConnect", &BoolMethod<&SQLiteConnect::CloseConnect, false>},
    {"query", &QMSQLite_Execute<false>},
    {"upDate", &QMSQLite_Execute<true>},
    {"update", &QMSQLite_Execute<true>},
    {"next", &QMSQLite_Next},
    {"getString", &GetterMethod<Getter::kString>},
    {"getFloat", &GetterMethod<Getter::kFloat>},
    {"getDouble", &GetterMethod<Getter::kDouble>},
    {"getInt", &GetterMethod<Getter::kInt>},
    {"getLong", &GetterMethod<Getter::kLong>},
    {"getBytes", &GetterMethod<Getter::kBytes>},
    {"getValue", &GetterMethod<Getter::kValue>},
    {"freeQuery", &BoolMethod<&SQLiteConnect::FreeQuery, false>},
    {"getErr", &QMSQLite_GetErr},
    {"getResultColumnName", &QMSQLite_GetResultColName},
    {"getAffectedRows", &QMSQLite_GetAffectedRows},
    {"getLastInsertID", &QMSQLite_GetLastInsertID},
    {"beginTransaction", &BoolMethod<&SQLiteConnect::BeginTransaction, true>},
    {"commit", &BoolMethod<&SQLiteConnect::Commit, true>},
    {"rollback", &BoolMethod<&SQLiteConnect::Rollback, true>},
};

// Registers the class, its 21 methods and its debugger view. A refused
// registration (the name "SQLite" taken) answers false, so the link fails
// visibly.
bool Init(IQuillmar* engine) {
  // Serialized threading, asked once before any connection exists.
  sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  if (!engine->RegisterQMClass("SQLite", &QMSQLite_Init, &QMSQLite_Release, nullptr)) return false;
  for (const Method& method : kMethods) {
    if (!engine->RegisterQMClassFunc("SQLite", method.name, method.handler, false)) return false;
  }
  return engine->RegisterQMClassDebugFunc("SQLite", &QMSQLite_Debug);
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) { return Init(engine); }

}  // extern "C"
