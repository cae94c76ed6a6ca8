/*
 * Keeps serve's counters in shared memory and renders them as Prometheus text. CreateTable makes
 * the table, ClaimSlot reserves a slot for a process about to be forked, and ReleaseSlot hands it
 * back with its counters intact. Render adds up the used slots into one Totals, writes the HTTP
 * and API figures from that, then reads the memory of live processes from /proc. A slot's kind and
 * pid together give its state: kind 0 is unused, a negative kind is released, pid -1 is claimed
 * but not yet running, and a positive pid is live. Counters are read one by one without a lock, so
 * a render can catch a request half counted.
 */
#include "host/metrics/metrics.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quarn_metrics {
namespace {

// Indexed by Route, so the order must follow that enum. A route added there without a name here
// would leave a null pointer.
const char* const kRouteNames[kRouteCount] = {
    "webapi", "list", "view", "search", "healthz", "page", "other"};
// Indexed by Api. The strings serve both as labels and as what ApiOf compares against, so
// rewording one changes which calls are counted under it.
const char* const kApiNames[kApiCount] = {"QELD.Quarn.File",
                                          "QELD.Quarn.File.Thumbnail",
                                          "QELD.Quarn.File.Cover", "other"};
// Indexed by Bound; BoundOfLimit also matches its argument against the entries from "request_line"
// to "body".
const char* const kBoundNames[kBoundCount] = {
    "header_timeout", "min_rate", "request_line",   "header_line", "header",
    "parameters",     "body",     "worker_timeout", "zips"};
const char* const kKindNames[] = {"free", "supervisor", "front", "worker",
                                  "other"};
// Labels for Slot::decode_refusals, in the same order as its three counters.
constexpr int kRefusalCodes[3] = {1012, 1013, 1014};

// Relaxed order is enough because no counter is used to tell whether other data is ready.
uint64_t Load(const std::atomic<uint64_t>& value) {
  return value.load(std::memory_order_relaxed);
}

// Six decimals keep the full microsecond: 1500000 becomes "1.500000".
std::string Seconds(uint64_t microseconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.6f", microseconds / 1e6);
  return text;
}

std::string Le(int bucket) {
  // kBuckets has one entry fewer than there are buckets, so the last index must not reach the
  // array.
  if (bucket == kBucketCount - 1) return "+Inf";
  char text[32];
  snprintf(text, sizeof(text), "%g", kBuckets[bucket]);
  return text;
}

// Goes once before all samples of a metric; repeating it per label set would break the text
// format.
void Header(std::string* out, const char* name, const char* type,
            const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
          " " + type + "\n";
}

// One histogram's lines, summed over `histograms` (one per slot).
struct Summed {
  uint64_t buckets[kBucketCount] = {};
  uint64_t count = 0;
  uint64_t sum_us = 0;
  void Add(const Histogram& h) {
    for (int i = 0; i < kBucketCount; ++i) buckets[i] += Load(h.buckets[i]);
    count += Load(h.count);
    sum_us += Load(h.sum_us);
  }
  // Slots hold separate counts per bucket, while the format wants running totals: buckets of 2, 0
  // and 1 are written as 2, 2 and 3. `labels` must not be empty, since a comma follows it.
  void Write(std::string* out, const char* name,
             const std::string& labels) const {
    uint64_t cumulative = 0;
    for (int i = 0; i < kBucketCount; ++i) {
      cumulative += buckets[i];
      *out += std::string(name) + "_bucket{" + labels + ",le=\"" + Le(i) +
              "\"} " + std::to_string(cumulative) + "\n";
    }
    *out += std::string(name) + "_sum{" + labels + "} " + Seconds(sum_us) +
            "\n" + name + "_count{" + labels + "} " + std::to_string(count) +
            "\n";
  }
};

long ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  // The second field of statm is the resident size in pages, so 2500 pages of 4096 bytes give
  // 10240000. The read fails when the process has already gone, and -1 tells the caller to leave
  // it out.
  if (!(statm >> pages >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

Slot* g_slot = nullptr;

// These three lookups do not check their index, so callers must pass a value below the matching
// count.
const char* RouteName(int route) { return kRouteNames[route]; }
const char* ApiName(int api) { return kApiNames[api]; }
const char* BoundName(int bound) { return kBoundNames[bound]; }
const char* KindName(int kind) {
  // A released slot has a negative kind, which would otherwise index before the array.
  return kind >= 0 && kind <= kKindOther ? kKindNames[kind] : "other";
}

Route RouteOf(const std::string& target, bool page_asset) {
  // The caller's flag wins over the path, whatever the target looks like.
  if (page_asset) return kRoutePage;
  // Without a query, find returns npos and substr keeps the whole target. The comparisons are
  // exact, so "/list/" counts as other.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/webapi") return kRouteWebApi;
  if (path == "/list") return kRouteList;
  if (path == "/view") return kRouteView;
  if (path == "/search") return kRouteSearch;
  if (path == "/healthz") return kRouteHealth;
  return kRouteOther;
}

int StatusIndex(int status) {
  for (int i = 0; i < kStatusCount - 1; ++i) {
    if (kStatuses[i] == status) return i;
  }
  // The last index is the shared one for unlisted statuses: 200 gives 0, while 418 is not listed
  // and gives 19.
  return kStatusCount - 1;
}

Api ApiOf(const std::string& name) {
  // Stops before the "other" entry, which is the fallback. Unknown names share that one label, so
  // callers cannot make the set of series grow.
  for (int i = 0; i < kApiOther; ++i) {
    if (name == kApiNames[i]) return static_cast<Api>(i);
  }
  return kApiOther;
}

Bound BoundOfLimit(const char* limit) {
  for (int i = kBoundRequestLine; i <= kBoundBody; ++i) {
    if (limit != nullptr && strcmp(limit, kBoundNames[i]) == 0) {
      return static_cast<Bound>(i);
    }
  }
  // A null or unrecognized limit is counted under the general header bound.
  return kBoundHeader;
}

void Histogram::Observe(int64_t microseconds) {
  // A negative time would turn into a huge number in the unsigned cast below and spoil the sum for
  // good.
  if (microseconds < 0) microseconds = 0;
  int bucket = 0;
  // Upper bounds are inclusive, as `le` requires. 3000 microseconds is above 500, 1000 and 2500
  // but not 5000, so it lands in bucket 3, le="0.005". Times over 30 seconds stop at the last
  // bucket.
  while (bucket < kBucketCount - 1 && microseconds > kBuckets[bucket] * 1e6) {
    ++bucket;
  }
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  sum_us.fetch_add(static_cast<uint64_t>(microseconds),
                   std::memory_order_relaxed);
}

Table* CreateTable(int* fd) {
  // A memfd rather than an anonymous mapping: a program exec'd by a child
  // (the worker) maps it again from the descriptor.
  const int memfd = memfd_create("webapi-metrics", MFD_CLOEXEC);
  if (memfd < 0) return nullptr;
  // Growing the file fills it with zeros, which is the valid starting state: each slot has kind
  // kKindFree, pid 0 and empty counters.
  if (ftruncate(memfd, sizeof(Table)) != 0) {
    close(memfd);
    return nullptr;
  }
  Table* table = MapTable(memfd);
  // The mapping outlives its descriptor, so closing it loses nothing when the caller did not ask
  // for it. On failure `*fd` is left untouched.
  if (table == nullptr || fd == nullptr) {
    close(memfd);
  } else {
    *fd = memfd;
  }
  return table;
}

Table* MapTable(int fd) {
  struct stat st;
  // The exact size check turns away other files and programs built with a Table of another size.
  // It also prevents mapping pages past the end of the file, where an access raises SIGBUS.
  if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(Table))) {
    return nullptr;
  }
  void* map =
      mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? nullptr : static_cast<Table*>(map);
}

const Table* MapTableToRead(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(Table))) {
    return nullptr;
  }
  // PROT_READ lets this work on a descriptor from ReopenToRead, where a shared writable mapping
  // would be refused.
  void* map = mmap(nullptr, sizeof(Table), PROT_READ, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? nullptr : static_cast<const Table*>(map);
}

