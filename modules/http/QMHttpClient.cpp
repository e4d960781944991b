// The script classes "HttpClientRequest" and "HttpClientResponse".
//
// A request object owns its native request, the proxy set once by "setProxy"
// and one reference on the form of "addFormData". A response object owns the
// response "flush" handed over (its automatic release off), so it outlives
// the request that made it.
//
// "flush" waits on the network in blocking mode: a full collection does not
// wait for it, so a silent server stalls only the script that asked. It
// holds the request exclusively meanwhile (another thread's call on the
// request is refused) and its form shared (the form's additions are).
#include "QMHttpClient.h"

#include <strings.h>

#include "Cookie.h"
#include "HttpModule.h"
#include "HttpModuleSupport.h"
#include "Proxy.h"
#include "QMCookie.h"
#include "QMFormData.h"

using namespace qmhttp;

namespace {

constexpr const char* kUserAgent = "QuillmarHttpClient v1.0";

ClientRequestHolder* HolderOf(IClassObject* self) {
  return self != nullptr ? static_cast<ClientRequestHolder*>(self->GetUserParm()) : nullptr;
}

IHttpClientRequest* RequestOf(IClassObject* self) {
  ClientRequestHolder* holder = HolderOf(self);
  return holder != nullptr ? holder->request : nullptr;
}

// Every request is made by CreateClientRequest, every response by its
// flush; their maps are walked without the record's shared cursor.
const HttpClientRequest& RecordOf(IHttpClientRequest* request) { return *static_cast<HttpClientRequest*>(request); }
const HttpClientResponse& RecordOf(IHttpClientResponse* response) {
  return *static_cast<HttpClientResponse*>(response);
}

IQMObject* QMClientRequest_Init(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* holder = new ClientRequestHolder{};
  holder->request = IHttpClientRequest::CreateClientRequest(kUserAgent);
  self->SetUserParm(holder);
  return nullptr;
}

void QMClientRequest_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  if (phase == 0) return;
  ClientRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return;
  self->SetUserParm(nullptr);
  // The request refers to the form it sends: it goes first.
  holder->request->Release();
  if (FormDataHolder* form = holder->form) {
    // The FormData object keeps its own reference: a script may still call
    // it, and this hook (on the collector's thread, too) cannot wait for a
    // call to end.
    if (form->object != nullptr) engine->ReleaseQMObject(form->object);
    form->object = nullptr;
    DropFormReference(form);
  }
  if (holder->proxy != nullptr) holder->proxy->Release();
  delete holder;
}

void QMClientRequest_gc(IGCList& out, IClassObject* self) {
  ClientRequestHolder* holder = HolderOf(self);
  if (holder != nullptr && holder->form != nullptr && holder->form->object != nullptr) {
    out.AddQMObject(holder->form->object);
  }
}

IQMObject* QMClientRequest_ReSet(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* flag = args.GetQMObject(0);
  if (request != nullptr) request->ReSet(flag == nullptr || IntOf(flag) != 0);
  return nullptr;
}

IQMObject* QMClientRequest_Close(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (IHttpClientRequest* request = RequestOf(self)) request->Close();
  return nullptr;
}

IQMObject* QMClientRequest_SetMethod(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* method = StringArg(args, 0);
  if (request != nullptr && method != nullptr) request->SetMethod(method);
  return nullptr;
}

IQMObject* QMClientRequest_SetUrl(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* url = StringArg(args, 0);
  if (request != nullptr && url != nullptr) request->SetUrl(url);
  return nullptr;
}

IQMObject* QMClientRequest_SetOutTime(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* seconds = args.GetQMObject(0);
  if (request != nullptr && seconds != nullptr) request->SetOutTime(IntOf(seconds));
  return nullptr;
}

IQMObject* QMClientRequest_SetKeepAlive(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* flag = args.GetQMObject(0);
  if (request != nullptr && flag != nullptr && flag->Type() == QM_TYPE_BOOL) request->SetKeepAlive(flag->BoolVal());
  return nullptr;
}

IQMObject* QMClientRequest_SetMaxResponseDataLen(IQuillmar*, IQMObjectList& args, IClassObject* self,
                                                 IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* bytes = args.GetQMObject(0);
  if (request != nullptr && bytes != nullptr) request->SetMaxResponseDataLen(static_cast<uint32_t>(IntOf(bytes)));
  return nullptr;
}

