// The messages to and from the indexer (kIndexQuery .. kIndexRescanReply in
// host/ipc/message.h, where their meta fields are listed), with the one
// writer and the one strict reader of each. The indexer treats every
// request as untrusted; the worker treats every reply so.
#ifndef QUARN_HOST_INDEX_PROTOCOL_H_
#define QUARN_HOST_INDEX_PROTOCOL_H_

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host/index/contents.h"
#include "host/index/store.h"
#include "host/index/text.h"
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
  // The page: the hits the searcher may see, from `offset`, at most
  // `limit` of them (content matches with their snippets).
  size_t offset = 0;
  size_t limit = 50;
  // Count the facets too.
  bool facets = false;
};

// The hits counted by what they are, for the page's filters: by year
// (taken, else modified, in the indexer's local time) and by camera and
// by artist (as said, told apart as names are matched: case and accents
// aside), each at most kMaxFacetValues of the most common, counting only
// what the searcher may see.
constexpr size_t kMaxFacetValues = 20;
constexpr size_t kMaxFacetText = 256;
struct Facets {
  // False past the bound: counted over the first `bound` hits only.
  bool exact = true;
  std::vector<std::pair<int, uint64_t>> years;
  std::vector<std::pair<std::string, uint64_t>> cameras;
  std::vector<std::pair<std::string, uint64_t>> artists;
};

// What a hit's file said of itself, at most this many bytes of JSON: an
// object whose members are names of lower-case letters and '_' and whose
// values are integers or texts of valid UTF-8.
constexpr size_t kMaxMetaBytes = 4096;
bool ValidMeta(const Json::Value& meta);

struct QueryReply {
  int code = 0;  // 0, or 1001 for a query the indexer refused
  bool complete = false;
  bool live = false;
  // Changes not in the index yet, and why ("disk_full", "events_lost", ...).
  bool stale = false;
  std::string stale_reason;
  // Every figure counts only what the searcher said it may see.
  bool exact = true;  // `total` is every such hit
  uint64_t total = 0;
  uint64_t bound = 0;  // when not exact by the bound: the names considered
  uint64_t counts[kCategories + 1] = {};  // per category, then "other"
  // The deadline passed, or the scan was cut: what was found by then.
  bool partial = false;
  std::string reason;
  // Asked for, and counted within the deadline (never estimated).
  bool has_facets = false;
  Facets facets;
  std::vector<Candidate> candidates;  // the page; paths relative to the root
  // What each of the page's files said of itself (null: nothing), one
  // for each candidate.
  std::vector<Json::Value> meta;
};

// While it answers a query the indexer asks the searcher, on the query's
// reply socket, which folders and files the searcher may see, a batch at
// a time; the searcher answers each batch with one verdict a check.
struct Check {
  // A folder (path relative to the root, "" for the root itself): may it
  // be listed, and every folder on the way to it? A file: may that very
  // file (device and inode) be read, beneath a folder that may be listed?
  bool file = false;
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
constexpr size_t kMaxChecks = 1024;
bool EncodeChecks(const std::vector<Check>& checks,
                  quarn_ipc::Message* message);
bool DecodeChecks(const quarn_ipc::Message& message,
                  std::vector<Check>* checks);
void EncodeVerdicts(const std::vector<bool>& verdicts,
                    quarn_ipc::Message* message);
bool DecodeVerdicts(const quarn_ipc::Message& message, size_t expected,
                    std::vector<bool>* verdicts);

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
  bool done = false;        // false: a progress report, more follow
  std::string root;         // the root the indexer serves, as it was given
  bool other_root = false;  // not the caller's root: nothing was read
};
// `root_dev`, `root_ino`: the folder the caller means (0, 0: not said).
void EncodeRescan(bool full, quarn_ipc::Message* message, uint64_t root_dev = 0,
                  uint64_t root_ino = 0);
bool DecodeRescan(const quarn_ipc::Message& message, bool* full,
                  uint64_t* root_dev = nullptr, uint64_t* root_ino = nullptr);
void EncodeRescanReply(const RescanReply& reply, quarn_ipc::Message* message);
bool DecodeRescanReply(const quarn_ipc::Message& message, RescanReply* reply);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_PROTOCOL_H_
