// The messages to and from the indexer (kIndexQuery .. kIndexRescanReply in
// host/ipc/message.h, where their meta fields are listed), with the one
// writer and the one strict reader of each. The indexer treats every
// request as untrusted; the worker treats every reply so.
#ifndef QUARN_HOST_INDEX_PROTOCOL_H_
#define QUARN_HOST_INDEX_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/index/contents.h"
#include "host/index/store.h"
#include "host/ipc/message.h"

namespace quarn_index {

// The most candidates one query may ask for.
constexpr size_t kMaxCandidatesLimit = 1000000;

struct QueryRequest {
  std::string q;
  int category = -1;
  Sort sort = Sort::kRelevance;
  bool descending = false;
  size_t max = 20000;
  bool has_in = false;
  uint64_t in_dev = 0;
  uint64_t in_ino = 0;
  // Content matches (best first) that get a snippet: the page's hits and
  // some to spare for those the user may not see.
  size_t snippets = kSnippetHits;
};

struct QueryReply {
  int code = 0;  // 0, or 1001 for a query the indexer refused
  bool complete = false;
  bool live = false;
  bool exact = true;
  std::vector<Candidate> candidates;  // paths relative to the root
};

// "relevance", "name", ...; false for another word.
bool SortByName(const std::string& name, Sort* sort);
const char* SortName(Sort sort);

void EncodeQueryRequest(const QueryRequest& request,
                        quarn_ipc::Message* message);
bool DecodeQueryRequest(const quarn_ipc::Message& message,
                        QueryRequest* request);
bool EncodeQueryReply(const QueryReply& reply, quarn_ipc::Message* message);
bool DecodeQueryReply(const quarn_ipc::Message& message, QueryReply* reply);

struct RescanReply {
  uint64_t folders = 0;
  uint64_t files = 0;
  uint64_t unreadable = 0;
  bool done = false;  // false: a progress report, more follow
};
void EncodeRescan(bool full, quarn_ipc::Message* message);
bool DecodeRescan(const quarn_ipc::Message& message, bool* full);
void EncodeRescanReply(const RescanReply& reply, quarn_ipc::Message* message);
bool DecodeRescanReply(const quarn_ipc::Message& message, RescanReply* reply);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_PROTOCOL_H_
