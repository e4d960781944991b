#include "QMHttpServer.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "Finishers.h"
#include "HttpModuleSupport.h"
#include "Json.h"
#include "Platform.h"
#include "QMServerRequest.h"
#include "WebSocketModule.h"

using QM_CUSTOM_JSON::Json;
using QM_CUSTOM_JSON::JsonObject;
using QM_CUSTOM_JSON::JsonObjectArr;
using QM_CUSTOM_JSON::JsonObjectMap;
using namespace qmhttp;

namespace {

thread_local QMHttpServer* t_serving = nullptr;
// The interpreter index the calling pool thread was last given (0: none).
thread_local int32_t t_poolVm = 0;

// Servers whose pool may still call script (QMHttpServer.h), of every
// engine. The lock comes before a server's m_lock and is never held across
// a call into the engine. Never destroyed: pool threads and finishers may
// still use them while exit() runs the static destructors.
std::mutex& g_runningLock = *new std::mutex();
std::vector<QMHttpServer*>& g_running = *new std::vector<QMHttpServer*>();

}  // namespace

ServingScope::ServingScope(QMHttpServer* server) : m_previous(t_serving) {
  t_serving = server;
  server->EnterRequest();
}

ServingScope::~ServingScope() {
  t_serving->LeaveRequest();
  t_serving = m_previous;
}

QMHttpServer::QMHttpServer(IQuillmar* engine, ILogger* logger, IClassObject* owner)
    : HttpServer("QuillmarHttpServer v1.0", logger),
      m_engine(engine),
      m_logger(logger),
      m_lock(Platform::m_pThis->NewLock()),
      m_owner(owner) {}

QMHttpServer::~QMHttpServer() { Platform::m_pThis->FreeLock(m_lock); }

bool QMHttpServer::OnOwnPoolThread() const { return t_serving == this; }

QMHttpServer* QMHttpServer::Serving() { return t_serving; }

bool QMHttpServer::SetDoor(const char* path, WebSocketModule* module) {
  if (module == nullptr || !SetWebSocketModule(path, this)) return false;
  m_door = module;
  return true;
}

bool QMHttpServer::OnHttpAccept(HttpServerRequest& request) {
  ServingScope serving(this);
  return m_door->OnHttpAccept(request);
}

void QMHttpServer::AddVmId(int32_t id) {
  Platform::m_pThis->Lock(m_lock);
  m_vms.push_back(PoolVm{id, Platform::m_pThis->GetThreadID(), OnOwnPoolThread()});
  if (OnOwnPoolThread()) t_poolVm = id;
  Platform::m_pThis->UnLock(m_lock);
}

bool QMHttpServer::Mine(const PoolVm& vm) const {
  // The thread as well: an index this thread had may be another's by now.
  return vm.id == t_poolVm && vm.thread == Platform::m_pThis->GetThreadID();
}

void QMHttpServer::EnterRequest() {
  Platform::m_pThis->Lock(m_lock);
  // Marked before the thread uses its interpreter, so a stop does not end
  // it under the request.
  for (PoolVm& vm : m_vms) {
    if (Mine(vm)) vm.inRequest = true;
  }
  Platform::m_pThis->UnLock(m_lock);
}

void QMHttpServer::LeaveRequest() {
  bool detach = false;
  Platform::m_pThis->Lock(m_lock);
  for (auto vm = m_vms.begin(); vm != m_vms.end(); ++vm) {
    if (!Mine(*vm)) continue;
    vm->inRequest = false;
    if (stopped.load()) {
      m_vms.erase(vm);
      detach = true;
    }
    break;
  }
  Platform::m_pThis->UnLock(m_lock);
  if (detach) {
    t_poolVm = 0;
    m_engine->ThreadEnd(0);
  }
}