IQMObject* QMClientRequest_AddProperty(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* name = StringArg(args, 0);
  const char* value = StringArg(args, 1);
  if (request != nullptr && name != nullptr && value != nullptr) request->AddProperty(name, value);
  return nullptr;
}

IQMObject* QMClientRequest_GetProperty(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* name = StringArg(args, 0);
  return request == nullptr || name == nullptr ? nullptr : engine->CreateQMObject(request->GetProperty(name));
}

IQMObject* QMClientRequest_GetAllProperty(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  return request == nullptr ? nullptr : HeaderMapObject(engine, RecordOf(request).Properties());
}

IQMObject* QMClientRequest_AddParm(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* name = StringArg(args, 0);
  const char* value = StringArg(args, 1);
  if (request != nullptr && name != nullptr && value != nullptr) request->AddParm(name, value);
  return nullptr;
}

IQMObject* QMClientRequest_GetParm(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* name = StringArg(args, 0);
  return request == nullptr || name == nullptr ? nullptr : engine->CreateQMObject(request->GetParm(name));
}

IQMObject* QMClientRequest_GetParmInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  const char* name = StringArg(args, 0);
  return request == nullptr || name == nullptr ? nullptr : engine->CreateQMObject(int32_t{request->GetParmInt(name)});
}

IQMObject* QMClientRequest_GetAllParm(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  return request == nullptr ? nullptr : HeaderMapObject(engine, RecordOf(request).Parms());
}

IQMObject* QMClientRequest_AddData(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                   IQMException*& exceptionOut) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* data = args.GetQMObject(0);
  if (request == nullptr || data == nullptr) return BoolResult(engine, false);
  // No readable bytes in a ByteArray (its read cursor not behind its write
  // cursor) give an empty body, never a read outside the buffer.
  return WithBytes(engine, data, exceptionOut, [&](const char* bytes, int32_t length) {
    request->AddData(bytes, length);
    return BoolResult(engine, true);
  });
}

IQMObject* QMClientRequest_AddCookie(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                    IQMException*& exceptionOut) {
  IHttpClientRequest* request = RequestOf(self);
  if (request == nullptr) return nullptr;
  // Only name and value travel in a Cookie header; the request owns the copy.
  ICookie* cookie = CopyCookieArg(engine, args.GetQMObject(0), false, exceptionOut);
  if (cookie != nullptr) request->AddCookie(cookie);
  return nullptr;
}

IQMObject* QMClientRequest_GetCookieCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  return request == nullptr ? nullptr : engine->CreateQMObject(int32_t{request->GetCookieCount()});
}

IQMObject* QMClientRequest_GetCookie(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientRequest* request = RequestOf(self);
  IQMObject* key = args.GetQMObject(0);
  if (request == nullptr || key == nullptr) return nullptr;
  ICookie* found = FindCookie(*request, key);
  return found == nullptr ? nullptr : MakeCookieObject(engine, found);
}

IQMObject* QMClientRequest_AddFormData(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ClientRequestHolder* holder = HolderOf(self);
  IQMObject* encoding = args.GetQMObject(0);
  if (holder == nullptr || encoding == nullptr) return nullptr;
  if (holder->form == nullptr) {
    // The request keeps only a pointer to a form it does not own: the holder's
    // reference keeps the form until the request object goes, even when its
    // FormData object cannot be made.
    IFormData* form = holder->request->AddFormData(static_cast<FormEncType>(IntOf(encoding)), false);
    holder->form = HoldRequestForm(engine, form);
    // The object's own reference, dropped by its release hook.
    if (holder->form->object != nullptr) AddFormReference(holder->form);
  }
  // The kept black handle itself: every call answers the same object.
  return holder->form->object;
}

