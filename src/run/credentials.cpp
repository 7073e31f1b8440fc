/*
 * Looks up the check's user before the agent's own, so a failed lookup is an error even when no
 * switch would follow.
 */
#include "run/credentials.h"

#include "base/users.h"

namespace ostrell::exec {

Result<std::optional<Credentials>> runAsFor(const config::CheckConfig& c) {
  if (!c.Username) return std::nullopt;
  auto u = users::byName(*c.Username);
  if (!u) return fail(u.error());
  auto self = users::current();
  if (!self) return fail(self.error());
  if (self->name != "root") return std::nullopt;
  return Credentials{u->uid, u->gid};
}

}  // namespace ostrell::exec
