// The script class "WebSocketModule": a WebSocketModule configured, started
// and stopped by a script, whose connection events go to the methods of a
// script action object through QMWebSocketAction.
//
// Threads: the module's workers attach to the engine when they start and
// detach when they end; the server-side upgrade callback attaches the HTTP
// pool thread it runs on, and that interpreter is recorded with the server
// whose request it is, which ends it when it stops; the client-side upgrade
// runs on the thread that called "connect".
//
// Lifetime: the object's user parameter is the WebSocketModule; its action,
// once set, is a QMWebSocketAction owned by the object. From its start until
// it has been shut down and its threads are gone, a module is listed as
// running: its workers may call the action, so every full pass keeps it, and
// a pass that does not reach it asks it to end and keeps it until it has.
// Neither the collector nor a release waits for the workers, which may be
// inside a callback for as long as the script likes: the shutdown goes to a
// finisher thread (Finishers.h). Release phase 0 starts it; phase 1 frees a
// module that no longer runs, with its action, and hands a running one to
// its finisher, which frees both once the workers are gone (meanwhile a GC
// callback reports the action object).
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Finishers.h"
#include "HttpModule.h"
#include "HttpModuleSupport.h"
#include "IQMByteArray.h"
#include "Platform.h"
#include "QMHttpClient.h"
#include "QMHttpServer.h"
#include "QMServerRequest.h"
#include "WebSocketModule.h"

using namespace qmhttp;

namespace {

// The interpreter the calling worker attached when it started (0: none).
thread_local int32_t t_workerVm = 0;
// The script "HttpClientRequest" object of the "connect" running on this
// thread, for the client-side "OnUpgrade".
thread_local IQMObject* t_connectRequest = nullptr;

class QMWebSocketAction final : public IWebSocketAction {
 public:
  // object: a black handle, released by the release hook after the module
  // has gone.
  QMWebSocketAction(IQMObject* object, IQuillmar* engine) : object(object), m_engine(engine) {
    IClassObject* target = object->ClassObjValue();
    m_hasUpgrade = target->FindFunc("OnUpgrade");
    m_hasAccept = target->FindFunc("OnAccept");
    m_hasRecv = target->FindFunc("OnRecv");
    m_hasConnect = target->FindFunc("OnConnect");
    m_hasClose = target->FindFunc("OnClose");
  }

  void OnWorkThreadInit() override {
    const int32_t vm = m_engine->ThreadBegin();
    t_workerVm = vm > 0 ? vm : 0;
  }

  void OnWorkThreadEnd() override {
    const int32_t vm = t_workerVm;
    t_workerVm = 0;
    if (vm > 0) m_engine->ThreadEnd(0);
  }

  void OnUpgrade(IHttpServerRequest& request, int id) override {
    if (!m_hasUpgrade) return;
    const int32_t vm = m_engine->ThreadBegin();
    if (vm < 0) return;
    if (vm > 0) {
      // Ended by the server's stop, like the interpreters of its actions.
      if (QMHttpServer* server = QMHttpServer::Serving()) server->AddVmId(vm);
    }
    const int32_t mode = m_engine->ThreadKernelModeBegin();
    IQMObject* req = m_engine->CreateQMClassObject("HttpServerRequest", int32_t{0});
    IClassObject* reqObject = req != nullptr ? req->ClassObjValue() : nullptr;
    if (reqObject != nullptr) {
      ServerRequestHolder holder{&request};
      reqObject->SetUserParm(&holder);
      IQMObject* socket = m_engine->CreateQMObject(int32_t{id});
      IQMObject* server = m_engine->CreateQMObject(true);
      m_engine->ReleaseQMObject(m_engine->CallQMClassFunc(object, "OnUpgrade", int32_t{3}, req, socket, server));
      m_engine->ReleaseQMObject(socket);
      m_engine->ReleaseQMObject(server);
      ClearUserParmLocked(m_engine, reqObject);
      m_engine->ReleaseQMObject(req);
      EndRequestForm(m_engine, holder);
    } else {
      m_engine->ReleaseQMObject(req);
    }
    m_engine->ThreadModeEnd(mode);
  }

  void OnUpgrade(IHttpClientRequest&, int id) override {
    if (!m_hasUpgrade || t_connectRequest == nullptr) return;
    IQMObject* socket = m_engine->CreateQMObject(int32_t{id});
    IQMObject* server = m_engine->CreateQMObject(false);
    m_engine->ReleaseQMObject(
        m_engine->CallQMClassFunc(object, "OnUpgrade", int32_t{3}, t_connectRequest, socket, server));
    m_engine->ReleaseQMObject(socket);
    m_engine->ReleaseQMObject(server);
  }

