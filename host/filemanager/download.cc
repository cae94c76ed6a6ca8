/*
 * Plans a download without reading file contents. PrepareDownload checks the JSON parameters and
 * opens each named path once; a lone regular file goes into the plan still open, while anything
 * else becomes a zip. For a zip, Collector walks the named folders depth first and appends one
 * item per entry to the plan, with an entry name that is valid UTF-8 and free of control
 * characters. Entries that cannot be opened for an expected reason are logged and left out; other
 * failures end the request through the shared Failure.
 */
#include "download.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "host/base/error_codes.h"
#include "host/base/log.h"

namespace harbex {

namespace {

// Left-out entries logged one by one; the rest in one line.
constexpr int kMaxLeftOutLines = 99;

// The dot must come after the last slash: "a.d/readme" has no extension, while "b/photo.JPG" gives
// "jpg". A name that is only a dot and a suffix, like ".png", gives "png".
std::string LowerExtension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(c));
  return ext;
}

struct TypeRow {
  const char* extension;
  const char* content_type;
  bool compressed;
};

// Kept small on purpose: what a file search is likely to hand out.
constexpr TypeRow kTypes[] = {
    {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},
    {"png", "image/png", true},
    {"gif", "image/gif", true},
    {"webp", "image/webp", true},
    {"heic", "image/heic", true},
    {"avif", "image/avif", true},
    {"bmp", "image/bmp", false},
    {"tif", "image/tiff", false},
    {"tiff", "image/tiff", false},
    {"svg", "image/svg+xml", false},
    {"mp3", "audio/mpeg", true},
    {"flac", "audio/flac", true},
    {"m4a", "audio/mp4", true},
    {"aac", "audio/aac", true},
    {"ogg", "audio/ogg", true},
    {"opus", "audio/ogg", true},
    {"wav", "audio/wav", false},
    {"mp4", "video/mp4", true},
    {"m4v", "video/mp4", true},
    {"mkv", "video/x-matroska", true},
    {"mov", "video/quicktime", true},
    {"webm", "video/webm", true},
    {"avi", "video/x-msvideo", true},
    {"zip", "application/zip", true},
    {"gz", "application/gzip", true},
    {"xz", "application/x-xz", true},
    {"bz2", "application/x-bzip2", true},
    {"zst", "application/zstd", true},
    {"7z", "application/x-7z-compressed", true},
    {"pdf", "application/pdf", false},
    {"txt", "text/plain; charset=utf-8", false},
    {"html", "text/html; charset=utf-8", false},
    {"json", "application/json", false},
    {"xml", "application/xml", false},
    {"csv", "text/csv; charset=utf-8", false},
};

// The result points into the static table, so it stays valid and nobody frees it. Null stands for
// an unknown extension as well as for none.
const TypeRow* FindType(const std::string& name) {
  std::string ext = LowerExtension(name);
  for (const TypeRow& row : kTypes) {
    if (ext == row.extension) return &row;
  }
  return nullptr;
}

std::string Joined(const std::string& folder, const std::string& name) {
  // "." stands for the root in relative paths, so its children are "a" rather than "./a". A folder
  // of "/" gets no second slash.
  if (folder.empty() || folder == ".") return name;
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

// The names in the folder open at `dir_fd`, sorted by byte value, read
// through a descriptor of its own so that `dir_fd` stays where it was.
// Stops with `*over` set past `limit` names (0: no limit), so that one huge
// folder cannot take the memory of its names.
bool ListNames(int dir_fd, size_t limit, std::vector<std::string>* names,
               bool* over) {
  *over = false;
  // Opening "." again gives a separate read position; a dup would share the one of `dir_fd`.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int saved_errno = errno;
    // Only a successful fdopendir takes the descriptor over (closedir then closes it), so here it
    // is closed by hand, with errno kept from being overwritten.
    close(fd);
    errno = saved_errno;
    return false;
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before the name is added, so a folder of exactly `limit` names passes: with a limit
    // of 2, the third name sets `*over`. "." and ".." do not count.
    if (limit != 0 && names->size() == limit) {
      *over = true;
      break;
    }
    names->push_back(std::move(name));
  }
  // Taken before closedir and the sort can change errno. Stopping at the limit counts as success,
  // so the caller has to look at `*over` as well.
  int read_errno = *over ? 0 : errno;
  closedir(dir);
  std::sort(names->begin(), names->end());
  errno = read_errno;
  return read_errno == 0;
}

