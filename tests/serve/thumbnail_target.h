// The request path of one thumbnail through /webapi, and the error code of
// an answer, for the serve tests.
#ifndef QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_
#define QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_

#include <httplib.h>

#include <string>

#include "testing/json_of.h"

namespace quarn_test {

inline std::string ThumbnailTarget(const std::string& token,
                                   const std::string& path,
                                   const std::string& size = "small") {
  return "/webapi?" + httplib::detail::params_to_query_str(
                          {{"api", "QELD.Quarn.File.Thumbnail"},
                           {"version", "1"},
                           {"method", "get"},
                           {"token", token},
                           {"full_path", path},
                           {"size", size}});
}

// The code of an error envelope; 0 for a success, -1 for no answer.
inline int ErrorCode(const httplib::Result& res) {
  if (!res) return -1;
  return qeld_testing::JsonOf(res->body)["error"]["code"].asInt();
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_
