#pragma once
// The user database: one lookup for the whole program (a check's user, a
// home directory for "~name", the agent's own account).

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrell::users {

struct User {
  std::string name;
  std::string home;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The entry of `name`. Unknown: "user: unknown user NAME".
Result<User> byName(const std::string& name);
// The entry of `uid`. Unknown: "user: unknown userid UID".
Result<User> byId(uid_t uid);
// The entry of the process's real user.
Result<User> current();

}  // namespace ostrell::users