  void OnAccept(int id) override {
    if (m_hasAccept) CallWithId("OnAccept", id);
  }

  void OnConnect(int id) override {
    if (m_hasConnect) CallWithId("OnConnect", id);
  }

  bool OnRecv(int id, int opcode, const char* data, int len) override {
    if (!m_hasRecv) return true;
    IQMObject* payload = opcode == 1 ? m_engine->CreateQMObject(data, int32_t{len}) : MakeByteArray(data, len);
    if (payload == nullptr) payload = m_engine->CreateQMObject();
    IQMObject* socket = m_engine->CreateQMObject(int32_t{id});
    IQMObject* code = m_engine->CreateQMObject(int32_t{opcode});
    IQMObject* length = m_engine->CreateQMObject(int32_t{len});
    IQMObject* result = m_engine->CallQMClassFunc(object, "OnRecv", int32_t{4}, socket, code, payload, length);
    const bool keep = result == nullptr || result->Type() == QM_TYPE_NULL || result->BoolVal();
    m_engine->ReleaseQMObject(result);
    m_engine->ReleaseQMObject(socket);
    m_engine->ReleaseQMObject(code);
    m_engine->ReleaseQMObject(payload);
    m_engine->ReleaseQMObject(length);
    return keep;
  }

  void OnClose(int id) override {
    if (m_hasClose) CallWithId("OnClose", id);
  }

  // A black handle; taken out (under g_runningLock) by whoever frees the
  // action, once nothing calls it any more.
  IQMObject* object;

 private:
  void CallWithId(const char* method, int id) {
    IQMObject* socket = m_engine->CreateQMObject(int32_t{id});
    m_engine->ReleaseQMObject(m_engine->CallQMClassFunc(object, method, int32_t{1}, socket));
    m_engine->ReleaseQMObject(socket);
  }

  // A "ByteArray" holding the bytes, with room for one more.
  IQMObject* MakeByteArray(const char* data, int len) {
    if (len < 0 || len == INT_MAX) return nullptr;
    IQMObject* capacity = m_engine->CreateQMObject(int32_t{len + 1});
    IQMObject* made = m_engine->CreateQMClassObject("ByteArray", int32_t{1}, capacity);
    m_engine->ReleaseQMObject(capacity);
    IClassObject* object = made != nullptr ? made->ClassObjValue() : nullptr;
    auto* bytes = object != nullptr ? static_cast<IQMByteArray*>(object->GetUserParm()) : nullptr;
    if (bytes == nullptr || !bytes->WriteBytes(data, static_cast<uint32_t>(len))) {
      m_engine->ReleaseQMObject(made);
      return nullptr;
    }
    return made;
  }

  IQuillmar* m_engine;
  bool m_hasUpgrade;
  bool m_hasAccept;
  bool m_hasRecv;
  bool m_hasConnect;
  bool m_hasClose;
};

WebSocketModule* ModuleOf(IClassObject* self) {
  return self != nullptr ? static_cast<WebSocketModule*>(self->GetUserParm()) : nullptr;
}

QMWebSocketAction* ActionOf(WebSocketModule* module) {
  return static_cast<QMWebSocketAction*>(module->GetWebSocketAction());
}

// Stops the module; the caller waits for its workers (which may be running
// script) in blocking mode, so a full collection does not wait for it.
bool StopModule(IQuillmar* engine, WebSocketModule* module) {
  BlockingScope blocking(engine);
  return module->Shutdown();
}

// A module listed as running (see the top of this file).
struct Running {
  IQuillmar* engine;
  IClassObject* owner;      // null once released
  WebSocketModule* module;
  bool finishing = false;   // a finisher shuts it down
  bool handedOver = false;  // released while listed: the finisher frees it
};

// Modules of every engine whose workers may still call script. The lock is
// never held across a call into the engine. Never destroyed: workers and
// finishers may still use them while exit() runs the static destructors.
std::mutex& g_runningLock = *new std::mutex();
std::vector<Running*>& g_running = *new std::vector<Running*>();

Running* FindRunningLocked(const WebSocketModule* module) {
  for (Running* running : g_running) {
    if (running->module == module) return running;
  }
  return nullptr;
}

void UnlistLocked(Running* running) {
  g_running.erase(std::remove(g_running.begin(), g_running.end(), running), g_running.end());
}

// Frees a module that no longer calls script, and its action.
void FreeModule(IQuillmar* engine, WebSocketModule* module, QMWebSocketAction* action) {
  delete module;
  if (action == nullptr) return;
  engine->ReleaseQMObject(action->object);
  delete action;
}

void* RunFinisher(void* record) {
  Running* running = static_cast<Running*>(record);
  IQuillmar* engine = running->engine;
  WebSocketModule* module = running->module;
  module->Shutdown();
  module->AwaitShutdown();
  bool handedOver;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    handedOver = running->handedOver;
    if (!handedOver) {
      // The owner frees the module from here on: not touched again.
      UnlistLocked(running);
      delete running;
    }
  }
  if (handedOver) {
    QMWebSocketAction* action = ActionOf(module);
    // Reported by the GC callback until taken out, so no pass frees the
    // action object in between.
    ReleaseAttached(engine, [action] {
      std::vector<IQMObject*> handles;
      std::lock_guard<std::mutex> hold(g_runningLock);
      if (action != nullptr && action->object != nullptr) handles.push_back(action->object);
      if (action != nullptr) action->object = nullptr;
      return handles;
    });
    {
      std::lock_guard<std::mutex> hold(g_runningLock);
      UnlistLocked(running);
    }
    delete module;
    delete action;
    delete running;
  }
  FinisherDone(engine);
  return nullptr;
}

