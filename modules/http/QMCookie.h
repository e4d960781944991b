// The script class "Cookie": one ICookie per object, made by the
// initialiser with its automatic release off, so only the object frees it.
// Requests and responses that take a cookie from a script take a copy.
// Setters hold the object's lock word exclusively and getters shared, so a
// copy is taken under a shared hold too (CopyCookieArg).
#ifndef QM_MODULES_HTTP_QM_COOKIE_H
#define QM_MODULES_HTTP_QM_COOKIE_H

#include "Cookie.h"
#include "IQuillmar.h"

// The cookie of a "Cookie" object; null for any other value.
ICookie* CookieOfValue(IQMObject* value);
// A new cookie (its automatic release on) copied from a "Cookie" value while
// that object's lock word is held shared: every attribute when wholeCopy,
// else the name and value. Null for any other value, and null with the
// "SyncException" while another thread's call changes the cookie.
ICookie* CopyCookieArg(IQuillmar* engine, IQMObject* value, bool wholeCopy, IQMException*& exceptionOut);
// A new "Cookie" object with the name and value of source (other attributes
// as a new cookie has them), or with all of its attributes when wholeCopy;
// null when it cannot be made.
IQMObject* MakeCookieObject(IQuillmar* engine, ICookie* source, bool wholeCopy = false);
// Adds the "cookie" member of a request's or response's debugger view: one
// object per cookie with its value concealed (session values).
namespace QM_CUSTOM_JSON {
class JsonObject;
}
void AddCookieJson(QM_CUSTOM_JSON::JsonObject* entry, ICookie* cookie);

bool InitCookieExtend(IQuillmar* engine);

#endif  // QM_MODULES_HTTP_QM_COOKIE_H
