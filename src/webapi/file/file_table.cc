// The module's exports: the tables through which the host finds its APIs.
#include "common/quarn_common.h"
#include "qeld/webapi_table.h"
#include "webapi/file/file_apis.h"
#include "webapi/quarn_api.h"

#define QUARN_EXPORT __attribute__((visibility("default")))

using qeldquarn::webapi::CheckCoverGetParams;
using qeldquarn::webapi::CheckFileGetParams;
using qeldquarn::webapi::CheckThumbnailGetParams;
using qeldquarn::webapi::CoverGetAPI;
using qeldquarn::webapi::FileGetAPI;
using qeldquarn::webapi::HandleRequest;
using qeldquarn::webapi::ThumbnailGetAPI;

extern "C" {

QUARN_EXPORT APITableEntry gTable[] = {
    {"QELD.Quarn.File", 1, "get", HandleRequest<FileGetAPI>},
    {"QELD.Quarn.File.Thumbnail", 1, "get", HandleRequest<ThumbnailGetAPI>},
    {"QELD.Quarn.File.Cover", 1, "get", HandleRequest<CoverGetAPI>},
    {nullptr, 0, nullptr, nullptr},
};

// Not in the order of gTable; the host looks rows up by name.
QUARN_EXPORT APICheckTableEntry gCheckTable[] = {
    {"QELD.Quarn.File", 1, "get", CheckFileGetParams, nullptr, nullptr},
    {"QELD.Quarn.File.Cover", 1, "get", CheckCoverGetParams, nullptr, nullptr},
    {"QELD.Quarn.File.Thumbnail", 1, "get", CheckThumbnailGetParams, nullptr,
     nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

QUARN_EXPORT const APITableEntry* GetAPITable() { return gTable; }

QUARN_EXPORT const APICheckTableEntry* GetAPICheckTable() {
  return gCheckTable;
}

}  // extern "C"