// Under the lock: the first request to end a listed module starts its
// finisher.
void FinishLocked(Running* running) {
  if (running->finishing) return;
  running->finishing = true;
  // Without a thread nothing ends the module: it stays listed and kept.
  (void)StartFinisher(running->engine, RunFinisher, running);
}

void KeepRunningModules(IQuillmar* engine, IActivityPass& pass) {
  // Every owner is decided before any is kept: keeping one may reach another.
  std::vector<IClassObject*> unreached;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    for (Running* running : g_running) {
      if (running->engine != engine || running->owner == nullptr || pass.Reached(running->owner)) continue;
      FinishLocked(running);
      unreached.push_back(running->owner);
    }
  }
  for (IClassObject* owner : unreached) pass.Keep(owner);
}

void ReportHandedOverModules(IQuillmar* engine, IGCList& out) {
  std::lock_guard<std::mutex> hold(g_runningLock);
  for (Running* running : g_running) {
    if (running->engine != engine || !running->handedOver) continue;
    QMWebSocketAction* action = ActionOf(running->module);
    if (action != nullptr && action->object != nullptr) out.AddQMObject(action->object);
  }
}

IQMObject* QMWebSocket_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  std::string name = "quillmar.websocketmodule";
  if (const char* suffix = StringArg(args, 0)) name = name + "." + suffix;
  self->SetUserParm(IWebSocketModule::CreateWebSocketModule(engine->GetLogger(name.c_str(), false)));
  return nullptr;
}

void QMWebSocket_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  WebSocketModule* module = ModuleOf(self);
  if (module == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_runningLock);
    if (Running* running = FindRunningLocked(module)) {
      FinishLocked(running);
      if (phase == 0) return;
      // The workers may still call the action: the finisher frees both
      // (phase 1 may come without phase 0).
      self->SetUserParm(nullptr);
      running->owner = nullptr;
      running->handedOver = true;
      return;
    }
  }
  if (phase == 0) return;
  // Never started, or shut down with its threads gone.
  self->SetUserParm(nullptr);
  FreeModule(engine, module, ActionOf(module));
}

void QMWebSocket_gc(IGCList& out, IClassObject* self) {
  WebSocketModule* module = ModuleOf(self);
  QMWebSocketAction* action = module != nullptr ? ActionOf(module) : nullptr;
  if (action != nullptr) out.AddQMObject(action->object);
}

IQMObject* QMWebSocket_SetWebSocketAction(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                          IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* object = args.GetQMObject(0);
  if (module == nullptr || object == nullptr || object->Type() != QM_TYPE_CLASS_OBJECT ||
      object->ClassObjValue() == nullptr) {
    return BoolResult(engine, false);
  }
  // Offered to the module, which keeps the first action only; a refused one
  // leaves the handle with the argument list.
  auto* action = new QMWebSocketAction(object, engine);
  if (module->SetWebSocketAction(action)) {
    object->PaintBlack();
  } else {
    delete action;
  }
  return BoolResult(engine, true);
}

IQMObject* QMWebSocket_SetThreadCount(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* count = args.GetQMObject(0);
  if (module == nullptr || count == nullptr) return BoolResult(engine, false);
  module->SetWorkThread(IntOf(count));
  return BoolResult(engine, true);
}

