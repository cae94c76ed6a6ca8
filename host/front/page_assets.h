// The serve page's files (host/front/page/), compiled into the program so that
// it works from the build tree and from wherever it is installed.
#ifndef QUARN_HOST_FRONT_PAGE_ASSETS_H_
#define QUARN_HOST_FRONT_PAGE_ASSETS_H_

#include <stddef.h>

namespace quarn_front {

struct PageAsset {
  const char* path;  // the URL path: "/", "/app.js", ...
  const char* content_type;
  const unsigned char* data;
  size_t size;
  // A digest of the bytes, which the pages add to the file's address as
  // "?v=": an address with the current one names these bytes for good.
  // Empty or null for the pages themselves, which are never kept.
  const char* version;
};

// The page shown at "/" without a valid token; its path, having no leading
// "/", is never a request's.
constexpr char kTokenPagePath[] = "token-page";

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_PAGE_ASSETS_H_
