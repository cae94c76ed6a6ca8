// A stand-in for the platform file manager: its download API
// "QELD.Harbex.Download" 2 "download" and thumbnail API "QELD.Harbex.Thumb"
// 2 "get", served in-process through QELD::APIRunner from one share root.
#ifndef HOST_FILEMANAGER_HARBEX_H_
#define HOST_FILEMANAGER_HARBEX_H_

#include <json/json.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/base/error_codes.h"
#include "host/decoder/client.h"
#include "share.h"
#include "zip_job.h"

namespace QELD {
class APIResponse;
struct ResponseBody;
}  // namespace QELD

namespace harbex {

// The most entries one zip holds unless Options say otherwise. Each costs
// a few hundred bytes while the zip is made, and it bounds the work one
// request can ask for.
constexpr size_t kDefaultMaxZipEntries = 100000;

struct Options {
  // The folder that the platform path "/" stands for.
  std::string root;
  // The APIs answer nothing at all (return 0, no body, no error); the host
  // records the delegated calls itself.
  bool record_only = false;
  // The most entries (files and folders) in one zip; more is
  // kErrorTooManyEntries.
  size_t max_zip_entries = kDefaultMaxZipEntries;
  // Where thumbnails are decoded: the decoders' queue, or how to start a
  // decoder on first use, and the budgets of each decode.
  quarn_decoder::ClientOptions decoders;
  // The thumbnail cache keeper's queue (quarn_cache::SpawnKeeper), not
  // owned; -1: no cache, every thumbnail is decoded.
  int thumbnail_cache = -1;
};

// Registers both APIs with QELD::APIRunner, replacing an earlier
// registration. Each reads the request's context (qeld/host.h): the
// thumbnail its validators and the client-gone descriptor, both their
// answer_ready hook, called as soon as a whole answer (a file's descriptor,
// a thumbnail's bytes, "not modified", a zip handed off) is in the
// response, while the module still runs; not for a zip that is produced
// afterwards. A zip's body runs the `zipwriter` beside this program.
// Throws std::system_error when the root cannot be opened.
void RegisterFileManager(const Options& options);
void UnregisterFileManager();

// How a host that starts the zip writer itself (serve: it bounds how many
// run, and the writer tells the front how the stream ended) takes a zip.
// Called while the module's handler runs, under the identity that checked
// the paths, with the share root, that identity and the zip's entries.
// Returns 0 with `body->fd` set to the read end of the pipe the zip comes
// from (the body is then whole and goes out at once); an error code, with
// `*data`, for the response (a bound: 109); or -1 when it does not take
// this zip, which then becomes a body produced when it is sent.
using ZipHandoff = std::function<int(
    int root_fd, const Identity& identity, const std::vector<ZipItem>& items,
    QELD::ResponseBody* body, Json::Value* data)>;
// For this process's registration; empty: no handoff.
void SetZipHandoff(ZipHandoff handoff);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_HARBEX_H_
