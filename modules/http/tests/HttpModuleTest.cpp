// The network module's contract and the script classes that need no network:
// the entry's version and class order, the Cookie, FormData and Multipart
// debugger views, and a server that is never started (settings, refusals,
// its debugger view and its collection).
#include <gtest/gtest.h>

#include <string>

#include "DebugHooks.h"
#include "ModuleHost.h"

namespace {
namespace QM_FILE_ID {

// Opens the same library path the recorder uses and reads the version straight from its exported
// function. It then checks the class order the entry registered, and finally checks that a real
// engine knows every class once a script imports the module.
TEST(HttpModule, EntryAnswersVersionAndRegistersTheClassesInOrder) {
  void* library = dlopen(QM_MODULE_OUTPUT_DIR "/libQMHttp.so", RTLD_NOW);
  ASSERT_NE(library, nullptr);
  auto version = reinterpret_cast<QuillmarGetVersionFunc>(dlsym(library, "Quillmar_GetVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "0.3");
  // The order is the order of RegisterQMClass calls, joined by single spaces in the recorder.
  EXPECT_EQ(HttpModuleRegistrations().classes,
            "HttpServer HttpServerRequest HttpServerResponse Cookie HttpClientRequest HttpClientResponse "
            "WebSocketModule Multipart FormData");
  ModuleHost host;
  // The script only imports the module and defines main, so a passing link shows the import alone
  // registers the classes.
  ASSERT_TRUE(host.LoadAndLink("import QMHttp.code;\nfunction main() { return 0; }\n"));
  for (const char* name : {"HttpServer", "HttpServerRequest", "HttpServerResponse", "Cookie", "HttpClientRequest",
                           "HttpClientResponse", "WebSocketModule", "Multipart", "FormData"}) {
    // A non-negative index counts as found. The name is streamed so that a failure says which
    // class is missing.
    EXPECT_GE(host.engine->FindClass(name), 0) << name;
  }
}

// Every HttpObjects test loads this one script. Each function either returns a single object for
// ViewOf or folds a sequence of results into one string. lockedArray is global so C++ can lock the
// same array between two script calls.
constexpr const char* kScript = R"qm(import QMHttp.code;
class Action { function DoAction(req, resp) { } }
class NoAction { function other() { } }
function newCookie() { return new Cookie(); }
function sealedCookie() {
    var c = new Cookie("sid", "plain");
    c.setValue("v", "k");
    c.setPath("/p");
    c.setDomain("example.org");
    c.setExpires(60);
    c.setHttpOnly(true);
    return c;
}
function ownForm() { return new FormData(); }
function ownPart() { return new Multipart(); }
function ownRequest() { return new HttpServerRequest(); }
function ownResponse() { return new HttpServerResponse(); }
function ownClientResponse() { return new HttpClientResponse(); }
function clientResponseWithoutNative() {
    var r = new HttpClientResponse();
    return "" + r.getStatus() + r.getProperty("a") + r.getAllProperty() + r.getData() + r.getCookieCount() +
           r.getCookie(0);
}
function newClientRequest() { return new HttpClientRequest(); }
var lockedArray = new ByteArray(8);
function arrayToLock() { lockedArray.writeBytes("abc"); return lockedArray; }
function clientRequestData() {
    var r = new HttpClientRequest();
    var out = "" + r.addData(5) + " " + r.addData() + " " + r.addData(new Cookie()) + " " + r.addData("x");
    try {
        r.addData(lockedArray);
        out += " no exception";
    } catch (e) {
        out += " " + strsplit(e, ":").get(0);
    }
    return out;
}
function arrayPositions() { return "" + lockedArray.getReadPos() + "," + lockedArray.getWritePos(); }
function clientRequestFields() {
    var r = new HttpClientRequest();
    r.addProperty("X-A", "v");
    r.addProperty("X-B");
    r.addParm("n", "42");
    r.addParm("m", 1);
    var headers = r.getAllProperty();
    var parms = r.getAllParm();
    return "" + r.getProperty("x-a") + " " + r.getProperty("X-A") + " " + r.getProperty(5) + " [" +
           r.getProperty("x-b") + "] " + headers.size() + " " + headers.get("x-a") + " " + r.getParm("n") + " " +
           r.getParmString("n") + " " + r.getParmInt("n") + " " + r.getParmInt(1) + " " + parms.size() + " " +
           parms.get("n") + " " + r.getCookieCount() + " " + r.getCookie(0) + " " + r.getCookie() + " " +
           r.addFormData() + " " + r.setProxy() + " " + r.flush();
}
function filledClientRequest(body) {
    var r = new HttpClientRequest();
    r.setUrl("http://example.org/p");
    r.setMethod("POST");
    r.setUrl(5);
    r.setMethod(null);
    r.addProperty("Authorization", "Basic c2VjcmV0");
    r.addProperty("X-Plain", 7);
    r.addParm("q", "1");
    r.addData(body);
    var c = new Cookie("sid", "secret-value");
    c.setPath("/a");
    r.addCookie(c);
    r.addCookie("sid2");
    return r;
}
function freshServer() { return new HttpServer(); }
function closedServer() {
    var s = new HttpServer("x");
    s.closeFileService();
    s.setRoot("/srv");
    s.setRoot("/d", "example.org");
    s.setNormalAction("home.html", "example.org");
    s.set404Action("missing.html");
    s.setHttpsCertFile("a.crt", "a.key");
    s.setHttpsCertFile("b.crt", "b.key", "example.org");
    s.setThreadCount("3");
    s.setOutTime(7.9);
    s.setMaxReqDataLen(1024);
    s.addAction("/b", new Action());
    s.addAction("/a", new Action());
    return s;
}
function mime() {
    var s = new HttpServer();
    var m = s.getMIME();
    var out = "" + m.size();
    foreach (k, v : m) { out = out + " " + k + "=" + v; }
    return out;
}
function settersWithoutArguments() {
    var s = new HttpServer();
    return "" + s.setRoot() + s.setRoot(5) + s.setThreadCount() + s.setNormalAction() + s.set404Action(1) +
           s.setOutTime() + s.setMaxReqDataLen() + s.setHttpsCertFile("a") + s.removeMIME() + s.addMIME(3) +
           s.setWebSocketModule("/ws", new Cookie()) + s.setWebSocketModule("/ws");
}
function mimeEdits() {
    var s = new HttpServer();
    return "" + s.removeMIME("swf") + s.removeMIME("swf") + s.addMIME("svg", "image/svg+xml") + s.getMIME().size();
}
function addActions() {
    var s = new HttpServer();
    var out = "" + s.addAction("/a", new Action()) + " " + s.addAction("/a", new Action()) + " " +
              s.addAction("/b", new NoAction()) + " " + s.addAction("/c", 5) + " " + s.addAction(5, new Action()) +
              " " + s.addAction("/d");
    out = out + " " + s.stopServer() + " " + s.stopServer() + " " + s.addAction("/e", new Action());
    return out + " " + s.startServer();
}
class WsAction { function OnRecv(id, op, data, len) { return true; } }
function webSocketModuleNeverStarted() {
    var m = new WebSocketModule();
    var out = "" + m.setWebSocketAction() + " " + m.setWebSocketAction(5) + " " + m.start() + " " +
              m.setThreadCount() + " " + m.setMaxConnectCount() + " " + m.setSockNormalBuflLen(1) + " " +
              m.setSockBuflLen(1, 2) + " " + m.setThreadCount(2) + " " + m.setMaxConnectCount("8") + " " +
              m.setSockNormalBuflLen(1, 2) + " " + m.setSockBuflLen(1, 2, 3) + " | ";
    out += "" + m.connect() + " " + m.connect(new Cookie()) + " " + m.connect(new HttpClientRequest()) + " | ";
    out += "" + m.sendData(1, 1, "abc") + " " + m.sendData(1, 3, "a") + " " + m.sendData(1, 1) + " " +
           m.sendData(1, new Cookie(), "a") + " " + m.sendData(1, 1, 5) + " " + m.sendData(1, 1, new ByteArray(4)) + " | ";
    out += "" + m.closeSocket() + " " + m.closeSocket(1) + " " + m.getRemoteIP() + " " + m.getRemoteIP(1) + " " +
           m.getSocketCount() + " " + m.stop() + " | ";
    return out + m.setWebSocketAction(new WsAction()) + " " + m.setWebSocketAction(new WsAction());
}
function main() { return 0; }
)qm";

// SetUp loads the script afresh for every test, and its ASSERT stops a test whose script fails to
// load.
class HttpObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.LoadAndLink(kScript)); }
  // A string argument is always created. With an empty arg the count passed is 0, so the function
  // is called with no arguments. An explicit length keeps embedded NULs, as in "body\0tail" (9
  // bytes).
  std::string ViewOf(const char* function, const std::string& arg = "") {
    IQMObject* argument = host.engine->CreateQMObject(arg.data(), static_cast<int32_t>(arg.size()));
    IQMObject* value = host.engine->CallQMFunc(function, &argument, arg.empty() ? 0 : 1);
    // The argument can go as soon as the call returns. The value is released only after DebugView
    // has copied its listing into a std::string.
    host.engine->ReleaseQMObject(argument);
    std::string view = DebugView(value);
    host.engine->ReleaseQMObject(value);
    return view;
  }
  ModuleHost host;
};

