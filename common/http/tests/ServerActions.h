// Request handlers the server tests and the test host register: they show
// what a request carried and exercise the ways an answer can be written.
#ifndef QM_HTTP_TESTS_SERVER_ACTIONS_H
#define QM_HTTP_TESTS_SERVER_ACTIONS_H

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Cookie.h"
#include "Eventually.h"
#include "FormData.h"
#include "HttpServer.h"

// Echoes what the request holds, one "name=value" line each.
class EchoAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest& request, IHttpServerResponse& response) override {
    std::string out = std::string("method=") + request.GetMethod() + "\nurl=" + request.GetUrl() + "\n";
    for (bool more = request.ParmBegin(); more; more = request.ParmNext()) {
      out += std::string("parm:") + request.ParmName() + "=" + request.ParmValue() + "\n";
    }
    for (int i = 0; i < request.GetCookieCount(); ++i) {
      out += std::string("cookie:") + request.GetCookie(i)->GetName() + "=" + request.GetCookie(i)->GetValue() + "\n";
    }
    out += "body=" + std::to_string(request.GetDataLen()) + "\n";
    if (IFormData* form = request.GetFormData(true)) {
      for (int i = 0; i < form->GetTextCnt(); ++i) {
        out += std::string("field:") + form->GetTextName(i) + "=" + form->GetTextValue(i) + "\n";
      }
      for (int i = 0; i < form->GetMultiPartCnt(); ++i) {
        IMultipartData* part = form->GetMultiPart(static_cast<unsigned>(i));
        if (!part->IsFile()) continue;
        uint64_t sum = 0;
        for (int at = 0; at < part->GetDataLen(); ++at) sum += static_cast<unsigned char>(part->GetData()[at]);
        out += std::string("file:") + part->GetParm("name") + "=" + std::to_string(part->GetDataLen()) + "," +
               std::to_string(sum) + "\n";
      }
    }
    response.Write(out.c_str(), static_cast<int>(out.size()));
    response.Flush();
  }
};

// Sets a cookie and tries a header that would split the head.
class CookieAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    ICookie* cookie = ICookie::CreateCookie();
    cookie->SetName("sid");
    cookie->SetValue("42");
    response.AddCookie(cookie);
    response.AddProperty("X-A", "1\r\nSet-Cookie: x=1");
    response.Write("ok", 2);
    response.Flush();
  }
};

class HelloAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    response.Write("hello", 5);
    response.Flush();
  }
};

// Writes the number of chunks its "n" parameter names (default 3), each
// "chunk <i>\n", then ends the body.
class ChunksAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest& request, IHttpServerResponse& response) override {
    int count = 3;
    for (bool more = request.ParmBegin(); more; more = request.ParmNext()) {
      if (std::string(request.ParmName()) == "n") count = std::atoi(request.ParmValue());
    }
    for (int i = 0; i < count; ++i) {
      const std::string chunk = "chunk " + std::to_string(i) + "\n";
      if (!response.Write(chunk.c_str(), static_cast<int>(chunk.size()))) return;
    }
    response.Flush();
  }
};

// Writes a chunk and never ends the body: the answer stays unfinished.
class UnflushedAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override { response.Write("unflushed", 9); }
};

// Holds every pool thread that serves it until the test opens the gate; the
// server owns it, so the test opens it before the server stops.
class GateAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    std::unique_lock<std::mutex> hold(m_mutex);
    ++m_entered;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_open; });
    hold.unlock();
    response.Write("gate", 4);
    response.Flush();
  }
  // Waits until count threads have entered; false only when the hang guard
  // ended the wait.
  bool AwaitEntered(int count = 1) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kHangGuard, [this, count] { return m_entered >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_entered = 0;
  bool m_open = false;
};

#endif  // QM_HTTP_TESTS_SERVER_ACTIONS_H
