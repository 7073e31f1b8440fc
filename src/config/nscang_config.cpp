/*
 * Builds the one-string name of a server list and checks a connection record, adding every broken
 * rule to the caller's report instead of stopping at the first.
 */
#include "config/nscang_config.h"

#include <fmt/format.h>

namespace ostrell::config {

std::string NscaNgConfig::serverList() const {
  std::string out = Server;
  for (const std::string& s : Failover) out += "," + s;
  return out;
}

void NscaNgConfig::validateInto(validate::Report& r, const std::string& path, bool pskRequired) const {
  if (Server.empty()) r.fail(path + ".Server", "Server", "required");
  if (Port == 0) r.fail(path + ".Port", "Port", "required");
  if (!AuthID) r.fail(path + ".AuthID", "AuthID", "required");
  if (PSK.empty() && pskRequired) r.fail(path + ".PSK", "PSK", "required");
  // Server is item 0 of the list, so Failover[0] is reported as Server[1].
  for (size_t i = 0; i < Failover.size(); ++i)
    if (Failover[i].empty()) r.fail(fmt::format("{}.Server[{}]", path, i + 1), "Server", "required");
  if (MaxCommandSize && *MaxCommandSize <= 0) r.fail(path + ".MaxCommandSize", "MaxCommandSize", "gt");
}

}  // namespace ostrell::config
