// The runner leaves while threads that main started still run: main
// returns, and exit() runs the static destructors of the engine, the
// modules and the libraries under them while those threads go on calling.
// Nothing they reach may have been destroyed.
//
// Each row is a script whose main starts threads that loop over one call
// (a module's or a built-in family's) and returns once every thread has
// made its first call. The runner runs with the exit window preloaded
// (ExitWindow.c): after every static destructor and library finaliser it
// holds exit() until each thread has made a number of further calls, so
// the calls meet whatever exit() destroyed, every run. The runner must end
// with status 0 and, in the sanitizer builds, no report; a call that
// answers wrong ends it at once (status 98), as does a window in which the
// threads made no calls (97, 96).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "HttpPeer.h"
#include "ScratchDir.h"
#include "TestCertificates.h"

extern char** environ;

namespace {
namespace QM_FILE_ID {

using httppeer::Connects;
using httppeer::FreePort;

// What a row needs beside the runner.
enum class Peer {
  kNone,
  kTlsServer,  // openssl s_server -www on {PORT}, its certificate trusted
  kXlsx,       // {DIR}/book.xlsx, written by openpyxl
  kCsv,        // {DIR}/table.csv
};

struct Row {
  const char* name;
  int threads;
  int calls;  // each thread's calls after the static destructors
  Peer peer;
  // Script text before the common part: imports, globals, and the functions
  // setup() (run by main before the threads start) and call(n) (one call of
  // thread n; answers whether it answered right).
  const char* script;
};

// The common part: the threads' loop and main. {PULSE} is the exit
// window's pulse path.
constexpr const char* kLoop = R"qm(
var g_lock = new Lock();
var g_started = 0;
function loop(n) {
    var first = true;
    while (true) {
        var right = false;
        try { right = call(n); } catch (e) { print e; }
        if (!right) { os::access("{PULSE}/wrong"); }
        os::access("{PULSE}");
        if (first) { first = false; g_lock.lock(); g_started++; g_lock.unlock(); }
    }
}
function main() {
    setup();
    for (var i = 0; i < {THREADS}; i++) { CreateThread(loop, i); }
    while (true) {
        g_lock.lock();
        var started = g_started;
        g_lock.unlock();
        if (started == {THREADS}) { break; }
        Sleep(1);
    }
    print "running";
}
)qm";

const Row kRows[] = {
    {"WebSocketClientSends", 1, 200, Peer::kNone, R"qm(import QMHttp.code;
var ws = null;
var server = null;
var client = null;
var id = 0;
class Echo { function OnRecv(id, op, data, len) { return true; } }
class Client { function OnRecv(id, op, data, len) { return true; } }
function connected() { return id != 0 && id != 4294967295; }
// The server listens once its thread has started: a refused connection is
// tried again. A port another process took is given up after a while.
function setup() {
    ws = new WebSocketModule(); ws.setWebSocketAction(new Echo()); ws.start();
    client = new WebSocketModule(); client.setWebSocketAction(new Client()); client.start();
    var ports = {PORTS};
    for (var i = 0; i < ports.size() && !connected(); i++) {
        server = new HttpServer(); server.closeFileService(); server.setWebSocketModule("ws", ws);
        server.startServer(ports[i], "127.0.0.1");
        for (var tries = 0; tries < 3000 && !connected(); tries++) {
            var r = new HttpClientRequest();
            r.setUrl("ws://127.0.0.1:" + ports[i] + "/ws");
            id = client.connect(r);
            if (!connected()) { Sleep(10); }
        }
    }
}
// A send answers false while the connection's send queue is full: that is
// no wrong answer.
function call(n) {
    client.sendData(id, 1, "x", 1);
    return true;
}
)qm"},
    {"HttpsClientRequests", 3, 5, Peer::kTlsServer, R"qm(import QMHttp.code;
function setup() {}
function call(n) {
    var r = new HttpClientRequest();
    r.setUrl("https://localhost:{PORT}/");
    return r.flush() != null;
}
)qm"},
    // The fallback for a machine without openpyxl: a workbook the module
    // saved itself.
    {"XlsxLoads", 4, 3, Peer::kXlsx, R"qm(import QMExcel.code;
function setup() {
    if (os::access("{DIR}/book.xlsx")) { return; }
    var book = new Excel();
    var sheet = book.addWorksheet("data");
    for (var r = 0; r < 2000; r++) {
        for (var c = 0; c < 5; c++) { sheet.addCell(r, c).set("r" + r + "c" + c); }
    }
    book.save("{DIR}/book.xlsx");
}
function call(n) {
    var book = new Excel();
    return book.load("{DIR}/book.xlsx") && book.getWorksheetCount() == 1;
}
)qm"},
    {"CsvLoads", 4, 10, Peer::kCsv, R"qm(import QMExcel.code;
function setup() {}
function call(n) {
    var book = new Excel();
    return book.load("{DIR}/table.csv") && book.getWorksheetCount() == 1;
}
)qm"},
    {"SQLiteQueries", 4, 20, Peer::kNone, R"qm(import QMSQLite.code;
function setup() {
    var db = new SQLite("{DIR}/rows.db", 1000);
    db.connect();
    db.update("create table t(n integer)");
    db.beginTransaction();
    for (var i = 0; i < 100; i++) { db.update("insert into t(n) values(?)", i); }
    db.commit();
    db.closeConnect();
}
function call(n) {
    var db = new SQLite("{DIR}/rows.db", 1000);
    if (!db.connect()) { return false; }
    db.query("select count(*), sum(n) from t where n >= ?", 0);
    var right = db.next() && db.getInt(0) == 100 && db.getInt(1) == 4950;
    db.freeQuery();
    return db.closeConnect() && right;
}
)qm"},
    {"CipherFunctions", 4, 50, Peer::kNone, R"qm(import QMOpenSSL.code;
var key = "0123456789abcdef0123456789abcdef";
var iv = "fedcba9876543210";
var sha = null;
var hmac = null;
function setup() { sha = openssl_sha256("abc"); hmac = openssl_hmac_sha256("key", "data"); }
function call(n) {
    var sealed = openssl_encrypt_aes_256_cbc("attack at dawn", key, iv);
    return openssl_decrypt_aes_256_cbc(sealed, key, iv) == "attack at dawn" && openssl_sha256("abc") == sha &&
           openssl_hmac_sha256("key", "data") == hmac && strlen(openssl_sha512("abc")) == 128;
}
)qm"},
    {"CLibCalls", 4, 50, Peer::kNone, R"qm(import QMCLib.code;
function setup() {}
function call(n) {
    var lib = new CLib("libc.so.6");
    lib.load();
    return lib.findFunc("strlen", "int64", "string").callFunc("four") == 4;
}
)qm"},
    {"RegExMatches", 4, 50, Peer::kNone, R"qm(
function setup() {}
function call(n) {
    var mail = new RegEx("(\\w+)@(\\w+)", "c");
    var wide = new RegEx("é+", "u");
    return mail.replace("ann@host bob@site", "$2:$1") == "host:ann site:bob" && wide.search("aéé") == "éé" &&
           mail.match("x@y")[2] == "y";
}
)qm"},
    {"Logging", 4, 50, Peer::kNone, R"qm(
function setup() { logger::addLoggerOutput("exit", new logger::LoggerOutputFile("{DIR}", "exit"), "%d %p %c %t: %m"); }
function call(n) { return logger::getLogger("exit.t").error("thread " + n) && logger::getLogger().warn("root " + n); }
)qm"},
    {"JsonTexts", 4, 50, Peer::kNone, R"qm(
function setup() {}
function call(n) {
    var text = "{\"a\":[1,2.5000,{\"b\":\"c\"}],\"n\":" + n + "}";
    var doc = new Json(json::toJsonString(json::parseJsonString(text)));
    return doc.getInt("n") == n && doc.get("a").get(2).getString("b") == "c";
}
)qm"},
    {"XmlDocuments", 4, 50, Peer::kNone, R"qm(
function setup() {}
function call(n) {
    var doc = new Xml("<config><server port=\"8080\">main</server></config>");
    doc.findChild("config").appendChild("spare").addAttribute("n", n);
    return doc.findChildByPath("config/server").getAttributeInt("port") == 8080 &&
           doc.findChildByPath("config/spare").getAttributeInt("n") == n && strlen(doc.toXmlString()) > 0;
}
)qm"},
    {"FilesAndZips", 4, 20, Peer::kNone, R"qm(
module zip { class ZipFileInfo { var uncompressedSize; var compressedSize; var crc; var fileName; var isDir; var fileTime; } }
function setup() {}
function call(n) {
    var path = "{DIR}/f" + n;
    var w = new File(path + ".txt", "w");
    w.write("line " + n + "\n");
    w.close();
    var r = new File(path + ".txt");
    var line = r.readLine();
    r.close();
    var z = new zip::ZipFile();
    z.open(path + ".zip", "w");
    z.addBytesFile("t.txt", line);
    z.close();
    z.open(path + ".zip");
    var info = new zip::ZipFileInfo();
    z.getCurrentFileInfo(info);
    z.close();
    return line == "line " + n + "\n" && info.fileName == "t.txt" && info.uncompressedSize == strlen(line);
}
)qm"},
    {"TimesAndStrings", 4, 50, Peer::kNone, R"qm(
function setup() {}
function call(n) {
    var t = new Time();
    t.strptime("2024-02-28 10:30:00", "%Y-%m-%d %H:%M:%S");
    t.setMDay(t.mday() + 2);
    t.time();
    var parts = strsplit(sprintf("%s|%d|%.2f", t.strftime("%Y-%m-%d"), n, 1.5), "|");
    return parts[0] == "2024-03-01" && INT(parts[1]) == n && strupper(strreplace("a-b", "-", "+")) == "A+B" &&
           md5("abc") == "900150983cd24fb0d6963f7d28e17f72" && base64_decode(base64_encode("xyz")) == "xyz";
}
)qm"},
    {"ClassesAndContainers", 4, 50, Peer::kNone, R"qm(
class Base { var items = [1, 2]; var map = {"k": [3]}; function sum() { return items[0] + items[1] + map["k"][0]; } }
class Derived extends Base { var more = 4; function sum() { return super.sum() + more; } }
function setup() {}
function call(n) {
    var d = new Derived();
    var list = new List();
    list.addLast(d);
    var copy = [d, {"n": n}];
    copy.add(copy);
    return d.sum() == 10 && list.size() == 1 && copy[1]["n"] == n;
}
)qm"},
};

// GoogleTest names a failing row by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A child process with its outputs in files, killed with the object unless
// it ended.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // The exit status, 128 + the signal, or -1 when it did not end within the
  // hang guard (it is killed then).
  int Wait() {
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// The environment with the entries of extra in place of their names'.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& mine : extra) replaced = replaced || text.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    if (!replaced) out.push_back(text);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

class RunnerExitTest : public ::testing::TestWithParam<Row> {};

TEST_P(RunnerExitTest, ThreadsCallOnWhileExitRunsTheStaticDestructors) {
  const Row& row = GetParam();
  ScratchDir dir("qm-runner-exit");
  ASSERT_TRUE(dir.Made());
  const std::string folder = dir.Dir().string();

  std::unique_ptr<Child> peer;
  int port = 0;
  std::string trust;
  if (row.peer == Peer::kTlsServer) {
    MakeCertificates(folder);
    trust = "SSL_CERT_FILE=" + folder + "/ca.pem";
    port = FreePort();
    peer = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", folder + "/localhost.pem", "-key", folder + "/localhost.key"},
        Environment({}), folder + "/s_server.out", folder + "/s_server.err");
    ASSERT_TRUE(peer->Started());
    ASSERT_TRUE(Eventually([&] { return Connects(port); })) << ScratchDir::Read(folder + "/s_server.err");
  } else if (row.peer == Peer::kXlsx) {
    // Without openpyxl the script saves a workbook of its own instead.
    Shell("/usr/bin/python3 -c 'import openpyxl\nbook = openpyxl.Workbook()\nsheet = book.active\n"
          "sheet.title = \"data\"\nfor r in range(2000): sheet.append([r, \"text %d\" % r, r * 0.5, \"x\" * (r % 13), "
          "r % 7 == 0])\nbook.save(\"" + folder + "/book.xlsx\")' 2>&1");
  } else if (row.peer == Peer::kCsv) {
    std::ofstream csv(folder + "/table.csv", std::ios::binary);
    for (int r = 0; r < 2000; ++r) csv << r << ",text " << r << "," << r * 0.5 << ",\"a, \"\"quoted\"\" cell\"\r\n";
  }

  std::string ports = "[";
  for (int i = 0; i < 5; ++i) ports += (i ? ", " : "") + std::to_string(FreePort());
  ports += "]";
  const std::string pulse = folder + "/pulse";
  std::string script = std::string(row.script) + kLoop;
  script = Replace(script, "{PULSE}", pulse);
  script = Replace(script, "{THREADS}", std::to_string(row.threads));
  script = Replace(script, "{DIR}", folder);
  script = Replace(script, "{PORT}", std::to_string(port));
  script = Replace(script, "{PORTS}", ports);
  const std::string path = dir.Write("exit.qm", script);

  // What the test itself was given to preload (a delay of every thread's
  // start, say) reaches the runner too.
  std::string preload = QM_SANITIZER_PRELOAD;
  if (const char* given = std::getenv("LD_PRELOAD"); given != nullptr && *given != '\0') preload += given + std::string(":");
  std::vector<std::string> extra = {
      "LD_PRELOAD=" + preload + QM_EXIT_WINDOW,
      std::string("LD_LIBRARY_PATH=") + QM_MODULE_DIR,
      "EXIT_WINDOW_PULSE=" + pulse,
      "EXIT_WINDOW_THREADS=" + std::to_string(row.threads),
      "EXIT_WINDOW_CALLS=" + std::to_string(row.calls),
      "EXIT_WINDOW_GUARD_S=" + std::to_string(kHangGuard.count() / 2),
  };
  if (!trust.empty()) extra.push_back(trust);
  // Without TZ, glibc's mktime reads the zone anew on every call, freeing
  // and copying its name under a lock of its own that the thread sanitizer
  // does not see; the same zone named in TZ is read once.
  if (std::getenv("TZ") == nullptr) extra.push_back("TZ=:/etc/localtime");
  const std::string out = folder + "/runner.out";
  const std::string err = folder + "/runner.err";
  Child runner({QM_RUNNER, path}, Environment(extra), out, err);
  ASSERT_TRUE(runner.Started());
  const int status = runner.Wait();
  const std::string errors = ScratchDir::Read(err);
  EXPECT_EQ(status, 0) << errors;
  // The network module's TCP core may add lines about its send queue.
  EXPECT_EQ(ScratchDir::Read(out).rfind("running\nmain thread end\n", 0), 0u) << errors;
  EXPECT_NE(errors.find("exit window: " + std::to_string(row.threads) + " threads made " +
                        std::to_string(row.calls) + " calls each after the static destructors"),
            std::string::npos)
      << errors;
  for (const char* report : {"Sanitizer", "runtime error"}) EXPECT_EQ(errors.find(report), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Rows, RunnerExitTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace QM_FILE_ID
}  // namespace