IQMObject* QMClientRequest_SetProxy(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                    IQMException*& exceptionOut) {
  ClientRequestHolder* holder = HolderOf(self);
  if (holder == nullptr || holder->proxy != nullptr) return BoolResult(engine, false);
  const char* kind = StringArg(args, 0);
  if (kind == nullptr) return BoolResult(engine, false);
  int32_t type;
  if (strcasecmp(kind, "http") == 0) {
    type = PROXY_FORWARD;
  } else if (strcasecmp(kind, "https") == 0) {
    type = PROXY_HTTP_CONNECT;
  } else if (strcasecmp(kind, "socket5") == 0) {
    type = PROXY_SOCKS5;
  } else {
    exceptionOut = engine->CreateException(
        "ProxyException", "proxy type err!. only 'http' or 'https' or 'socket5'can be entered");
    return nullptr;
  }
  const char* host = StringArg(args, 1);
  IQMObject* port = args.GetQMObject(2);
  if (host == nullptr || port == nullptr) return BoolResult(engine, false);
  const char* user = StringArg(args, 3);
  const char* password = StringArg(args, 4);
  IProxy* proxy = IProxy::CreateProxy(type);
  if (proxy == nullptr) return BoolResult(engine, false);
  proxy->SetProxyServer(host, IntOf(port));
  if ((user != nullptr && *user != '\0') || (password != nullptr && *password != '\0')) {
    proxy->SetAccount(user != nullptr ? user : "", password != nullptr ? password : "");
  }
  holder->proxy = proxy;
  return BoolResult(engine, true);
}

IQMObject* QMClientRequest_Flush(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                IQMException*& exceptionOut) {
  ClientRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  // The request reads its form while it composes the head; the form's
  // FormData and Multipart objects may be called from other threads.
  FormHold form(holder->form, false);
  if (!form.Held()) {
    exceptionOut = FormSyncException(engine);
    return nullptr;
  }
  // The exchange touches no script value: a full collection need not wait
  // for a server that is slow or silent.
  IHttpClientResponse* response;
  {
    BlockingScope blocking(engine);
    response = holder->request->Flush(holder->proxy);
  }
  if (response == nullptr) return nullptr;
  // Handed over: the request forgets it, and its next flush is a new exchange.
  response->SetAutoRelease(false);
  // Status 0 is how the client reports a failed exchange, with the reason
  // in the data area.
  if (response->GetStatus() == 0) {
    holder->error = response->GetData();
    response->Release();
    return nullptr;
  }
  IQMObject* object = engine->CreateQMClassObject("HttpClientResponse", int32_t{0});
  if (object == nullptr || object->ClassObjValue() == nullptr) {
    engine->ReleaseQMObject(object);
    response->Release();
    holder->error = "out of memory";
    return nullptr;
  }
  object->ClassObjValue()->SetUserParm(response);
  holder->error.clear();
  return object;
}

IQMObject* QMClientRequest_GetErr(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ClientRequestHolder* holder = HolderOf(self);
  return holder == nullptr ? nullptr : engine->CreateQMObject(holder->error.c_str());
}

bool QMClientRequest_Debug(IClassObject* self, IDebugProperty* out) {
  IHttpClientRequest* request = RequestOf(self);
  if (request == nullptr) return false;
  out->AddProperty("method", request->GetMethod());
  out->AddProperty("url", request->GetUrl());
  if (const char* body = request->GetData()) out->AddProperty("data", body);
  AddHeaderView(RecordOf(request).Properties(), out);
  AddParmView(RecordOf(request).Parms(), out);
  AddCookieView(*request, out);
  return true;
}

// Setters and flush change the request (flush also adds the headers and
// parameters it sends, and waits on the network with the request held);
// getters only read what those alone change.
constexpr MethodEntry kRequestMethods[] = {
    {"reset", QMClientRequest_ReSet, Hold::kExclusive},
    {"close", QMClientRequest_Close, Hold::kExclusive},
    {"setMethod", QMClientRequest_SetMethod, Hold::kExclusive},
    {"setUrl", QMClientRequest_SetUrl, Hold::kExclusive},
    {"setOutTime", QMClientRequest_SetOutTime, Hold::kExclusive},
    {"setKeepAlive", QMClientRequest_SetKeepAlive, Hold::kExclusive},
    {"setMaxResponseDataLen", QMClientRequest_SetMaxResponseDataLen, Hold::kExclusive},
    {"addProperty", QMClientRequest_AddProperty, Hold::kExclusive},
    {"getProperty", QMClientRequest_GetProperty, Hold::kShared},
    {"getAllProperty", QMClientRequest_GetAllProperty, Hold::kShared},
    {"addParm", QMClientRequest_AddParm, Hold::kExclusive},
    {"getParm", QMClientRequest_GetParm, Hold::kShared},
    {"getParmString", QMClientRequest_GetParm, Hold::kShared},
    {"getParmInt", QMClientRequest_GetParmInt, Hold::kShared},
    {"getAllParm", QMClientRequest_GetAllParm, Hold::kShared},
    {"addData", QMClientRequest_AddData, Hold::kExclusive},
    {"addCookie", QMClientRequest_AddCookie, Hold::kExclusive},
    {"getCookieCount", QMClientRequest_GetCookieCount, Hold::kShared},
    {"getCookie", QMClientRequest_GetCookie, Hold::kShared},
    {"addFormData", QMClientRequest_AddFormData, Hold::kExclusive},
    {"setProxy", QMClientRequest_SetProxy, Hold::kExclusive},
    {"flush", QMClientRequest_Flush, Hold::kExclusive},
    {"getErr", QMClientRequest_GetErr, Hold::kShared},
};

