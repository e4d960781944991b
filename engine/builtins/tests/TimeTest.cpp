// "Time" and the clock functions on a real engine, in explicit time zones:
// fields of known instants, normalisation by time(), formatting checked
// against Python's strftime, parsing, 64-bit seconds, and a debug hook that
// shows an object without changing it.
#include <stdio.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "../../host/tests/EngineFixture.h"
#include "ContainerFixture.h"
#include "TimeZoneScope.h"

namespace {
namespace QM_FILE_ID {

class TimeScriptTest : public EngineFixture {
 protected:
  TimeZoneScope utc{"UTC"};
};

TEST_F(TimeScriptTest, FieldsNormalisationAndParsing) {
  struct Case {
    const char* body;
    const char* printed;
  };
  const std::vector<Case> cases = {
      // The epoch is a Thursday.
      {"var t = new Time(0); print \"\" + t.year() + \" \" + t.mon() + \" \" + t.mday() + \" \" + t.wday() + "
       "\" \" + t.yday();",
       "70 0 1 4 0\n"},
      // A long and an int with the same value give the same record.
      {"var a = new Time(LONG(86400)); var b = new Time(86400);"
       "print a.strftime(\"%c %j %Z\") == b.strftime(\"%c %j %Z\");",
       "1\n"},
      // Setters store unchecked; time() carries the month into the year.
      {"var t = new Time(0); t.setMon(12); print t.mon(); print t.time(); print t.mon(); print t.year();",
       "12\n31536000\n0\n71\n"},
      // The day of the year is recomputed, not obeyed.
      {"var t = new Time(0); t.setYDay(100); print t.time(); print t.yday();", "0\n0\n"},
      {"var t = new Time(0); t.setSec(-1); print t.time(); print t.year();", "4294967295\n69\n"},
      {"var t = new Time(951782400); print t.strftime(\"%Y-%m-%d\");", "2000-02-29\n"},
      // Past 2038, and past the 32-bit range of seconds.
      {"var t = new Time(LONG(\"2147483648\")); print t.strftime(\"%Y-%m-%d %H:%M:%S\"); print t.time();",
       "2038-01-19 03:14:08\n2147483648\n"},
      {"var t = new Time(LONG(\"8589934592\")); print t.strftime(\"%Y-%m-%d\");", "2242-03-16\n"},
      {"var a = new Time(\"86400\"); var b = new Time(86400.5); var c = new Time(true);"
       "print a.mday(); print b.mday(); print c.sec();",
       "2\n2\n1\n"},
      // Missing or mistyped arguments: nothing changes, null comes back.
      {"var t = new Time(0); t.setYear(); print t.year(); print t.strftime(); print t.strftime(5);",
       "70\nnull\nnull\n"},
      {"var t = new Time(0); t.setHour(\"7\"); t.setMin(2.9); t.setMDay(true); print t.strftime(\"%d %H:%M\");",
       "01 07:02\n"},
      // A text that does not fit 255 bytes gives "".
      {"var f = \"\"; for (var i = 0; i < 128; i++) f = f + \"%Y\"; var t = new Time(0);"
       "print t.strftime(f); print t.strftime(\"%Y%Y\");",
       "\n19701970\n"},
      // strptime stops at the first mismatch: the fields it reached change,
      // the others keep their values.
      {"var t = new Time(0); print t.strptime(\"2024-xx\", \"%Y-%m\"); print t.year(); print t.mon();"
       "print t.strptime(\"1999-07-04 10:20\", \"%Y-%m-%d %H:%M\"); print t.strftime(\"%F %T\");"
       "print t.strptime(5, \"%Y\"); print t.strptime(\"2001\"); print t.year();",
       "null\n124\n0\nnull\n1999-07-04 10:20:00\nnull\nnull\n99\n"},
  };
  for (const Case& c : cases) {
    MakeEngine();
    EXPECT_EQ(RunMainBody(c.body), c.printed) << c.body;
  }
}

TEST_F(TimeScriptTest, ClocksAgreeAndMillisecondsPassTheIntRange) {
  EXPECT_EQ(RunMainBody("var s = time(); var m = mtime(); var now = new Time(); var t = now.time();\n"
                        "print QMType(s); print QMType(m); print QMType(GetMillSecond());\n"
                        "print m > LONG(2147483647);\n"
                        "var d = m - LONG(s) * 1000; print d > -1000 && d < 2000;\n"
                        "print t - s < 2;\n"
                        "var a = GetMillSecond(); var until = mtime() + 20; while (mtime() < until) {}\n"
                        "print GetMillSecond() - a >= 19;"),
            "uint\nlong\nuint\n1\n1\n1\n1\n");
}

// A zone with daylight saving time: fields are local, and time() reads the
// saving flag the record carries (a July record moved to January still
// counts its hours as summer time).
class TimeBerlinTest : public EngineFixture {
 protected:
  TimeZoneScope berlin{"Europe/Berlin"};
};

TEST_F(TimeBerlinTest, FieldsAreLocalWithSummerTime) {
  // 2024-07-01 12:00 UTC is 14:00 summer time; 2024-01-01 12:00 UTC is 13:00.
  EXPECT_EQ(RunMainBody("var s = new Time(1719835200); print s.strftime(\"%H %Z\");\n"
                        "var w = new Time(1704110400); print w.strftime(\"%H %Z\");\n"
                        "var t = new Time(1719835200); print t.time();\n"
                        "t.setMon(0); print t.time() - 1704110400;"),
            "14 CEST\n13 CET\n1719835200\n0\n");
}

// strftime gives what the C library gives, which Python's time.strftime
// also gives, for a table of formats and instants in UTC.
TEST_F(TimeScriptTest, FormatsMatchPython) {
  const std::vector<std::string> formats = {"%Y-%m-%d", "%a %b %d %H:%M:%S %Y", "%j %U %W %w %u", "%c", "%x %X",
                                            "%p %I %M", "%y %C %e", "%G-W%V", "%A %B %%", "%D %R %T"};
  const std::vector<std::string> instants = {"0", "951782400", "1234567890", "2147483648", "4102444799"};
  std::string body;
  for (size_t i = 0; i < instants.size(); ++i) {
    const std::string t = "t" + std::to_string(i);
    body += "var " + t + " = new Time(LONG(\"" + instants[i] + "\"));\n";
    for (const std::string& format : formats) body += "print " + t + ".strftime(\"" + format + "\");\n";
  }
  const std::string ours = RunMainBody(body);

  std::string script = "import time\n";
  for (const std::string& instant : instants) {
    for (const std::string& format : formats) {
      script += "print(time.strftime('" + format + "', time.localtime(" + instant + ")))\n";
    }
  }
  const std::string path = root + "formats.py";
  Write("formats.py", script);
  const std::string command = "TZ=UTC LC_ALL=C /usr/bin/python3 " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) python.append(chunk, got);
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(ours, python);
}

// Records the fields a debug hook lists.
class FieldList : public IDebugProperty {
 public:
  void AddProperty(const char* name, int32_t value) override { Add(name, "i" + std::to_string(value)); }
  void AddProperty(const char* name, uint32_t value) override { Add(name, "u" + std::to_string(value)); }
  void AddProperty(const char* name, float value) override { Add(name, "f" + std::to_string(value)); }
  void AddProperty(const char* name, bool value) override { Add(name, value ? "true" : "false"); }
  void AddProperty(const char* name, const char* text) override { Add(name, text); }
  void AddPropertyJson(const char* name, const char* json) override { Add(name, json); }

