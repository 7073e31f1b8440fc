// JSON records for scripts and importers: an array with one object per line,
// so a whole-file reader and a line-wise one both take it.

#include <nlohmann/json.hpp>

#include "export/writers.h"

namespace ostrell::exports {

namespace {

// Seconds as JSON: whole seconds as an integer, else a fraction.
nlohmann::ordered_json seconds(int64_t ns) {
  if (ns % 1'000'000'000 == 0) return ns / 1'000'000'000;
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

std::string jsonText(const std::vector<const CoreObject*>& objs) {
  std::string out = "[";
  bool first = true;
  for (const CoreObject* o : objs) {
    nlohmann::ordered_json j;
    j["type"] = o->isHost() ? "host" : "service";
    j["host"] = o->host;
    j["service"] = o->isHost() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o->service);
    j["check"] = o->check ? nlohmann::ordered_json(*o->check) : nlohmann::ordered_json(nullptr);
    j["interval"] = o->thresholdS ? seconds(o->intervalNs) : nlohmann::ordered_json(nullptr);
    j["timeout"] = o->timeoutNs ? seconds(*o->timeoutNs) : nlohmann::ordered_json(nullptr);
    j["freshness_threshold"] = o->thresholdS ? nlohmann::ordered_json(*o->thresholdS) : nlohmann::ordered_json(nullptr);
    j["disabled"] = o->disabled;
    out += first ? "\n" : ",\n";
    first = false;
    out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  }
  return out + (first ? "]\n" : "\n]\n");
}

}  // namespace ostrell::exports
