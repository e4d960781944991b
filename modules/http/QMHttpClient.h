// The script classes "HttpClientRequest" and "HttpClientResponse".
#ifndef QM_MODULES_HTTP_QM_HTTP_CLIENT_H
#define QM_MODULES_HTTP_QM_HTTP_CLIENT_H

#include <string>

#include "HttpClient.h"

class IProxy;
struct FormDataHolder;

// The user parameter of a script "HttpClientRequest" object; the WebSocket
// client reads the request of a script request object from here.
struct ClientRequestHolder {
  IHttpClientRequest* request = nullptr;  // owned
  IProxy* proxy = nullptr;           // owned; set by "setProxy"
  FormDataHolder* form = nullptr;    // one reference held; set by "addFormData"
  std::string error;                 // why the last "flush" failed; "" when it did not
};

#endif  // QM_MODULES_HTTP_QM_HTTP_CLIENT_H
