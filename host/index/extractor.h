// Reads documents' text for the index. The files to read come from a
// sweep over the store (never read, changed since, or due again after
// running out of a resource) and, first, from changes the indexer sees
// (a file written and closed). Each is opened read-only beneath the root
// by the indexer itself, and `jobs` threads each hand one descriptor at a
// time to the text decoders' queue and wait for the text; the answers are
// recorded on the indexer's own thread, in Step. The indexer links no
// document library: the decoders read the files' bytes.
#ifndef QUARN_HOST_INDEX_EXTRACTOR_H_
#define QUARN_HOST_INDEX_EXTRACTOR_H_

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/decoder/client.h"
#include "host/index/contents.h"
#include "host/index/store.h"

namespace quarn_index {

struct ExtractorOptions {
  int text_queue = -1;  // the text decoders' queue; -1: no contents
  int jobs = 1;         // files read at once
  int64_t max_text_bytes = quarn_decoder::kDefaultMaxTextBytes;
  int64_t max_read_bytes = quarn_decoder::kDefaultDecodeMemory;
  int64_t max_ms = quarn_decoder::kDefaultDecodeTimeMs;
  // A sweep that found nothing more starts again after this long.
  int64_t sweep_interval_ms = 30000;
};

class Extractor {
 public:
  Extractor(Store* store, ContentIndex* contents, int root_fd,
            const ExtractorOptions& options);
  ~Extractor();  // abandons what is in flight
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Readable when answers wait for Step.
  int event_fd() const { return event_.get(); }
  // The file `id` was written or made: read it before the sweep's files.
  void Touched(int64_t id);
  // On the indexer's thread: records the answers that came, and hands out
  // more files (touched ones first, then the sweep's).
  void Step();
  // Nothing waiting, nothing being read and the sweep at its end.
  bool idle();

  uint64_t recorded() const { return recorded_; }

 private:
  struct Work {
    int64_t id;
    std::string path;
  };
  struct Done {
    int64_t id;
    bool opened;
    FileIdentity identity;
    quarn_ipc::ExtractReply reply;
  };

  void Run();
  bool Queue(int64_t id);

  Store* store_;
  ContentIndex* contents_;
  int root_fd_;
  ExtractorOptions options_;
  quarn::UniqueFd event_;
  quarn::UniqueFd stop_;  // readable once the extractor goes: waits end
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> work_;
  std::vector<Done> done_;
  bool stopping_ = false;
  size_t busy_ = 0;

  // The indexer's thread only.
  std::set<int64_t> queued_;  // waiting or being read
  std::set<int64_t> again_;   // touched while being read
  std::deque<int64_t> touched_;
  int64_t sweep_after_ = 0;
  bool sweep_done_ = false;
  int64_t sweep_restart_ms_ = 0;
  uint64_t recorded_ = 0;
};

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_EXTRACTOR_H_
