// The server in a process of its own (the native test host), driven by real
// peers: what the process holds before start and after a SIGTERM stop, a
// stop in the middle of a kept-alive load, and accepts that fail for want of
// descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ServerFixture.h"

extern char** environ;

namespace {
namespace QM_FILE_ID {

// One run of the host: its stdout read line by line, its stderr (the log)
// kept in a file.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& arguments, const std::string& logPath) : m_logPath(logPath) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{QM_HTTP_TEST_HOST};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    m_out = fdopen(out[0], "r");
  }
  ~HostProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out != nullptr) fclose(m_out);
  }

  // The next line of stdout without its newline; "" at its end.
  std::string Line() {
    char buffer[512];
    if (m_out == nullptr || std::fgets(buffer, sizeof buffer, m_out) == nullptr) return std::string();
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Reads "before ..." and "ready <port>": the port, or 0.
  int Ready() {
    m_before = Line();
    const std::string ready = Line();
    return ready.rfind("ready ", 0) == 0 ? std::stoi(ready.substr(6)) : 0;
  }
  // Sends SIGTERM and waits up to seconds for the exit: its status, or -1
  // when the host is still running.
  int Terminate(int seconds) {
    kill(m_pid, SIGTERM);
    for (int waited = 0; waited < seconds * 20; ++waited) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // The next stdout line that starts with "after " ("" when none comes).
  std::string AfterLine() {
    for (std::string line = Line(); !line.empty(); line = Line()) {
      if (line.rfind("after ", 0) == 0) return line;
    }
    return std::string();
  }
  // The "before" line with its word changed to "after", for comparison.
  std::string BeforeAsAfter() const {
    return m_before.rfind("before ", 0) == 0 ? "after " + m_before.substr(7) : "no before line: " + m_before;
  }
  // Log lines holding text.
  int LogCount(const std::string& text) const {
    std::ifstream log(m_logPath);
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  std::string m_logPath;
  pid_t m_pid = -1;
  bool m_reaped = false;
  FILE* m_out = nullptr;
  std::string m_before;
};

class TestHostTest : public ::testing::Test {
 protected:
  TestHostTest() : m_dir("qm-host") { std::filesystem::create_directories(Root("")); }
  std::string Root(const std::string& name) { return m_dir.Path("webroot") + "/" + name; }
  std::string Log() { return m_dir.Path("host.log"); }
  std::vector<std::string> Arguments(std::vector<std::string> extra) {
    std::vector<std::string> all{"--root", m_dir.Dir().string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  static std::string Url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string Curl(const std::string& arguments) {
    return Shell("curl -s --max-time 10 " + arguments + " 2>&1");
  }

 private:
  ScratchDir m_dir;
};

TEST_F(TestHostTest, ServesPeersAndGivesBackEverythingOnSigterm) {
  std::ofstream(Root("page.html")) << "<p>static</p>";
  HostProcess host(Arguments({"--threads", "4", "--out-time", "5"}), Log());
  const int port = host.Ready();
  ASSERT_GT(port, 0) << "log lines: " << host.LogCount("");

  EXPECT_EQ(Curl(Url(port, "/page.html")), "<p>static</p>");
  EXPECT_EQ(Curl("-b 'a=1; b=2' '" + Url(port, "/echo?x=1&y=two") + "'"),
            "method=GET\nurl=echo\nparm:x=1\nparm:y=two\ncookie:a=1\ncookie:b=2\nbody=0\n");
  EXPECT_EQ(Curl("-F f=v '" + Url(port, "/echo") + "'").find("field:f=v\n") != std::string::npos, true);
  EXPECT_EQ(Curl("'" + Url(port, "/chunks?n=4") + "'"), "chunk 0\nchunk 1\nchunk 2\nchunk 3\n");
  // An answer never ended: the client gets what was written and gives up;
  // the host goes on serving.
  EXPECT_EQ(Shell("curl -s --max-time 2 " + Url(port, "/unflushed") + " 2>&1"), "unflushed");
  EXPECT_NE(Curl("-i " + Url(port, "/cookie")).find("Set-Cookie:sid=42;"), std::string::npos);
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import http.client, requests\n"
                  "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=10)\n"
                  "for _ in range(3):\n"
                  "    c.request('GET', '/hello'); r = c.getresponse(); assert r.read() == b'hello', r.status\n"
                  "print(requests.get('" + Url(port, "/page.html") + "', timeout=10).text)\" 2>&1"),
            "<p>static</p>\n");
  if (!Shell("command -v wrk").empty()) {
    const std::string out = Shell("wrk -t2 -c16 -d2s --timeout 10s " + Url(port, "/hello") + " 2>&1");
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  }

  EXPECT_EQ(host.Terminate(30), 0);
  EXPECT_EQ(host.AfterLine(), host.BeforeAsAfter());
}

// Clients that keep their connections busy must not keep a stop from
// returning.
TEST_F(TestHostTest, StopDuringAKeptAliveLoadReturns) {
  if (Shell("command -v wrk").empty()) GTEST_SKIP() << "wrk is not installed";
  HostProcess host(Arguments({"--threads", "4"}), Log());
  const int port = host.Ready();
  ASSERT_GT(port, 0);
  const std::string load = Shell("wrk -t2 -c16 -d30s " + Url(port, "/hello") + " >/dev/null 2>&1 & echo -n $!");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(host.Terminate(30), 0);
  EXPECT_EQ(host.AfterLine(), host.BeforeAsAfter());
  Shell("kill " + load + " 2>/dev/null; true");
}

// With no descriptor left every accept fails at once: the accept loop waits
// between tries instead of spinning (and flooding the log), and serves again
// once descriptors are free.
TEST_F(TestHostTest, AcceptFailuresWaitWhileNoDescriptorIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build test memory through a pipe
  // of their own: with no descriptor left they report valid objects as
  // invalid and end the host.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Room for the listener and three connections.
  HostProcess host(Arguments({"--threads", "4", "--out-time", "30", "--spare-fds", "4"}), Log());
  const int port = host.Ready();
  ASSERT_GT(port, 0);
  // One request served first, so whatever the host sets up on its first
  // connection is in place before the descriptors run out.
  EXPECT_EQ(Curl(Url(port, "/hello")), "hello");
  // Connections started without waiting (the listen queue is short, and a
  // blocking connect would wait for the kernel's retries).
  std::vector<int> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 12; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients.push_back(fd);
  }
  // The failures begin once the connections queue up: waited for, however
  // late the loaded host gets to them.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return host.LogCount("accept socket err!!") >= 3; }));
  const int failures = host.LogCount("accept socket err!!");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // About ten tries a second; a slow machine only makes fewer. A loop that
  // spins logs tens of thousands of lines in the time the first three took.
  EXPECT_LE(failures, 20 * seconds + 10);
  for (const int fd : clients) close(fd);
  std::string answer;
  for (int tries = 0; tries < 40 && answer != "hello"; ++tries) {
    answer = Curl(Url(port, "/hello"));
    if (answer != "hello") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(answer, "hello");
  EXPECT_EQ(host.Terminate(30), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
