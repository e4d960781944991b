// The string built-ins where threads meet: RegEx matching of long subjects
// and of patterns that backtrack for long beside full collections, and the
// conversions between the process's multibyte form and the wide form on
// eight threads at once, which must leave the process locale alone.
#include <atomic>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "../../../host/tests/EngineFixture.h"
#include "AttachedThread.h"
#include "Eventually.h"
#include "QMObjectManager.h"

namespace {
namespace QM_FILE_ID {

class StringThreadsTest : public EngineFixture {};

// Subjects of a megabyte either give the right answer or RegExException,
// never a stack overflow; a subject whose price fits a helper thread's stack
// gives the right answer; the engine goes on matching afterwards.
TEST_F(StringThreadsTest, LongRegExSubjectsNeverOverflowTheStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a shadow call stack of its own per thread, far
  // shorter than the recursion a long subject takes on the helper's stack.
  GTEST_SKIP() << "deeper than ThreadSanitizer's shadow call stack";
#endif
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function repeat(text, times) {
    var out = text;
    while (strlen(out) < times) out = out + out;
    return strget(out, 0, times);
}
function firstLine(e) { return strsplit(STRING(e), "\n").get(0); }
function show(r) {
    if (QMType(r) == "string" && strlen(r) > 100) print "length " + strlen(r); else print r;
}
function main() {
    var ab = repeat("ab", 1048576);
    var letters = repeat("qwerty", 1048576);
    var r1 = new RegEx("(a|b)*");
    var r2 = new RegEx("[a-z]+");
    var r3 = new RegEx("(a|b|c)*", "u");
    var r4 = new RegEx("(a|b){1000}");
    try { show(r1.match(ab)); } catch (e) { print firstLine(e); }
    try { show(r2.search(letters)); } catch (e) { print firstLine(e); }
    try { show(r3.match(ab)); } catch (e) { print firstLine(e); }
    try { show(r4.replace(ab, "x")); } catch (e) { print firstLine(e); }
    show(r1.match(repeat("ab", 65536)));
    var perLine = new RegEx("[a-z]+", "mg");
    show(perLine.search(repeat("abc\n", 65536)).size());
    var short = new RegEx("b+");
    print short.search("abbbc");
}
)x"}}),
            "");
  const std::string printed = Run("main");
  const std::string refused = "RegExException: RegEx run err! subject too long for the pattern";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(printed.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 7u) << printed;
  const char* const right[] = {"length 1048576", "length 1048576", "length 1048576", "length 1624"};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i] == refused || lines[i] == right[i]) << i << ": " << lines[i];
  EXPECT_EQ(lines[4], "length 65536");
  EXPECT_EQ(lines[5], "16384");
  EXPECT_EQ(lines[6], "bbb");
}

// RegEx runs never hold up a full pass. One thread keeps running a pattern
// that backtracks catastrophically (each run until the bound on its work
// stops it) while another allocates through several back-to-back full
// passes. Were a run not in blocking mode, or unbounded, the first pass
// would wait for it to end (this run once took most of a minute) and the
// allocating thread would stay parked.
TEST_F(StringThreadsTest, CatastrophicRegExRunsDoNotHoldUpFullPasses) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
var stopped = false;
function repeat(text, times) {
    var out = text;
    while (strlen(out) < times) out = out + out;
    return strget(out, 0, times);
}
function hostile() {
    var r = new RegEx("(a+)+$");
    var last = "none";
    var subject = repeat("a", 30) + "!";
    var runs = 0;
    while (runs == 0 || !stopped) {
        try { r.search(subject); last = "matched"; } catch (e) { last = strsplit(STRING(e), "\n").get(0); }
        runs++;
    }
    return last;
}
function stop() { stopped = true; return 0; }
function churn() {
    var a = new Array();
    for (var i = 0; i < 200; i++) a.add(new ByteArray(64));
    return a.size();
}
)x"}}),
            "");
  auto call = [this](const char* function) {
    IQMObject* result = engine->CallQMFunc(function, nullptr, 0);
    std::string text = result != nullptr && result->Type() == QM_TYPE_STRING ? result->StringVal() : "";
    engine->ReleaseQMObject(result);
    return text;
  };
  std::atomic<bool> matcherStarted{false};
  std::string last;
  bool passesRan = false;
  {
    AttachedThread matcher(engine, [&]() {
      matcherStarted.store(true);
      last = call("hostile");
    });
    ASSERT_TRUE(Eventually([&]() { return matcherStarted.load(); }));
    passesRan = FullPassesBesideChurn(engine, [&]() { (void)call("churn"); }, [&]() { (void)call("stop"); });
  }
  EXPECT_TRUE(passesRan);
  EXPECT_EQ(last, "RegExException: RegEx run err! match exceeds the work limit");
}

// Eight threads convert between "ascii" and "wstring" at once; each gets its
// own text back and the process locale stays what it was.
TEST_F(StringThreadsTest, MultibyteConversionsLeaveTheProcessLocaleAlone) {
  ::setenv("LANG", "C.UTF-8", 1);
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function convert(text) {
    var back = "";
    for (var i = 0; i < 200; i++) back = str_convert(str_convert(text, "ascii", "wstring"), "wstring", "ascii");
    return back;
}
)x"}}),
            "");
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      if (engine->ThreadBegin() <= 0) return;
      const std::string text = "é-" + std::to_string(t) + "-€";
      IQMObject* argument = engine->CreateQMObject(text.c_str());
      IQMObject* result = engine->CallQMFunc("convert", 1, argument);
      if (result != nullptr) results[t] = result->StringVal();
      engine->ReleaseQMObject(result);
      engine->ReleaseQMObject(argument);
      engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], "é-" + std::to_string(t) + "-€");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
}

}  // namespace QM_FILE_ID
}  // namespace
