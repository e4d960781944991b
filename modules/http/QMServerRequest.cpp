/*
 * Hands a routed HTTP request to a script object's "DoAction", and defines the script classes that
 * wrap the native request and response during that call. DoAction attaches the pool thread, makes
 * one "HttpServerRequest" and one "HttpServerResponse", and points their user parameters at a
 * ServerRequestHolder on its own stack and at the native response. After the script returns, it
 * clears those parameters, releases the objects and ends any form made meanwhile. Every getter
 * starts from HolderOf or ResponseOf and answers null, false or 0 once the parameter is gone. The
 * form methods build the request's form lazily through FormOfRequest and read it under the form's
 * lock, while write and flush copy the script's bytes and then wait in blocking mode.
 */
#include "QMServerRequest.h"

#include <cstring>
#include <string>

#include "Cookie.h"
#include "FormData.h"
#include "HttpModuleSupport.h"
#include "Json.h"
#include "QMCookie.h"
#include "QMFormData.h"
#include "QMHttpServer.h"

using QM_CUSTOM_JSON::Json;
using QM_CUSTOM_JSON::JsonObject;
using QM_CUSTOM_JSON::JsonObjectArr;
using QM_CUSTOM_JSON::JsonObjectMap;
using namespace qmhttp;

// The form is taken out of the holder first, so a second call does nothing. The FormData object's
// user parameter is cleared before its handle is released, so a script that kept the object finds
// no form behind it. Only then does the request's reference go.
void EndRequestForm(IQuillmar* engine, ServerRequestHolder& holder) {
  FormDataHolder* form = holder.form;
  if (form == nullptr) return;
  holder.form = nullptr;
  if (form->object != nullptr) {
    if (IClassObject* object = form->object->ClassObjValue()) ClearUserParmLocked(engine, object);
    engine->ReleaseQMObject(form->object);
    form->object = nullptr;
  }
  DropFormReference(form);
}

// The ServingScope is made before ThreadBegin, so the thread is already marked as serving m_server
// if the engine attaches it here.
void QMHttpAction::DoAction(IHttpServerRequest& request, IHttpServerResponse& response) {
  ServingScope serving(m_server);
  // A negative id means the thread could not attach: no script runs and the response stays as the
  // core left it. A positive id is an interpreter newly attached here, recorded so that the
  // server's stop ends it. An id of 0 is not recorded.
  const int32_t id = m_engine->ThreadBegin();
  if (id < 0) return;
  if (id > 0) m_server->AddVmId(id);
  const int32_t mode = m_engine->ThreadKernelModeBegin();
  IQMObject* req = m_engine->CreateQMClassObject("HttpServerRequest", int32_t{0});
  // The response object is made only when the request object was; if either is missing, no script
  // is called and both are released.
  IQMObject* resp = req != nullptr ? m_engine->CreateQMClassObject("HttpServerResponse", int32_t{0}) : nullptr;
  IClassObject* reqObject = req != nullptr ? req->ClassObjValue() : nullptr;
  IClassObject* respObject = resp != nullptr ? resp->ClassObjValue() : nullptr;
  if (reqObject != nullptr && respObject != nullptr) {
    // The holder lives on this stack frame, which is why both user parameters must be cleared
    // before DoAction returns.
    ServerRequestHolder holder{&request};
    reqObject->SetUserParm(&holder);
    respObject->SetUserParm(&response);
    // Whatever "DoAction" returns is released at once; the script answers only through the
    // response object.
    m_engine->ReleaseQMObject(m_engine->CallQMClassFunc(object, "DoAction", int32_t{2}, req, resp));
    // Objects the script kept may be called from other threads by now.
    ClearUserParmLocked(m_engine, reqObject);
    ClearUserParmLocked(m_engine, respObject);
    m_engine->ReleaseQMObject(req);
    m_engine->ReleaseQMObject(resp);
    // This runs after the objects are released; a form the script reached stays alive only through
    // the references EndRequestForm does not drop.
    EndRequestForm(m_engine, holder);
  } else {
    m_engine->ReleaseQMObject(req);
    m_engine->ReleaseQMObject(resp);
  }
  // Kernel mode ends last, after every engine object of this call has been released.
  m_engine->ThreadModeEnd(mode);
}

// ---- HttpServerRequest ----