TEST_F(HttpObjects, CookieViewShowsEveryFieldOfTheScriptsOwnCookie) {
  // A fresh cookie lists empty name and value, path "/", expires as the signed int -1 and httpOnly
  // false.
  EXPECT_EQ(ViewOf("newCookie"), "name=\nvalue=\npath=/\ndomain=\nexpires=i-1\nhttpOnly=false\n");
  const std::string sealed = ViewOf("sealedCookie");
  // A script's own cookie is shown in full, the sealed text included.
  EXPECT_EQ(sealed.find("name=sid\nvalue="), 0u) << sealed;
  // The sealed value's full text is not pinned down. The test only requires it to end in ",v"
  // right before the remaining fields.
  EXPECT_NE(sealed.find(",v\npath=/p\ndomain=example.org\nexpires=i60\nhttpOnly=true\n"), std::string::npos) << sealed;
}

TEST_F(HttpObjects, ObjectsWithoutNativeStateShowNoView) {
  // These objects are created by new in script yet carry no native state, so each class's hook
  // declines.
  for (const char* function : {"ownForm", "ownPart", "ownRequest", "ownResponse", "ownClientResponse"}) {
    EXPECT_EQ(ViewOf(function), "<false>") << function;
  }
  // Six getters are concatenated: getStatus, getProperty, getAllProperty and getData each give
  // null, getCookieCount gives 0 and getCookie gives null.
  EXPECT_EQ(host.Call("clientResponseWithoutNative", {}), "nullnullnullnull0null");
}

