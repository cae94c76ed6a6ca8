/*
 * Builds and reads a generation of the name index: one file with the names' records and, for each
 * token of their folded forms, the documents that have it. WriteNameIndex packs the rows, sorts
 * them, numbers them in that order and renames the finished file into place; NameIndex::Open maps
 * it after checking its sections and checksum. A query's text becomes keys through TrigramKeys,
 * WordStartKey or HeadKey, which must pack code points as NameTokens does. AllOf, Intersect and
 * Union make streams of documents from postings, and Doc decodes a document. Postings and a
 * NameDoc's views point into the mapping, so the index must outlive them.
 */
#include "host/index/name_index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "host/base/unique_fd.h"
#include "host/index/text.h"

namespace quarn_index {
namespace {

using quarn::UniqueFd;

constexpr char kMagic[8] = {'Q', 'N', 'A', 'M', 'E', 'G', 'E', 'N'};
// Open refuses a file with another number, so a change to the header, the records, the postings or
// the packing of tokens needs a new one.
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 64;
constexpr size_t kTokenSize = 16;  // key, postings' offset, documents
// A trigram fills bits 0 to 62 (three code points of 21 bits), so bit 63 keeps heads apart from
// trigrams in the one sorted table.
constexpr uint64_t kHeadBit = uint64_t{1} << 63;

// The code points of a UTF-8 text (folded text is valid UTF-8).
std::vector<uint32_t> CodePointsOf(const std::string& text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: for C3 A9, n is 2 and 0x03 << 6 | 0x29 makes 0xE9. A
    // sequence cut short by the end of the text yields the bits it had, without a read past the
    // end.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1   ? c
                  : n == 2 ? c & 0x1Fu
                  : n == 3 ? c & 0x0Fu
                           : c & 0x07u;
    for (size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out.push_back(cp & 0x1FFFFFu);
    i += n;
  }
  return out;
}

uint64_t Trigram(uint32_t a, uint32_t b, uint32_t c) {
  return (uint64_t{a} << 42) | (uint64_t{b} << 21) | c;
}

// A 2-character head as its two code points; a 1-character one with a
// second of 0, which no folded name holds.
uint64_t Head(uint32_t a, uint32_t b) {
  return kHeadBit | (uint64_t{a} << 21) | b;
}

// A word's first three code points: the first is never 0, so these never
// meet a shorter head.
uint64_t Head3(uint32_t a, uint32_t b, uint32_t c) {
  return kHeadBit | (uint64_t{a} << 42) | (uint64_t{b} << 21) | c;
}

// Seven bits a byte, the lowest first, the top bit set while more follow: 300 is written as AC 02.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// False past `end` or on a varint longer than ten bytes.
bool GetVarint(const uint8_t** at, const uint8_t* end, uint64_t* v) {
  // Ten bytes reach a shift of 63, enough for 64 bits. `*at` moves on even when this fails; `*v`
  // is set only on success.
  uint64_t value = 0;
  for (int shift = 0; shift < 70 && *at < end; shift += 7) {
    uint8_t byte = *(*at)++;
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      *v = value;
      return true;
    }
  }
  return false;
}

// Folds the sign into the lowest bit, so that 0, -1, 1, -2 become 0, 1, 2, 3. Cast to unsigned as
// it is, a small negative number would take ten varint bytes.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Copied with memcpy because the place may not be aligned for T. The numbers are in the machine's
// own byte order; a machine of the other order would read a different version and refuse the file.
template <typename T>
void PutFixed(T v, char* out) {
  memcpy(out, &v, sizeof(v));
}
template <typename T>
T GetFixed(const uint8_t* at) {
  T v;
  memcpy(&v, at, sizeof(v));
  return v;
}

// The file as it is written: its bytes after the header, checksummed.
class Output {
 public:
  explicit Output(FILE* file) : file_(file) {}
  bool Write(const void* data, size_t size) {
    crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), size);
    written_ += size;
    return fwrite(data, 1, size, file_) == size;
  }
  bool Write(const std::string& bytes) {
    return Write(bytes.data(), bytes.size());
  }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }
  uint64_t written() const { return written_; }

 private:
  FILE* file_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t written_ = 0;
};