namespace {

// Null for a missing object and for one whose call has ended, since DoAction clears the parameter;
// every getter below turns that into null, false or 0.
ServerRequestHolder* HolderOf(IClassObject* self) {
  return self != nullptr ? static_cast<ServerRequestHolder*>(self->GetUserParm()) : nullptr;
}

// Every request a script gets is the server's HttpServerRequest; its maps
// are walked without the record's shared cursor.
const HttpServerRequest& RecordOf(const ServerRequestHolder& holder) {
  return *static_cast<HttpServerRequest*>(holder.request);
}

// The request's form, made on first use; null when the body is not a form or
// its object cannot be made (the form then stays with the holder and the
// call's end frees it).
FormDataHolder* FormOfRequest(IQuillmar* engine, ServerRequestHolder& holder) {
  // Cached for the rest of the call, so getFormData, getPostText and getAllPostText all use one
  // form.
  if (holder.form != nullptr) return holder.form;
  IFormData* form = holder.request->GetFormData(false);
  // The body is not a form: nothing is held, and a later call asks the request again.
  if (form == nullptr) return nullptr;
  holder.form = HoldRequestForm(engine, form);
  return holder.form;
}

IQMObject* Text(IQuillmar* engine, const char* text) { return engine->CreateQMObject(text); }

IQMObject* QMServerRequest_GetUrl(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  return holder == nullptr ? nullptr : Text(engine, holder->request->GetUrl());
}

IQMObject* QMServerRequest_GetData(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  const char* data = holder->request->GetData();
  // A request without a body gives the script null, not an empty string.
  if (data == nullptr) return nullptr;
  const int32_t length = holder->request->GetDataLen();
  // The (bytes, length) form reads a length of 0 as "up to the NUL".
  return length == 0 ? Text(engine, "") : engine->CreateQMObject(data, length);
}

IQMObject* QMServerRequest_GetProperty(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  const char* name = StringArg(args, 0);
  // A missing name argument and an ended call both answer null.
  return holder == nullptr || name == nullptr ? nullptr : Text(engine, holder->request->GetProperty(name));
}

IQMObject* QMServerRequest_GetAllProperty(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  return HeaderMapObject(engine, RecordOf(*holder).Properties());
}

IQMObject* QMServerRequest_GetParm(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  const char* name = StringArg(args, 0);
  return holder == nullptr || name == nullptr ? nullptr : Text(engine, holder->request->GetParm(name));
}

IQMObject* QMServerRequest_GetParmInt(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  const char* name = StringArg(args, 0);
  if (holder == nullptr || name == nullptr) return nullptr;
  // The integer comes straight from the native request, with no conversion done here.
  return engine->CreateQMObject(int32_t{holder->request->GetParmInt(name)});
}

IQMObject* QMServerRequest_GetAllParm(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  return HeaderMapObject(engine, RecordOf(*holder).Parms());
}

IQMObject* QMServerRequest_GetCookieCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  // An ended call reports 0 cookies rather than null.
  return engine->CreateQMObject(int32_t{holder == nullptr ? 0 : holder->request->GetCookieCount()});
}

IQMObject* QMServerRequest_GetCookie(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  IQMObject* key = args.GetQMObject(0);
  if (holder == nullptr || key == nullptr) return nullptr;
  // The key is passed as the script value itself, and FindCookie decides how it matches.
  ICookie* found = FindCookie(*holder->request, key);
  return found == nullptr ? nullptr : MakeCookieObject(engine, found);
}

IQMObject* QMServerRequest_GetFormData(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  FormDataHolder* form = FormOfRequest(engine, *holder);
  // The kept black handle itself: every call answers the same object.
  return form == nullptr ? nullptr : form->object;
}

IQMObject* QMServerRequest_GetRemoteIP(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  return holder == nullptr ? nullptr : Text(engine, holder->request->GetRemoteIP());
}

IQMObject* QMServerRequest_GetMethod(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  return holder == nullptr ? nullptr : Text(engine, holder->request->GetMethod());
}

IQMObject* QMServerRequest_IsKeepAlive(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  return BoolResult(engine, holder != nullptr && holder->request->IsKeepAlive());
}

IQMObject* QMServerRequest_IsHttps(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  return BoolResult(engine, holder != nullptr && holder->request->IsHttps());
}

IQMObject* QMServerRequest_GetSocket(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ServerRequestHolder* holder = HolderOf(self);
  // After the call has ended, this answers false instead of a socket number.
  if (holder == nullptr) return BoolResult(engine, false);
  return engine->CreateQMObject(int32_t{holder->request->GetSocket()});
}

IQMObject* QMServerRequest_GetPostText(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                       IQMException*& exceptionOut) {
  ServerRequestHolder* holder = HolderOf(self);
  const char* name = StringArg(args, 0);
  if (holder == nullptr || name == nullptr) return nullptr;
  FormDataHolder* form = FormOfRequest(engine, *holder);
  if (form == nullptr) return nullptr;
  // The read runs inside UnderForm, which holds the form's lock and may set exceptionOut instead
  // of giving a result.
  return UnderForm(engine, form, false, exceptionOut, [&] { return Text(engine, form->form->GetText(name)); });
}

