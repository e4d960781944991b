// The cookie readers on arbitrary text (no crash, no leak), and round trips
// of cookies generated from the input: a written Set-Cookie line reads back
// with name, value, path, domain and HttpOnly intact, and a sealed value
// opens to itself under its key.
// Input: the whole input is fed to each reader; it also seeds the generated
// cookie (lengths, then bytes mapped onto the cookie alphabets).
#include <strings.h>

#include <string>
#include <vector>

#include "Cookie.h"
#include "FuzzEntry.h"
#include "HttpDefine.h"

namespace {

// Characters a written cookie field may hold without changing how the line
// reads back: no separator of the reader (';', '=', ',' ) and no blank.
const char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
const char kValueAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'()*+-./:<>?@[]^_`{|}~";

std::string Field(FuzzInput& input, const char* alphabet, size_t alphabetSize, size_t minimum) {
  const size_t length = minimum + input.Byte() % 24;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += alphabet[input.Byte() % alphabetSize];
  return out;
}

bool IsAttributeName(const std::string& name) {
  for (const char* attribute : {"expires", "max-age", "path", "domain"}) {
    if (strcasecmp(name.c_str(), attribute) == 0) return true;
  }
  return false;
}

}  // namespace

QM_FUZZ_ENTRY(CookieFuzz) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Cookie* parsed = static_cast<Cookie*>(ICookie::CreateCookie());
  parsed->CreateFromCookieString(text.c_str());
  parsed->Release();
  std::vector<Cookie*> list;
  Cookie::CreateCookieByRequestCookie(text.c_str(), list);
  for (Cookie* cookie : list) cookie->Release();
  (void)Cookie::DeCookie(text, "key");
  (void)HttpTimeStrToTime(text.c_str());

  FuzzInput input{data, size};
  Cookie* written = static_cast<Cookie*>(ICookie::CreateCookie());
  std::string name = Field(input, kNameAlphabet, sizeof kNameAlphabet - 1, 1);
  if (IsAttributeName(name)) name += "x";
  written->SetName(name.c_str());
  written->SetValue(Field(input, kValueAlphabet, sizeof kValueAlphabet - 1, 0).c_str());
  written->SetPath(("/" + Field(input, kValueAlphabet, sizeof kValueAlphabet - 1, 0)).c_str());
  written->SetDomain(Field(input, kNameAlphabet, sizeof kNameAlphabet - 1, 0).c_str());
  const uint8_t flags = input.Byte();
  written->SetHttpOnly((flags & 1) != 0);
  written->SetExpires((flags & 2) != 0 ? -1 : 1 + (flags >> 2));
  const std::string line = written->CreateCookieString();
  QM_FUZZ_CHECK(line.rfind("Set-Cookie:", 0) == 0 && line.size() >= 13);
  QM_FUZZ_CHECK(line.compare(line.size() - 2, 2, "\r\n") == 0);
  Cookie* read = static_cast<Cookie*>(ICookie::CreateCookie());
  read->CreateFromCookieString(line.substr(11, line.size() - 13).c_str());
  QM_FUZZ_CHECK(std::string(read->GetName()) == written->GetName());
  QM_FUZZ_CHECK(std::string(read->GetValue()) == written->GetValue());
  QM_FUZZ_CHECK(std::string(read->GetPath()) == written->GetPath());
  QM_FUZZ_CHECK(std::string(read->GetDomain()) == written->GetDomain());
  QM_FUZZ_CHECK(read->GetHttpOnly() == written->GetHttpOnly());
  read->Release();
  written->Release();

  const std::string key = input.Take(input.Byte() % 16);
  std::string value = input.Rest();
  value = value.substr(0, value.find('\0'));
  const std::string keyText = key.substr(0, key.find('\0'));
  QM_FUZZ_CHECK(Cookie::DeCookie(Cookie::EnCookie(value, keyText.c_str()), keyText.c_str()) == value);
  return 0;
}
