#pragma once
// The monitoring core's configuration for a list of objects (export/objects.h),
// in one of three forms: Icinga 2 objects, Nagios 4 / Naemon definitions, or
// JSON records for scripts. Pure functions: the same list gives the same
// bytes.
//
// Every object is passive with freshness: when no result arrived within its
// threshold the core runs a stand-in check that reports it stale (a service
// UNKNOWN, a host DOWN) with staleText(). Icinga 2 does that with an active
// `dummy` check whose check_interval is the threshold (a passive result
// moves the next active check on, so the dummy runs only when results stop);
// Nagios with check_freshness and a stale command that runs Debian's
// check_dummy (kStaleCommand, printed with `commands`).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "export/objects.h"

namespace ostrell::exports {

enum class Format { Icinga2, Nagios, Json };

// "icinga2", "nagios" (also "naemon") or "json"; else an error listing them.
Result<Format> parseFormat(std::string_view name);

struct RenderOptions {
  std::string templateName = {};  // non-empty: every object imports / uses it
  bool commands = false;          // Nagios: also the stale command's definition
};

// An object the format cannot declare, and why.
struct Refusal {
  std::string object;  // "service \"x\" on host \"h\"" or "host \"h\""
  std::string check;   // the definition behind it, when there is one
  std::string file;
  std::string reason;
};

struct Rendered {
  std::string text;
  std::vector<Refusal> refused;  // left out of text
};

// Why `name` cannot name an object in `f`; empty when it can.
std::string nameProblem(Format f, std::string_view name);

// Refuses a template name the format cannot hold, with the reason.
Result<> checkTemplate(Format f, std::string_view name);

Rendered render(Format f, const std::vector<CoreObject>& objs, const RenderOptions& opts);

// One attribute of an Icinga 2 object as `export` declares it: the one list
// both the configuration text and the API's creation of a missing object
// (`PUT /v1/objects/services/HOST!NAME`) are written from.
struct Icinga2Attr {
  std::string name;  // "check_interval", "vars.dummy_state"
  std::variant<bool, int64_t, std::string> value;
  bool seconds = false;  // a duration: "300s" in the text, 300 in JSON
  bool inName = false;   // host_name: the API takes it from the object's name
};
std::vector<Icinga2Attr> icinga2Attrs(const CoreObject& o);
// The attrs of the API's creation of `o`: the same list, without what its
// name carries.
nlohmann::json icinga2AttrsJson(const CoreObject& o);

// The Nagios stale command: its name and its definition.
inline constexpr std::string_view kStaleCommand = "ostrell-stale";
std::string nagiosStaleCommand();

}  // namespace ostrell::exports