// ---- HttpClientResponse ----

IHttpClientResponse* ResponseOf(IClassObject* self) {
  return self != nullptr ? static_cast<IHttpClientResponse*>(self->GetUserParm()) : nullptr;
}

void QMClientResponse_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase == 0) return;
  IHttpClientResponse* response = ResponseOf(self);
  if (response == nullptr) return;
  self->SetUserParm(nullptr);
  response->Release();
}

IQMObject* QMClientResponse_GetStatus(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  return response == nullptr ? nullptr : engine->CreateQMObject(int32_t{response->GetStatus()});
}

IQMObject* QMClientResponse_GetProperty(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  const char* name = StringArg(args, 0);
  if (response == nullptr || name == nullptr) return nullptr;
  const char* value = response->GetProperty(name);
  return value == nullptr ? nullptr : engine->CreateQMObject(value);
}

IQMObject* QMClientResponse_GetAllProperty(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  return response == nullptr ? nullptr : HeaderMapObject(engine, RecordOf(response).Properties());
}

IQMObject* QMClientResponse_GetData(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  if (response == nullptr) return nullptr;
  const char* data = response->GetData();
  if (data == nullptr) return nullptr;
  const int32_t length = response->GetDataLen();
  // The (bytes, length) form reads a length of 0 as "up to the NUL".
  return length <= 0 ? engine->CreateQMObject("") : engine->CreateQMObject(data, length);
}

IQMObject* QMClientResponse_GetCookieCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  return engine->CreateQMObject(int32_t{response == nullptr ? 0 : response->GetCookieCount()});
}

IQMObject* QMClientResponse_GetCookie(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpClientResponse* response = ResponseOf(self);
  IQMObject* index = args.GetQMObject(0);
  if (response == nullptr || index == nullptr) return nullptr;
  // Only integer types name an index; any other value (a string too) is 0.
  ICookie* cookie = response->GetCookie(index->IntVal());
  return cookie == nullptr ? nullptr : MakeCookieObject(engine, cookie, true);
}

bool QMClientResponse_Debug(IClassObject* self, IDebugProperty* out) {
  IHttpClientResponse* response = ResponseOf(self);
  if (response == nullptr) return false;
  out->AddProperty("status", int32_t{response->GetStatus()});
  if (const char* body = response->GetData()) AddBodyView(out, body, response->GetDataLen());
  AddHeaderView(RecordOf(response).Properties(), out);
  AddCookieView(*response, out);
  return true;
}

// A response handed over by flush never changes: every method only reads.
constexpr MethodEntry kResponseMethods[] = {
    {"getStatus", QMClientResponse_GetStatus, Hold::kShared},
    {"getProperty", QMClientResponse_GetProperty, Hold::kShared},
    {"getAllProperty", QMClientResponse_GetAllProperty, Hold::kShared},
    {"getData", QMClientResponse_GetData, Hold::kShared},
    {"getCookieCount", QMClientResponse_GetCookieCount, Hold::kShared},
    {"getCookie", QMClientResponse_GetCookie, Hold::kShared},
};

}  // namespace

bool InitHttpClientRequestExtend(IQuillmar* engine) {
  engine->RegisterQMClass("HttpClientRequest", QMClientRequest_Init, QMClientRequest_Release, nullptr);
  RegisterMethods(engine, "HttpClientRequest", kRequestMethods);
  engine->RegisterQMClassGCFunc("HttpClientRequest", QMClientRequest_gc);
  return engine->RegisterQMClassDebugFunc("HttpClientRequest", QMClientRequest_Debug);
}

bool InitHttpClientResponseExtend(IQuillmar* engine) {
  engine->RegisterQMClass("HttpClientResponse", nullptr, QMClientResponse_Release, nullptr);
  RegisterMethods(engine, "HttpClientResponse", kResponseMethods);
  return engine->RegisterQMClassDebugFunc("HttpClientResponse", QMClientResponse_Debug);
}
