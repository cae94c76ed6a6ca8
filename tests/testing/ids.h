// The process's real, effective and saved ids and its group list, as one
// value that tests compare before, during and after an identity switch.
#ifndef QELD_TESTING_IDS_H_
#define QELD_TESTING_IDS_H_

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace qeld_testing {

struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  std::vector<gid_t> groups;  // sorted

  bool operator==(const Ids& o) const {
    return ruid == o.ruid && euid == o.euid && suid == o.suid &&
           rgid == o.rgid && egid == o.egid && sgid == o.sgid &&
           groups == o.groups;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Ids& ids) {
  os << "uid " << ids.ruid << "/" << ids.euid << "/" << ids.suid << " gid "
     << ids.rgid << "/" << ids.egid << "/" << ids.sgid << " groups";
  for (gid_t g : ids.groups) os << " " << g;
  return os;
}

inline Ids ReadIds() {
  Ids ids;
  getresuid(&ids.ruid, &ids.euid, &ids.suid);
  getresgid(&ids.rgid, &ids.egid, &ids.sgid);
  ids.groups.resize(getgroups(0, nullptr));
  ids.groups.resize(getgroups(ids.groups.size(), ids.groups.data()));
  std::sort(ids.groups.begin(), ids.groups.end());
  ids.groups.erase(std::unique(ids.groups.begin(), ids.groups.end()),
                   ids.groups.end());
  return ids;
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_IDS_H_
