#include "config/nscang_config.h"

namespace ostrell::config {

void NscaNgConfig::validateInto(validate::Report& r, const std::string& path) const {
  if (Server.empty()) r.fail(path + ".Server", "Server", "required");
  if (Port == 0) r.fail(path + ".Port", "Port", "required");
  if (!AuthID) r.fail(path + ".AuthID", "AuthID", "required");
  if (PSK.empty()) r.fail(path + ".PSK", "PSK", "required");
  if (MaxCommandSize && *MaxCommandSize <= 0) r.fail(path + ".MaxCommandSize", "MaxCommandSize", "gt");
}

}  // namespace ostrell::config