// Collects the entries of a zip into a plan: every folder once, entries
// that cannot go in left out with a log line, names made safe and unique.
class Collector {
 public:
  // The share and the limits are held by reference and the plan and failure by pointer, so all
  // four must outlive the collector.
  Collector(const Share& share, const DownloadLimits& limits,
            DownloadPlan* plan, Failure* failure)
      : share_(share), limits_(limits), plan_(plan), failure_(failure) {}

  ~Collector() {
    // With 120 entries left out, 99 had their own line and this one reports the other 21.
    if (left_out_ > kMaxLeftOutLines) {
      errno = 0;
      QUARN_SYSTEM_LOG(kError) << left_out_ - kMaxLeftOutLines
                               << " more entries left out of the zip";
    }
  }

  // A path named in the request, opened and checked by the caller.
  bool AddNamed(OpenedFile opened, const std::string& path,
                const std::string& relative, const std::string& name) {
    if (!S_ISDIR(opened.st.st_mode)) {
      opened.fd = UniqueFd();
      return Add(UniqueName("", name, false), relative, path, opened.st);
    }
    // Returns true, so a repeated folder does not fail the request. The order of the paths
    // matters: naming "/s/a/b" and then "/s/a" puts the contents of b under "b/" and leaves b out
    // beneath "a/".
    if (!seen_.insert({opened.st.st_dev, opened.st.st_ino}).second) {
      LeftOut(path, "a folder already in the zip", 0);
      return true;
    }
    // The root itself has no name: its entries go at the top.
    std::string prefix;
    if (!name.empty()) {
      // The name is claimed without its slash, so a file "a" and a folder "a" from different
      // places clash as they should, and the second becomes "a (2)".
      prefix = UniqueName("", name, false) + "/";
      if (!Add(prefix, relative, path, opened.st)) return false;
    }
    return Walk(std::move(opened), relative, path, prefix);
  }

 private:
  bool Walk(OpenedFile dir, const std::string& relative,
            const std::string& reported, const std::string& prefix) {
    std::vector<std::string> names;
    bool over = false;
    bool listed = ListNames(dir.fd.get(), limits_.max_entries, &names, &over);
    int list_errno = errno;
    // The children are opened by their path from the share, not through this descriptor, so it can
    // close before the descent. The errno of the listing is saved above because closing may change
    // it.
    dir.fd = UniqueFd();  // one folder open at a time, whatever the depth
    // A folder that opened but cannot be listed fails the whole zip, unlike a child that cannot be
    // opened, which is mostly just left out.
    if (!listed) {
      *failure_ = {ErrorCodeForErrno(list_errno), reported};
      return false;
    }
    if (over) return TooMany(reported);
    std::vector<std::string> entry_names;
    // Gives one entry name for each listed name, at the same index. Names are claimed before the
    // children are opened, so one left out later still keeps its name taken.
    EntryNames(prefix, names, &entry_names);
    for (size_t i = 0; i < names.size(); ++i) {
      std::string child_relative = Joined(relative, names[i]);
      std::string child_reported = Joined(reported, names[i]);
      OpenedFile child;
      // A local failure, so that an entry merely left out leaves no trace in the `*failure_` the
      // caller sees.
      Failure failure;
      if (!share_.OpenRelative(child_relative, &child, &failure,
                               child_reported)) {
        int open_errno = errno;
        switch (failure.code) {
          case kErrorPermissionDenied:
            LeftOut(child_reported, "not readable", open_errno);
            continue;
          case kErrorOutsideRoot:
            LeftOut(child_reported, "leads out of the root", open_errno);
            continue;
          case kErrorNotAFile:
            LeftOut(child_reported, "neither a file nor a folder", 0);
            continue;
          case kErrorNotFound:  // gone since it was listed, or a dead link
            LeftOut(child_reported, "not found", open_errno);
            continue;
          // Any other code is no matter of this one entry, so it ends the walk and is passed on as
          // it came.
          default:
            *failure_ = failure;
            return false;
        }
      }
      if (!S_ISDIR(child.st.st_mode)) {
        child.fd = UniqueFd();
        if (!Add(entry_names[i], child_relative, child_reported, child.st)) {
          return false;
        }
        continue;
      }
      // However many links lead to a folder, it is walked once.
      if (!seen_.insert({child.st.st_dev, child.st.st_ino}).second) {
        // This also ends loops: a link back to a parent folder finds that parent in `seen_`
        // already.
        LeftOut(child_reported, "a folder already in the zip", 0);
        continue;
      }
      std::string child_prefix = entry_names[i] + "/";
      // The order counts: Add reads `child.st` and puts the folder's own entry ahead of its
      // contents, and only then does Walk take `child` over.
      if (!Add(child_prefix, child_relative, child_reported, child.st) ||
          !Walk(std::move(child), child_relative, child_reported,
                child_prefix)) {
        return false;
      }
    }
    return true;
  }

