/*
 * Talks to the systemd manager over D-Bus to read unit states, queue start and stop jobs and
 * reload unit files. getStates runs getServiceState for each name on its own thread; that call
 * fetches all properties of the unit, has readProperties and readVariant turn them into text, and
 * derives the two flags from the text. stopServices and startServices share queueJobs.
 * Connections, replies and bus errors sit in owning wrappers, so an early return frees them.
 */
#include "install/units.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cinttypes>
#include <future>
#include <memory>

#include "base/error_list.h"

namespace ostrell::install {

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
// Matched as the end of an error message in getServiceState, because the text before it varies
// with the unit.
constexpr std::string_view kUnknownUnit = "is neither a valid invocation ID nor unit name.";

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

// Prefers the text sent over the bus, then the error's name. Without a bus error it uses r, which
// sd-bus returns as a negative errno value, hence the sign change.
Error callError(std::string_view what, int r, const BusError& be) {
  std::string m(what);
  m += ": ";
  if (sd_bus_error_is_set(&be.e)) {
    m += be.e.message ? be.e.message : be.e.name;
  } else {
    m += errnoText(-r);
  }
  return Error(std::move(m));
}

// A fresh private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set): sd_bus_open_system never hands out the shared default bus.
Result<Bus> connect() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return fail(errnoError("connect to the system bus", "", -r));
  return Bus(raw);
}

// Adds the suffix only where it is missing: "ostrell" becomes "ostrell.service", and
// "ostrell.service" stays as it is. Callers may therefore pass either form, as waitStopped does
// with names taken from svcState.
std::string withSuffix(std::string_view name) {
  std::string n(name);
  constexpr std::string_view sfx = ".service";
  if (!(n.size() >= sfx.size() && n.compare(n.size() - sfx.size(), sfx.size(), sfx) == 0)) n += sfx;
  return n;
}

// Reads one variant's value as text; leaves the message after the variant.
int readVariant(sd_bus_message* m, std::string& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  std::string sig = contents ? contents : "";
  // A signature of one character is a basic type such as "s" or "u"; longer ones such as "as" or
  // "(uo)" are containers.
  if (sig.size() == 1) {
    // sd_bus_message_read_basic writes the C type that belongs to the signature, so the union
    // offers room for each. A D-Bus boolean arrives as an int, not as a one-byte bool.
    union {
      uint8_t u8;
      int b;
      int16_t i16;
      uint16_t u16;
      int32_t i32;
      uint32_t u32;
      int64_t i64;
      uint64_t u64;
      double d;
      const char* s;
    } v{};
    r = sd_bus_message_read_basic(m, sig[0], &v);
    if (r < 0) return r;
    switch (sig[0]) {
      case 'y':
        out = std::to_string(v.u8);
        break;
      case 'b':
        out = v.b ? "true" : "false";
        break;
      case 'n':
        out = std::to_string(v.i16);
        break;
      case 'q':
        out = std::to_string(v.u16);
        break;
      case 'i':
        out = std::to_string(v.i32);
        break;
      case 'u':
        out = std::to_string(v.u32);
        break;
      case 'x':
        out = std::to_string(v.i64);
        break;
      case 't':
        out = std::to_string(v.u64);
        break;
      case 'd':
        out = std::to_string(v.d);
        break;
      case 'h':
        out = std::to_string(v.i32);
        break;
      case 's':
      case 'o':
      case 'g':
        out = v.s ? v.s : "";
        break;
      default:
        out.clear();
    }
  } else {
    // The value must be consumed even though only its signature is kept, since a container with
    // unread content cannot be exited.
    r = sd_bus_message_skip(m, sig.c_str());
    if (r < 0) return r;
    out = "[" + sig + "]";
  }
  return sd_bus_message_exit_container(m);
}

// Reads an array of string-to-variant pairs, so an entry ActiveState with the string "active"
// becomes props["ActiveState"] = "active". After an error props may be partly filled, and the
// caller drops it.
int readProperties(sd_bus_message* m, std::map<std::string, std::string>& props) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return r;
    // Entering returns 0 once the array has no further entry; that is the normal end, while
    // negative values are errors.
    if (r == 0) break;
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key);
    if (r < 0) return r;
    std::string value;
    r = readVariant(m, value);
    if (r < 0) return r;
    props[key ? key : ""] = std::move(value);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

bool endsWith(std::string_view s, std::string_view sfx) {
  return s.size() >= sfx.size() && s.substr(s.size() - sfx.size()) == sfx;
}