int ReopenToRead(int fd) {
  // Opening through /proc creates a new open file with its own access mode; dup would share the
  // original one, which is writable.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The first pass looks for a slot released by the same kind, the second for one not used before. A
// worker (kind 3) thus takes a slot marked -3 before one marked 0. Slots released by another kind
// are not taken, so -1 can come back while some stand idle. The check and the stores are separate
// steps, so two claims must not run at once.
int ClaimSlot(Table* table, Kind kind) {
  // A slot that served this kind before first: its counts go on.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kMaxSlots; ++i) {
      Slot& slot = table->slots[i];
      const int32_t had = slot.kind.load();
      // Skips both running processes and slots claimed with -1 whose pid has not been filled in.
      if (slot.pid.load() != 0) continue;
      if ((pass == 0 && had == -kind) || (pass == 1 && had == kKindFree)) {
        slot.kind.store(kind);
        // The caller must replace this with the real pid, or call ReleaseSlot if the fork fails;
        // until then the slot stays reserved and its gauges are not summed.
        slot.pid.store(-1);  // taken; the pid follows the fork
        return i;
      }
    }
  }
  return -1;
}

void ReleaseSlot(Table* table, int index) {
  // Accepts the -1 of a failed ClaimSlot, so callers need not test for it.
  if (index < 0 || index >= kMaxSlots) return;
  Slot& slot = table->slots[index];
  // Marked by its kind, negated, for the next process of that kind.
  slot.kind.store(-slot.kind.load());
  // Gauges describe a process that is gone and can no longer lower them, so they go back to zero.
  // The counters stay, which keeps the totals from dropping.
  slot.busy.store(0);
  slot.connections_open.store(0);
  // Stored last, because pid 0 is what lets ClaimSlot hand the slot out again. Release a slot once
  // per claim: a second call would turn the kind positive again, and ClaimSlot would then match it
  // in neither pass.
  slot.pid.store(0);
}

