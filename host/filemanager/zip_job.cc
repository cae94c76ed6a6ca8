/*
 * Turns an identity and a list of zip entries into one flat byte string and back. Encoding appends
 * a four-byte mark, the ids, the counted groups and then the counted items, with every number
 * eight bytes wide and every text preceded by its length. Decoding walks the same fields in the
 * same order through a cursor that checks the remaining bytes before each read, so a field added
 * or moved on one side must change on the other too.
 */
#include "zip_job.h"

#include <stdint.h>
#include <string.h>

namespace harbex {
namespace {

constexpr char kMagic[] = "QZJ1";
// Bounds that no job the host makes comes near.
constexpr uint64_t kMaxGroups = 65536;
constexpr uint64_t kMaxItems = 1 << 24;
constexpr uint64_t kMaxText = 1 << 16;

void PutNumber(uint64_t value, std::string* out) {
  char bytes[8];
  // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out->append(bytes, 8);
}

void PutText(const std::string& text, std::string* out) {
  PutNumber(text.size(), out);
  out->append(text);
}

class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}

  bool Number(uint64_t* value) {
    // The cursor never passes the end, so this unsigned subtraction cannot wrap.
    if (data_.size() - at_ < 8) return false;
    *value = 0;
    for (int i = 0; i < 8; ++i) {
      *value |=
          static_cast<uint64_t>(static_cast<unsigned char>(data_[at_ + i]))
          << (8 * i);
    }
    at_ += 8;
    return true;
  }
  bool Text(std::string* text) {
    uint64_t size = 0;
    // The length is compared with what is left rather than added to the cursor, so a huge one
    // cannot overflow the check.
    if (!Number(&size) || size > kMaxText || data_.size() - at_ < size) {
      return false;
    }
    text->assign(data_, at_, size);
    at_ += size;
    return true;
  }
  bool Magic() {
    if (data_.size() < 4 || data_.compare(0, 4, kMagic) != 0) return false;
    at_ = 4;
    return true;
  }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  // Held by reference: the string must outlive the reader.
  const std::string& data_;
  size_t at_ = 0;
};

}  // namespace

std::string EncodeZipJob(const Identity& identity,
                         const std::vector<ZipItem>& items) {
  // The explicit 4 leaves out the literal's terminating NUL, which the reader does not expect.
  std::string out(kMagic, 4);
  PutNumber(identity.uid, &out);
  PutNumber(identity.gid, &out);
  PutNumber(identity.groups.size(), &out);
  for (gid_t group : identity.groups) PutNumber(group, &out);
  PutNumber(items.size(), &out);
  for (const ZipItem& item : items) {
    PutText(item.name, &out);
    PutText(item.relative, &out);
    PutText(item.reported, &out);
    PutNumber(item.st.st_mode, &out);
    PutNumber(item.st.st_dev, &out);
    PutNumber(item.st.st_ino, &out);
    PutNumber(static_cast<uint64_t>(item.st.st_size), &out);
    PutNumber(static_cast<uint64_t>(item.st.st_mtim.tv_sec), &out);
    PutNumber(static_cast<uint64_t>(item.st.st_mtim.tv_nsec), &out);
  }
  return out;
}

bool DecodeZipJob(const std::string& data, Identity* identity,
                  std::vector<ZipItem>* items) {
  Reader in(data);
  uint64_t uid, gid, groups, count;
  if (!in.Magic() || !in.Number(&uid) || !in.Number(&gid) ||
      !in.Number(&groups) || groups > kMaxGroups) {
    return false;
  }
  identity->uid = static_cast<uid_t>(uid);
  identity->gid = static_cast<gid_t>(gid);
  // An id that changed in the narrowing cast is refused: with a 32-bit uid_t, 4294967296 would
  // otherwise turn into 0, which is root.
  if (identity->uid != uid || identity->gid != gid) return false;
  identity->groups.clear();
  for (uint64_t i = 0; i < groups; ++i) {
    uint64_t group;
    if (!in.Number(&group) || static_cast<gid_t>(group) != group) return false;
    identity->groups.push_back(static_cast<gid_t>(group));
  }
  if (!in.Number(&count) || count > kMaxItems) return false;
  // Both outputs are filled as reading goes on, so after a false return they may hold part of a
  // job and must not be used.
  items->clear();
  for (uint64_t i = 0; i < count; ++i) {
    ZipItem item;
    uint64_t mode, dev, ino, size, sec, nsec;
    // A size with the top bit set would be negative as a signed number. The seconds have no such
    // check, since times before 1970 are negative and come back through the cast.
    if (!in.Text(&item.name) || !in.Text(&item.relative) ||
        !in.Text(&item.reported) || !in.Number(&mode) || !in.Number(&dev) ||
        !in.Number(&ino) || !in.Number(&size) || !in.Number(&sec) ||
        !in.Number(&nsec) || static_cast<int64_t>(size) < 0 ||
        nsec >= 1000000000) {
      return false;
    }
    // Only what the walk puts in a zip: folders and regular files.
    if (!S_ISDIR(mode) && !S_ISREG(mode)) return false;
    item.st.st_mode = static_cast<mode_t>(mode);
    item.st.st_dev = static_cast<dev_t>(dev);
    item.st.st_ino = static_cast<ino_t>(ino);
    item.st.st_size = static_cast<off_t>(size);
    item.st.st_mtim.tv_sec = static_cast<time_t>(sec);
    item.st.st_mtim.tv_nsec = static_cast<long>(nsec);
    items->push_back(std::move(item));
  }
  // Bytes left over after the last item make the whole job malformed.
  return in.AtEnd();
}

}  // namespace harbex