  // The entry names for `names` in the folder `prefix`: names that need no
  // change keep them; changed ones (and names equal to another entry's)
  // get a number.
  void EntryNames(const std::string& prefix,
                  const std::vector<std::string>& names,
                  std::vector<std::string>* entry_names) {
    entry_names->clear();
    entry_names->reserve(names.size());
    // Two passes, so that an unchanged name wins over one that turns into it. Of `a\b` and `a_b`,
    // the first sorts earlier and becomes `a_b` too; as the real `a_b` was claimed in this pass,
    // the next one makes the other `a_b (2)`.
    for (const std::string& name : names) {
      entry_names->push_back(ZipSafeName(name));
      if (entry_names->back() == name) used_.insert(prefix + name);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      std::string& entry = (*entry_names)[i];
      entry =
          entry == names[i] ? prefix + entry : UniqueName(prefix, entry, true);
    }
  }

  // prefix + name, numbered until no entry has that name yet; claimed.
  std::string UniqueName(const std::string& prefix, const std::string& name,
                         bool already_safe) {
    std::string safe = already_safe ? name : ZipSafeName(name);
    std::string candidate = prefix + safe;
    // The insert both tests and claims the name. Each number goes on the plain name, so "a.txt" is
    // followed by "a (2).txt" and "a (3).txt", not by "a (2) (3).txt".
    for (int n = 2; !used_.insert(candidate).second; ++n) {
      candidate = prefix + NumberedName(safe, n);
    }
    return candidate;
  }

  bool Add(const std::string& name, const std::string& relative,
           const std::string& reported, const struct stat& st) {
    // Folders count as entries too. Exactly `max_entries` items fit, and 0 means no limit.
    if (limits_.max_entries != 0 &&
        plan_->items.size() >= limits_.max_entries) {
      return TooMany(reported);
    }
    plan_->items.push_back({name, relative, reported, st});
    return true;
  }

  bool TooMany(const std::string& reported) {
    errno = 0;
    QUARN_SYSTEM_LOG(kError) << "a zip of more than " << limits_.max_entries
                             << " entries refused at " << reported;
    *failure_ = {kErrorTooManyEntries, reported};
    return false;
  }

  void LeftOut(const std::string& reported, const char* why, int error) {
    // Counting goes on past the last line logged, as the destructor needs the total.
    if (++left_out_ > kMaxLeftOutLines) return;
    errno = error;
    QUARN_SYSTEM_LOG(kError)
        << "left out of the zip, " << why << ": " << reported;
  }

  const Share& share_;
  const DownloadLimits& limits_;
  DownloadPlan* plan_;
  Failure* failure_;
  // Device and inode of the folders met so far; an inode number is unique only within its device.
  // Files are not tracked, so one reached by two names goes in twice.
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::unordered_set<std::string> used_;  // entry names, without a final "/"
  int left_out_ = 0;
};

// A zip's name says what it holds: one folder's name; the folder that
// holds every item; else the first item and how many more ("a +2.zip").
std::string ZipName(const std::vector<std::vector<std::string>>& paths) {
  // An empty first path is the root, which has no name to lend.
  if (paths.empty() || paths[0].empty()) return "download.zip";
  if (paths.size() == 1) return paths[0].back() + ".zip";
  const std::vector<std::string> parent(paths[0].begin(), paths[0].end() - 1);
  // Items at the top level have an empty parent and so take the last form: "/a" and "/b" give "a
  // +1.zip", while "/s/a" and "/s/b" give "s.zip".
  bool one_parent = !parent.empty();
  for (const std::vector<std::string>& path : paths) {
    // The length is compared first, so std::equal cannot run past the end of a shorter path.
    if (path.size() != parent.size() + 1 ||
        !std::equal(parent.begin(), parent.end(), path.begin())) {
      one_parent = false;
    }
  }
  if (one_parent) return parent.back() + ".zip";
  std::string first = paths[0].back();
  const size_t dot = first.rfind('.');
  // A leading dot is no extension, so ".profile" stays whole instead of becoming empty.
  if (dot != std::string::npos && dot > 0) first.resize(dot);
  return first + " +" + std::to_string(paths.size() - 1) + ".zip";
}

}  // namespace