IQMObject* QMWebSocket_SetMaxConnectCount(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                          IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* count = args.GetQMObject(0);
  if (module == nullptr || count == nullptr) return BoolResult(engine, false);
  module->SetMaxConnectCount(IntOf(count));
  return BoolResult(engine, true);
}

IQMObject* QMWebSocket_SetSockNormalBuflLen(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                            IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* recv = args.GetQMObject(0);
  IQMObject* send = args.GetQMObject(1);
  if (module == nullptr || recv == nullptr || send == nullptr) return BoolResult(engine, false);
  module->SetSockNormalBuflLen(IntOf(recv), IntOf(send));
  return BoolResult(engine, true);
}

IQMObject* QMWebSocket_SetSockBuflLen(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* id = args.GetQMObject(0);
  IQMObject* recv = args.GetQMObject(1);
  IQMObject* send = args.GetQMObject(2);
  if (module == nullptr || id == nullptr || recv == nullptr || send == nullptr) return BoolResult(engine, false);
  const int32_t socket = IntOf(id), recvLen = IntOf(recv), sendLen = IntOf(send);
  {
    BlockingScope blocking(engine);
    module->SetSockBuflLen(socket, recvLen, sendLen);
  }
  return BoolResult(engine, true);
}

IQMObject* QMWebSocket_Connect(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                               IQMException*& exceptionOut) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* value = args.GetQMObject(0);
  IClassObject* request = ObjectOfClass(value, "HttpClientRequest");
  auto* holder = request != nullptr ? static_cast<ClientRequestHolder*>(request->GetUserParm()) : nullptr;
  if (module == nullptr || holder == nullptr || holder->request == nullptr) return engine->CreateQMObject(int32_t{0});
  // The handshake changes the request (its headers, its connection) like
  // the request's own exclusive methods, so it holds the request's lock
  // word alike; it lets go before the upgrade callback, which may call the
  // request on this thread.
  ObjectHold held(engine, request, Hold::kExclusive);
  if (!held.Held()) {
    exceptionOut = SyncException(engine, "HttpClientRequest");
    return nullptr;
  }
  // The exchange waits on the network: in blocking mode a full collection
  // goes on meanwhile. The upgrade callback enters kernel mode by itself.
  int fd;
  SSL* ssl;
  bool upgraded;
  {
    BlockingScope blocking(engine);
    upgraded = module->Handshake(holder->request, fd, ssl);
  }
  held.Release();
  if (!upgraded) return engine->CreateQMObject(static_cast<uint32_t>(-1));
  IQMObject* outer = t_connectRequest;
  t_connectRequest = value;
  int id;
  {
    BlockingScope blocking(engine);
    id = module->AdoptClient(holder->request, fd, ssl);
  }
  t_connectRequest = outer;
  return engine->CreateQMObject(static_cast<uint32_t>(id));
}

IQMObject* QMWebSocket_Start(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  if (module == nullptr) return BoolResult(engine, false);
  if (module->GetWebSocketAction() != nullptr) {
    // Listed before any worker can call the action.
    std::lock_guard<std::mutex> hold(g_runningLock);
    if (FindRunningLocked(module) == nullptr) g_running.push_back(new Running{engine, self, module});
  }
  return BoolResult(engine, module->Start());
}

IQMObject* QMWebSocket_Stop(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  return BoolResult(engine, module != nullptr && StopModule(engine, module));
}

IQMObject* QMWebSocket_GetSocketCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  return engine->CreateQMObject(int32_t{module != nullptr ? module->GetSocketCount() : 0});
}

bool IsCoercible(IQMObject* value) {
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_BOOL:
    case QM_TYPE_STRING:
    case QM_TYPE_LONG:
      return true;
    default:
      return false;
  }
}

