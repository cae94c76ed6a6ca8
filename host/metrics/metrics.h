// Counters every serve process adds to, in one shared memory map the
// supervisor makes before it starts anything (children inherit it across
// fork): each process owns a slot and counts into it with relaxed atomic
// adds, so counting takes no lock and no system call. The metrics process
// sums the slots and renders them in the Prometheus text format; no worker
// ever renders or serves them.
#ifndef QUARN_HOST_METRICS_METRICS_H_
#define QUARN_HOST_METRICS_METRICS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace quarn_metrics {

enum Route {
  kRouteWebApi,
  kRouteList,
  kRouteView,
  kRouteSearch,
  kRouteHealth,
  kRoutePage,
  kRouteOther,
  kRouteCount
};
const char* RouteName(int route);
// The route of a request target ("/list?path=/" is kRouteList).
Route RouteOf(const std::string& target, bool page_asset);

// The statuses counted one by one; any other counts as "other".
constexpr int kStatuses[] = {200, 204, 206, 304, 400, 401, 403, 404, 405, 408,
                             413, 414, 416, 422, 429, 431, 500, 502, 503};
constexpr int kStatusCount = sizeof(kStatuses) / sizeof(kStatuses[0]) + 1;
int StatusIndex(int status);

enum Api { kApiFile, kApiThumbnail, kApiCover, kApiOther, kApiCount };
const char* ApiName(int api);
Api ApiOf(const std::string& name);

// Why the front refused or cut a connection itself.
enum Bound {
  kBoundHeaderTimeout,  // 408: the header did not come in time
  kBoundMinRate,        // a reader below --min-rate
  kBoundRequestLine,    // the 108s, by the bound they broke
  kBoundHeaderLine,
  kBoundHeader,
  kBoundParameters,
  kBoundBody,
  kBoundWorkerTimeout,  // 503 with 106: no worker in time
  kBoundZips,           // 503 with 109: too many zips in flight
  kBoundCount
};
const char* BoundName(int bound);
Bound BoundOfLimit(const char* limit);  // "header_line" ...

// Seconds; the last bucket is +Inf.
constexpr double kBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                               0.025,  0.05,  0.1,    0.25,  0.5,
                               1,      2.5,   5,      10,    30};
constexpr int kBucketCount = sizeof(kBuckets) / sizeof(kBuckets[0]) + 1;

struct Histogram {
  std::atomic<uint64_t> buckets[kBucketCount];  // not cumulative
  std::atomic<uint64_t> count;
  std::atomic<uint64_t> sum_us;
  void Observe(int64_t microseconds);
};

enum Kind : int32_t {
  kKindFree = 0,
  kKindSupervisor,
  kKindFront,
  kKindWorker,
  kKindOther,  // the access log's writer, the metrics process
};
const char* KindName(int kind);

struct Slot {
  std::atomic<int32_t> pid;
  std::atomic<int32_t> kind;
  // A front's.
  std::atomic<uint64_t> requests[kRouteCount][kStatusCount];
  Histogram duration[kRouteCount];
  std::atomic<uint64_t> sent_bytes[kRouteCount];
  std::atomic<int64_t> connections_open;
  std::atomic<uint64_t> refused[kBoundCount];
  // A worker's.
  std::atomic<int32_t> busy;
  std::atomic<uint64_t> api_requests[kApiCount];
  Histogram api_duration[kApiCount];
  std::atomic<uint64_t> decode_refusals[3];  // 1012, 1013, 1014
  // The supervisor's.
  std::atomic<uint64_t> decoder_ends;
};

constexpr int kMaxSlots = 1024;

struct Table {
  Slot slots[kMaxSlots];
};

// Maps a zeroed table shared with every child forked from now on; null
// when the system refuses. `*fd`, when given, is its memfd, for a program
// that a child execs (MapTable).
Table* CreateTable(int* fd = nullptr);
// Maps the table behind `fd` (CreateTable's); null when it is not one.
Table* MapTable(int fd);
// The same, for a process that only reads it: `fd` may be read-only.
const Table* MapTableToRead(int fd);
// A read-only descriptor of the table behind `fd`, or -1 with errno set:
// what a reader maps from it can never be made writable.
int ReopenToRead(int fd);

// This process's slot (null: metrics are off), set in each child after
// its fork.
extern Slot* g_slot;

// Claims a free slot for a process of `kind` about to be forked (the
// counters of the one it had before are kept and go on being summed);
// -1 when all are taken.
int ClaimSlot(Table* table, Kind kind);
void ReleaseSlot(Table* table, int index);

inline void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// The Prometheus text exposition of the whole table.
std::string Render(const Table& table);

}  // namespace quarn_metrics

#endif  // QUARN_HOST_METRICS_METRICS_H_
