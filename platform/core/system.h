// The system-backed operations behind Env::Default(), shared by the files
// of libqeldcore. Not installed; not for the libraries' users.
#ifndef QELD_CORE_SYSTEM_H_
#define QELD_CORE_SYSTEM_H_

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qeld {
namespace internal {

// Sets what QLIBCErrGet() reports on this thread.
void SetLastError(int error);

// A passwd entry together with the buffer its strings live in.
struct PasswdEntry {
  struct passwd pw;
  std::vector<char> buffer;
};

// Lookups through the per-thread account cache (account_cache.cc). 0 when
// found; QELD_ERR_NO_SUCH_USER (QELD_ERR_NO_SUCH_GROUP) when there is no
// such account (group); an errno value when the lookup itself failed.
int LookUpUserByUID(uid_t uid, PasswdEntry* entry);
int LookUpUserByName(const std::string& name, PasswdEntry* entry);
int LookUpGroupId(const std::string& name, gid_t* gid);
// The account's full group list (primary group included). 0 or an errno.
int GroupListOf(const std::string& name, gid_t primary,
                std::vector<gid_t>* groups);

// The same straight from the user database (user.cc), uncached.
int ReadUserByUID(uid_t uid, PasswdEntry* entry);
int ReadUserByName(const std::string& name, PasswdEntry* entry);
int ReadGroupId(const std::string& name, gid_t* gid);
int ReadGroupList(const std::string& name, gid_t primary,
                  std::vector<gid_t>* groups);

int SystemUserNameByUID(uid_t uid, std::string* name, int* error);
int SystemIsAdminGroupMember(const std::string& name);
bool SystemResetCredentials(const std::string& name);
pid_t SystemFork(int option);

}  // namespace internal
}  // namespace qeld

#endif  // QELD_CORE_SYSTEM_H_
