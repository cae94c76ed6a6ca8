#include "host/index/answer.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/base/log.h"
#include "host/index/properties_table.h"
#include "host/index/text.h"

namespace quarn_index {
namespace {

int64_t NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// The statement running when the deadline passes stops there.
int PastDeadline(void* deadline_ms) {
  return NowMs() >= *static_cast<int64_t*>(deadline_ms) ? 1 : 0;
}

// Where a hit counts: its category, "other", or nowhere (a folder, a link).
int CountedAs(const Candidate& c) {
  if (c.category >= 0) return c.category;
  return InCategory(c.kind, c.category, kOtherFiles) ? kOtherFiles : -1;
}

// What the searcher said, asked once per folder per query.
class Visibility {
 public:
  Visibility(const Store* store, Checker* checker)
      : store_(store), checker_(checker) {}

  // `(*seen)[i]`: whether the user may see `batch[i]`. A content match is
  // asked for as its file, every time (it is one hit); a name by its
  // folder. False when the searcher could not be asked.
  bool Resolve(const std::vector<Candidate>& batch, std::vector<bool>* seen) {
    seen->assign(batch.size(), true);
    if (checker_ == nullptr) return true;
    checks_.clear();
    asked_.clear();
    files_.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const Candidate& c = batch[i];
      if (c.content) {
        Check check;
        check.file = true;
        check.path = c.path;
        check.dev = c.dev;
        check.ino = c.ino;
        checks_.push_back(std::move(check));
        files_.push_back(i);
        continue;
      }
      // Known, or asked in this batch already (-1 until answered).
      if (!folders_.emplace(c.parent, -1).second) continue;
      Check check;
      check.path = store_->FolderPath(c.parent);
      checks_.push_back(std::move(check));
      asked_.push_back(c.parent);
    }
    if (!checks_.empty()) {
      std::vector<bool> verdicts;
      if (!checker_->Ask(checks_, &verdicts) ||
          verdicts.size() != checks_.size()) {
        return false;
      }
      size_t folder = 0, file = 0;
      for (size_t at = 0; at < checks_.size(); ++at) {
        if (checks_[at].file) {
          (*seen)[files_[file++]] = verdicts[at];
        } else {
          folders_[asked_[folder++]] = verdicts[at] ? 1 : 0;
        }
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].content) (*seen)[i] = folders_[batch[i].parent] == 1;
    }
    return true;
  }

 private:
  const Store* store_;
  Checker* checker_;
  std::unordered_map<int64_t, int> folders_;  // 1 seen, 0 not
  std::vector<Check> checks_;
  std::vector<int64_t> asked_;
  std::vector<size_t> files_;
};

// The year of `t` in local time, each year's bounds found once a query.
class Years {
 public:
  int Of(int64_t t) {
    for (const Span& span : spans_) {
      if (t >= span.from && t < span.to) return span.year;
    }
    const time_t at = static_cast<time_t>(t);
    struct tm local;
    if (localtime_r(&at, &local) == nullptr) return 0;
    Span span;
    span.year = local.tm_year + 1900;
    struct tm start = {};
    start.tm_year = local.tm_year;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    span.from = mktime(&start);
    struct tm end = {};
    end.tm_year = local.tm_year + 1;
    end.tm_mday = 1;
    end.tm_isdst = -1;
    span.to = mktime(&end);
    if (span.from <= t && t < span.to) spans_.push_back(span);
    return span.year;
  }

 private:
  struct Span {
    int64_t from, to;
    int year;
  };
  std::vector<Span> spans_;
};

// The most common values of a facet, most common first (ties by value).
template <typename Value>
std::vector<std::pair<Value, uint64_t>> Commonest(
    std::vector<std::pair<Value, uint64_t>> all) {
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (all.size() > kMaxFacetValues) all.resize(kMaxFacetValues);
  return all;
}

