// Cookies: the Set-Cookie writer and both readers, sealed values, and the
// lines that must never be cut or split.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Cookie.h"
#include "HttpDefine.h"

namespace {
namespace QM_FILE_ID {

// Lets unique_ptr hand each cookie back through Release rather than delete.
struct CookieRelease {
  void operator()(Cookie* cookie) const { cookie->Release(); }
};
using CookiePtr = std::unique_ptr<Cookie, CookieRelease>;

// Casts the factory's ICookie to Cookie so tests reach methods such as CreateCookieString and
// CopyCookie.
CookiePtr NewCookie(const char* name, const char* value) {
  CookiePtr cookie(static_cast<Cookie*>(ICookie::CreateCookie()));
  cookie->SetName(name);
  cookie->SetValue(value);
  return cookie;
}

// The header value of a written line: without "Set-Cookie:" and the CR LF.
std::string HeaderValue(const std::string& line) {
  EXPECT_EQ(line.rfind("Set-Cookie:", 0), 0u) << line;
  EXPECT_GE(line.size(), 13u);
  // "Set-Cookie:" is 11 bytes and CR LF is 2, hence the minimum of 13 and the substring from 11 of
  // length size - 13.
  return line.substr(11, line.size() - 13);
}

// An expiry of -1 is written with no date at all, as the next test shows.
TEST(CookieTest, NewCookieHasTheDefaults) {
  CookiePtr cookie(static_cast<Cookie*>(ICookie::CreateCookie()));
  EXPECT_STREQ(cookie->GetName(), "");
  EXPECT_STREQ(cookie->GetValue(), "");
  EXPECT_STREQ(cookie->GetDomain(), "");
  EXPECT_STREQ(cookie->GetPath(), "/");
  EXPECT_EQ(cookie->GetExpires(), -1);
  EXPECT_FALSE(cookie->GetHttpOnly());
  EXPECT_TRUE(cookie->IsAutoRelease());
  EXPECT_FALSE(cookie->IsReceived());
}

// Path is always written, while domain and HttpOnly appear only when set. Expiry 0 writes an empty
// value with a date 1,000,000 seconds back, and 60 writes a date 60 seconds ahead.
TEST(CookieTest, WritesTheThreeLineForms) {
  struct Row {
    const char* domain;
    bool httpOnly;
    int expires;
    const char* before;  // the line up to the date, or the whole line without one
    const char* after;   // the line after the date
    int64_t offset;      // the date, relative to now
  };
  const Row rows[] = {
      {"", false, -1, "Set-Cookie:sid=1;path=/;\r\n", nullptr, 0},
      {"example.com", true, -1, "Set-Cookie:sid=1;path=/;domain=example.com;HttpOnly\r\n", nullptr, 0},
      {"", false, 0, "Set-Cookie:sid=;expires=", ";path=/;\r\n", -1000000},
      {"d", true, 60, "Set-Cookie:sid=1;expires=", ";path=/;domain=d;HttpOnly\r\n", 60},
  };
  for (const Row& row : rows) {
    CookiePtr cookie = NewCookie("sid", "1");
    cookie->SetDomain(row.domain);
    cookie->SetHttpOnly(row.httpOnly);
    cookie->SetExpires(row.expires);
    // now is taken before writing, so a 2-second margin covers a clock tick between the two.
    const int64_t now = time(nullptr);
    const std::string line = cookie->CreateCookieString();
    if (row.after == nullptr) {
      EXPECT_EQ(line, row.before);
      continue;
    }
    const std::string before = row.before;
    const std::string after = row.after;
    ASSERT_EQ(line.compare(0, before.size(), before), 0) << line;
    ASSERT_GT(line.size(), before.size() + after.size()) << line;
    ASSERT_EQ(line.compare(line.size() - after.size(), after.size(), after), 0) << line;
    const std::string date = line.substr(before.size(), line.size() - before.size() - after.size());
    // A written date is 29 characters in the HTTP date form.
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_NEAR(static_cast<double>(HttpTimeStrToTime(date.c_str())), static_cast<double>(now + row.offset), 2.0)
        << date;
  }
}

TEST(CookieTest, ReadsSetCookieValues) {
  // later is one hour ahead, formatted by the same helper the writer uses.
  char later[kHttpTimeStrSize];
  GetHttpTimeStr(static_cast<unsigned>(time(nullptr) + 3600), later);
  struct Row {
    std::string text;
    const char* name;
    const char* value;
    const char* path;
    const char* domain;
    int expires;
    bool httpOnly;
  };
  // Path, domain and Max-Age names match in any case, but HttpOnly matches only in that spelling,
  // so "httponly" leaves it off. An empty path= replaces the default "/".
  const Row rows[] = {
      {"sid=1;path=/x;domain=example.com;HttpOnly", "sid", "1", "/x", "example.com", -1, true},
      {"SID=x; Max-Age=60; PATH=/a; DOMAIN=d", "SID", "x", "/a", "d", 60, false},
      {"a=1;b=2", "b", "2", "/", "", -1, false},           // the last pair wins
      {"a=1;x=y=z", "a", "1", "/", "", -1, false},         // three pieces: ignored
      {"a=1;Secure;httponly", "a", "1", "/", "", -1, false},
      {"sid=2; Path=/; Secure; HttpOnly", "sid", "2", "/", "", -1, true},  // the usual "; " form
      {"a=;path=", "a", "", "", "", -1, false},
      {std::string("k=v; expires=") + later, "k", "v", "/", "", 3600, false},
      {"k=v; expires=garbage", "k", "v", "/", "", 0, false},  // read as time 0: far past
  };
  for (const Row& row : rows) {
    CookiePtr cookie(static_cast<Cookie*>(ICookie::CreateCookie()));
    cookie->CreateFromCookieString(row.text.c_str());
    EXPECT_STREQ(cookie->GetName(), row.name) << row.text;
    EXPECT_STREQ(cookie->GetValue(), row.value) << row.text;
    EXPECT_STREQ(cookie->GetPath(), row.path) << row.text;
    EXPECT_STREQ(cookie->GetDomain(), row.domain) << row.text;
    EXPECT_EQ(cookie->GetHttpOnly(), row.httpOnly) << row.text;
    EXPECT_TRUE(cookie->IsReceived());
    // Expiry is read as seconds from now: Max-Age=60 and a date 3600 s ahead come back near their
    // offsets. An unreadable date is time 0, far below -1000000.
    if (row.expires > 0 || row.expires == -1) {
      EXPECT_NEAR(cookie->GetExpires(), row.expires, 2) << row.text;
    } else {
      EXPECT_LT(cookie->GetExpires(), -1000000) << row.text;
    }
  }
}

// Reading back the header value of a written line restores name, value, path, domain and HttpOnly.
TEST(CookieTest, AWrittenLineReadsBack) {
  CookiePtr written = NewCookie("sid", "abc");
  written->SetPath("/app");
  written->SetDomain("example.com");
  written->SetHttpOnly(true);
  CookiePtr read(static_cast<Cookie*>(ICookie::CreateCookie()));
  read->CreateFromCookieString(HeaderValue(written->CreateCookieString()).c_str());
  EXPECT_STREQ(read->GetName(), "sid");
  EXPECT_STREQ(read->GetValue(), "abc");
  EXPECT_STREQ(read->GetPath(), "/app");
  EXPECT_STREQ(read->GetDomain(), "example.com");
  EXPECT_TRUE(read->GetHttpOnly());
}

TEST(CookieTest, ReadsRequestCookieHeaders) {
  struct Row {
    const char* text;
    std::vector<std::pair<std::string, std::string>> cookies;
  };
  const Row rows[] = {
      {"a=1; b=2; c", {{"a", "1"}, {"b", "2"}}},
      {"a=", {{"a", ""}}},
      {"a=1; ; ;  b=2", {{"a", "1"}, {"b", "2"}}},
      {"x=y=z", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    std::vector<Cookie*> list;
    // Pieces without '=' or with two are dropped, and empty pieces are skipped. Each cookie made
    // is marked received and auto-release, and the caller releases it.
    EXPECT_TRUE(Cookie::CreateCookieByRequestCookie(row.text, list));
    ASSERT_EQ(list.size(), row.cookies.size()) << row.text;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->GetName(), row.cookies[i].first) << row.text;
      EXPECT_EQ(list[i]->GetValue(), row.cookies[i].second) << row.text;
      EXPECT_TRUE(list[i]->IsReceived());
      EXPECT_TRUE(list[i]->IsAutoRelease());
      list[i]->Release();
    }
  }
}

// Sealed text has three comma-separated pieces: 32 characters, a number, then the value. Shifting
// the number by one, changing the value, a short first piece or a fourth piece each make DeCookie
// return "", as does a different key or none.
TEST(CookieTest, SealedValuesOpenOnlyUnchangedAndWithTheirKey) {
  const std::string sealed = Cookie::EnCookie("value", "k");
  std::vector<std::string> pieces;
  {
    size_t comma = sealed.find(',');
    size_t second = sealed.find(',', comma + 1);
    pieces = {sealed.substr(0, comma), sealed.substr(comma + 1, second - comma - 1), sealed.substr(second + 1)};
  }
  ASSERT_EQ(pieces[0].size(), 32u);
  const std::string otherTime = pieces[0] + "," + std::to_string(std::atoll(pieces[1].c_str()) + 1) + "," + pieces[2];
  const std::string otherValue = pieces[0] + "," + pieces[1] + ",valuf";
  struct Row {
    std::string text;
    const char* key;
    const char* opened;
  };
  const Row rows[] = {
      {sealed, "k", "value"},
      {sealed, "other", ""},
      {sealed, nullptr, ""},
      {otherTime, "k", ""},
      {otherValue, "k", ""},
      {"short,1,x", "k", ""},
      {sealed + ",extra", "k", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Cookie::DeCookie(row.text, row.key), row.opened) << row.text;

  // Blanks, '%', high bytes, an empty value and ",;=+" all survive a round trip. A value sealed
  // without a key opens only without a key.
  for (const char* value : {"with blanks here", "100% sure", "caf\xc3\xa9 \xff\x01", "", "a,b;c=d+e"}) {
    EXPECT_EQ(Cookie::DeCookie(Cookie::EnCookie(value, "k"), "k"), value) << value;
    const std::string keyless = Cookie::EnCookie(value, nullptr);
    EXPECT_EQ(Cookie::DeCookie(keyless, nullptr), value) << value;
    EXPECT_EQ(Cookie::DeCookie(keyless, "k"), "") << value;
  }
  // The same through the interface.
  CookiePtr cookie = NewCookie("sid", "");
  // SetValue with a key stores the sealed text, so plain GetValue differs and only the same key
  // gives back "secret".
  cookie->SetValue("secret", "key");
  EXPECT_STRNE(cookie->GetValue(), "secret");
  EXPECT_STREQ(cookie->GetValue("key"), "secret");
  EXPECT_STREQ(cookie->GetValue("wrong"), "");
}

TEST(CookieTest, ALongSealedValueIsWrittenWhole) {
  const std::string value(1500, '\xe9');  // sealed as "%E9" each
  CookiePtr cookie = NewCookie("sid", "");
  cookie->SetValue((value + " \xe2\x82\xac%").c_str(), "key");
  const std::string line = cookie->CreateCookieString();
  // 1500 bytes become 4500 characters, so the line passes 2048 bytes and must still end in its
  // only CR LF.
  ASSERT_GT(line.size(), 2048u);
  EXPECT_EQ(line.find("\r\n"), line.size() - 2);
  CookiePtr read(static_cast<Cookie*>(ICookie::CreateCookie()));
  read->CreateFromCookieString(HeaderValue(line).c_str());
  EXPECT_STREQ(read->GetValue(), cookie->GetValue());
  // The read cookie holds the same sealed text, and opening it with the key restores the original
  // bytes.
  EXPECT_EQ(std::string(read->GetValue("key")), value + " \xe2\x82\xac%");
}

TEST(CookieTest, AFieldThatWouldSplitTheHeadWritesNoLine) {
  struct Row {
    const char* field;
    std::function<void(Cookie&)> set;
  };
  // A CR or LF in name, value, path or domain makes CreateCookieString return "" instead of a line
  // that splits into extra headers. The sealed row holds CR LF too, but sealing percent-encodes
  // it, so a normal line is written.
  const Row rows[] = {
      {"name CR LF", [](Cookie& c) { c.SetName("a\r\nSet-Cookie:evil=1"); }},
      {"value LF", [](Cookie& c) { c.SetValue("1\nX-Injected: 1"); }},
      {"value CR", [](Cookie& c) { c.SetValue("1\r"); }},
      {"path CR LF", [](Cookie& c) { c.SetPath("/\r\n\r\n<html>"); }},
      {"domain LF", [](Cookie& c) { c.SetDomain("d\n"); }},
      {"sealed value", [](Cookie& c) { c.SetValue("\r\n", nullptr); }},  // sealed text is percent-encoded
  };
  for (const Row& row : rows) {
    CookiePtr cookie = NewCookie("sid", "1");
    row.set(*cookie);
    const std::string line = cookie->CreateCookieString();
    if (std::string(row.field) == "sealed value") {
      EXPECT_EQ(line.find("\r\n"), line.size() - 2) << row.field;
    } else {
      EXPECT_EQ(line, "") << row.field;
    }
    CookiePtr neighbour = NewCookie("ok", "2");
    // A refused line leaves nothing behind, and the next cookie is written normally.
    EXPECT_EQ(neighbour->CreateCookieString(), "Set-Cookie:ok=2;path=/;\r\n");
  }
}

// CopyCookie takes every field but keeps the target's own auto-release flag, and copying a cookie
// onto itself keeps its fields.
TEST(CookieTest, CopiesFieldsButNotFlags) {
  CookiePtr source = NewCookie("n", "v");
  source->SetPath("/p");
  source->SetDomain("d");
  source->SetExpires(5);
  source->SetHttpOnly(true);
  CookiePtr copy(static_cast<Cookie*>(ICookie::CreateCookie()));
  copy->SetAutoRelease(false);
  copy->CopyCookie(source.get());
  EXPECT_STREQ(copy->GetName(), "n");
  EXPECT_STREQ(copy->GetValue(), "v");
  EXPECT_STREQ(copy->GetPath(), "/p");
  EXPECT_STREQ(copy->GetDomain(), "d");
  EXPECT_EQ(copy->GetExpires(), 5);
  EXPECT_TRUE(copy->GetHttpOnly());
  EXPECT_FALSE(copy->IsAutoRelease());
  copy->CopyCookie(copy.get());
  EXPECT_STREQ(copy->GetName(), "n");
}

}  // namespace QM_FILE_ID
}  // namespace
