// The HTTP message records: header and parameter maps, the shared cursor,
// the body, and what Clear and the destructors free.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Cookie.h"
#include "FormData.h"
#include "HttpMessage.h"

namespace {
namespace QM_FILE_ID {

Cookie* NewCookie(const char* name, bool autoRelease) {
  // The static_cast relies on CreateCookie returning a Cookie. When autoRelease is true, the
  // owning message frees the cookie; when false, the cookie outlives the message.
  Cookie* cookie = static_cast<Cookie*>(ICookie::CreateCookie());
  cookie->SetName(name);
  cookie->SetAutoRelease(autoRelease);
  return cookie;
}

TEST(HttpMessageTest, RequestMapsFollowTheirRules) {
  struct Row {
    const char* what;
    std::function<std::string(HttpRequest&)> run;
    const char* expected;
  };
  const Row rows[] = {
      {"header names ignore case",
       [](HttpRequest& r) {
         r.AddProperty("Content-Type", "text/html");
         return std::string(r.GetProperty("CONTENT-TYPE"));
       },
       "text/html"},
      {"headers walk in lower case",
       [](HttpRequest& r) {
         r.AddProperty("Content-Type", "a");
         r.AddProperty("Accept", "b");
         std::string out;
         for (bool more = r.PropertyBegin(); more; more = r.PropertyNext()) {
           // The walk yields lowered names sorted by name, not in insertion order: accept comes
           // before content-type.
           out += std::string(r.PropertyName()) + "=" + r.PropertyValue() + ";";
         }
         return out;
       },
       "accept=b;content-type=a;"},
      {"the last header value wins",
       [](HttpRequest& r) {
         r.AddProperty("X", "1");
         r.AddProperty("x", "2");
         // Header names ignore case, and a later value replaces an earlier one. Parameters do the
         // reverse: the first value is kept, and names are case-sensitive.
         return std::string(r.GetProperty("X"));
       },
       "2"},
      {"the first parameter value wins, names keep their case",
       [](HttpRequest& r) {
         r.AddParm("a", "1");
         r.AddParm("a", "2");
         r.AddParm("A", "3");
         return std::string(r.GetParm("a")) + r.GetParm("A");
       },
       "13"},
      {"absent names",
       [](HttpRequest& r) {
         return std::string(r.GetParm("none")) + "|" + r.GetProperty("none") + "|" + std::to_string(r.GetParmInt("none"));
       },
       "||0"},
      {"integer parameters",
       [](HttpRequest& r) {
         // Only the leading digits are read: "12abc" gives 12.
         r.AddParm("n", "12abc");
         return std::to_string(r.GetParmInt("n"));
       },
       "12"},
      {"cookies outside the list",
       [](HttpRequest& r) {
         r.m_cookies.push_back(NewCookie("c", true));
         // Indexes outside the cookie list return nullptr; std::to_string(true) gives "1".
         return std::to_string(r.GetCookie(-1) == nullptr) + std::to_string(r.GetCookie(1) == nullptr) +
                r.GetCookie(0)->GetName();
       },
       "11c"},
      {"an empty walk",
       [](HttpRequest& r) {
         r.AddProperty("h", "v");
         // ParmBegin returns false when there are no parameters, even though a header exists.
         return std::to_string(r.ParmBegin());
       },
       "0"},
      {"starting the other walk restarts the cursor",
       [](HttpRequest& r) {
         r.AddParm("p", "1");
         r.AddProperty("h1", "a");
         r.AddProperty("h2", "b");
         r.PropertyBegin();
         r.PropertyNext();
         // Parameters and headers share one cursor. ParmBegin moves it off the headers, and
         // PropertyBegin starts again at h1.
         r.ParmBegin();
         const std::string parm = r.ParmName();
         r.PropertyBegin();
         return parm + r.PropertyName();
       },
       "ph1"},
      {"the body is a copy with a NUL",
       [](HttpRequest& r) {
         // AddData replaces the body instead of appending, and the copy has a NUL after its last
         // byte.
         r.AddData("ab\0cd", 5);
         r.AddData("xyz", 3);
         return std::string(r.GetData()) + "|" + std::to_string(r.GetDataLen()) + "|" +
                std::to_string(r.GetData()[3] == '\0');
       },
       "xyz|3|1"},
  };
  for (const Row& row : rows) {
    HttpRequest request;
    EXPECT_EQ(row.run(request), row.expected) << row.what;
  }
  HttpRequest empty;
  // An empty request returns nullptr for its data, whereas a response returns "".
  EXPECT_EQ(empty.GetData(), nullptr);
  EXPECT_EQ(empty.GetDataLen(), 0);
}

TEST(HttpMessageTest, ClearFreesOnlyWhatTheRequestOwns) {
  Cookie* kept = NewCookie("kept", false);
  FormData* unowned = new FormData(FORM_MULTI_PART);
  {
    HttpRequest request;
    request.m_method = "GET";
    request.m_url = "index.html";
    request.m_version = "HTTP/1.1";
    request.m_keepAlive = true;
    request.AddData("body", 4);
    request.AddProperty("h", "v");
    request.AddParm("p", "1");
    request.m_cookies.push_back(NewCookie("freed", true));
    request.m_cookies.push_back(kept);
    request.m_formData = new FormData(FORM_WWW_URLENCODED);  // owned: freed by Clear
    // Clear frees the body, headers, parameters, the owned form and the auto-release cookies, and
    // empties the cookie list. The request line and keep-alive flag are kept.
    request.Clear();
    EXPECT_EQ(request.GetData(), nullptr);
    EXPECT_EQ(request.GetDataLen(), 0);
    EXPECT_EQ(request.GetCookieCount(), 0);
    EXPECT_FALSE(request.PropertyBegin());
    EXPECT_FALSE(request.ParmBegin());
    EXPECT_EQ(request.m_formData, nullptr);
    EXPECT_EQ(request.m_method, "GET");
    EXPECT_EQ(request.m_url, "index.html");
    EXPECT_EQ(request.m_version, "HTTP/1.1");
    EXPECT_TRUE(request.m_keepAlive);

    request.m_formData = unowned;
    // With m_ownsFormData false, Clear leaves the form alone and keeps the pointer.
    request.m_ownsFormData = false;
    // This cookie is added after Clear, so the destructor must free it.
    request.m_cookies.push_back(NewCookie("freed by the destructor", true));
    request.Clear();
    EXPECT_EQ(request.m_formData, unowned);
  }
  EXPECT_STREQ(kept->GetName(), "kept");  // still alive
  // Neither the non-auto-release cookie nor the unowned form was freed by the request, so the test
  // releases both itself.
  kept->Release();
  unowned->Release();
}

// A response that can list cookies, as the server's writer does.
class CookieResponse : public HttpResponse {
 public:
  // m_cookies is reachable from a subclass, which lets the test fill a response's list.
  void Add(Cookie* cookie) { m_cookies.push_back(cookie); }
};

TEST(HttpMessageTest, ResponseDefaultsAndVersion) {
  Cookie* kept = NewCookie("kept", false);
  {
    CookieResponse response;
    // A new response is 200, HTTP/1.1 and not chunked.
    EXPECT_EQ(response.GetStatus(), 200);
    EXPECT_STREQ(response.GetVersion(), "HTTP/1.1");
    EXPECT_FALSE(response.IsChunked());
    EXPECT_STREQ(response.GetData(), "");
    EXPECT_FALSE(response.PropertyBegin());
    response.SetStatus(HTTP_RANGE_NOT_SATISFIABLE);
    EXPECT_EQ(response.GetStatus(), 416);
    response.AddProperty("Content-Length", "1");
    response.AddProperty("content-length", "2");
    EXPECT_STREQ(response.GetProperty("CONTENT-LENGTH"), "2");
    ASSERT_TRUE(response.PropertyBegin());
    // Headers are stored under the lowered name, so the two spellings leave a single entry.
    EXPECT_STREQ(response.PropertyName(), "content-length");
    EXPECT_FALSE(response.PropertyNext());

    const std::string long40(40, 'v');
    response.SetVersion(long40.c_str());
    // SetVersion keeps only the first 15 characters of a longer string.
    EXPECT_EQ(std::string(response.GetVersion()), long40.substr(0, 15));
    response.SetVersion("HTTP/1.0");
    EXPECT_STREQ(response.GetVersion(), "HTTP/1.0");

    response.Add(NewCookie("freed", true));
    response.Add(kept);
  }
  // The response's destructor frees only the auto-release cookie, so kept must still be valid
  // here.
  EXPECT_STREQ(kept->GetName(), "kept");
  kept->Release();
}

}  // namespace QM_FILE_ID
}  // namespace
