// Which HTTP status goes with each error code of the JSON envelope, so
// that clients which look only at the status (curl -f, wget, a browser's
// fetch) see a failure as one. The body stays the envelope whatever the
// status. One table for the worker, the front and the docs.
#ifndef QUARN_HOST_HTTP_STATUS_H_
#define QUARN_HOST_HTTP_STATUS_H_

#include <stddef.h>

namespace quarn_http {

struct CodeStatus {
  int code;
  int status;
};

// Every code any part of the host or the module answers with.
extern const CodeStatus kCodeStatuses[];
extern const size_t kCodeStatusCount;

// The status for `code`; 500 for a code the table does not know (an
// error nobody classified is the server's fault). Code 108 is 413 here:
// the front, which knows which bound was broken, picks 414 or 431 itself.
int StatusOfCode(int code);

}  // namespace quarn_http

#endif  // QUARN_HOST_HTTP_STATUS_H_