// Refusals of wrong arguments; a ByteArray locked elsewhere raises and keeps
// its bytes.
TEST_F(HttpObjects, ClientRequestArgumentsAndFields) {
  // Leaves "abc" in the global array, so its write position is 3 before any lock is taken.
  IQMObject* array = host.engine->CallQMFunc("arrayToLock", nullptr, 0);
  ASSERT_NE(array, nullptr);
  // The write lock is held from outside the script while clientRequestData tries to read the
  // array.
  ASSERT_TRUE(host.engine->WriteLockQMClsObject(array->ClassObjValue()));
  // Traced: addData(5), addData() and addData(Cookie) answer false, addData("x") answers true, and
  // adding the locked array throws. Only the exception text before its first ":" is compared.
  EXPECT_EQ(host.Call("clientRequestData", {}), "false false false true SyncException");
  host.engine->WriteUnlockQMClsObject(array->ClassObjValue());
  host.engine->ReleaseQMObject(array);
  // After the unlock the read position is still 0, so the failed addData consumed none of the
  // three bytes.
  EXPECT_EQ(host.Call("arrayPositions", {}), "0,3");
  // Header names in any case; a request without URL fails its exchange.
  EXPECT_EQ(host.Call("clientRequestFields", {}), "v v null [] 2 v 42 42 42 null 1 42 0 null null null false null");
}

// A new client request shows its defaults; credentials and cookie values by
// length only, the body up to its first NUL, and a cookie keeps only its
// name and value.
TEST_F(HttpObjects, ClientRequestViewShowsWhatWillBeSent) {
  // A new request lists method GET, an empty URL and one default user-agent header. It lists no
  // data, parm or cookie lines.
  EXPECT_EQ(ViewOf("newClientRequest"),
            "method=GET\nurl=\nproperty=json:{\"user-agent\":\"QuillmarHttpClient v1.0\"}\n");
  // Traced: setUrl(5) and setMethod(null) are ignored, so POST and the URL stand. X-Plain with a
  // number is refused. The body stops at its NUL, and the authorization and cookie values appear
  // only by length. The cookie lists path "/" although "/a" was set, and addCookie("sid2") adds
  // nothing.
  EXPECT_EQ(ViewOf("filledClientRequest", std::string("body\0tail", 9)),
            "method=POST\nurl=http://example.org/p\ndata=body\n"
            "property=json:{\"user-agent\":\"QuillmarHttpClient v1.0\",\"authorization\":\"<14 bytes>\"}\n"
            "parm=json:{\"q\":\"1\"}\n"
            "cookie=json:[{\"value\":\"<12 bytes>\",\"path\":\"/\",\"name\":\"sid\",\"httpOnly\":false,"
            "\"expires\":-1,\"domain\":\"\"}]\n");
}