// Sends one manager call per unit over a single connection. Jobs queued before a failure stay
// queued.
Result<> queueJobs(const char* method, std::string_view verb, const std::vector<svcState>& states) {
  if (states.empty()) return {};
  auto bus = connect();
  if (!bus) return fail(bus.error());
  for (const auto& s : states) {
    BusError be;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus->get(), kDest, kManagerPath, kManagerIface, method, &be.e, &reply, "ss",
                               s.Name.c_str(), "replace");
    // Takes ownership before r is checked. On failure the reply stays null, and unique_ptr does
    // not call its deleter for null.
    Message owned(reply);
    if (r < 0) return fail(callError(std::string(verb) + " " + s.Name, r, be));
  }
  return {};
}

}  // namespace

Result<std::optional<svcState>> getServiceState(std::string_view name) {
  svcState st;
  st.Name = withSuffix(name);
  auto bus = connect();
  if (!bus) return fail(bus.error());

  char* rawPath = nullptr;
  // Escapes characters not allowed in an object path: "ostrell.service" ends up as
  // ".../unit/ostrell_2eservice". The result is allocated with malloc, so it is released with
  // free.
  int r = sd_bus_path_encode(kUnitPrefix, st.Name.c_str(), &rawPath);
  if (r < 0) return fail(errnoError("encode bus path of", st.Name, -r));
  std::unique_ptr<char, decltype(&free)> path(rawPath, &free);

  BusError be;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus->get(), kDest, path.get(), "org.freedesktop.DBus.Properties", "GetAll", &be.e, &reply, "s",
                         kUnitIface);
  Message owned(reply);
  if (r < 0) {
    // Only this pairing of error name and message ending means that the unit is unknown. Other
    // failures, such as a denied call, must stay errors, or callers would take the unit for
    // stopped.
    if (sd_bus_error_has_name(&be.e, SD_BUS_ERROR_INVALID_ARGS) && be.e.message && endsWith(be.e.message, kUnknownUnit))
      return std::nullopt;
    return fail(callError("get state of " + st.Name, r, be));
  }
  r = readProperties(reply, st.fullState);
  if (r < 0) return fail(errnoError("read state of", st.Name, -r));
  // When a property is absent, its flag keeps the default false.
  if (auto it = st.fullState.find("SubState"); it != st.fullState.end()) st.IsRunning = it->second == "running";
  if (auto it = st.fullState.find("UnitFileState"); it != st.fullState.end()) st.IsEnabled = it->second == "enabled";
  return st;
}

Result<std::map<std::string, svcState>> getStates() {
  std::vector<std::future<Result<std::optional<svcState>>>> tasks;
  ErrorList errs;
  // If a thread cannot be started, the failure is recorded and the queries already under way are
  // still collected below.
  try {
    for (auto name : sysdUnits)
      tasks.push_back(std::async(std::launch::async, [name] { return getServiceState(name); }));
  } catch (const std::exception& e) {
    errs.add(Error(std::string("start state query thread: ") + e.what()));
  }
  std::map<std::string, svcState> out;
  for (auto& t : tasks) {
    auto r = t.get();
    if (!r) {
      errs.add(r.error());
    } else if (*r) {
      // The name is copied first because the state that contains it is moved in the same call.
      // Units unknown to systemd get no entry and cause no error.
      std::string n = (*r)->Name;
      out.emplace(std::move(n), std::move(**r));
    }
  }
  if (auto all = errs.toError(); !all) return fail(std::move(all.error()));
  return out;
}

Result<> stopServices(const std::vector<svcState>& states) { return queueJobs("StopUnit", "stop", states); }
Result<> startServices(const std::vector<svcState>& states) { return queueJobs("StartUnit", "start", states); }

Result<> reloadSystemd() {
  auto bus = connect();
  if (!bus) return fail(bus.error());
  BusError be;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), kDest, kManagerPath, kManagerIface, "Reload", &be.e, &reply, "");
  Message owned(reply);
  if (r < 0) return fail(callError("reload systemd", r, be));
  return {};
}

// Broader than IsRunning: a unit with ActiveState "deactivating" and SubState "stop-sigterm" is
// not running by the flag, yet still counts here, so waitStopped goes on waiting. "inactive" and
// "failed" count as ended.
bool stillActive(const svcState& s) {
  if (auto it = s.fullState.find("ActiveState"); it != s.fullState.end())
    return it->second == "active" || it->second == "reloading" || it->second == "deactivating" ||
           it->second == "activating";
  return s.IsRunning;
}

}  // namespace ostrell::install
