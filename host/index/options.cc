/*
 * Turns the search index's settings into a table of option rows, each tied to the field of one
 * IndexOptions that it fills. Nothing is parsed here: the rows hold names, ranges and help text,
 * and values arrive when the caller's parser works through them. They keep pointers into the
 * caller's struct, so that struct must outlive the rows.
 */
#include "host/index/options.h"

namespace quarn_index {

std::vector<quarn::OptionRow> SearchOptionRows(IndexOptions* options,
                                               bool off_switch) {
  std::vector<quarn::OptionRow> rows;
  rows.push_back(quarn::Path("search-index", &options->dir, "DIR", "a folder",
                             "the search index's folder, an absolute path")
                     .Default("/var/lib/webapi-host/index as root, else "
                              "$XDG_STATE_HOME/webapi-host/index or "
                              "~/.local/state/webapi-host/index")
                     .What("an absolute path")
                     .Take([options](const std::string& value, std::string*) {
                       // An empty or relative value is refused before options->dir is touched, so
                       // a folder set earlier stays as it was. The test for emptiness comes first
                       // because value[0] means something only when there is a character.
                       if (value.empty() || value[0] != '/') return false;
                       options->dir = value;
                       return true;
                     }));
  rows.push_back(quarn::Texts(
      "search-exclude", &options->exclude, "PATTERN", "a pattern",
      "names (shell patterns) left out of the index with all beneath them; "
      "may be given more than once"));
  rows.push_back(quarn::Text("index-user", &options->user, "NAME",
                             "an account name",
                             "the indexer's own account when started by root")
                     .Default(kDefaultIndexUser));
  rows.push_back(
      quarn::Count("search-max-candidates", &options->max_candidates, 1,
                   static_cast<int64_t>(kMaxCandidatesLimit),
                   "names one search considers at most; past it "
                   "the total is a lower bound (total_exact false)"));
  // Held in a variable rather than pushed at once, because its upper bound is still to be lowered.
  // The bound is in milliseconds like the field: 8000 is the 8 s of the help text, which leaves
  // the waiting searcher 2 s to spare.
  quarn::OptionRow timeout = quarn::Seconds(
      "search-timeout", &options->search_timeout_ms,
      "how long one search may take (at most 8 s); then it answers what it "
      "found by then, with \"partial\": true");
  timeout.max = 8000;  // the searcher waits 10 s for its answer
  rows.push_back(std::move(timeout));
  rows.push_back(quarn::Count(
      "search-count-ms", &options->search_count_ms, 0, 2000,
      "how long a search goes on counting once its first page is certain; "
      "past it the total is a lower bound (total_exact false)"));
  rows.push_back(quarn::Count(
      "search-threads", &options->search_threads, 1, 64,
      "searches answered at once, each by a thread of its own; a slow one "
      "holds no other"));
  // Up to 16777216 folders (1 << 24), which still fits the INT32_MAX that ReadIndexerArguments
  // accepts for this number.
  rows.push_back(quarn::Count(
      "search-max-watches", &options->max_watches, 0, 1 << 24,
      "folders the indexer watches for changes at most (0: as many as the "
      "kernel gives, fs.inotify.max_user_watches per account); the others "
      "are polled"));
  rows.push_back(quarn::SecondsUpTo(
      "search-poll-round", &options->poll_round_ms, 3600,
      "how long one round over the polled folders takes at most; with many "
      "of them they are polled faster to keep to it, and a change in one "
      "shows within about two rounds"));
  rows.push_back(quarn::Count(
      "index-jobs", &options->index_jobs, 0, 64,
      "documents read for their text at once, by text decoders of their own "
      "at idle priority; 0 indexes names only"));
  // From 1024 bytes to 64 MiB: 64LL << 20 is 67108864.
  rows.push_back(quarn::Bytes("max-text-bytes", &options->max_text_bytes, 1024,
                              64LL << 20,
                              "text kept of each document; the rest is cut"));
  // The row stores false into options->enabled when the flag is given. A caller passing off_switch
  // as false gets no such row, so its command line has no --no-search.
  if (off_switch) {
    rows.push_back(quarn::Flag("no-search", &options->enabled, false,
                               "no index and no indexer; /search answers "
                               "1007"));
  }
  return rows;
}

}  // namespace quarn_index
