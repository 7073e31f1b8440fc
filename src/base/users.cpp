/*
 * Looks accounts up in the system's user database and returns a plain copy of the entry. The
 * lookups by name and by id each pass their libc call to one shared template, which owns the
 * buffer, the retries and the error texts.
 */
#include "base/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrell::users {

namespace {

// getpwnam_r / getpwuid_r with a buffer that grows until the entry fits.
template <class Get>
Result<User> lookup(Get get, std::string_view what, std::string_view unknown) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // ERANGE alone is retried, with the buffer doubled from 16384 to 32768 and so on, up to 1 MiB.
  int rc;
  while ((rc = get(pw, buf, res)) == ERANGE && buf.size() < (size_t{1} << 20)) buf.resize(buf.size() * 2);
  if (rc != 0) return fail(errnoError(what, "", rc));
  if (!res) return fail(std::string(unknown));
  // The pointers in pw lead into buf, so the texts are copied before buf is destroyed.
  return User{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_uid, pw.pw_gid};
}

}  // namespace

Result<User> byName(const std::string& name) {
  return lookup([&](struct passwd& pw, std::vector<char>& buf,
                    struct passwd*& res) { return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res); },
                "user: lookup " + name, "user: unknown user " + name);
}

Result<User> byId(uid_t uid) {
  const std::string id = std::to_string(uid);
  return lookup([&](struct passwd& pw, std::vector<char>& buf,
                    struct passwd*& res) { return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res); },
                "user: lookup userid " + id, "user: unknown userid " + id);
}

Result<User> current() { return byId(::getuid()); }

}  // namespace ostrell::users