void QMHttpServer::EndIdleVms() {
  // Under the lock: a thread that begins a request meanwhile waits for it,
  // and then finds its interpreter ended and attaches anew.
  Platform::m_pThis->Lock(m_lock);
  for (auto vm = m_vms.begin(); vm != m_vms.end();) {
    if (vm->inRequest) {
      ++vm;
      continue;
    }
    m_engine->ThreadEnd(vm->id);
    vm = m_vms.erase(vm);
  }
  Platform::m_pThis->UnLock(m_lock);
}

void* QMHttpServer::RunAccept(void* self) {
  auto* server = static_cast<QMHttpServer*>(self);
  server->StartServer(server->m_port, server->m_address.c_str());
  server->m_acceptReturned.store(true);
  return nullptr;
}

bool QMHttpServer::Start(int32_t port, const std::string& address) {
  // A stopped server never starts: nothing would stop it again.
  if (stopped.load() || started.exchange(true)) return false;
  m_port = port;
  m_address = address;
  {
    // The port takes connections once startServer has answered, however
    // late the accept thread runs: a script may connect to it at once. A
    // failure is only logged, as ever. Name lookup and certificate files may
    // wait.
    BlockingScope blocking(m_engine);
    ListenAhead(port, address.c_str());
  }
  // Listed before any pool thread can call an action; the accept thread's
  // handle is set before a finisher may read it.
  std::lock_guard<std::mutex> hold(g_runningLock);
  if (stopped.load()) {
    // A stopServer on another thread came first and found nothing listed to
    // halt: the server does not start behind its back.
    DropListenAhead();
    return false;
  }
  m_listed = true;
  g_running.push_back(this);
  m_acceptThread = Platform::m_pThis->StartThread(RunAccept, this);
  if (m_acceptThread == 0) DropListenAhead();
  return m_acceptThread != 0;
}

void QMHttpServer::HaltAcceptLoop() {
  if (m_acceptThread == 0) {
    StopServer();
    return;
  }
  // A stop that comes before the accept thread has begun to listen finds
  // nothing to close; repeating it makes that thread give up as soon as it
  // has marked itself started.
  for (;;) {
    StopServer();
    if (m_acceptReturned.load()) break;
    Platform::m_pThis->Sleep(10);
  }
  Platform::m_pThis->WaitThreadEnd(m_acceptThread);
  m_acceptThread = 0;
}

std::vector<int32_t> QMHttpServer::TakeVmIds() {
  std::vector<int32_t> ids;
  Platform::m_pThis->Lock(m_lock);
  for (const PoolVm& vm : m_vms) ids.push_back(vm.id);
  m_vms.clear();
  Platform::m_pThis->UnLock(m_lock);
  return ids;
}

void QMHttpServer::EndVms(IQuillmar* engine, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) engine->ThreadEnd(id);
}

bool QMHttpServer::StopOnFinisherLocked() {
  if (stopped.exchange(true)) return false;
  if (!StartFinisher(m_engine, RunStop, this)) {
    // Nothing would finish the stop: the server stays listed, and nobody
    // waits for it.
    m_stopDone.store(true);
  }
  return true;
}

void QMHttpServer::ReportScriptValues(IGCList& out) {
  for (const auto& [url, action] : Actions()) {
    IQMObject* object = static_cast<QMHttpAction*>(action)->object;
    if (object != nullptr) out.AddQMObject(object);
  }
  if (webSocketModule != nullptr) out.AddQMObject(webSocketModule);
}

void QMHttpServer::FinishStopLocked() {
  m_stopDone.store(true);
  m_listed = false;
  g_running.erase(std::remove(g_running.begin(), g_running.end(), this), g_running.end());
}

std::vector<IQMObject*> QMHttpServer::TakeScriptValuesLocked() {
  std::vector<IQMObject*> values;
  for (const auto& [url, action] : Actions()) {
    auto* scripted = static_cast<QMHttpAction*>(action);
    if (scripted->object != nullptr) values.push_back(scripted->object);
    scripted->object = nullptr;
  }
  if (webSocketModule != nullptr) values.push_back(webSocketModule);
  webSocketModule = nullptr;
  return values;
}