// Counts texts told apart as names are matched (case and accents aside),
// each shown as it was said most often (ties: the first in byte order).
class TextFacet {
 public:
  void Add(const std::string& text) {
    if (text.empty() || text.size() > kMaxFacetText) return;
    auto known = folded_.find(text);
    if (known == folded_.end()) {
      known = folded_.emplace(text, Fold(text)).first;
    }
    Value& value = counts_[known->second];
    ++value.count;
    ++value.said[text];
  }
  std::vector<std::pair<std::string, uint64_t>> Top() const {
    std::vector<std::pair<std::string, uint64_t>> all;
    for (const auto& [key, value] : counts_) {
      const std::string* shown = nullptr;
      uint64_t most = 0;
      for (const auto& [said, count] : value.said) {
        if (count > most) {
          most = count;
          shown = &said;
        }
      }
      all.emplace_back(*shown, value.count);
    }
    return Commonest(std::move(all));
  }

 private:
  struct Value {
    uint64_t count = 0;
    std::map<std::string, uint64_t> said;
  };
  std::unordered_map<std::string, std::string> folded_;
  std::unordered_map<std::string, Value> counts_;
};

// The facets of the hits, each told as the scan keeps it (all of them may
// be seen).
class FacetCounter {
 public:
  void Add(const Candidate& c) {
    if (c.kind != Kind::kFile) return;
    const int year = years_.Of(c.taken >= 0 ? c.taken : c.mtime);
    if (year >= 1 && year <= 9999) ++by_year_[year];
    cameras_.Add(c.camera);
    artists_.Add(c.artist);
  }
  // The hits are counted again (by a second scan).
  void Clear() {
    by_year_.clear();
    cameras_ = TextFacet();
    artists_ = TextFacet();
  }
  void Result(Facets* facets) const {
    facets->years = Commonest(std::vector<std::pair<int, uint64_t>>(
        by_year_.begin(), by_year_.end()));
    // The page shows the years in order, newest first.
    std::sort(facets->years.begin(), facets->years.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    facets->cameras = cameras_.Top();
    facets->artists = artists_.Top();
  }

 private:
  Years years_;
  std::unordered_map<int, uint64_t> by_year_;
  TextFacet cameras_, artists_;
};

// A database error: the searcher answers 1007.
bool Fail(QueryReply* reply) {
  *reply = QueryReply();
  reply->code = 1007;
  return true;
}

}  // namespace

bool SocketChecker::Ask(const std::vector<Check>& checks,
                        std::vector<bool>* verdicts) {
  using quarn_ipc::Deadline;
  using quarn_ipc::Status;
  quarn_ipc::Message ask, answer;
  const Deadline deadline = Deadline::In(wait_ms_);
  return EncodeChecks(checks, &ask) &&
         quarn_ipc::Send(socket_, ask, deadline) == Status::kOk &&
         quarn_ipc::ReceiveExpect(socket_, quarn_ipc::Type::kIndexVerdicts,
                                  &answer, deadline) == Status::kOk &&
         DecodeVerdicts(answer, checks.size(), verdicts);
}

QueryThreads::QueryThreads(const std::string& dir, bool contents,
                           const AnswerLimits& limits, int queue, size_t count,
                           const State* state)
    : dir_(dir),
      contents_(contents),
      limits_(limits),
      queue_(queue),
      state_(state),
      ended_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  running_ = count;
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

QueryThreads::~QueryThreads() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
}

void QueryThreads::End(int status) {
  if (status != 0) status_ = status;
  uint64_t one = 1;
  ssize_t ignored = write(ended_.get(), &one, sizeof(one));
  (void)ignored;
}

