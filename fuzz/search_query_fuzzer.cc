// A search's untrusted inputs: the query text (parsed, matched against a
// name made of the rest of the input, and run against a small index, so
// that no text makes an FTS expression the index refuses), and the records
// a worker could send the indexer or an indexer the worker (queries,
// replies, the checks asked while a query is answered and their verdicts).
//
// Input: one selector byte (even: a query; 0xFF: a document's text; any
// other odd one: a record), then for a query the text up to the first NUL
// and a name after it; for a document its text up to the first NUL and the
// words after it (its snippet is made from a window of the text); for a
// record its bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/base/utf8.h"
#include "host/index/contents.h"
#include "host/index/protocol.h"
#include "host/index/query.h"
#include "host/index/store.h"
#include "host/index/text.h"
#include "host/ipc/message.h"

namespace {

std::string* dir = nullptr;

void RemoveDir() {
  std::error_code ignored;
  if (dir != nullptr) std::filesystem::remove_all(*dir, ignored);
}

quarn_index::Store* TheStore() {
  static std::unique_ptr<quarn_index::Store> store = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp ? tmp : "/tmp") + "/index-fuzz-XXXXXX";
    dir = new std::string(mkdtemp(pattern.data()));
    atexit(RemoveDir);
    std::string error;
    auto made = quarn_index::Store::Open(*dir, &error);
    FUZZ_CHECK(made != nullptr);
    made->Begin();
    quarn_index::Node folder;
    folder.parent = quarn_index::kRootId;
    folder.name = "Photos 2019";
    folder.kind = quarn_index::Kind::kFolder;
    folder.ino = 2;
    int64_t photos = made->Put(folder);
    for (const char* name :
         {"IMG_0001.JPG", "Straße.flac", "Cafe\xCC\x81.pdf",
          "\"quoted\" AND name", "a%b_c*d?e[f", "\xff\xfe"}) {
      quarn_index::Node file;
      file.parent = photos;
      file.name = name;
      made->Put(file);
    }
    made->Commit();
    return made;
  }();
  return store.get();
}

quarn_index::ContentIndex* TheContents() {
  static std::unique_ptr<quarn_index::ContentIndex> contents = [] {
    std::string error;
    auto made = quarn_index::ContentIndex::Open(TheStore()->db(), &error);
    FUZZ_CHECK(made != nullptr);
    return made;
  }();
  return contents.get();
}

// The UTF-16 length of valid UTF-8.
int Units(const std::string& text) {
  int units = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t length = quarn::Utf8SequenceAt(rest);
    FUZZ_CHECK(length != 0);
    units += length == 4 ? 2 : 1;
    rest.remove_prefix(length);
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0xFF) {
    size_t nul = input.find('\0');
    std::string text = input.substr(0, nul);
    std::string words = nul == std::string::npos ? "" : input.substr(nul + 1);
    // The text decoders give valid UTF-8 only.
    if (!quarn::IsValidUtf8(text)) return 0;
    quarn_index::Query query;
    std::string error;
    if (!quarn_index::ParseQuery(words, &query, &error)) return 0;
    quarn_index::ContentIndex* contents = TheContents();
    const int64_t id = 3;  // the first file (after the root and its folder)
    quarn_ipc::ExtractReply reply;
    reply.outcome = quarn_ipc::TextOutcome::kText;
    reply.format = "text";
    reply.text = text;
    quarn_index::FileIdentity identity;
    identity.ino = static_cast<uint64_t>(size);
    FUZZ_CHECK(contents->Record(id, identity, reply, 0) == SQLITE_OK);
    std::string snippet;
    std::vector<std::pair<int, int>> marks;
    if (contents->Snippet(id, query, &snippet, &marks)) {
      const int units = Units(snippet);
      FUZZ_CHECK(units <= quarn_index::kMaxSnippetUnits);
      for (const auto& [start, end] : marks) {
        FUZZ_CHECK(start >= 0 && start < end && end <= units);
      }
    }
    return 0;
  }
  if (data[0] % 2 == 0) {
    size_t nul = input.find('\0');
    std::string text = input.substr(0, nul);
    std::string name = nul == std::string::npos ? "" : input.substr(nul + 1);
    quarn_index::Query query;
    std::string error;
    if (!quarn_index::ParseQuery(text, &query, &error)) {
      FUZZ_CHECK(text.size() > quarn_index::kMaxQueryBytes || !error.empty());
      return 0;
    }
    for (const quarn_index::Term& term : query.terms) {
      FUZZ_CHECK(!term.parts.empty());
      FUZZ_CHECK(term.path == (term.parts.size() > 1));
    }
    quarn_index::Match match;
    quarn_index::Matches(query, quarn_index::Fold(name), "/a/", &match);
    bool valid;
    std::string shown = quarn_index::DisplayName(name, &valid);
    FUZZ_CHECK(valid == (shown == name));
    quarn_index::NameTokens(quarn_index::Fold(name));
    quarn_index::SearchRequest request;
    request.query = query;
    request.sort = static_cast<quarn_index::Sort>(data[0] / 2 % 4);
    request.max_candidates = 100;
    quarn_index::SearchResult result;
    FUZZ_CHECK(TheStore()->Search(request, &result));
    FUZZ_CHECK(result.candidates.size() <= 7);  // the folder and its files
    return 0;
  }
  quarn_ipc::Message message;
  if (!quarn_ipc::Decode(input.data(), input.size(), &message)) return 0;
  quarn_index::QueryRequest request;
  if (quarn_index::DecodeQueryRequest(message, &request)) {
    FUZZ_CHECK(request.max >= 1 &&
               request.max <= quarn_index::kMaxCandidatesLimit);
    quarn_ipc::Message again;
    quarn_index::EncodeQueryRequest(request, &again);
    quarn_index::QueryRequest back;
    FUZZ_CHECK(quarn_index::DecodeQueryRequest(again, &back));
    FUZZ_CHECK(back.q == request.q && back.max == request.max);
  }
  quarn_index::QueryReply reply;
  if (quarn_index::DecodeQueryReply(message, &reply)) {
    for (const quarn_index::Candidate& c : reply.candidates) {
      FUZZ_CHECK(!c.path.empty() && c.path[0] != '/');
      FUZZ_CHECK(c.path.find("..") == std::string::npos ||
                 c.path.find("/../") == std::string::npos);
    }
    FUZZ_CHECK(reply.meta.size() == reply.candidates.size());
    for (const Json::Value& meta : reply.meta) {
      FUZZ_CHECK(meta.isNull() || quarn_index::ValidMeta(meta));
    }
    FUZZ_CHECK(reply.facets.years.size() <= quarn_index::kMaxFacetValues &&
               reply.facets.cameras.size() <= quarn_index::kMaxFacetValues &&
               reply.facets.artists.size() <= quarn_index::kMaxFacetValues);
  }
  std::vector<quarn_index::Check> checks;
  if (quarn_index::DecodeChecks(message, &checks)) {
    FUZZ_CHECK(checks.size() <= quarn_index::kMaxChecks);
    for (const quarn_index::Check& check : checks) {
      FUZZ_CHECK(check.path.empty() ? !check.file : check.path[0] != '/');
      FUZZ_CHECK(check.path.find('\0') == std::string::npos);
    }
  }
  std::vector<bool> verdicts;
  if (quarn_index::DecodeVerdicts(message, message.body.size(), &verdicts)) {
    FUZZ_CHECK(verdicts.size() == message.body.size());
  }
  bool full;
  quarn_index::DecodeRescan(message, &full);
  quarn_index::RescanReply rescan;
  quarn_index::DecodeRescanReply(message, &rescan);
  return 0;
}