void* QMHttpServer::RunStop(void* self) {
  auto* server = static_cast<QMHttpServer*>(self);
  IQuillmar* engine = server->m_engine;
  server->HaltAcceptLoop();
  EndVms(engine, server->TakeVmIds());
  bool handedOver;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    handedOver = server->m_handedOver;
    // Not handed over: the owner frees the server from here on, and it is
    // not touched again.
    if (!handedOver) server->FinishStopLocked();
  }
  if (handedOver) {
    // Reported by the GC callback until taken out, so no pass frees an
    // action in between.
    ReleaseAttached(engine, [server] {
      std::lock_guard<std::mutex> hold(g_runningLock);
      return server->TakeScriptValuesLocked();
    });
    {
      std::lock_guard<std::mutex> hold(g_runningLock);
      server->FinishStopLocked();
    }
    delete server;
  }
  FinisherDone(engine);
  return nullptr;
}

bool QMHttpServer::Stop() {
  if (OnOwnPoolThread()) {
    // Waiting here would wait for this very call: the listener is closed now
    // and a finisher does the rest once the pool is free. The pool's idle
    // interpreters end now; the busy ones, this thread's included, end
    // themselves when their requests are over.
    {
      std::lock_guard<std::mutex> hold(g_runningLock);
      if (stopped.load()) return false;
      Close();
      if (!StopOnFinisherLocked()) return false;
    }
    if (m_stopDone.load() && m_logger != nullptr) m_logger->Error("HttpServer stop thread cannot be started!");
    EndIdleVms();
    return true;
  }
  bool listed;
  {
    // Against a startServer on another thread: either it has listed the
    // server (and its accept thread) and the stop halts it, or it finds the
    // stop when it comes to list it and backs out by itself.
    std::lock_guard<std::mutex> hold(g_runningLock);
    if (stopped.exchange(true)) return false;
    listed = m_listed;
  }
  if (listed) {
    // Blocking mode: a full collection does not wait for a thread that waits
    // for the pool.
    BlockingScope blocking(m_engine);
    HaltAcceptLoop();
  }
  EndVms(m_engine, TakeVmIds());
  // The caller holds the server: it is not released meanwhile.
  std::lock_guard<std::mutex> hold(g_runningLock);
  FinishStopLocked();
  return true;
}

void QMHttpServer::AwaitStop() {
  if (OnOwnPoolThread() || m_stopDone.load()) return;
  BlockingScope blocking(m_engine);
  while (!m_stopDone.load()) Platform::m_pThis->Sleep(10);
}

void QMHttpServer::BeginStop() {
  std::lock_guard<std::mutex> hold(g_runningLock);
  if (m_listed) StopOnFinisherLocked();
}

void QMHttpServer::Free(IClassObject* self) {
  self->SetUserParm(nullptr);
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    m_owner = nullptr;
    if (m_listed) {
      // The pool may still call the actions: the finisher frees the server
      // once it has ended (phase 1 may come without phase 0).
      m_handedOver = true;
      StopOnFinisherLocked();
      return;
    }
  }
  // Never started, or its stop has finished: nothing calls script any more.
  if (!stopped.exchange(true)) StopServer();
  std::vector<IQMObject*> values;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    values = TakeScriptValuesLocked();
  }
  for (IQMObject* value : values) m_engine->ReleaseQMObject(value);
  EndVms(m_engine, TakeVmIds());
  delete this;
}

void QMHttpServer::KeepRunning(IQuillmar* engine, IActivityPass& pass) {
  // Every owner is decided before any is kept: keeping one may reach another.
  std::vector<IClassObject*> unreached;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    for (QMHttpServer* server : g_running) {
      if (server->m_engine != engine || server->m_owner == nullptr || pass.Reached(server->m_owner)) continue;
      server->StopOnFinisherLocked();
      unreached.push_back(server->m_owner);
    }
  }
  // A kept owner stays unreleased, and so does its server.
  for (IClassObject* owner : unreached) pass.Keep(owner);
}

