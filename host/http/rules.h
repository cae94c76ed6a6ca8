// The parts of HTTP the front decides by itself, on plain strings: who
// carries the access token, which byte range of a body is asked for, and
// whether the client's cached copy is still current. No I/O, so the
// front, a worker and the tests share one definition.
#ifndef QUARN_HOST_HTTP_RULES_H_
#define QUARN_HOST_HTTP_RULES_H_

#include <time.h>

#include <string>
#include <vector>

namespace quarn_http {

// What a request offers as credentials; a null pointer is a header or
// parameter that is absent.
struct Credentials {
  const char* query_token = nullptr;    // the "token" query parameter
  const char* authorization = nullptr;  // "Bearer TOKEN"
  const char* cookie = nullptr;         // the Cookie header
  const char* sec_fetch_site = nullptr;
  // The cookie's name: "token", or over TLS kSecureCookieName.
  const char* cookie_name = "token";
  // An Origin header that names none of the server's own origins.
  bool foreign_origin = false;
};

// Over TLS the cookie is Secure and bound to this host's origin alone
// (a "__Host-" cookie cannot be set by another subdomain or over HTTP).
constexpr char kSecureCookieName[] = "__Host-token";

// True when one of the credentials is `token`. The cookie counts only for
// a request the browser marks as its own origin's ("same-origin") or as
// the user's own doing ("none"), or that has no Sec-Fetch-Site at all and
// no Origin but the server's own: browsers send cookies to every port of
// a host, so a page of any other local program could otherwise use it.
bool CarriesToken(const Credentials& offered, const std::string& token);

// A secret a request offers, and how: a session's secret counts only in
// the session cookie, a token's only where tokens go (the query, the
// bearer header, the token's cookie). A session secret in an address
// would otherwise sign whoever follows a link in as its account.
struct OfferedSecret {
  std::string secret;
  bool session = false;  // from the session cookie
};

// Every secret a request offers, in the order they count: the query's
// token, the bearer token, then (only where a cookie counts, as above) the
// token's cookie (offered.cookie_name) and the cookie named `session_cookie`.
std::vector<OfferedSecret> OfferedSecrets(const Credentials& offered,
                                          const std::string& session_cookie);

// An origin as a browser sends it (RFC 6454): "http://host[:port]", the
// host in lower case, an IPv6 address in brackets, the port made explicit.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;
  bool operator==(const Origin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// False for anything but such an origin ("null", a path, user info, a
// port out of range, another scheme).
bool ParseOrigin(const std::string& text, Origin* origin);

// A --server-name: "NAME", "NAME:PORT" or a whole origin
// ("https://NAME[:PORT]", for a proxy in front that speaks another
// scheme); what it leaves out is `scheme` and `port`, the server's own.
// False, with `*error` set, for one that names no host.
bool ParseServerName(const std::string& text, const std::string& scheme,
                     int port, Origin* origin, std::string* error);

// One byte range of a body of `size` bytes, from a Range header.
enum class RangeResult { kWhole, kPart, kUnsatisfiable };
// Several ranges, or a header this does not read, give kWhole: the whole
// body is always a valid answer.
RangeResult ParseRange(const std::string& header, long long size,
                       long long* first, long long* last);

// IMF-fixdate, independent of the locale.
std::string HttpDate(time_t when);
bool ParseHttpDate(const std::string& text, time_t* when);

// True when the client's copy is current (answer 304): If-None-Match
// against `etag` (weak comparison), else If-Modified-Since against
// `last_modified`. Empty validators match nothing.
bool NotModified(const char* if_none_match, const char* if_modified_since,
                 const std::string& etag, const std::string& last_modified);

// Whether the part only may be sent: no If-Range, or one that names the
// version the client holds (the ETag or the Last-Modified date).
bool IfRangeHolds(const char* if_range, const std::string& etag,
                  const std::string& last_modified);

}  // namespace quarn_http

#endif  // QUARN_HOST_HTTP_RULES_H_
