// The worker's side of the cache: lookups and stores sent to the keeper's
// queue. Every call has a deadline and a keeper that is gone, slow or
// refusing only ever means "decode it yourself".
//
// The worker, per thumbnail or cover, once it has opened the picture
// beneath the root as the login user and answered If-None-Match from
// ETagForKey(key):
//   Key key = KeyFromStat(st, edge, animate);      // fstat of that fd
//   GetThumbnail(&client, key, decode, &content_type, &data, &code);
// where `decode` hands the descriptor to a decoder.
#ifndef QUARN_HOST_CACHE_CLIENT_H_
#define QUARN_HOST_CACHE_CLIENT_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "host/cache/key.h"
#include "host/cache/protocol.h"

namespace quarn_cache {

struct ClientOptions {
  // How long a lookup may be held while another worker decodes the same
  // picture; a little above the decoders' own time budget is right.
  uint32_t wait_ms = 25000;
  // On top of the wait, for the keeper's own work (a disk read, a write).
  int margin_ms = 2000;
  // How long the keeper has to give a first answer (the entry, a miss, or
  // word that the lookup is held), and to confirm a store: a keeper that
  // is stopped, swamped or gone costs a thumbnail no more than this before
  // it is decoded, and as much again after (a store not confirmed in time
  // is still made).
  int answer_ms = 300;
  uint64_t max_entry_bytes = 32ULL << 20;
};

// The decode failures worth remembering: the same bytes fail the same way
// whatever the options (not a picture, too many pixels). A budget's
// failure depends on the budget, a decoder that died or an I/O error may
// pass, so those are abandoned.
bool ShouldRemember(int code);

class Client {
 public:
  // `queue` is the worker's end of the keeper's queue; not owned.
  explicit Client(int queue, const ClientOptions& options = ClientOptions());

  LookupReply Lookup(const Key& key);
  // False when the keeper did not confirm it (the answer still goes out).
  bool Store(const Key& key, const std::string& content_type, std::string data);
  bool StoreFailure(const Key& key, int code);
  // Gives the key's lease up without an answer for it.
  bool Abandon(const Key& key);

 private:
  bool Send(StoreRequest request);

  int queue_;
  ClientOptions options_;
};

// Makes one thumbnail: fills content_type and data, or sets *code (an
// error code of the file manager's) and returns false.
using DecodeFn = std::function<bool(std::string* content_type,
                                    std::string* data, int* code)>;

// The thumbnail for `key`: from the cache, or made by `decode` and then
// stored (a failure remembered when ShouldRemember, else the lease given
// up). `client` null: the cache is off, `decode` alone. True with
// content_type and data, false with *code.
bool GetThumbnail(Client* client, const Key& key, const DecodeFn& decode,
                  std::string* content_type, std::string* data, int* code);

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_CLIENT_H_