std::string Errno(const std::string& what) {
  return what + ": " + strerror(errno);
}

}  // namespace

// A name's trigrams at each position, and at each word start its heads of one, two and three code
// points. "abcd" with one word start gives the trigrams abc and bcd and the heads a, ab and abc.
std::vector<uint64_t> NameTokens(const std::string& folded) {
  std::vector<uint32_t> cps = CodePointsOf(folded);
  std::vector<uint64_t> out;
  out.reserve(cps.size() + 8);
  for (size_t i = 0; i + 3 <= cps.size(); ++i) {
    out.push_back(Trigram(cps[i], cps[i + 1], cps[i + 2]));
  }
  std::vector<size_t> starts = WordStarts(folded);
  size_t byte = 0, cp = 0;
  // `byte` and `cp` carry over from one start to the next, so this relies on WordStarts giving
  // ascending byte offsets. In C3 A9 20 61, the start at byte 3 is code point 2.
  for (size_t start : starts) {
    // The code point at byte offset `start`.
    while (byte < start && cp < cps.size()) {
      unsigned char c = static_cast<unsigned char>(folded[byte]);
      byte += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++cp;
    }
    if (cp >= cps.size()) break;
    out.push_back(Head(cps[cp], 0));
    // A head does not stop at the word's end: in "a bc" the first word also gives the heads "a "
    // and "a b", so a query part may run across the gap.
    if (cp + 1 < cps.size()) out.push_back(Head(cps[cp], cps[cp + 1]));
    if (cp + 2 < cps.size()) {
      out.push_back(Head3(cps[cp], cps[cp + 1], cps[cp + 2]));
    }
  }
  // A token may appear once per name only: a repeat would add a distance of 0 to its list, which
  // Postings::Next takes as damage and stops at.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Fewer than three code points give no keys, and AllOf answers no keys with every document; a
// short part needs WordStartKey or HeadKey to narrow anything.
std::vector<uint64_t> TrigramKeys(const std::string& part) {
  std::vector<uint32_t> cps = CodePointsOf(part);
  std::vector<uint64_t> out;
  for (size_t i = 0; i + 3 <= cps.size(); ++i) {
    out.push_back(Trigram(cps[i], cps[i + 1], cps[i + 2]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Only the first three code points count, so "abcd" and "abce" share a key: for a longer part the
// documents found are candidates still to be compared.
uint64_t WordStartKey(const std::string& part) {
  std::vector<uint32_t> cps = CodePointsOf(part);
  if (cps.size() < 3) return HeadKey(part);
  return Head3(cps[0], cps[1], cps[2]);
}

// An empty part gives 0, which is no head, since heads have the top bit set.
uint64_t HeadKey(const std::string& part) {
  std::vector<uint32_t> cps = CodePointsOf(part);
  if (cps.empty()) return 0;
  return Head(cps[0], cps.size() > 1 ? cps[1] : 0);
}

// Pulls rows until `next` returns false, which here means only the end of the rows. `*error`
// should come in empty: the common failure path near the end keeps a text that is already there.
bool WriteNameIndex(const std::string& path, uint64_t generation,
                    int64_t high_water,
                    const std::function<bool(NameRow*)>& next,
                    std::string* error) {
  // The records in the order given, then an order of them.
  struct Key {
    // Sorting moves these small keys and leaves the records where they are. Records are named by
    // offset, not by pointer, because `records` may move as it grows.
    int64_t mtime;
    uint64_t offset;  // of its record in `records`
    uint32_t folder_rank;
    uint16_t depth;
    uint16_t name_at;  // its name's bytes in the record: offset, size
    uint32_t name_size;
  };
  std::string records;
  std::vector<Key> keys;
  NameRow row;
  while (next(&row)) {
    Key key;
    key.mtime = row.mtime;
    key.offset = records.size();
    key.folder_rank = row.folder_rank;
    // Folders deeper than 65535 count as equally deep in the sort.
    key.depth = static_cast<uint16_t>(std::min(row.depth, 0xFFFF));
    PutVarint(static_cast<uint64_t>(row.id), &records);
    PutVarint(static_cast<uint64_t>(row.parent), &records);
    records.push_back(static_cast<char>(row.kind));
    // Shifted by one so that -1 is stored as the byte 0; Doc takes the one off again.
    records.push_back(static_cast<char>(row.category + 1));
    PutVarint(ZigZag(row.size), &records);
    PutVarint(ZigZag(row.mtime), &records);
    PutVarint(row.folded.size(), &records);
    size_t name_start = records.size();
    records += row.folded;
    // 0: the name is its folded form.
    const bool same = row.name == row.folded;
    PutVarint(same ? 0 : row.name.size(), &records);
    if (!same) {
      name_start = records.size();
      records += row.name;
    }
    // Checked before the narrowing to 16 bits below; a long folded form is what pushes the name's
    // own bytes this far into the record.
    if (name_start - key.offset > 0xFFFF) {
      *error = "a name too long for the index";
      return false;
    }
    key.name_at = static_cast<uint16_t>(name_start - key.offset);
    key.name_size = static_cast<uint32_t>(row.name.size());
    keys.push_back(key);
    // Document numbers and the offsets in the file are 32 bits wide, so both totals must stay
    // below that.
    if (keys.size() >= 0xFFFFFFF0u || records.size() >= 0xFFFFFFF0u) {
      *error = "too many names for one generation";
      return false;
    }
  }
  // Taken only now that `records` no longer grows; an append after this would leave `base`
  // dangling.
  const char* base = records.data();
  auto name_of = [&](const Key& k) {
    return std::string_view(base + k.offset + k.name_at, k.name_size);
  };
  // This order is the document number, and streams give documents in ascending order, so a reader
  // that stops early has the shallowest names, then the newest. Depth 1 with mtime 100 comes
  // before depth 2 with mtime 900.
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    if (a.folder_rank != b.folder_rank) return a.folder_rank < b.folder_rank;
    return name_of(a) < name_of(b);
  });
  const uint32_t docs = static_cast<uint32_t>(keys.size());

  // Each token's documents, as varint distances.
  struct List {
    std::string bytes;
    uint32_t last = 0;
    uint32_t count = 0;
  };
  std::unordered_map<uint64_t, List> lists;
  std::vector<uint32_t> sizes(docs);
  // The folded form is parsed back out of each record, and the record's size found on the way, as
  // Key holds neither. The varints' results go unchecked because this function has just written
  // them.
  for (uint32_t doc = 0; doc < docs; ++doc) {
    const uint8_t* at =
        reinterpret_cast<const uint8_t*>(base + keys[doc].offset);
    const uint8_t* end =
        reinterpret_cast<const uint8_t*>(records.data()) + records.size();
    const uint8_t* start = at;
    uint64_t v = 0, folded_size = 0, name_size = 0;
    GetVarint(&at, end, &v);
    GetVarint(&at, end, &v);
    at += 2;
    GetVarint(&at, end, &v);
    GetVarint(&at, end, &v);
    GetVarint(&at, end, &folded_size);
    std::string folded(reinterpret_cast<const char*>(at), folded_size);
    at += folded_size;
    GetVarint(&at, end, &name_size);
    at += name_size;
    sizes[doc] = static_cast<uint32_t>(at - start);
    for (uint64_t token : NameTokens(folded)) {
      List& list = lists[token];
      // The first entry is the document itself, the others distances: documents 3, 7 and 12 are
      // stored as 3, 4, 5. Going through documents in ascending order keeps the distances above 0.
      PutVarint(list.count == 0 ? doc : doc - list.last, &list.bytes);
      list.last = doc;
      ++list.count;
    }
  }
  std::vector<uint64_t> tokens;
  tokens.reserve(lists.size());
  for (const auto& [token, list] : lists) tokens.push_back(token);
  // NameIndex::Find searches the table by halves, so it must be sorted.
  std::sort(tokens.begin(), tokens.end());

  // Beside `path`, so that the rename stays within one file system and replaces the old generation
  // in one step; until then the old one stays as it was.
  const std::string temporary = path + ".new";
  UniqueFd fd(open(temporary.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                   0600));
  if (!fd.valid()) {
    *error = Errno("cannot make " + temporary);
    return false;
  }
  // The stream closes its own duplicate, while `fd` stays open for the pwrite and the sync of the
  // header.
  FILE* file = fdopen(dup(fd.get()), "wb");
  if (file == nullptr) {
    *error = Errno("cannot write " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  std::vector<char> buffer(1 << 16);
  setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  char header[kHeaderSize] = {};
  // Zeros hold the header's place until the checksum and sizes are known, so a file cut off midway
  // lacks the magic. Written past `out`, they count neither in the checksum nor in written().
  bool ok = fwrite(header, 1, sizeof(header), file) == sizeof(header);
  Output out(file);
  {
    std::string offsets;
    // One entry more than there are documents: a record ends where the next begins. Sizes 10, 12
    // and 9 give 0, 10, 22, 31, and Open compares the last with the records' size.
    offsets.resize((size_t{docs} + 1) * 4);
    uint32_t at = 0;
    for (uint32_t doc = 0; doc < docs; ++doc) {
      PutFixed<uint32_t>(at, &offsets[size_t{doc} * 4]);
      at += sizes[doc];
    }
    PutFixed<uint32_t>(at, &offsets[size_t{docs} * 4]);
    ok = ok && out.Write(offsets);
  }
  uint64_t records_size = 0;
  for (uint32_t doc = 0; ok && doc < docs; ++doc) {
    ok = out.Write(base + keys[doc].offset, sizes[doc]);
    records_size += sizes[doc];
  }
  // The tokens' table starts 8-aligned from the body's start.
  const size_t pad = (8 - (out.written() % 8)) % 8;
  const char zeros[8] = {};
  // After 47 bytes the pad is 1, after 48 it is 0. Open works the pad out again from the sizes in
  // the header, so both must use the same sum.
  ok = ok && out.Write(zeros, pad);
  uint64_t postings_size = 0;
  {
    std::string table;
    table.resize(tokens.size() * kTokenSize);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const List& list = lists[tokens[i]];
      PutFixed<uint64_t>(tokens[i], &table[i * kTokenSize]);
      // Only the start is stored; Find takes the next entry's start as the end. The lists must
      // therefore be written below in the table's order, with nothing between them.
      PutFixed<uint32_t>(static_cast<uint32_t>(postings_size),
                         &table[i * kTokenSize + 8]);
      PutFixed<uint32_t>(list.count, &table[i * kTokenSize + 12]);
      postings_size += list.bytes.size();
    }
    // Offsets narrowed above may have wrapped by now, but then the total is over the limit too and
    // the table is not written.
    if (postings_size >= 0xFFFFFFF0u) {
      *error = "too many names for one generation";
      ok = false;
    }
    ok = ok && out.Write(table);
  }
  for (size_t i = 0; ok && i < tokens.size(); ++i) {
    ok = out.Write(lists[tokens[i]].bytes);
  }
  lists.clear();
  if (ok) {
    // Open reads these fields at the same offsets. The checksum covers the body only, not the
    // header.
    memcpy(header, kMagic, sizeof(kMagic));
    PutFixed<uint32_t>(kVersion, header + 8);
    PutFixed<uint32_t>(docs, header + 12);
    PutFixed<uint64_t>(generation, header + 16);
    PutFixed<int64_t>(high_water, header + 24);
    PutFixed<uint64_t>(tokens.size(), header + 32);
    PutFixed<uint64_t>(records_size, header + 40);
    PutFixed<uint64_t>(postings_size, header + 48);
    PutFixed<uint32_t>(out.crc(), header + 56);
    // The flush must come first: the zero header may still be in the stream's buffer, and flushed
    // later it would overwrite the real one. The sync comes before the rename, so that `path` does
    // not name contents that are not yet on disk.
    ok = fflush(file) == 0 &&
         pwrite(fd.get(), header, sizeof(header), 0) ==
             static_cast<ssize_t>(sizeof(header)) &&
         fdatasync(fd.get()) == 0;
  }
  if (fclose(file) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    if (error->empty()) *error = Errno("cannot write " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself, before the database names the generation.
  size_t slash = path.rfind('/');
  UniqueFd dir(open(slash == std::string::npos
                        ? "."
                        : path.substr(0, slash == 0 ? 1 : slash).c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already at `path` here; failing means only that the rename may not outlast a
  // crash.
  if (!dir.valid() || fsync(dir.get()) != 0) {
    *error = Errno("cannot sync the folder of " + path);
    return false;
  }
  return true;
}

std::shared_ptr<const NameIndex> NameIndex::Open(const std::string& path,
                                                 std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = Errno("cannot open " + path);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size < kHeaderSize) {
    *error = path + " is too short";
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    *error = Errno("cannot map " + path);
    return nullptr;
  }
  std::shared_ptr<NameIndex> index(new NameIndex());
  // From here the index owns the mapping, so each early return below unmaps it through the
  // destructor. The mapping stays valid after `fd` closes.
  index->map_ = static_cast<const uint8_t*>(map);
  index->map_size_ = size;
  const uint8_t* h = index->map_;
  if (memcmp(h, kMagic, sizeof(kMagic)) != 0 ||
      GetFixed<uint32_t>(h + 8) != kVersion) {
    *error = path + " is no generation of this version";
    return nullptr;
  }
  index->docs_ = GetFixed<uint32_t>(h + 12);
  index->generation_ = GetFixed<uint64_t>(h + 16);
  index->high_water_ = GetFixed<int64_t>(h + 24);
  index->tokens_count_ = GetFixed<uint64_t>(h + 32);
  const uint64_t records_size = GetFixed<uint64_t>(h + 40);
  index->postings_size_ = GetFixed<uint64_t>(h + 48);
  const uint32_t crc = GetFixed<uint32_t>(h + 56);
  // The sections must add up to the file's size exactly.
  const uint64_t body = size - kHeaderSize;
  const uint64_t offsets_size = (uint64_t{index->docs_} + 1) * 4;
  // Compared by subtraction, since a sum of sizes from a damaged header could wrap.
  if (records_size > body || offsets_size > body - records_size) {
    *error = path + " is damaged (its sections)";
    return nullptr;
  }
  const uint64_t before = offsets_size + records_size;
  const uint64_t pad = (8 - before % 8) % 8;
  const uint64_t table = index->tokens_count_ * kTokenSize;
  // The count is held to what the body has room for before `table`, a product that could have
  // wrapped, is used.
  if (index->tokens_count_ > body / kTokenSize ||
      before + pad + table + index->postings_size_ != body) {
    *error = path + " is damaged (its sections)";
    return nullptr;
  }
  // Read through the descriptor, not the mapping: the pages a query never
  // needs are then not the process's to hold.
  uLong sum = crc32_z(0, nullptr, 0);
  std::vector<unsigned char> chunk(1 << 20);
  for (uint64_t at = kHeaderSize; at < size;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    const ssize_t got =
        pread(fd.get(), chunk.data(), want, static_cast<off_t>(at));
    // A short read is fine, as `at` moves by what came; 0 means that the file ends sooner than
    // fstat said.
    if (got <= 0) {
      *error = Errno("cannot read " + path);
      return nullptr;
    }
    sum = crc32_z(sum, chunk.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  if (static_cast<uint32_t>(sum) != crc) {
    *error = path + " is damaged (its checksum)";
    return nullptr;
  }
  index->offsets_ = h + kHeaderSize;
  index->records_ = index->offsets_ + offsets_size;
  index->tokens_ = index->records_ + records_size + pad;
  index->postings_ = index->tokens_ + table;
  // Each record within the records, each postings within the postings.
  if (GetFixed<uint32_t>(index->offsets_ + offsets_size - 4) != records_size) {
    *error = path + " is damaged (its records)";
    return nullptr;
  }
  return index;
}

NameIndex::~NameIndex() {
  if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), map_size_);
}

// A number out of range gives a default NameDoc, and so does a record that breaks off after its
// id, rather than one half filled.
NameDoc NameIndex::Doc(uint32_t doc) const {
  NameDoc out;
  if (doc >= docs_) return out;
  const uint8_t* at = records_ + GetFixed<uint32_t>(offsets_ + size_t{doc} * 4);
  const uint8_t* end =
      records_ + GetFixed<uint32_t>(offsets_ + (size_t{doc} + 1) * 4);
  if (end < at || end > tokens_) return out;
  uint64_t v = 0;
  if (!GetVarint(&at, end, &v)) return out;
  out.id = static_cast<int64_t>(v);
  if (!GetVarint(&at, end, &v) || end - at < 2) return NameDoc();
  out.parent = static_cast<int64_t>(v);
  out.kind = at[0];
  out.category = static_cast<int>(at[1]) - 1;
  at += 2;
  if (!GetVarint(&at, end, &v)) return NameDoc();
  out.size = UnZigZag(v);
  if (!GetVarint(&at, end, &v)) return NameDoc();
  out.mtime = UnZigZag(v);
  if (!GetVarint(&at, end, &v) || v > static_cast<uint64_t>(end - at)) {
    return NameDoc();
  }
  out.folded = std::string_view(reinterpret_cast<const char*>(at), v);
  at += v;
  if (!GetVarint(&at, end, &v) || v > static_cast<uint64_t>(end - at)) {
    return NameDoc();
  }
  out.name = v == 0 ? out.folded
                    : std::string_view(reinterpret_cast<const char*>(at), v);
  return out;
}

// Narrows to the first key not below `key`: among 5, 9, 12, a search for 9 ends at entry 1.
// `*postings` is left alone when the key is absent.
bool NameIndex::Find(uint64_t key, Postings* postings) const {
  size_t lo = 0, hi = tokens_count_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint64_t at = GetFixed<uint64_t>(tokens_ + mid * kTokenSize);
    if (at < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == tokens_count_ ||
      GetFixed<uint64_t>(tokens_ + lo * kTokenSize) != key) {
    return false;
  }
  const uint8_t* entry = tokens_ + lo * kTokenSize;
  const uint64_t start = GetFixed<uint32_t>(entry + 8);
  const uint64_t end = lo + 1 < tokens_count_
                           ? GetFixed<uint32_t>(entry + kTokenSize + 8)
                           : postings_size_;
  if (start > end || end > postings_size_) return false;
  *postings = Postings();
  postings->at_ = postings_ + start;
  postings->end_ = postings_ + end;
  postings->count_ = GetFixed<uint32_t>(entry + 12);
  return true;
}

bool NameIndex::Postings::Next(uint32_t* doc) {
  uint64_t v = 0;
  if (at_ >= end_ || !GetVarint(&at_, end_, &v)) return false;
  // Undoes the writer's distances: 3, 4, 5 give 3, 7, 12. Only the first value may be 0, as it is
  // a document and not a distance.
  uint64_t next = first_ ? v : uint64_t{last_} + v;
  // Ascending, and within 32 bits: anything else is damage, and ends it.
  if (next > 0xFFFFFFFFu || (!first_ && v == 0)) {
    at_ = end_;
    return false;
  }
  first_ = false;
  last_ = static_cast<uint32_t>(next);
  *doc = last_;
  return true;
}

namespace {

// Moves forward only: asked for a document at or before the current one, it gives the current one
// again. Streams that combine others rely on this when they repeat a target.
class ListStream : public DocStream {
 public:
  explicit ListStream(NameIndex::Postings postings) : postings_(postings) {}
  bool SeekTo(uint32_t doc, uint32_t* found) override {
    if (has_ && current_ >= doc) {
      *found = current_;
      return true;
    }
    while (postings_.Next(&current_)) {
      has_ = true;
      if (current_ >= doc) {
        *found = current_;
        return true;
      }
    }
    has_ = false;
    return false;
  }

 private:
  NameIndex::Postings postings_;
  uint32_t current_ = 0;
  bool has_ = false;
};

class EmptyStream : public DocStream {
 public:
  bool SeekTo(uint32_t, uint32_t*) override { return false; }
};

class AllStream : public DocStream {
 public:
  explicit AllStream(uint32_t size) : size_(size) {}
  bool SeekTo(uint32_t doc, uint32_t* found) override {
    if (doc >= size_) return false;
    *found = doc;
    return true;
  }

 private:
  uint32_t size_;
};

// Each stream in turn may raise the target, and the round then starts over until none does. With
// {2, 9, 20} and {4, 9, 15}, a seek to 0 raises it to 2, 4 and 9, where both agree. One stream at
// its end ends the whole.
class AndStream : public DocStream {
 public:
  explicit AndStream(std::vector<std::unique_ptr<DocStream>> streams)
      : streams_(std::move(streams)) {}
  bool SeekTo(uint32_t doc, uint32_t* found) override {
    uint32_t target = doc;
    for (;;) {
      bool agreed = true;
      for (auto& stream : streams_) {
        uint32_t at;
        if (!stream->SeekTo(target, &at)) return false;
        if (at != target) {
          target = at;
          agreed = false;
          break;
        }
      }
      if (agreed) {
        *found = target;
        return true;
      }
    }
  }

 private:
  std::vector<std::unique_ptr<DocStream>> streams_;
};

// Gives the nearest document of its streams; those further ahead keep their place. {3, 8} and {5,
// 8} give 3, 5 and 8, the last only once if the caller seeks past each document found.
class OrStream : public DocStream {
 public:
  explicit OrStream(std::vector<std::unique_ptr<DocStream>> streams)
      : streams_(std::move(streams)) {}
  bool SeekTo(uint32_t doc, uint32_t* found) override {
    bool any = false;
    uint32_t best = 0;
    for (auto& stream : streams_) {
      uint32_t at;
      if (stream->SeekTo(doc, &at) && (!any || at < best)) {
        best = at;
        any = true;
      }
    }
    if (any) *found = best;
    return any;
  }

 private:
  std::vector<std::unique_ptr<DocStream>> streams_;
};

}  // namespace

// Documents that have each key, which are candidates only: "abcxbcd" has both trigrams of "abcd"
// but not the text itself. One key without postings means that nothing can match.
std::unique_ptr<DocStream> AllOf(const NameIndex& index,
                                 const std::vector<uint64_t>& keys) {
  std::vector<std::pair<uint32_t, NameIndex::Postings>> lists;
  for (uint64_t key : keys) {
    NameIndex::Postings postings;
    if (!index.Find(key, &postings)) return std::make_unique<EmptyStream>();
    lists.emplace_back(postings.count(), postings);
  }
  if (lists.empty()) return Everything(index);
  // The shortest first: it leads the others.
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::unique_ptr<DocStream>> streams;
  for (auto& [count, postings] : lists) {
    streams.push_back(std::make_unique<ListStream>(postings));
  }
  if (streams.size() == 1) return std::move(streams[0]);
  return std::make_unique<AndStream>(std::move(streams));
}

std::unique_ptr<DocStream> Everything(const NameIndex& index) {
  return std::make_unique<AllStream>(index.size());
}

// Needs at least one stream: an AndStream of none would agree to whatever number it is asked for
// and never end.
std::unique_ptr<DocStream> Intersect(
    std::vector<std::unique_ptr<DocStream>> streams) {
  if (streams.size() == 1) return std::move(streams[0]);
  return std::make_unique<AndStream>(std::move(streams));
}

std::unique_ptr<DocStream> Union(
    std::vector<std::unique_ptr<DocStream>> streams) {
  // Of no alternatives nothing matches, whereas AllOf with no keys matches everything.
  if (streams.empty()) return std::make_unique<EmptyStream>();
  if (streams.size() == 1) return std::move(streams[0]);
  return std::make_unique<OrStream>(std::move(streams));
}

}  // namespace quarn_index
