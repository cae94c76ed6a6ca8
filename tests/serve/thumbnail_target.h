// The request path of one thumbnail through /webapi, for the serve tests.
#ifndef QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_
#define QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_

#include <httplib.h>

#include <string>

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

}  // namespace quarn_test

#endif  // QUARN_TESTS_SERVE_THUMBNAIL_TARGET_H_