void QMHttpServer::ReportHandedOver(IQuillmar* engine, IGCList& out) {
  std::lock_guard<std::mutex> hold(g_runningLock);
  for (QMHttpServer* server : g_running) {
    if (server->m_engine == engine && server->m_handedOver) server->ReportScriptValues(out);
  }
}

void QMHttpServer::StopAllOf(IQuillmar* engine) {
  std::lock_guard<std::mutex> hold(g_runningLock);
  for (QMHttpServer* server : g_running) {
    if (server->m_engine == engine) server->StopOnFinisherLocked();
  }
}

// ---- the script class ----

namespace {

QMHttpServer* ServerOf(IClassObject* self) {
  return self != nullptr ? static_cast<QMHttpServer*>(self->GetUserParm()) : nullptr;
}

IQMObject* QMHttp_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  std::string name = "quillmar.httpserver";
  if (const char* suffix = StringArg(args, 0)) name = name + "." + suffix;
  auto* server = new QMHttpServer(engine, engine->GetLogger(name.c_str(), false), self);
  server->SetRoot(engine->GetRoot(), nullptr);
  self->SetUserParm(server);
  return nullptr;
}

void QMHttp_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return;
  if (phase == 0) {
    server->BeginStop();
    return;
  }
  server->Free(self);
}

void QMHttp_gc(IGCList& out, IClassObject* self) {
  if (QMHttpServer* server = ServerOf(self)) server->ReportScriptValues(out);
}

IQMObject* QMHttp_AddAction(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  const char* url = StringArg(args, 0);
  IQMObject* object = args.GetQMObject(1);
  if (server == nullptr || !server->Configurable() || server->stopped || url == nullptr || object == nullptr ||
      object->Type() != QM_TYPE_CLASS_OBJECT || object->ClassObjValue() == nullptr || server->FindAction(url) ||
      !object->ClassObjValue()->FindFunc("DoAction")) {
    return BoolResult(engine, false);
  }
  // The argument handle is kept (painted black) only once the server took the
  // action: a refused one leaves the handle with the argument list, which
  // still drops it when the call ends.
  auto* action = new QMHttpAction(object, engine, server);
  if (!server->AddAction(url, action)) {
    delete action;
    return BoolResult(engine, false);
  }
  object->PaintBlack();
  return BoolResult(engine, true);
}

IQMObject* QMHttp_StartServer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return BoolResult(engine, false);
  IQMObject* port = args.GetQMObject(0);
  const char* address = StringArg(args, 1);
  return BoolResult(engine, server->Start(port != nullptr ? IntOf(port) : 8000, address != nullptr ? address : "0.0.0.0"));
}

IQMObject* QMHttp_StopServer(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return BoolResult(engine, false);
  if (server->Stop()) return BoolResult(engine, true);
  // A stop begun before, inside an action perhaps, is waited for: once this
  // call returns, the server's threads have left the engine.
  server->AwaitStop();
  return BoolResult(engine, false);
}

// The setters that take a text and an optional domain.
using TextSetter = void (HttpServer::*)(const char*, const char*);

IQMObject* SetText(IQuillmar* engine, IQMObjectList& args, IClassObject* self, TextSetter setter) {
  QMHttpServer* server = ServerOf(self);
  const char* text = StringArg(args, 0);
  if (server == nullptr || text == nullptr) return BoolResult(engine, false);
  if (server->Configurable()) (server->*setter)(text, StringArg(args, 1));
  return BoolResult(engine, true);
}

IQMObject* QMHttp_SetRoot(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  return SetText(engine, args, self, &HttpServer::SetRoot);
}

IQMObject* QMHttp_SetNormalAction(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  return SetText(engine, args, self, &HttpServer::SetNormalAction);
}

IQMObject* QMHttp_Set404Action(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  return SetText(engine, args, self, &HttpServer::Set404Action);
}

IQMObject* QMHttp_SetThreadCount(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  IQMObject* count = args.GetQMObject(0);
  if (server == nullptr || count == nullptr) return BoolResult(engine, false);
  if (server->Configurable()) server->SetThreadCount(static_cast<unsigned>(IntOf(count)));
  return BoolResult(engine, true);
}

