// The platform's user database and group queries.
#ifndef QELD_USER_H_
#define QELD_USER_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// One account of the user database. `name` comes first: callers rely on it.
typedef struct QELDUserRecord {
  char* name;
  uid_t uid;
  gid_t gid;
  char* home;
  char* shell;
} QELDUserRecord;

// Looks up the account with id `uid`. 0 and `*record` set on success (free
// it with QELDUserFree); negative on failure, with QLIBCErrGet() telling why.
int QELDUserGetByUID(uid_t uid, QELDUserRecord** record);
void QELDUserFree(QELDUserRecord* record);

// The last error of this library's calls on this thread (an errno value, or
// one of the QELD_ERR_* codes).
int QLIBCErrGet(void);

// 1 when `name` belongs to the group "administrators" (as its primary or a
// supplementary group), 0 when not, negative when the lookup fails.
// `flags` must be 0.
int QLIBGroupIsAdminGroupMem(const char* name, int flags);

enum {
  QELD_ERR_NO_SUCH_USER = 0x1001,
  QELD_ERR_NO_SUCH_GROUP = 0x1002,
};

#ifdef __cplusplus
}  // extern "C"

#include <string>

namespace qeld {

// The account `name`'s ids through the same per-thread cache that the calls
// above land in, for the host's own per-request lookups. 0 when found;
// QELD_ERR_NO_SUCH_USER when there is no such account; an errno value when
// the lookup itself failed.
int LookUpAccountIds(const std::string& name, uid_t* uid, gid_t* gid);

}  // namespace qeld
#endif

#endif  // QELD_USER_H_