namespace {

// Every slot's counts added up: the figures the page shows.
struct Totals {
  uint64_t requests[kRouteCount][kStatusCount] = {};
  Summed duration[kRouteCount];
  uint64_t sent[kRouteCount] = {};
  int64_t open = 0;
  uint64_t refused[kBoundCount] = {};
  int64_t busy = 0;
  uint64_t api_requests[kApiCount] = {};
  Summed api_duration[kApiCount];
  uint64_t refusals[3] = {};
  uint64_t decoder_ends = 0;
};

// The slots in use, added up; the gauges of live processes only.
void AddUp(const Table& table, Totals* t) {
  for (const Slot& slot : table.slots) {
    // Released slots have a negative kind and pass this test, so the work of ended processes stays
    // in the sums.
    if (slot.kind.load() == kKindFree) continue;
    for (int r = 0; r < kRouteCount; ++r) {
      for (int s = 0; s < kStatusCount; ++s) {
        t->requests[r][s] += Load(slot.requests[r][s]);
      }
      t->duration[r].Add(slot.duration[r]);
      t->sent[r] += Load(slot.sent_bytes[r]);
    }
    // Leaves out slots whose pid is 0 or still -1.
    if (slot.pid.load() > 0) {
      t->open += slot.connections_open.load(std::memory_order_relaxed);
      t->busy += slot.busy.load(std::memory_order_relaxed);
    }
    for (int b = 0; b < kBoundCount; ++b) {
      t->refused[b] += Load(slot.refused[b]);
    }
    for (int a = 0; a < kApiCount; ++a) {
      t->api_requests[a] += Load(slot.api_requests[a]);
      t->api_duration[a].Add(slot.api_duration[a]);
    }
    for (int c = 0; c < 3; ++c) t->refusals[c] += Load(slot.decode_refusals[c]);
    t->decoder_ends += Load(slot.decoder_ends);
  }
}

// The HTTP side: requests, their time and bytes, connections, workers.
void WriteHttp(const Totals& t, std::string* out) {
  // Each metric's header and samples are written together, as the text format expects.
  Header(out, "webapi_http_requests_total", "counter",
         "Requests answered, by route and HTTP status.");
  for (int r = 0; r < kRouteCount; ++r) {
    for (int s = 0; s < kStatusCount; ++s) {
      // Combinations not seen yet are left out, which spares up to 140 lines (7 routes by 20
      // statuses). The metrics below are written even at zero.
      if (t.requests[r][s] == 0) continue;
      *out += std::string("webapi_http_requests_total{route=\"") +
              kRouteNames[r] + "\",status=\"" +
              (s < kStatusCount - 1 ? std::to_string(kStatuses[s]) : "other") +
              "\"} " + std::to_string(t.requests[r][s]) + "\n";
    }
  }
  Header(out, "webapi_http_request_duration_seconds", "histogram",
         "From a request's whole header to the end of its answer, by route.");
  for (int r = 0; r < kRouteCount; ++r) {
    // Yields 18 lines per route: 16 buckets, the sum and the count.
    t.duration[r].Write(out, "webapi_http_request_duration_seconds",
                        std::string("route=\"") + kRouteNames[r] + "\"");
  }
  Header(out, "webapi_http_sent_bytes_total", "counter",
         "Bytes of answer bodies sent, by route.");
  for (int r = 0; r < kRouteCount; ++r) {
    *out += std::string("webapi_http_sent_bytes_total{route=\"") +
            kRouteNames[r] + "\"} " + std::to_string(t.sent[r]) + "\n";
  }
  Header(out, "webapi_connections_open", "gauge",
         "Client connections the fronts hold now.");
  *out += "webapi_connections_open " + std::to_string(t.open) + "\n";
  Header(out, "webapi_connections_refused_total", "counter",
         "Requests refused or connections cut by the fronts, by bound.");
  for (int b = 0; b < kBoundCount; ++b) {
    *out += std::string("webapi_connections_refused_total{bound=\"") +
            kBoundNames[b] + "\"} " + std::to_string(t.refused[b]) + "\n";
  }
  Header(out, "webapi_workers_busy", "gauge", "Workers serving a request now.");
  *out += "webapi_workers_busy " + std::to_string(t.busy) + "\n";
}

// The module's side: API calls, their time, decoders' refusals and ends.
void WriteApi(const Totals& t, std::string* out) {
  // All APIs are listed even at zero, so their series exist before the first call.
  Header(out, "webapi_api_requests_total", "counter",
         "Module API calls the workers ran, by API.");
  for (int a = 0; a < kApiCount; ++a) {
    *out += std::string("webapi_api_requests_total{api=\"") + kApiNames[a] +
            "\"} " + std::to_string(t.api_requests[a]) + "\n";
  }
  Header(out, "webapi_api_duration_seconds", "histogram",
         "A worker's time for one API call, by API (for thumbnails mostly "
         "the decode).");
  for (int a = 0; a < kApiCount; ++a) {
    t.api_duration[a].Write(out, "webapi_api_duration_seconds",
                            std::string("api=\"") + kApiNames[a] + "\"");
  }
  Header(out, "webapi_decode_refusals_total", "counter",
         "Thumbnails refused by a decoder's budget or failure, by code.");
  for (int c = 0; c < 3; ++c) {
    *out += "webapi_decode_refusals_total{code=\"" +
            std::to_string(kRefusalCodes[c]) + "\"} " +
            std::to_string(t.refusals[c]) + "\n";
  }
  Header(out, "webapi_decoder_ends_total", "counter",
         "Decoders (and the module's post-action children) that ended and "
         "were reaped.");
  *out += "webapi_decoder_ends_total " + std::to_string(t.decoder_ends) + "\n";
}

// Each live process's resident memory, read now.
void WriteMemory(const Table& table, std::string* out) {
  Header(out, "webapi_process_resident_memory_bytes", "gauge",
         "Resident memory of each serve process.");
  for (const Slot& slot : table.slots) {
    // Read once, so the test, the /proc lookup and the label agree even if the slot is released
    // meanwhile.
    const pid_t pid = slot.pid.load();
    if (pid <= 0) continue;
    const long bytes = ResidentBytes(pid);
    // A process that ended since its pid was read gets no line instead of a false zero.
    if (bytes < 0) continue;
    *out += std::string("webapi_process_resident_memory_bytes{process=\"") +
            KindName(slot.kind.load()) + "\",pid=\"" + std::to_string(pid) +
            "\"} " + std::to_string(bytes) + "\n";
  }
}

}  // namespace

std::string Render(const Table& table) {
  Totals totals;
  // Runs once before any writing, so the HTTP and API parts work from the same sums. WriteMemory
  // needs the table itself, because it looks up each pid.
  AddUp(table, &totals);
  std::string out;
  WriteHttp(totals, &out);
  WriteApi(totals, &out);
  WriteMemory(table, &out);
  return out;
}

}  // namespace quarn_metrics
