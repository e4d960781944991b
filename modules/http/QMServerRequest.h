// The dispatch of a routed request to a script object's "DoAction", and the
// script classes "HttpServerRequest" and "HttpServerResponse".
//
// A request object and a response object are made for one "DoAction" call:
// their user parameters (a ServerRequestHolder on the dispatching stack, the
// native response) are cleared when the call returns, so objects a script
// keeps answer null, false or 0 afterwards. A form made during the call stays
// alive past it only through the Multipart objects taken from it.
#ifndef QM_MODULES_HTTP_QM_SERVER_REQUEST_H
#define QM_MODULES_HTTP_QM_SERVER_REQUEST_H

#include "HttpServer.h"
#include "IQuillmar.h"

class QMHttpServer;
struct FormDataHolder;

class QMHttpAction final : public IServerAction {
 public:
  // object: a black handle, released by the server's release hook (not here).
  QMHttpAction(IQMObject* object, IQuillmar* engine, QMHttpServer* server)
      : object(object), m_engine(engine), m_server(server) {}
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest& request, IHttpServerResponse& response) override;

  IQMObject* object;

 private:
  IQuillmar* m_engine;
  QMHttpServer* m_server;
};

struct ServerRequestHolder {
  IHttpServerRequest* request;
  FormDataHolder* form = nullptr;  // made by the first form method of the call
};

// Ends the holder's part in a form made during its callback: the kept
// FormData object stops serving, and the request's reference goes.
void EndRequestForm(IQuillmar* engine, ServerRequestHolder& holder);

bool InitServerRequestExtend(IQuillmar* engine);
bool InitServerResponseExtend(IQuillmar* engine);

#endif  // QM_MODULES_HTTP_QM_SERVER_REQUEST_H
