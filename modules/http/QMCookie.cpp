/*
 * Backs the script class "Cookie" with an ICookie stored in each object's user parameter. Init
 * creates the cookie, and Release frees it in a nonzero phase. Every method first looks the cookie
 * up, answers null when there is none and ignores missing or wrongly typed arguments. The method
 * table registers setters with an exclusive hold and getters with a shared one. The exported
 * helpers find the cookie of another Cookie value, copy it under its shared lock, build new Cookie
 * objects and write a cookie's debugger JSON with its value shown only by length.
 */
#include "QMCookie.h"

#include <string>

#include "HttpModuleSupport.h"
#include "Json.h"

using namespace qmhttp;

namespace {

// A null object, or one whose parameter was cleared, gives null. Every method then does nothing
// and returns null.
ICookie* CookieOf(IClassObject* self) { return self != nullptr ? static_cast<ICookie*>(self->GetUserParm()) : nullptr; }

// The text form of an argument (strings as they are, numbers in decimal,
// "null", "errStringType" for objects), written into buffer.
const char* TextOf(IQMObject* value, char (&buffer)[64]) { return value->AnyTypeToString(buffer); }

IQMObject* QMCookie_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  // Auto-release is turned off so that only QMCookie_Release frees the cookie.
  ICookie* cookie = ICookie::CreateCookie();
  cookie->SetAutoRelease(false);
  const char* name = StringArg(args, 0);
  const char* value = StringArg(args, 1);
  // Name and value are set only when both are strings; otherwise the cookie starts empty.
  if (name != nullptr && value != nullptr) {
    cookie->SetName(name);
    cookie->SetValue(value);
  }
  self->SetUserParm(cookie);
  return nullptr;
}

void QMCookie_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  // Phase 0 is ignored and the cookie is freed only in a later phase. The parameter is cleared
  // before the cookie is freed, so a later CookieOf sees null.
  if (phase == 0) return;
  ICookie* cookie = CookieOf(self);
  if (cookie == nullptr) return;
  self->SetUserParm(nullptr);
  cookie->Release();
}

IQMObject* QMCookie_SetPath(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  const char* path = StringArg(args, 0);
  if (cookie != nullptr && path != nullptr) cookie->SetPath(path);
  return nullptr;
}

IQMObject* QMCookie_SetDomain(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  const char* domain = StringArg(args, 0);
  if (cookie != nullptr && domain != nullptr) cookie->SetDomain(domain);
  return nullptr;
}

IQMObject* QMCookie_SetExpires(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  IQMObject* seconds = args.GetQMObject(0);
  // The expiry goes through IntOf: "3600" gives 3600 and 1.9 gives 1.
  if (cookie != nullptr && seconds != nullptr) cookie->SetExpires(IntOf(seconds));
  return nullptr;
}

IQMObject* QMCookie_SetHttpOnly(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  IQMObject* flag = args.GetQMObject(0);
  // Only a bool changes the flag, so 1 or "true" leaves it as it was.
  if (cookie != nullptr && flag != nullptr && flag->Type() == QM_TYPE_BOOL) cookie->SetHttpOnly(flag->BoolVal());
  return nullptr;
}

IQMObject* QMCookie_GetPath(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  return cookie == nullptr ? nullptr : engine->CreateQMObject(cookie->GetPath());
}

IQMObject* QMCookie_GetDomain(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  return cookie == nullptr ? nullptr : engine->CreateQMObject(cookie->GetDomain());
}

IQMObject* QMCookie_GetExpires(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  // The braces reject a narrowing conversion, so GetExpires' type must fit int32_t at compile
  // time.
  return cookie == nullptr ? nullptr : engine->CreateQMObject(int32_t{cookie->GetExpires()});
}

IQMObject* QMCookie_GetHttpOnly(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  return cookie == nullptr ? nullptr : BoolResult(engine, cookie->GetHttpOnly());
}

IQMObject* QMCookie_SetName(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  IQMObject* name = args.GetQMObject(0);
  if (cookie == nullptr || name == nullptr) return nullptr;
  // Unlike Init, any type is accepted here: 42 becomes the name "42". The text is written into
  // this call's own buffer.
  char buffer[64] = {};
  cookie->SetName(TextOf(name, buffer));
  return nullptr;
}

IQMObject* QMCookie_SetValue(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  IQMObject* value = args.GetQMObject(0);
  if (cookie == nullptr || value == nullptr) return nullptr;
  char valueBuffer[64] = {};
  const char* text = TextOf(value, valueBuffer);
  // The optional second argument selects the two-argument form of SetValue, with the key in text
  // form.
  IQMObject* key = args.GetQMObject(1);
  if (key == nullptr) {
    cookie->SetValue(text);
  } else {
    char keyBuffer[64] = {};
    cookie->SetValue(text, TextOf(key, keyBuffer));
  }
  return nullptr;
}

IQMObject* QMCookie_GetName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  return cookie == nullptr ? nullptr : engine->CreateQMObject(cookie->GetName());
}

