// The names' own search index: one immutable generation file beside the
// database, made from a snapshot of its rows and never changed after. The
// database stays the truth; a generation only answers faster what was in
// it at its snapshot. Rows added since (ids above its high-water mark) and
// those changed or removed since (the store's changed set) are answered
// from the database, until the next generation takes them in.
//
// The file, little-endian:
//   header   magic, version, generation, high-water mark, counts, the
//            body's size and its CRC-32
//   offsets  uint32 per document, where its record starts, and one past
//            the last
//   records  per document: id, parent, kind, category, size, mtime
//            (varints), its folded name and, when it differs, its name
//   tokens   sorted (key, postings' offset, documents) entries
//   postings per token the documents holding it, ascending, each as the
//            varint of its distance from the one before
// Documents are numbered in the order a ranked answer wants them: fewer
// folders above first, then the newest, then by path; so a query reading
// postings in order meets its best names first and may stop once a page
// of them is certain.
//
// Tokens are the trigrams of a folded name (three code points, packed
// exactly into 63 bits) and, for every word of it, its first one, two and
// three code points: words of one or two characters match only where a
// word starts, and a longer word can start a word only in the names whose
// words' first three hold its own. A posting list gives every name holding its
// token; the query's exact check (query.h) does the rest.
#ifndef QUARN_HOST_INDEX_NAME_INDEX_H_
#define QUARN_HOST_INDEX_NAME_INDEX_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_index {

// One row of the snapshot a generation is made from. `folded` is
// Fold(name). For the order: `depth`, the folders above it, and
// `folder_rank`, its folder's place among the folders of the snapshot
// sorted by their paths with a '/' after each (so that the rows of one
// depth sorted by (folder_rank, name) are sorted by path).
struct NameRow {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;
  std::string folded;
  int kind = 0;
  int category = -1;
  int64_t size = 0;
  int64_t mtime = 0;
  int depth = 0;
  uint32_t folder_rank = 0;
};

// A document of a generation, its texts pointing into the mapped file.
struct NameDoc {
  int64_t id = 0;
  int64_t parent = 0;
  int kind = 0;
  int category = -1;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string_view folded;
  std::string_view name;
};

// The token keys a name is indexed by (NameTokens), and those a query part
// looks up: every name containing `part` (three code points or more) holds
// all of its trigrams; a name with a word starting with a part of one or
// two code points holds its head key.
std::vector<uint64_t> NameTokens(const std::string& folded);
std::vector<uint64_t> TrigramKeys(const std::string& part);
uint64_t HeadKey(const std::string& part);
// The names where `part` may start a word (its first three code points
// start one).
uint64_t WordStartKey(const std::string& part);

// Writes a generation of the rows `next` gives (it fills a row and returns
// true while there is one) to `path`: to a temporary name beside it first,
// then fsync'd, renamed and the folder fsync'd, so `path` is either whole
// or absent. False, with `*error`, when it cannot be written.
bool WriteNameIndex(const std::string& path, uint64_t generation,
                    int64_t high_water,
                    const std::function<bool(NameRow*)>& next,
                    std::string* error);

class NameIndex {
 public:
  // Maps the generation at `path` and checks its header and checksum; null,
  // with `*error`, when it is missing, of another version or damaged.
  static std::shared_ptr<const NameIndex> Open(const std::string& path,
                                               std::string* error);
  ~NameIndex();
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  uint64_t generation() const { return generation_; }
  int64_t high_water() const { return high_water_; }
  uint32_t size() const { return docs_; }
  NameDoc Doc(uint32_t doc) const;

  // The documents holding a token, ascending.
  class Postings {
   public:
    Postings() = default;
    // The next document, or false at the end.
    bool Next(uint32_t* doc);
    uint32_t count() const { return count_; }

   private:
    friend class NameIndex;
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint32_t count_ = 0;
    uint32_t last_ = 0;
    bool first_ = true;
  };
  // False when no name holds `key`.
  bool Find(uint64_t key, Postings* postings) const;

 private:
  NameIndex() = default;
  const uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint64_t generation_ = 0;
  int64_t high_water_ = 0;
  uint32_t docs_ = 0;
  uint64_t tokens_count_ = 0;
  const uint8_t* offsets_ = nullptr;
  const uint8_t* records_ = nullptr;
  const uint8_t* tokens_ = nullptr;
  const uint8_t* postings_ = nullptr;
  size_t postings_size_ = 0;
};

// A set of documents in ascending order, from a generation's postings:
// the intersection of lists, the union of such, or every document.
class DocStream {
 public:
  virtual ~DocStream() = default;
  // The first document at or after `doc`, or false at the end.
  virtual bool SeekTo(uint32_t doc, uint32_t* found) = 0;
};

// The documents holding every one of `keys` (every document for none).
std::unique_ptr<DocStream> AllOf(const NameIndex& index,
                                 const std::vector<uint64_t>& keys);
std::unique_ptr<DocStream> Everything(const NameIndex& index);
std::unique_ptr<DocStream> Intersect(
    std::vector<std::unique_ptr<DocStream>> streams);
std::unique_ptr<DocStream> Union(
    std::vector<std::unique_ptr<DocStream>> streams);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_NAME_INDEX_H_