IQMObject* QMServerRequest_GetAllPostText(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                          IQMException*& exceptionOut) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return nullptr;
  FormDataHolder* form = FormOfRequest(engine, *holder);
  if (form == nullptr) return nullptr;
  return UnderForm(engine, form, false, exceptionOut, [&]() -> IQMObject* {
    // If the map cannot be made, the answer is null.
    IQMObject* map = NewMap(engine);
    if (map == nullptr) return nullptr;
    const int32_t count = form->form->GetTextCnt();
    // Names are added in the form's own order, index 0 up to GetTextCnt() - 1.
    for (int32_t index = 0; index < count; ++index) {
      MapAdd(engine, map, form->form->GetTextName(index), form->form->GetTextValue(index));
    }
    return map;
  });
}

// While the holder still has a form, its kept object is reported, so a pass during "DoAction" does
// not free it under the call.
void QMServerRequest_gc(IGCList& out, IClassObject* self) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder != nullptr && holder->form != nullptr && holder->form->object != nullptr) {
    out.AddQMObject(holder->form->object);
  }
}

bool QMServerRequest_Debug(IClassObject* self, IDebugProperty* out) {
  ServerRequestHolder* holder = HolderOf(self);
  if (holder == nullptr) return false;
  IHttpServerRequest* request = holder->request;
  out->AddProperty("url", request->GetUrl());
  out->AddProperty("remoteIP", request->GetRemoteIP());
  out->AddProperty("method", request->GetMethod());
  // The view is built from the live request, so it is only produced while the call runs.
  out->AddProperty("isHttps", request->IsHttps());
  if (holder->form != nullptr) {
    // A form being changed right now is left out.
    FormHold hold(holder->form, false);
    if (hold.Held()) {
      JsonObjectMap* data = Json::CreteEmptyJson();
      AddFormJson(holder->form->form, data);
      out->AddPropertyJson("data", TakeJsonText(data).c_str());
    }
  } else if (const char* body = request->GetData()) {
    AddBodyView(out, body, request->GetDataLen());
  }
  // Headers and parameters are read from the concrete record, as described for RecordOf.
  AddHeaderView(RecordOf(*holder).Properties(), out);
  AddParmView(RecordOf(*holder).Parms(), out);
  AddCookieView(*request, out);
  return true;
}

// The request was read whole before the call: its getters only read. The
// form methods make the request's form on first use (FormOfRequest), which
// changes the request object; what they read of the form is under the
// form's own lock.
constexpr MethodEntry kRequestMethods[] = {
    {"getUrl", QMServerRequest_GetUrl, Hold::kShared},
    {"getData", QMServerRequest_GetData, Hold::kShared},
    {"getProperty", QMServerRequest_GetProperty, Hold::kShared},
    {"getAllProperty", QMServerRequest_GetAllProperty, Hold::kShared},
    {"getParm", QMServerRequest_GetParm, Hold::kShared},
    {"getParmString", QMServerRequest_GetParm, Hold::kShared},
    {"getParmInt", QMServerRequest_GetParmInt, Hold::kShared},
    {"getAllParm", QMServerRequest_GetAllParm, Hold::kShared},
    {"getCookieCount", QMServerRequest_GetCookieCount, Hold::kShared},
    {"getCookie", QMServerRequest_GetCookie, Hold::kShared},
    {"getFormData", QMServerRequest_GetFormData, Hold::kExclusive},
    {"getRemoteIP", QMServerRequest_GetRemoteIP, Hold::kShared},
    {"getMethod", QMServerRequest_GetMethod, Hold::kShared},
    {"isKeepAlive", QMServerRequest_IsKeepAlive, Hold::kShared},
    {"isHttps", QMServerRequest_IsHttps, Hold::kShared},
    {"getSocket", QMServerRequest_GetSocket, Hold::kShared},
    {"getPostText", QMServerRequest_GetPostText, Hold::kExclusive},
    {"getAllPostText", QMServerRequest_GetAllPostText, Hold::kExclusive},
};

// ---- HttpServerResponse ----

IHttpServerResponse* ResponseOf(IClassObject* self) {
  // Null for a missing object and after DoAction has cleared the parameter.
  return self != nullptr ? static_cast<IHttpServerResponse*>(self->GetUserParm()) : nullptr;
}