IQMObject* QMCookie_GetValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ICookie* cookie = CookieOf(self);
  if (cookie == nullptr) return nullptr;
  const char* key = StringArg(args, 0);
  // Without a string key, the whole stored value is returned.
  if (key == nullptr) return engine->CreateQMObject(cookie->GetValue());
  // Opened into a text of this call's own: the cookie's GetValue(key) keeps
  // its answer in the cookie, which two readers would share.
  return engine->CreateQMObject(Cookie::DeCookie(cookie->GetValue(), key).c_str());
}

bool QMCookie_Debug(IClassObject* self, IDebugProperty* out) {
  ICookie* cookie = CookieOf(self);
  // Returns false when there is no cookie, so nothing is added to the view.
  if (cookie == nullptr) return false;
  out->AddProperty("name", cookie->GetName());
  out->AddProperty("value", cookie->GetValue());
  out->AddProperty("path", cookie->GetPath());
  out->AddProperty("domain", cookie->GetDomain());
  out->AddProperty("expires", int32_t{cookie->GetExpires()});
  out->AddProperty("httpOnly", cookie->GetHttpOnly());
  return true;
}

// Setters change the cookie; getters only read it (getValue(key) too).
constexpr MethodEntry kCookieMethods[] = {
    {"setPath", QMCookie_SetPath, Hold::kExclusive},
    {"setDomain", QMCookie_SetDomain, Hold::kExclusive},
    {"setExpires", QMCookie_SetExpires, Hold::kExclusive},
    {"setHttpOnly", QMCookie_SetHttpOnly, Hold::kExclusive},
    {"getPath", QMCookie_GetPath, Hold::kShared},
    {"getDomain", QMCookie_GetDomain, Hold::kShared},
    {"getExpires", QMCookie_GetExpires, Hold::kShared},
    {"getHttpOnly", QMCookie_GetHttpOnly, Hold::kShared},
    {"setName", QMCookie_SetName, Hold::kExclusive},
    {"setValue", QMCookie_SetValue, Hold::kExclusive},
    {"getName", QMCookie_GetName, Hold::kShared},
    {"getValue", QMCookie_GetValue, Hold::kShared},
};

}  // namespace

ICookie* CookieOfValue(IQMObject* value) {
  // No lock is taken, so a caller that reads the cookie must hold the object's lock word itself,
  // as CopyCookieArg does.
  IClassObject* object = ObjectOfClass(value, "Cookie");
  return object != nullptr ? CookieOf(object) : nullptr;
}

ICookie* CopyCookieArg(IQuillmar* engine, IQMObject* value, bool wholeCopy, IQMException*& exceptionOut) {
  IClassObject* object = ObjectOfClass(value, "Cookie");
  ICookie* source = object != nullptr ? CookieOf(object) : nullptr;
  if (source == nullptr) return nullptr;
  // A shared hold on the argument's object lets other readers go on. It is refused while an
  // exclusive call, such as a setter on another thread, runs, and the hold ends when this function
  // returns.
  ObjectHold hold(engine, object, Hold::kShared);
  if (!hold.Held()) {
    exceptionOut = SyncException(engine, "Cookie");
    return nullptr;
  }
  // The copy belongs to the caller. It is a new cookie, independent of the script object the value
  // came from.
  ICookie* copy = ICookie::CreateCookie();
  // A whole copy takes every field. Otherwise only the name and value are carried over.
  if (wholeCopy) {
    copy->CopyCookie(source);
  } else {
    copy->SetName(source->GetName());
    copy->SetValue(source->GetValue());
  }
  return copy;
}

IQMObject* MakeCookieObject(IQuillmar* engine, ICookie* source, bool wholeCopy) {
  IQMObject* object = engine->CreateQMClassObject("Cookie", int32_t{0});
  // The new object's Init made an empty cookie. If the object cannot be made or holds no cookie,
  // it is released and null is returned.
  ICookie* cookie = CookieOfValue(object);
  if (cookie == nullptr) {
    engine->ReleaseQMObject(object);
    return nullptr;
  }
  if (wholeCopy) {
    cookie->CopyCookie(source);
  } else {
    cookie->SetName(source->GetName());
    cookie->SetValue(source->GetValue());
  }
  return object;
}

void AddCookieJson(QM_CUSTOM_JSON::JsonObject* entry, ICookie* cookie) {
  entry->AddString("name", cookie->GetName());
  // The value appears only by length, as with secret headers: "abc" gives "<3 bytes>".
  entry->AddString("value", Concealed(cookie->GetValue()));
  entry->AddString("path", cookie->GetPath());
  entry->AddString("domain", cookie->GetDomain());
  entry->AddInt("expires", cookie->GetExpires());
  entry->AddBool("httpOnly", cookie->GetHttpOnly());
}

bool InitCookieExtend(IQuillmar* engine) {
  // The class is registered before its methods and its debug view. The result is whether the debug
  // view registered.
  engine->RegisterQMClass("Cookie", QMCookie_Init, QMCookie_Release, nullptr);
  RegisterMethods(engine, "Cookie", kCookieMethods);
  return engine->RegisterQMClassDebugFunc("Cookie", QMCookie_Debug);
}
