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

// 0 when found; QELD_ERR_NO_SUCH_USER when there is no such account; an
// errno value when the lookup itself failed.
int LookUpUserByUID(uid_t uid, PasswdEntry* entry);
int LookUpUserByName(const std::string& name, PasswdEntry* entry);

// The account's full group list (primary group included). 0 or an errno.
int GroupListOf(const std::string& name, gid_t primary,
                std::vector<gid_t>* groups);

int SystemUserNameByUID(uid_t uid, std::string* name, int* error);
int SystemIsAdminGroupMember(const std::string& name);
bool SystemResetCredentials(const std::string& name);
pid_t SystemFork(int option);

}  // namespace internal
}  // namespace qeld

#endif  // QELD_CORE_SYSTEM_H_
