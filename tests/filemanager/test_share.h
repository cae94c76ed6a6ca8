// A scratch share for the file-manager tests: a copy of the sample share
// plus traps (links out of the root) and whatever a test adds, and helpers
// that call the two APIs and read what they answered.
#ifndef TESTS_FILEMANAGER_TEST_SHARE_H_
#define TESTS_FILEMANAGER_TEST_SHARE_H_

#include <json/json.h>

#include <string>
#include <vector>

#include "harbex.h"
#include "qeld/host.h"
#include "qeld/webapi.h"
#include "testing/zip_reader.h"

namespace harbex_test {

// The scratch folder: ROOT is Base() + "/root", and Base() + "/outside"
// holds "secret.txt", which no path may reach.
const std::string& Base();
const std::string& Root();

// The file manager's options for `root`; thumbnails are made by a decoder
// started on first use (the thumbnailer built beside the tests).
harbex::Options ShareOptions(const std::string& root, bool record_only = false);

// Writes a file beneath the root (a platform path) and returns its real
// path.
std::string WriteFile(const std::string& platform_path,
                      const std::string& bytes);
std::string ReadRealFile(const std::string& real_path);
std::string SampleFile(const std::string& platform_path);

// Runs an API of the file manager through the host's runner, into
// `response`, the way the module does, in a request of `context`. Returns
// what Exec returned.
int Call(const char* api, const char* method, const Json::Value& params,
         QELD::APIResponse* response,
         const QELD::RequestContext& context = QELD::RequestContext());
int Download(const std::vector<std::string>& paths,
             QELD::APIResponse* response);
int Thumb(const std::string& path, const std::string& size,
          QELD::APIResponse* response, const Json::Value& animate = {});

// Every byte of a body: a file body read from its descriptor, a generated
// one produced. False when producing failed.
bool BodyBytes(QELD::ResponseBody* body, std::string* bytes);

using qeld_testing::ReadZip;
using qeld_testing::ZipEntry;

int OpenDescriptorCount();

}  // namespace harbex_test

#endif  // TESTS_FILEMANAGER_TEST_SHARE_H_
