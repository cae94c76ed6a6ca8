#include "host/http/status.h"

namespace quarn_http {

const CodeStatus kCodeStatuses[] = {
    // Refused parameters.
    {120, 400},   // the module refused a parameter
    {1001, 400},  // a bad parameter, a path that is not absolute
    {103, 400},   // api, version or method missing or malformed
    {1010, 400},  // a path too long for the system
    {105, 401},   // no valid access token
    {1003, 403},  // the user may not read it
    {1004, 403},  // the path leads outside the root
    {1002, 404},  // no such path
    {102, 404},   // no such API, version and method
    {104, 404},   // no such route
    {110, 405},   // a method the route does not take
    {108, 413},   // over one of the front's bounds (or 414, 431)
    {111, 429},   // too many sign-in tries: wait before trying again
    // The path is there but cannot be served as asked within its bounds.
    {1005, 422},  // not a picture it can read
    {1006, 422},  // over the pixel limit
    {1009, 422},  // neither a regular file nor a folder
    {1011, 422},  // too many entries for one download
    {1012, 422},  // the decode would need more memory than its budget
    {117, 500},   // an unexpected failure in the module
    {1007, 500},  // an I/O failure
    {1014, 500},  // the decoder failed
    {107, 502},   // the worker ended without answering
    // Try again later.
    {503, 503},   // the identity could not be established
    {106, 503},   // no worker answered in time
    {109, 503},   // too many zips in flight
    {1013, 503},  // the decode ran past its time budget
    {1008, 503},  // no file descriptor left
};
const size_t kCodeStatusCount =
    sizeof(kCodeStatuses) / sizeof(kCodeStatuses[0]);

int StatusOfCode(int code) {
  for (size_t i = 0; i < kCodeStatusCount; ++i) {
    if (kCodeStatuses[i].code == code) return kCodeStatuses[i].status;
  }
  return 500;
}

}  // namespace quarn_http