IQMObject* QMServerResponse_Write(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                  IQMException*& exceptionOut) {
  IHttpServerResponse* response = ResponseOf(self);
  IQMObject* data = args.GetQMObject(0);
  // A missing response or data argument answers false without writing.
  if (response == nullptr || data == nullptr) return BoolResult(engine, false);
  // Only strings and class objects are accepted. A number, for example, gives false.
  if (data->Type() != QM_TYPE_STRING && data->Type() != QM_TYPE_CLASS_OBJECT) return BoolResult(engine, false);
  // A class object that is not a "ByteArray" gives null rather than false.
  if (data->Type() == QM_TYPE_CLASS_OBJECT && ObjectOfClass(data, "ByteArray") == nullptr) return nullptr;
  // The bytes are copied out of the script value first: the send may wait
  // on a peer that does not read, and does so in blocking mode.
  std::string bytes;
  bool copied = false;
  IQMObject* refused = WithBytes(engine, data, exceptionOut, [&](const char* from, int32_t length) {
    // A length of 0 or below leaves the copy empty, and the code further down treats that as
    // nothing to send.
    if (length > 0) bytes.assign(from, static_cast<size_t>(length));
    copied = true;
    return static_cast<IQMObject*>(nullptr);
  });
  // WithBytes refused the value, so its own answer, possibly with exceptionOut set, is returned.
  if (!copied) return refused;
  // The writer reads a length below 1 as "up to the NUL", and in chunked mode
  // an empty chunk would end the body: nothing to send is a success.
  if (bytes.empty()) return BoolResult(engine, true);
  bool written;
  {
    // While the write waits on the client, the blocking scope lets a full collection go on.
    BlockingScope blocking(engine);
    // The size fits an int, because it came from an int32_t length.
    written = response->Write(bytes.data(), static_cast<int>(bytes.size()));
  }
  return BoolResult(engine, written);
}

IQMObject* QMServerResponse_Flush(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (IHttpServerResponse* response = ResponseOf(self)) {
    BlockingScope blocking(engine);
    // Flush's outcome is not reported: the script always gets null.
    response->Flush();
  }
  return nullptr;
}

IQMObject* QMServerResponse_AddProperty(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpServerResponse* response = ResponseOf(self);
  const char* name = StringArg(args, 0);
  const char* value = StringArg(args, 1);
  // If any argument is missing, the header is not added and the call still answers null.
  if (response != nullptr && name != nullptr && value != nullptr) response->AddProperty(name, value);
  return nullptr;
}

IQMObject* QMServerResponse_AddCookie(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                     IQMException*& exceptionOut) {
  IHttpServerResponse* response = ResponseOf(self);
  if (response == nullptr) return nullptr;
  // The response owns a copy (auto-release on); the script keeps its own.
  ICookie* copy = CopyCookieArg(engine, args.GetQMObject(0), true, exceptionOut);
  // A null copy, from a bad argument or a raised exception, adds nothing.
  if (copy != nullptr) response->AddCookie(copy);
  return nullptr;
}

IQMObject* QMServerResponse_SetStatus(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IHttpServerResponse* response = ResponseOf(self);
  IQMObject* status = args.GetQMObject(0);
  // The status is passed on as IntOf reads it; no range is checked here.
  if (response != nullptr && status != nullptr) response->SetStatus(IntOf(status));
  return nullptr;
}

bool QMServerResponse_Debug(IClassObject* self, IDebugProperty* out) {
  IHttpServerResponse* native = ResponseOf(self);
  if (native == nullptr) return false;
  // Every response a script gets is the server's HttpServerResponse.
  auto* response = static_cast<HttpServerResponse*>(native);
  out->AddProperty("status", int32_t{response->GetStatus()});
  out->AddProperty("isChunked", response->IsChunked());
  AddHeaderView(response->Properties(), out);
  AddCookieView(*response, out);
  return true;
}

// Every method changes the answer (its head, its framing on the wire):
// exclusive, so a call on another thread is refused while one runs, and
// write and flush hold the response while they wait on the client.
constexpr MethodEntry kResponseMethods[] = {
    {"write", QMServerResponse_Write, Hold::kExclusive},
    {"flush", QMServerResponse_Flush, Hold::kExclusive},
    {"addProperty", QMServerResponse_AddProperty, Hold::kExclusive},
    {"addCookie", QMServerResponse_AddCookie, Hold::kExclusive},
    {"setStatus", QMServerResponse_SetStatus, Hold::kExclusive},
};

}  // namespace

// No constructor or release hook is registered, so these objects get their native side only from
// the dispatching callbacks that set their user parameter.
bool InitServerRequestExtend(IQuillmar* engine) {
  engine->RegisterQMClass("HttpServerRequest", nullptr, nullptr, nullptr);
  RegisterMethods(engine, "HttpServerRequest", kRequestMethods);
  engine->RegisterQMClassGCFunc("HttpServerRequest", QMServerRequest_gc);
  return engine->RegisterQMClassDebugFunc("HttpServerRequest", QMServerRequest_Debug);
}

// Unlike the request, no GC callback is registered, because the native response keeps no script
// values.
bool InitServerResponseExtend(IQuillmar* engine) {
  engine->RegisterQMClass("HttpServerResponse", nullptr, nullptr, nullptr);
  RegisterMethods(engine, "HttpServerResponse", kResponseMethods);
  return engine->RegisterQMClassDebugFunc("HttpServerResponse", QMServerResponse_Debug);
}
