// The three web APIs with which the search UI fetches a file it found, a
// thumbnail of it, or the cover picture beside it. Each checks its raw
// parameters, then hands the work to the file manager as the login user.
#ifndef QUARN_WEBAPI_FILE_FILE_APIS_H_
#define QUARN_WEBAPI_FILE_FILE_APIS_H_

#include <json/json.h>

#include <string>

#include "qeld/webapi.h"
#include "webapi/quarn_api.h"

namespace qeldquarn {
namespace webapi {

// Parameter checks, run by the host before the handler. On refusal each
// sets error 120 with {"name", "reason"} and returns false.
bool CheckFileGetParams(QELD::APIRequest* request, QELD::APIResponse* response);
bool CheckThumbnailGetParams(QELD::APIRequest* request,
                             QELD::APIResponse* response);
bool CheckCoverGetParams(QELD::APIRequest* request,
                         QELD::APIResponse* response);

// "QELD.Quarn.File" 1 "get": downloads the files named in "path".
class FileGetAPI : public QuarnAPI {
 public:
  FileGetAPI(QELD::APIRequest* request, QELD::APIResponse* response)
      : QuarnAPI(request, response), path_() {}

 protected:
  void ParseParams() override;
  void Execute() override;
  void FormOutput() override;

 private:
  Json::Value path_;
};

// "QELD.Quarn.File.Thumbnail" 1 "get": a thumbnail of "full_path".
class ThumbnailGetAPI : public QuarnAPI {
 public:
  ThumbnailGetAPI(QELD::APIRequest* request, QELD::APIResponse* response)
      : QuarnAPI(request, response) {}

 protected:
  void ParseParams() override;
  void Execute() override;
  void FormOutput() override;

 private:
  std::string full_path_;
  std::string size_;
  bool animate_ = true;
};

// "QELD.Quarn.File.Cover" 1 "get": a thumbnail of the "cover.jpg" in the
// folder of "full_path".
class CoverGetAPI : public QuarnAPI {
 public:
  CoverGetAPI(QELD::APIRequest* request, QELD::APIResponse* response)
      : QuarnAPI(request, response) {}

 protected:
  void ParseParams() override;
  void Execute() override;
  void FormOutput() override;

 private:
  std::string full_path_;
  std::string size_;
};

}  // namespace webapi
}  // namespace qeldquarn

#endif  // QUARN_WEBAPI_FILE_FILE_APIS_H_