std::string ZipSafeName(const std::string& name) {
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(name.size());
  const size_t n = name.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // A letter and a colon at the start would read as a Windows drive: "C:x" becomes "C_x",
      // while "ab:c" keeps its colon.
      bool drive = c == ':' && i == 1 &&
                   std::isalpha(static_cast<unsigned char>(name[0]));
      out += c < 0x20 || c == 0x7f || c == '\\' || drive ? '_'
                                                         : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0, least = 0;
    // The lead byte gives the length, its share of the code's bits and the least code that needs
    // this length. A stray continuation byte or one from 0xF8 up matches no branch, and its length
    // of 0 marks it invalid.
    if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, least = 0x10000;
    }
    // A sequence cut off by the end of the name fails here, before the loop could read past it.
    bool valid = length != 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(name[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Each further byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    valid = valid && code >= least && code <= 0x10FFFF &&
            (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      out += kReplacement;
      // Only one byte is skipped, so that a valid character right after a broken sequence
      // survives: E2 82 41 gives two replacements and then "A".
      ++i;
      continue;
    }
    if (code <= 0x9F) {
      out += '_';  // a C1 control character
    } else {
      out.append(name, i, length);
    }
    i += length;
  }
  return out;
}

std::string NumberedName(const std::string& name, int n) {
  std::string number = " (" + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar (2).gz". A name whose
  // only dot leads, like ".profile", gets it at the end.
  if (dot == std::string::npos || dot == 0) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

std::string ContentTypeForName(const std::string& name) {
  const TypeRow* row = FindType(name);
  return row ? row->content_type : "application/octet-stream";
}

bool IsCompressedMedia(const std::string& name) {
  const TypeRow* row = FindType(name);
  return row && row->compressed;
}

// Returns false with `*failure` set; the plan may then hold part of the entries and is not to be
// used.
bool PrepareDownload(const Share& share, const Json::Value& params,
                     const DownloadLimits& limits, DownloadPlan* plan,
                     Failure* failure) {
  *failure = {};
  if (!params.isObject() || !params["path"].isArray() ||
      params["path"].empty() || !params["mode"].isString() ||
      params["mode"].asString() != "download") {
    *failure = {kErrorBadParameter, ""};
    return false;
  }
  const Json::Value& paths = params["path"];
  for (const Json::Value& path : paths) {
    // Checked for all paths before the first is opened; asString would otherwise turn a number
    // into text and take it for a path.
    if (!path.isString()) {
      *failure = {kErrorBadParameter, ""};
      return false;
    }
  }

  // Every named path first, all or nothing; only their status is kept.
  std::vector<std::vector<std::string>> components(paths.size());
  std::vector<struct stat> named(paths.size());
  for (Json::ArrayIndex i = 0; i < paths.size(); ++i) {
    std::string path = paths[i].asString();
    if (!SplitPlatformPath(path, &components[i])) {
      *failure = {kErrorBadParameter, path};
      return false;
    }
    OpenedFile opened;
    if (!share.ResolveAndOpen(path, &opened, failure)) return false;
    // The descriptor that was checked moves into the plan, so the file need not be looked up by
    // name again. In all other cases `opened` closes at the end of each round, however many paths
    // are named.
    if (paths.size() == 1 && S_ISREG(opened.st.st_mode)) {
      plan->single_file = true;
      plan->file = std::move(opened);
      plan->filename =
          components[0].empty() ? "download" : components[0].back();
      plan->content_type = ContentTypeForName(plan->filename);
      return true;
    }
    named[i] = opened.st;
  }

  plan->single_file = false;
  plan->content_type = "application/zip";
  plan->filename = ZipName(components);
  if (!Identity::Current(&plan->identity)) {
    *failure = {kErrorIo, ""};
    return false;
  }
  Collector collector(share, limits, plan, failure);
  for (Json::ArrayIndex i = 0; i < paths.size(); ++i) {
    std::string path = paths[i].asString();
    // Leading slashes go, as OpenRelative takes a path from the root: "//a/b" becomes "a/b", and a
    // path of slashes alone becomes ".".
    size_t start = path.find_first_not_of('/');
    std::string relative =
        start == std::string::npos ? "." : path.substr(start);
    std::string name = components[i].empty() ? "" : components[i].back();
    OpenedFile opened;
    if (S_ISDIR(named[i].st_mode)) {
      // Opened again to be listed: one folder open at a time.
      if (!share.OpenRelative(relative, &opened, failure, path)) return false;
    } else {
      // A file needs only its status here, so its descriptor stays empty.
      opened.st = named[i];
    }
    if (!collector.AddNamed(std::move(opened), path, relative, name)) {
      return false;
    }
  }
  return true;
}

}  // namespace harbex
