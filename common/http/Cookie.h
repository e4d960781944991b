// Cookie: one HTTP cookie, behind the interface ICookie that the script
// bindings use across the module boundary.
//
// ICookie's virtual operations are called by slot, so their order is fixed
// and the interface has no destructor entry: a cookie is destroyed by
// Release. A holder (request or response) frees the cookies of its list that
// carry the auto-release flag; the script class clears that flag on the
// cookies it owns.
//
// Sealed values: EnCookie binds a value to a key and the time of sealing with
// an MD5 digest ("digest,time,urlencoded value"); DeCookie answers the value
// only when the digest holds. The time is not compared with the clock, and
// the key is never stored.
#ifndef QM_HTTP_COOKIE_H
#define QM_HTTP_COOKIE_H

#include <string>
#include <vector>

class ICookie {
 public:
  // A new cookie: name, value and domain empty, path "/", expires -1,
  // HttpOnly off, auto-release on. Freed by Release.
  static ICookie* CreateCookie();

  virtual void Release() = 0;
  virtual void SetAutoRelease(bool autoRelease) = 0;
  // Copies name, value, path and domain (not from itself), expires and the
  // HttpOnly flag; the other flags and the opened value stay.
  virtual void CopyCookie(ICookie* other) = 0;
  virtual void SetPath(const char* path) = 0;
  virtual void SetDomain(const char* domain) = 0;
  // -1: no expiry attribute; 0: removal; N: N seconds after the line is written.
  virtual void SetExpires(int seconds) = 0;
  virtual void SetHttpOnly(bool httpOnly) = 0;
  virtual const char* GetPath() = 0;
  virtual const char* GetDomain() = 0;
  virtual int GetExpires() = 0;
  virtual bool GetHttpOnly() = 0;
  virtual void SetName(const char* name) = 0;
  virtual void SetValue(const char* value) = 0;
  // Stores the sealed text of value under key.
  virtual void SetValue(const char* value, const char* key) = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetValue() = 0;
  // The value opened with key; "" when the seal does not hold. The text stays
  // valid until the next call.
  virtual const char* GetValue(const char* key) = 0;

 protected:
  ~ICookie() = default;
};

class Cookie final : public ICookie {
 public:
  Cookie() = default;

  void Release() override;
  void SetAutoRelease(bool autoRelease) override { m_autoRelease = autoRelease; }
  void CopyCookie(ICookie* other) override;
  void SetPath(const char* path) override { m_path = path ? path : ""; }
  void SetDomain(const char* domain) override { m_domain = domain ? domain : ""; }
  void SetExpires(int seconds) override { m_expires = seconds; }
  void SetHttpOnly(bool httpOnly) override { m_httpOnly = httpOnly; }
  const char* GetPath() override { return m_path.c_str(); }
  const char* GetDomain() override { return m_domain.c_str(); }
  int GetExpires() override { return m_expires; }
  bool GetHttpOnly() override { return m_httpOnly; }
  void SetName(const char* name) override { m_name = name ? name : ""; }
  void SetValue(const char* value) override { m_value = value ? value : ""; }
  void SetValue(const char* value, const char* key) override;
  const char* GetName() override { return m_name.c_str(); }
  const char* GetValue() override { return m_value.c_str(); }
  const char* GetValue(const char* key) override;

  bool IsAutoRelease() const { return m_autoRelease; }
  // Set on cookies parsed from a peer's header; the client refuses to send them.
  bool IsReceived() const { return m_received; }
  // A response marks the cookies it lists so that one is never listed twice.
  void MarkReceived() { m_received = true; }

  // The whole "Set-Cookie:...\r\n" line of the cookie, never cut. Empty when
  // the name, value, path or domain holds a CR, LF or NUL, which would split
  // the response head; the response writer skips such a cookie.
  std::string CreateCookieString() const;

  // Fills the cookie from the value of a received "Set-Cookie" header: items
  // cut at ';', each at '='; "HttpOnly" alone sets the flag; expires, max-age,
  // path and domain (names in any case, leading blanks skipped) set those;
  // any other two-piece item is the name and value (the last one wins); items
  // of three or more pieces are ignored. Marks the cookie received.
  void CreateFromCookieString(const char* text);

  // Appends a new received, auto-release cookie to list for each name=value
  // item of a request's "Cookie" header (items cut at "; "); other items are
  // ignored. Always true.
  static bool CreateCookieByRequestCookie(const char* text, std::vector<Cookie*>& list);

  // The sealed text of value under key (null or "": no key).
  static std::string EnCookie(const std::string& value, const char* key);
  // The value of a sealed text when its digest holds under key, else "".
  static std::string DeCookie(const std::string& text, const char* key);

 private:
  ~Cookie() = default;  // through Release only

  std::string m_name;
  std::string m_value;         // for a sealed cookie, the sealed text
  std::string m_domain;
  std::string m_path = "/";
  int m_expires = -1;          // seconds relative to writing the line; see SetExpires
  bool m_httpOnly = false;
  bool m_autoRelease = true;   // a holder frees the cookie
  bool m_received = false;     // parsed from a peer's header
  std::string m_decoded;       // the result of the last GetValue(key)
};

#endif  // QM_HTTP_COOKIE_H