void QueryThreads::Run() {
  using quarn_ipc::Deadline;
  using quarn_ipc::Status;
  // The connection is opened for the thread's first query: a few hundred
  // KiB each (its schema, statements and buffers), which an indexer that
  // nobody searches does not hold.
  std::unique_ptr<Store> store;
  std::unique_ptr<ContentIndex> contents;
  // Whether this thread's connection has read pages since it last gave
  // its cache back.
  bool cached = false;
  while (!stop_) {
    quarn_ipc::Message request;
    quarn::UniqueFd reply_to;
    // Woken now and then to see whether it is to stop.
    Status status =
        quarn_ipc::ReceiveCall(queue_, &request, &reply_to, Deadline::In(200));
    if (status == Status::kTimeout) {
      // Idle: the pages the last queries read go back to the heap, which
      // the indexer's loop gives back to the system.
      if (cached && store) sqlite3_db_release_memory(store->db());
      cached = false;
      continue;
    }
    if (status == Status::kClosed || status == Status::kError) {
      if (status == Status::kError) {
        QUARN_SYSTEM_LOG(kError) << "the indexer cannot read its queue";
      }
      End(status == Status::kError ? 1 : 0);
      break;
    }
    if (status == Status::kMalformed) {
      QUARN_SYSTEM_LOG(kError) << "the indexer dropped a malformed record";
      continue;
    }
    if (!store) {
      std::string error;
      store = Store::OpenReader(dir_, &error);
      if (store && contents_)
        contents = ContentIndex::OpenReader(store->db(), &error);
      if (!store || (contents_ && !contents)) {
        QUARN_SYSTEM_LOG(kError)
            << "a query thread cannot open the index: " << error;
        End(1);
        return;
      }
    }
    QueryRequest query;
    QueryReply reply;
    SocketChecker checker(reply_to.get());
    // Read before the query's snapshot: what the indexer said complete
    // was committed before it said so, and is then in the snapshot.
    const bool complete = state_->complete;
    const bool live = state_->live;
    const char* stale = state_->stale;
    if (!DecodeQueryRequest(request, &query)) {
      QUARN_SYSTEM_LOG(kError) << "the indexer refused a malformed query";
      reply.code = 1001;
    } else {
      store->BeginRead();
      bool answered = AnswerQuery(store.get(), contents.get(), query, limits_,
                                  &checker, &reply);
      store->EndRead();
      cached = true;
      if (!answered) continue;  // the searcher went away or did not answer
    }
    reply.complete = complete;
    reply.live = live;
    reply.stale = stale != nullptr;
    if (stale != nullptr) reply.stale_reason = stale;
    quarn_ipc::Message message;
    if (!EncodeQueryReply(reply, &message)) {
      QUARN_SYSTEM_LOG(kError) << "the indexer cannot send its answer";
      continue;
    }
    message.id = request.id;
    quarn_ipc::Send(reply_to.get(), message, Deadline::In(1000));
  }
  --running_;
}