IQMObject* QMHttp_SetOutTime(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  IQMObject* seconds = args.GetQMObject(0);
  if (server == nullptr || seconds == nullptr) return BoolResult(engine, false);
  server->SetOutTime(IntOf(seconds));
  return BoolResult(engine, true);
}

IQMObject* QMHttp_SetMaxReqDataLen(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  IQMObject* bytes = args.GetQMObject(0);
  if (server == nullptr || bytes == nullptr) return BoolResult(engine, false);
  server->SetMaxReqDataLen(static_cast<unsigned>(IntOf(bytes)));
  return BoolResult(engine, true);
}

IQMObject* QMHttp_CloseFileService(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return BoolResult(engine, false);
  if (server->Configurable()) server->CloseFileService();
  return BoolResult(engine, true);
}

IQMObject* QMHttp_SetHttpsCertFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  const char* cert = StringArg(args, 0);
  const char* key = StringArg(args, 1);
  if (server == nullptr || cert == nullptr || key == nullptr) return BoolResult(engine, false);
  if (server->Configurable()) server->SetHttpsCertFile(cert, key, StringArg(args, 2));
  return BoolResult(engine, true);
}

IQMObject* QMHttp_SetWebSocketModule(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  const char* path = StringArg(args, 0);
  IQMObject* value = args.GetQMObject(1);
  IClassObject* module = ObjectOfClass(value, "WebSocketModule");
  if (server == nullptr || !server->Configurable() || server->stopped || path == nullptr || module == nullptr) {
    return BoolResult(engine, false);
  }
  // The script class keeps the native module; the server sees its door.
  if (!server->SetDoor(path, static_cast<WebSocketModule*>(module->GetUserParm()))) return BoolResult(engine, false);
  value->PaintBlack();
  server->webSocketModule = value;
  return BoolResult(engine, true);
}

IQMObject* QMHttp_GetMIME(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return nullptr;
  IQMObject* map = NewMap(engine);
  if (map == nullptr) return nullptr;
  const int32_t count = server->GetMIMECount();
  for (int32_t index = 0; index < count; ++index) {
    char ext[128];
    char type[128];
    if (server->GetMIME(index, ext, type)) MapAdd(engine, map, ext, type);
  }
  return map;
}

IQMObject* QMHttp_RemoveMIME(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  const char* ext = StringArg(args, 0);
  if (server == nullptr || ext == nullptr) return nullptr;
  return BoolResult(engine, server->Configurable() && server->RemoveMIME(ext));
}

IQMObject* QMHttp_AddMIME(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  QMHttpServer* server = ServerOf(self);
  const char* ext = StringArg(args, 0);
  if (server == nullptr || ext == nullptr) return nullptr;
  return BoolResult(engine, server->Configurable() && server->AddMIME(ext, StringArg(args, 1)));
}

