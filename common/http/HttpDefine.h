// HttpDefine: the small utilities the whole HTTP layer shares: HTTP dates in
// both directions, the line readers of the client, the "Range" header parser
// and the one-time OpenSSL set-up.
//
// Nothing here keeps state between calls except the once-guard of
// InitOpenSSLMulThread; every function may run on any number of threads.
// Dates are UTC throughout (gmtime_r and timegm) and use English names from
// our own tables, so neither the time zone nor the locale of the process
// changes a text or a time.
#ifndef QM_HTTP_HTTP_DEFINE_H
#define QM_HTTP_HTTP_DEFINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ByteSource.h"
#include "SigPipe.h"

// The WebSocket handshake's accept value for a client key: the Base64 of the
// SHA-1 digest of the key followed by the protocol's fixed GUID.
std::string WebSocketAcceptValue(const std::string& key);

// Room that callers give GetHttpTimeStr.
constexpr int kHttpTimeStrSize = 128;

// Writes the HTTP date of t ("Thu, 01 Jan 1970 00:00:00 GMT") into out
// (kHttpTimeStrSize bytes) and answers out.
char* GetHttpTimeStr(unsigned t, char* out);

// The seconds since 1970 that a text of the form "Thu, 01 Jan 1970 00:00:00"
// names (anything after the seconds is not read; names match in either case).
// A text that does not follow the form gives 0; a date beyond the range of
// int gives INT_MAX (INT_MIN below it).
int HttpTimeStrToTime(const char* text);

// Reads one line a byte at a time into buffer (size bytes). CR LF, a lone CR
// or a lone LF ends the line and is stored as one LF; a line of size - 1
// bytes comes back cut, without its end, the rest left unread. A receive of 0
// or below sets closed and ends the line (nothing stored for it); a failed
// peek after a CR sets closed too. The buffer is NUL-terminated (nothing but
// the NUL for size below 2, nothing at all for size below 1) and the number
// of stored bytes is answered.
int GetLine(ByteSource& source, char* buffer, int size, bool& closed);
int GetLine(int socket, char* buffer, int size, bool& closed);
int GetLineSSL(SSL* ssl, char* buffer, int size, bool& closed);

// A parsed "Range" header. Init appends to what the object holds, so use a
// fresh object per header.
class HttpRange {
 public:
  // One byte range, end inclusive. An end of 0 or below stands for the end of
  // the resource; a negative start marks a suffix: the last -start bytes.
  struct Range {
    int64_t start;
    int64_t end;
  };

  // Reads "unit=spec,spec..." where the unit is "bytes" in any case; a spec
  // is decimal digits on either side of one dash (blanks around them), and
  // any other is skipped. A spec "a-b" gives (a, b) when not both are 0 and b is 0 or below or a is below
  // b; "a-" gives (a, -1); "-n" with n above 0 gives the suffix (-n, -1).
  // True when exactly one range is held afterwards.
  bool Init(const char* header);

  std::string m_unit;          // the unit as the header wrote it
  std::vector<Range> m_ranges;  // in header order
};

// Makes OpenSSL safe for many threads, once per process. OpenSSL 3 locks
// internally, so the body only marks the set-up done; concurrent first calls
// return after it ran.
void InitOpenSSLMulThread();
// True once InitOpenSSLMulThread has run.
bool IsOpenSSLMulThreadReady();
// The calling thread's id for OpenSSL (the platform's thread id).
unsigned long pthreads_thread_id();

#endif  // QM_HTTP_HTTP_DEFINE_H