TEST_F(HttpObjects, ServerViewListsItsSettings) {
  // The default webroot sits under a per-run temporary directory, so only its prefix and its
  // "/webroot/" suffix are checked.
  const std::string fresh = ViewOf("freshServer");
  const std::string root = "webroot=/tmp/qm-module-";
  EXPECT_EQ(fresh.find("port=i8000\n" + root), 0u) << fresh;
  // Fresh defaults: 10 threads, a 512000 limit on request data, outTime 10, index.html as normal
  // action, no 404 action, and file service on.
  EXPECT_NE(fresh.find("/webroot/\nthreadCount=i10\nmaxReqDataLen=i512000\noutTime=i10\nnormalAction=index.html\n"
                       "404Action=\nisFileService=true\nMIME=json:{"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find("\"html\":\"text/html\""), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("}\ncrt=\nkey=\n"), std::string::npos) << fresh;
  // With no action added, the view has no actions line at all.
  EXPECT_EQ(fresh.find("actions="), std::string::npos) << fresh;

  // Traced: setThreadCount("3") is taken as 3 and setOutTime(7.9) is listed as 7. Each root gains
  // "/webroot/". The per-domain root, normal action and certificate go into the domainInfo and
  // domainCert maps instead of the top-level fields. Actions added as "/b" then "/a" are listed
  // "/a", "/b".
  EXPECT_EQ(ViewOf("closedServer"),
            "port=i8000\nwebroot=/srv/webroot/\nthreadCount=i3\nmaxReqDataLen=i1024\noutTime=i7\n"
            "normalAction=index.html\n404Action=missing.html\nisFileService=false\n"
            "domainInfo=json:{\"example.org\":{\"webroot\":\"/d/webroot/\",\"normalAction\":\"home.html\"}}\n"
            "crt=a.crt\nkey=a.key\ndomainCert=json:{\"example.org\":{\"key\":\"b.key\",\"crt\":\"b.crt\"}}\n"
            "actions=json:[\"/a\",\"/b\"]\n");
}

TEST_F(HttpObjects, MimeListsTheFifteenDefaults) {
  // Lists 15 entries in the order the map's foreach yields them.
  EXPECT_EQ(host.Call("mime", {}),
            "15 7z=application/octet-stream bmp=image/bmp css=text/css gif=image/gif html=text/html "
            "ico=image/x-icon jpg=image/jpeg json=application/json js=application/x-javascript png=image/png "
            "rar=application/octet-stream swf=application/x-shockwave-flash txt=text/plain xml=application/xml "
            "zip=application/zip");
  // Traced: the first removeMIME("swf") gives true and the repeat gives false. Adding svg gives
  // true, and the count is back to 15 − 1 + 1 = 15.
  EXPECT_EQ(host.Call("mimeEdits", {}), "truefalsetrue15");
}

TEST_F(HttpObjects, SettersRefuseMissingOrWrongArguments) {
  // Traced: each of the eight setters with missing or wrong arguments answers false. removeMIME()
  // and addMIME(3) answer null. setWebSocketModule answers false both with a Cookie and with no
  // module at all.
  EXPECT_EQ(host.Call("settersWithoutArguments", {}), "falsefalsefalsefalsefalsefalsefalsefalsenullnullfalsefalse");
}

// Refusals of addAction before any start: a taken path, an object without
// "DoAction", a non-object, a missing object, and anything after a stop; a
// server never started stops once and cannot be started after its stop
// (nothing could stop it again: its collection would free it running).
TEST_F(HttpObjects, AddActionRefusalsAndStopsOfAServerNeverStarted) {
  // Traced: the first "/a" gives true and the repeat gives false. A NoAction, the number 5, a
  // numeric path and a missing object each give false. The first stop gives true and the second
  // gives false, then addAction and startServer after the stop both give false.
  EXPECT_EQ(host.Call("addActions", {}), "true false false false false false true false false false");
}

// A module never started: missing and wrong arguments, sends and closes
// that reach no connection, a "connect" with no request object (0) and with
// one the module cannot upgrade (the unsigned -1); a second action is
// offered and refused, and the module is collected unstarted.
TEST_F(HttpObjects, WebSocketModuleRefusalsBeforeStart) {
  // Traced in groups. Setters missing arguments give false, including start() with no action set,
  // and the four with enough arguments give true. connect gives 0, 0 and 4294967295. All six sends
  // give false. closeSocket gives false twice, getRemoteIP null twice, the count 0 and stop false.
  // Both offers of a WsAction answer true.
  EXPECT_EQ(host.Call("webSocketModuleNeverStarted", {}),
            "false false false false false false false true true true true | 0 0 4294967295 | "
            "false false false false false false | false false null null 0 false | true true");
}

}  // namespace QM_FILE_ID
}  // namespace