bool AnswerQuery(Store* store, ContentIndex* contents,
                 const QueryRequest& request, const AnswerLimits& limits,
                 Checker* checker, QueryReply* reply) {
  SearchRequest search;
  std::string error;
  // Nothing to search for (the searching side sees that only before the
  // words are folded).
  if (!ParseQuery(request.q, &search.query, &error) ||
      (search.query.empty() && request.category < 0 && !request.has_in)) {
    reply->code = 1001;
    return true;
  }
  search.sort = request.sort;
  search.descending = request.descending;
  search.properties = request.facets;
  FacetCounter facets;
  if (request.facets)
    search.counted = [&](const Candidate& c) { facets.Add(c); };
  const size_t max =
      std::max<size_t>(1, std::min(request.max, limits.max_candidates));
  search.max_candidates = max;
  if (request.has_in) {
    search.in = store->FolderByInode(request.in_dev, request.in_ino);
    if (search.in < 0) return Fail(reply);
    // Not indexed (left out, or not reached yet): nothing beneath it.
    if (search.in == 0) return true;
  }
  int64_t deadline_ms = NowMs() + limits.timeout_ms;
  sqlite3* db = store->db();
  sqlite3_progress_handler(db, 2000, PastDeadline, &deadline_ms);
  struct Restore {
    sqlite3* db;
    ~Restore() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } restore{db};
  auto late = [&] { return NowMs() >= deadline_ms; };
  const int64_t count_until_ms = NowMs() + limits.count_ms;
  search.page = request.offset + request.limit;
  search.keep_counting = [&] { return NowMs() < count_until_ms; };
  search.late = late;

  Visibility visibility(store, checker);
  bool asked = true;  // false once the searcher could not be asked
  std::vector<bool> seen;
  const int category = request.category;
  uint64_t* counts = reply->counts;
  SearchResult names;
  bool partial = false;
  bool bounded = false;  // more than `max` that may be seen matched

  if (search.query.empty()) {
    // A category or a folder alone: only the asked category is counted.
    search.category = category;
    size_t kept = 0;
    auto filter = [&](const std::vector<Candidate>& batch,
                      std::vector<bool>* keep) {
      if (!visibility.Resolve(batch, keep)) return asked = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        if ((*keep)[i] && kept++ < max && CountedAs(batch[i]) >= 0) {
          ++counts[CountedAs(batch[i])];
        }
      }
      return !late();
    };
    if (!store->Search(search, &names, filter)) return Fail(reply);
    bounded = kept > max;
  } else if (category >= 0 && store->generation() != nullptr) {
    // From a generation, the asked category is read by itself for its page
    // and its count; the other categories are counted after it, while the
    // count has time (their counts are then lower bounds).
    search.category = category;
    size_t visible = 0;
    auto in_category = [&](const std::vector<Candidate>& batch,
                           std::vector<bool>* keep) {
      if (!visibility.Resolve(batch, keep)) return asked = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!(*keep)[i]) continue;
        if (visible == max) {
          bounded = true;
          return false;
        }
        ++visible;
        ++counts[category];
      }
      return !late();
    };
    if (!store->Search(search, &names, in_category)) return Fail(reply);
    if (asked && !bounded && !late() && !names.interrupted &&
        search.keep_counting()) {
      SearchRequest others = search;
      others.category = -1;
      others.count_only = true;
      SearchResult counted;
      auto count = [&](const std::vector<Candidate>& batch,
                       std::vector<bool>* keep) {
        if (!visibility.Resolve(batch, &seen)) return asked = false;
        for (size_t i = 0; i < batch.size(); ++i) {
          (*keep)[i] = false;
          const int as = CountedAs(batch[i]);
          if (seen[i] && as >= 0 && as != category) ++counts[as];
        }
        return !late();
      };
      if (!store->Search(others, &counted, count)) return Fail(reply);
    }
  } else {
    // Every category at first, for the counts; the asked one's names are
    // kept. Once more than `max` names that may be seen came by, the asked
    // category (when there is one) is read again by itself.
    size_t visible = 0;
    bool overflow = false;
    auto filter = [&](const std::vector<Candidate>& batch,
                      std::vector<bool>* keep) {
      if (!visibility.Resolve(batch, &seen)) return asked = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        const bool in_category =
            category < 0 ||
            InCategory(batch[i].kind, batch[i].category, category);
        (*keep)[i] = false;
        if (!seen[i]) continue;
        if (visible == max) {
          overflow = true;
          (*keep)[i] = in_category;
          return false;
        }
        ++visible;
        if (CountedAs(batch[i]) >= 0) ++counts[CountedAs(batch[i])];
        (*keep)[i] = in_category;
      }
      return !late();
    };
    if (!store->Search(search, &names, filter)) return Fail(reply);
    bounded = overflow;
    if (category >= 0 && overflow && asked && !late() && !names.interrupted) {
      search.category = category;
      facets.Clear();
      size_t kept = 0;
      auto in_category = [&](const std::vector<Candidate>& batch,
                             std::vector<bool>* keep) {
        if (!visibility.Resolve(batch, keep)) return asked = false;
        for (bool k : *keep) kept += k ? 1 : 0;
        return !late();
      };
      if (!store->Search(search, &names, in_category)) return Fail(reply);
      counts[category] = std::min(kept, max);
      bounded = kept > max;
    }
  }
  if (!asked) return false;
  partial = names.interrupted || late();

  // Files whose text matches, after the names that match (a file that does
  // both is a name match), best first; within the same bound.
  std::vector<Candidate> found;
  bool content_exact = true;
  if (contents != nullptr && !partial && !bounded && !names.cut &&
      names.kept < max) {
    std::vector<ContentHit> hits;
    bool exact = true;
    if (!contents->Search(search.query, max, &hits, &exact)) {
      partial = late();
      if (!partial) return Fail(reply);
    }
    content_exact = exact;
    std::unordered_set<int64_t> named;
    for (const Candidate& c : names.candidates) named.insert(c.id);
    std::vector<Candidate> batch;
    size_t room = max - names.kept;
    auto flush = [&] {
      if (batch.empty()) return true;
      if (!visibility.Resolve(batch, &seen)) return asked = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!seen[i]) continue;
        const bool in_category =
            category < 0 ||
            InCategory(batch[i].kind, batch[i].category, category);
        if (in_category && found.size() == room) {
          content_exact = false;
          bounded = true;
          return false;
        }
        if (CountedAs(batch[i]) >= 0) ++counts[CountedAs(batch[i])];
        if (!in_category) continue;
        if (request.facets) facets.Add(batch[i]);
        found.push_back(std::move(batch[i]));
      }
      batch.clear();
      return !late();
    };
    for (ContentHit& hit : hits) {
      if (named.count(hit.id) != 0) continue;
      Node node;
      if (!store->Entry(hit.id, &node) || node.kind != Kind::kFile) continue;
      if (search.in != 0 && !store->Beneath(node.parent, search.in)) continue;
      // The other clauses (fields, OR, '-') are the name's and the entry's.
      EntryFacts facts;
      facts.size = node.size;
      facts.mtime = node.mtime;
      if (ClausesHaveField(search.query, Field::kDate)) {
        Candidate taken;
        taken.id = hit.id;
        taken.size = node.size;
        taken.mtime = node.mtime;
        ReadCandidateFacts(store->db(), &taken);
        facts.taken = taken.taken;
      }
      std::string folder = "/";
      if (ClausesHavePath(search.query) && node.parent != kRootId) {
        folder += Fold(store->FolderPath(node.parent)) + "/";
      }
      if (!MatchesClauses(search.query, Fold(node.name), folder, facts)) {
        continue;
      }
      Candidate c;
      c.id = hit.id;
      c.parent = node.parent;
      c.path = store->Path(node.parent, node.name);
      c.kind = Kind::kFile;
      c.category = CategoryOf(node.name);
      c.size = node.size;
      c.mtime = node.mtime;
      c.content = true;
      c.dev = hit.dev;
      c.ino = hit.ino;
      if (search.properties || request.sort == Sort::kTaken ||
          request.sort == Sort::kDuration) {
        ReadCandidateFacts(store->db(), &c);
      }
      batch.push_back(std::move(c));
      if (batch.size() >= 256 && !flush()) break;
    }
    if (asked && content_exact) flush();
    if (!asked) return false;
    partial = partial || late();
  }

  reply->total = names.kept + found.size();
  reply->partial = partial;
  reply->exact = !partial && !bounded && content_exact && names.exact;
  if (bounded) reply->bound = max;
  if (partial) {
    char text[96];
    snprintf(text, sizeof(text),
             "the search ran out of its %.3g s; what was found by then",
             static_cast<double>(limits.timeout_ms) / 1000);
    reply->reason = text;
  }
  // The facets of what may be seen, when they could be counted in time.
  if (request.facets && !partial && !late()) {
    reply->facets.exact = reply->exact;
    facets.Result(&reply->facets);
    reply->has_facets = true;
  }

  // The page, what its files said of themselves, and the snippets of its
  // content matches (each from a bounded window of its text).
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  const size_t all = names.candidates.size() + found.size();
  for (size_t i = request.offset; i < all && i - request.offset < request.limit;
       ++i) {
    Candidate c = i < names.candidates.size()
                      ? std::move(names.candidates[i])
                      : std::move(found[i - names.candidates.size()]);
    if (c.content && contents != nullptr) {
      contents->Snippet(c.id, search.query, &c.snippet, &c.marks);
    }
    reply->meta.push_back(c.kind == Kind::kFile
                              ? ReadMeta(db, c.id, c.size, c.mtime)
                              : Json::Value());
    reply->candidates.push_back(std::move(c));
  }
  return true;
}

}  // namespace quarn_index