IQMObject* QMWebSocket_SendData(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                IQMException*& exceptionOut) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* id = args.GetQMObject(0);
  IQMObject* opcodeArg = args.GetQMObject(1);
  IQMObject* data = args.GetQMObject(2);
  if (module == nullptr || id == nullptr || opcodeArg == nullptr || data == nullptr || !IsCoercible(opcodeArg)) {
    return BoolResult(engine, false);
  }
  const int32_t opcode = IntOf(opcodeArg);
  if (opcode != 1 && opcode != 2 && opcode != 9 && opcode != 10) return BoolResult(engine, false);
  // A string stops at its first NUL; its mask is the fourth argument. A
  // ByteArray may give a length there (never past its readable bytes: what
  // lies behind the write cursor is not data), and its mask comes fifth.
  const bool text = data->Type() == QM_TYPE_STRING;
  const int32_t socket = IntOf(id);
  std::string payload;
  bool mask = false;
  bool copied = false;
  IQMObject* refused = WithBytes(engine, data, exceptionOut, [&](const char* bytes, int32_t readable) {
    int32_t length = readable;
    IQMObject* maskArg = args.GetQMObject(3);
    if (text) {
      length = static_cast<int32_t>(strnlen(bytes, static_cast<size_t>(readable)));
    } else if (IQMObject* lengthArg = args.GetQMObject(3)) {
      const int32_t wanted = IsCoercible(lengthArg) ? IntOf(lengthArg) : 0;
      length = wanted < 0 ? 0 : (wanted < readable ? wanted : readable);
      maskArg = args.GetQMObject(4);
    }
    mask = IntOf(maskArg) != 0;
    if (length > 0) payload.assign(bytes, static_cast<size_t>(length));
    copied = true;
    return static_cast<IQMObject*>(nullptr);
  });
  if (!copied) return refused;
  // Copied out of the script values first: the send may wait for the
  // worker serving the connection, which may be running script.
  bool sent;
  {
    BlockingScope blocking(engine);
    sent = module->SendData(socket, opcode, payload.data(), static_cast<int>(payload.size()), mask);
  }
  return BoolResult(engine, sent);
}

// The calls below lock the connection, which its worker holds while it runs
// a callback: they wait in blocking mode.

IQMObject* QMWebSocket_CloseSocket(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* id = args.GetQMObject(0);
  if (module == nullptr || id == nullptr) return BoolResult(engine, false);
  const int32_t socket = IntOf(id);
  bool closed;
  {
    BlockingScope blocking(engine);
    closed = module->CloseSocket(socket);
  }
  return BoolResult(engine, closed);
}

IQMObject* QMWebSocket_GetRemoteIP(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  WebSocketModule* module = ModuleOf(self);
  IQMObject* id = args.GetQMObject(0);
  // The core copies up to 255 characters and the terminator.
  char address[256];
  if (module == nullptr || id == nullptr) return nullptr;
  const int32_t socket = IntOf(id);
  bool found;
  {
    BlockingScope blocking(engine);
    found = module->GetIP(socket, address);
  }
  if (!found) return nullptr;
  return engine->CreateQMObject(static_cast<const char*>(address));
}

// The configuration (the action too) is read once, by start: the setters
// and start are exclusive. Everything else reaches the started core, whose
// connections have locks of their own, and runs beside other calls: the
// workers' callbacks send, close and read on the module while other threads
// do. stop too, which may wait for those callbacks.
constexpr MethodEntry kModuleMethods[] = {
    {"setWebSocketAction", QMWebSocket_SetWebSocketAction, Hold::kExclusive},
    {"setThreadCount", QMWebSocket_SetThreadCount, Hold::kExclusive},
    {"setMaxConnectCount", QMWebSocket_SetMaxConnectCount, Hold::kExclusive},
    {"setSockNormalBuflLen", QMWebSocket_SetSockNormalBuflLen, Hold::kExclusive},
    {"setSockBuflLen", QMWebSocket_SetSockBuflLen, Hold::kShared},
    {"connect", QMWebSocket_Connect, Hold::kShared},
    {"start", QMWebSocket_Start, Hold::kExclusive},
    {"stop", QMWebSocket_Stop, Hold::kShared},
    {"getSocketCount", QMWebSocket_GetSocketCount, Hold::kShared},
    {"sendData", QMWebSocket_SendData, Hold::kShared},
    {"closeSocket", QMWebSocket_CloseSocket, Hold::kShared},
    {"getRemoteIP", QMWebSocket_GetRemoteIP, Hold::kShared},
};

}  // namespace

bool InitWebSocketModule(IQuillmar* engine) {
  engine->RegisterQMClass("WebSocketModule", QMWebSocket_Init, QMWebSocket_Release, nullptr);
  RegisterMethods(engine, "WebSocketModule", kModuleMethods);
  engine->RegisterActivityFunc(&KeepRunningModules);
  engine->RegisterGCFunc(&ReportHandedOverModules);
  return engine->RegisterQMClassGCFunc("WebSocketModule", QMWebSocket_gc);
}

void StopWebSocketModulesOf(IQuillmar* engine) {
  std::lock_guard<std::mutex> hold(g_runningLock);
  for (Running* running : g_running) {
    if (running->engine == engine) FinishLocked(running);
  }
}
