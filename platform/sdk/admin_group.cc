// The platform SDK's group query.
#include "qeld/env.h"
#include "qeld/user.h"

extern "C" int QLIBGroupIsAdminGroupMem(const char* name, int flags) {
  if (name == nullptr || flags != 0) return -1;
  return qeld::CurrentEnv()->IsAdminGroupMember(name);
}