bool QMHttp_Debug(IClassObject* self, IDebugProperty* out) {
  QMHttpServer* server = ServerOf(self);
  if (server == nullptr) return false;
  out->AddProperty("port", int32_t{server->GetPort()});
  out->AddProperty("webroot", server->GetRoot());
  out->AddProperty("threadCount", static_cast<int32_t>(server->GetThreadCount()));
  out->AddProperty("maxReqDataLen", static_cast<int32_t>(server->GetMaxReqDataLen()));
  out->AddProperty("outTime", int32_t{server->GetOutTime()});
  out->AddProperty("normalAction", server->GetDefaultPage().c_str());
  out->AddProperty("404Action", server->Get404Page().c_str());
  out->AddProperty("isFileService", server->IsFileService());
  if (server->IsFileService()) {
    JsonObjectMap* types = Json::CreteEmptyJson();
    const int32_t count = server->GetMIMECount();
    for (int32_t index = 0; index < count; ++index) {
      char ext[128];
      char type[128];
      if (server->GetMIME(index, ext, type)) types->AddString(ext, type);
    }
    out->AddPropertyJson("MIME", TakeJsonText(types).c_str());
  }
  if (!server->Domains().empty()) {
    JsonObjectMap* domains = Json::CreteEmptyJson();
    for (const auto& [host, info] : server->Domains()) {
      JsonObject* entry = domains->AddObject(host);
      if (entry == nullptr) continue;
      if (!info->root.empty()) entry->AddString("webroot", info->root);
      if (!info->defaultPage.empty()) entry->AddString("normalAction", info->defaultPage);
      if (!info->notFound.empty()) entry->AddString("404Action", info->notFound);
    }
    out->AddPropertyJson("domainInfo", TakeJsonText(domains).c_str());
  }
  out->AddProperty("crt", server->GetCertFile().c_str());
  out->AddProperty("key", server->GetKeyFile().c_str());
  if (!server->DomainCerts().empty()) {
    JsonObjectMap* certs = Json::CreteEmptyJson();
    for (const auto& [host, cert] : server->DomainCerts()) {
      JsonObject* entry = certs->AddObject(host);
      if (entry == nullptr) continue;
      if (!cert->cert.empty()) entry->AddString("crt", cert->cert);
      if (!cert->key.empty()) entry->AddString("key", cert->key);
    }
    out->AddPropertyJson("domainCert", TakeJsonText(certs).c_str());
  }
  if (!server->GetDoorPath().empty()) out->AddProperty("websocketAction", server->GetDoorPath().c_str());
  if (!server->Actions().empty()) {
    JsonObjectArr* urls = Json::CreteEmptyArray();
    for (const auto& [url, action] : server->Actions()) urls->PushString(url);
    out->AddPropertyJson("actions", TakeJsonText(urls).c_str());
  }
  return true;
}

// The configuration is changed only before the start (Configurable), by
// exclusive calls, so getMIME and the accept and pool threads read it
// unchanged; the out-time and body limit are atomics a running server reads.
// startServer and stopServer keep their own state (atomics and the running
// list, QMHttpServer.h) and run beside other calls: an action may call its
// server while a stop waits for the pool, or before startServer has
// returned. A setter is refused while startServer runs, and ignored after.
constexpr MethodEntry kServerMethods[] = {
    {"addAction", QMHttp_AddAction, Hold::kExclusive},
    {"startServer", QMHttp_StartServer, Hold::kShared},
    {"stopServer", QMHttp_StopServer, Hold::kShared},
    {"setRoot", QMHttp_SetRoot, Hold::kExclusive},
    {"setThreadCount", QMHttp_SetThreadCount, Hold::kExclusive},
    {"setNormalAction", QMHttp_SetNormalAction, Hold::kExclusive},
    {"set404Action", QMHttp_Set404Action, Hold::kExclusive},
    {"setOutTime", QMHttp_SetOutTime, Hold::kShared},
    {"setMaxReqDataLen", QMHttp_SetMaxReqDataLen, Hold::kShared},
    {"closeFileService", QMHttp_CloseFileService, Hold::kExclusive},
    {"setHttpsCertFile", QMHttp_SetHttpsCertFile, Hold::kExclusive},
    {"setWebSocketModule", QMHttp_SetWebSocketModule, Hold::kExclusive},
    {"getMIME", QMHttp_GetMIME, Hold::kShared},
    {"removeMIME", QMHttp_RemoveMIME, Hold::kExclusive},
    {"addMIME", QMHttp_AddMIME, Hold::kExclusive},
};

}  // namespace

bool InitHttpServerExtend(IQuillmar* engine) {
  engine->RegisterQMClass("HttpServer", QMHttp_Init, QMHttp_Release, nullptr);
  RegisterMethods(engine, "HttpServer", kServerMethods);
  engine->RegisterQMClassGCFunc("HttpServer", QMHttp_gc);
  engine->RegisterActivityFunc(&QMHttpServer::KeepRunning);
  engine->RegisterGCFunc(&QMHttpServer::ReportHandedOver);
  return engine->RegisterQMClassDebugFunc("HttpServer", QMHttp_Debug);
}
