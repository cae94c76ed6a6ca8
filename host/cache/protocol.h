// The worker <-> keeper messages (kCacheLookup .. kCacheStoreReply, rows of
// host/ipc/table.h), as values, with the one writer and the one strict
// reader of each. The keeper treats
// every request as untrusted: a reader refuses anything it would not write.
#ifndef QUARN_HOST_CACHE_PROTOCOL_H_
#define QUARN_HOST_CACHE_PROTOCOL_H_

#include <stdint.h>

#include <string>

#include "host/ipc/message.h"

namespace quarn_cache {

struct LookupRequest {
  std::string key;  // a KeyText
  // How long the caller lets the keeper hold the lookup while another
  // caller decodes the same key; 0 answers at once.
  uint32_t wait_ms = 0;
};

enum class LookupResult {
  kHit,      // content_type and data: the thumbnail
  kFailure,  // code: the decode failed this way before; answer that error
  kDecode,   // a miss, and the caller holds the key's lease: decode, then
             // store (or abandon) so that waiting lookups get the answer
  kMiss,     // a miss without a lease (the wait ran out, the keeper is
             // busy, unreachable or refused the request): decode; storing
             // is still welcome
  kHeld,     // not an answer yet: the keeper holds the lookup while another
             // worker decodes the key, and the answer follows on the same
             // reply socket
};

struct LookupReply {
  LookupResult result = LookupResult::kMiss;
  int code = 0;
  std::string content_type;
  std::string data;
};

enum class StoreOutcome {
  kThumbnail,  // content_type and data
  kFailure,    // code: remembered, so the file is not decoded again
  kAbandon,    // nothing to keep (a failure that may pass): give the lease
               // to the next waiting lookup
};

struct StoreRequest {
  std::string key;
  StoreOutcome outcome = StoreOutcome::kThumbnail;
  int code = 0;
  std::string content_type;
  std::string data;
};

// Error codes a failure entry may carry: the file manager's range.
constexpr int kMinFailureCode = 1000;
constexpr int kMaxFailureCode = 1999;

// A content type the keeper accepts: it goes back into an HTTP header.
bool ValidContentType(const std::string& text);

// Writers; false when the message cannot be made (a body memfd failed).
bool EncodeLookup(const LookupRequest& request, quarn_ipc::Message* message);
bool EncodeLookupReply(const LookupReply& reply, quarn_ipc::Message* message);
bool EncodeStore(const StoreRequest& request, quarn_ipc::Message* message);
bool EncodeStoreReply(bool stored, quarn_ipc::Message* message);

// Readers; false for anything the writer above would not have made (the
// shape by the message table, host/ipc/table.h, then the values). Bodies
// above `max_body` are refused.
bool DecodeLookup(const quarn_ipc::Message& message, LookupRequest* request);
bool DecodeLookupReply(const quarn_ipc::Message& message, uint64_t max_body,
                       LookupReply* reply);
bool DecodeStore(const quarn_ipc::Message& message, uint64_t max_body,
                 StoreRequest* request);
bool DecodeStoreReply(const quarn_ipc::Message& message, bool* stored);

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_PROTOCOL_H_