  std::string text;

 private:
  void Add(const char* name, const std::string& value) { text += std::string(name) + "=" + value + " "; }
};

class TimeObjectTest : public ContainerFixture {
 protected:
  TimeZoneScope utc{"UTC"};
};

// Looking at a Time in the debugger leaves it as the script left it: the
// listed time is normalised, the stored month is not.
TEST_F(TimeObjectTest, DebugHookShowsWithoutChanging) {
  IQMObject* t = New("Time", {Int(0)});
  CallText(t, "setMon", {Int(12)});
  NativeClassDebugFunc hook = NativeClassOf(t)->debugFunc;
  ASSERT_NE(hook, nullptr);
  FieldList fields;
  EXPECT_TRUE(hook(t->ClassObjValue(), &fields));
  EXPECT_EQ(fields.text, "year=i70 mon=i12 mday=i1 hour=i0 min=i0 sec=i0 wday=i4 yday=i0 time=u31536000 ");
  EXPECT_EQ(CallText(t, "mon"), "12");
  EXPECT_EQ(CallText(t, "time"), "31536000u");
  EXPECT_EQ(CallText(t, "mon"), "0");
  // A Time without state (as the debugger may meet one) lists nothing.
  StandaloneObject bare("Time");
  FieldList none;
  EXPECT_FALSE(hook(bare.Object(), &none));
  EXPECT_EQ(none.text, "");
}

}  // namespace QM_FILE_ID
}  // namespace
