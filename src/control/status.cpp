/*
 * Carries a status report from the running agent to a reader's terminal. toJson writes the report
 * as one line of JSON, fromJson reads such a line back into the same structures, and renderText
 * lays them out as a summary followed by a table of checks. The key names are the contract between
 * the first two, so a key must change in both places. Text from outside is escaped twice over,
 * once for JSON and again for the terminal, because a parsed string holds its raw characters once
 * more. terminalSafeJson serves the case where the JSON itself is to be shown.
 */
#include "control/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/utf8.h"

namespace ostrell::control {

namespace {

// The answer for ten thousand checks is written on the agent's loop, so it
// is built by hand in one string rather than as a tree of JSON values.
class Writer {
 public:
  std::string out;

  // Copies plain stretches whole and decodes one character at a time only where a byte needs a
  // closer look. For `a"b` it appends `a`, then the escaped quote, then `b`.
  void str(std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
      // Runs of plain ASCII, the bulk of names and texts, go in whole.
      size_t j = i;
      while (j < s.size() && plain(s[j])) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      // The plain stretch may have reached the end, and there is nothing left to decode then.
      if (i == s.size()) break;
      const utf8::Rune r = utf8::decode(s, i);
      const char c = s[i];
      if (!r.ok) {
        out += "\\ufffd";  // JSON is UTF-8; an invalid byte of outside text becomes U+FFFD
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (r.r < 0x20 || (r.r >= 0x7f && r.r < 0xa0)) {
        // C0, DEL and C1 (CSI among them): the answer is printed on terminals.
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.r));
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
    }
    out += '"';
  }
  // Marks the level fresh again after the colon, so that the value written next puts no comma
  // between itself and its key.
  void key(std::string_view k) {
    sep();
    str(k);
    out += ':';
    fresh_ = true;
  }
  void open(char c) {
    sep();
    out += c;
    fresh_ = true;
  }
  // Whatever was inside, even nothing, the closed object or list is now an item of the level
  // around it, so the next sibling needs a comma. One flag is therefore enough for any depth of
  // nesting.
  void close(char c) {
    out += c;
    fresh_ = false;
  }
  void field(std::string_view k, std::string_view v) {
    key(k);
    value(v);
  }
  void field(std::string_view k, int64_t v) {
    key(k);
    sep();
    fmt::format_to(std::back_inserter(out), "{}", v);
    fresh_ = false;
  }
  void field(std::string_view k, uint64_t v) {
    key(k);
    sep();
    fmt::format_to(std::back_inserter(out), "{}", v);
    fresh_ = false;
  }
  // Pass text as a string or string_view: a bare `const char*` would pick this overload, since a
  // pointer converts to bool by a standard conversion, which ranks above the one to string_view.
  void field(std::string_view k, bool v) {
    key(k);
    raw(v ? "true" : "false");
  }
  // JSON has no NaN or infinity, so those become null. fromJson takes null as absent for an
  // optional field but rejects it for a required one.
  void field(std::string_view k, double v) {
    key(k);
    sep();
    // Milliseconds are as fine as anyone reads a schedule.
    if (std::isfinite(v))
      fmt::format_to(std::back_inserter(out), "{:.3f}", v);
    else
      out += "null";
    fresh_ = false;
  }
  // An empty optional still writes its key, with null as the value; a filled one goes to the
  // overload for its type.
  template <class T>
  void field(std::string_view k, const std::optional<T>& v) {
    if (v)
      field(k, *v);
    else {
      key(k);
      raw("null");
    }
  }

 private:
  // Every write of a value must clear this flag, or the next item would follow without a comma.
  bool fresh_ = true;  // nothing written yet at this level: no comma before the next item

  void sep() {
    if (!fresh_) out += ',';
  }
  void value(std::string_view v) {
    sep();
    str(v);
    fresh_ = false;
  }
  void raw(std::string_view v) {
    sep();
    out += v;
    fresh_ = false;
  }
  // Bytes from 0x80 up fail this test whether char is signed or not: as negative numbers they are
  // below 0x20, as positive ones above 0x7e.
  static bool plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }
};

void writeAgent(Writer& w, const AgentStatus& a) {
  w.key("agent");
  w.open('{');
  w.field("version", a.version);
  w.field("pid", a.pid);
  w.field("now", a.now);
  w.field("running_since", a.runningSince);
  w.field("config_loaded_at", a.configLoadedAt);
  w.field("reloads_done", a.reloadsDone);
  w.field("reloads_failed", a.reloadsFailed);
  w.field("last_reload_failure", a.lastReloadFailure);
  w.field("reload_failing", a.reloadFailing);
  w.field("checks_loaded", a.checksLoaded);
  w.field("checks_disabled", a.checksDisabled);
  w.field("runs_in_flight", a.runsInFlight);
  w.field("max_concurrent", a.maxConcurrent);
  w.close('}');
}

void writeDestination(Writer& w, const DestinationStatus& d) {
  w.open('{');
  w.field("servers", d.servers);
  w.field("server", d.server);
  w.field("last_delivery", d.lastDelivery);
  w.field("failures_in_row", d.failuresInRow);
  w.field("queued", d.queued);
  w.field("oldest_queued", d.oldestQueued);
  // From here on an empty optional leaves its key out instead of writing null. fromJson reads both
  // forms alike.
  if (d.skipped) w.field("skipped", *d.skipped);
  if (d.refused) w.field("refused", *d.refused);
  if (d.rejected) w.field("rejected", *d.rejected);
  if (d.lastRefusalAt) w.field("last_refusal_at", *d.lastRefusalAt);
  if (d.lastRefusal) w.field("last_refusal", *d.lastRefusal);
  w.close('}');
}

void writeCheck(Writer& w, const CheckStatus& c) {
  w.open('{');
  w.field("name", c.name);
  w.field("type", c.type);
  w.field("disabled", c.disabled);
  w.field("running", c.running);
  w.field("state", c.state);
  w.field("exit_code", c.exitCode);
  w.field("last_run", c.lastRun);
  w.field("duration", c.duration);
  w.field("next_due", c.nextDue);
  w.field("outcome", c.outcome);
  w.field("cut_bytes", c.cutBytes);
  w.field("last_error", c.lastError);
  w.field("ended_by_timeouts", c.endedByTimeouts);
  w.field("leftovers_ended", c.leftoversEnded);
  w.field("limit_kills", c.limitKills);
  w.close('}');
}

// A missing key and a null both give nullopt. A value of the wrong type still throws, and fromJson
// turns that into its error.
template <class T>
std::optional<T> opt(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Throws when the key is missing, so one absent required field fails the whole report instead of
// leaving a default in it.
template <class T>
T req(const nlohmann::json& j, const char* k) {
  return j.at(k).get<T>();
}

}  // namespace

std::string toJson(const StatusReport& r) {
  Writer w;
  // A first guess at the size, to spare regrowing while the checks are written: ten checks reserve
  // 3712 bytes. A longer report still fits, as the string grows.
  w.out.reserve(512 + 320 * r.checks.size());
  w.open('{');
  writeAgent(w, r.agent);
  w.key("destinations");
  w.open('[');
  for (const auto& d : r.destinations) writeDestination(w, d);
  w.close(']');
  w.key("checks");
  w.open('[');
  for (const auto& c : r.checks) writeCheck(w, c);
  w.close(']');
  w.close('}');
  w.out += '\n';
  // A member of a local object is not moved on return by itself, so without std::move the whole
  // answer would be copied.
  return std::move(w.out);
}

// Nothing partial comes back: the report is returned only once every field has been read, and any
// JSON exception on the way becomes a failed Result.
Result<StatusReport> fromJson(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    // Looked for first, since an error answer has no "agent" and would otherwise be reported as a
    // malformed report instead of with its own text. On JSON that is not an object, find gives
    // end() and the lookup of "agent" below throws.
    if (auto e = j.find("error"); e != j.end()) return fail(e->get<std::string>());
    StatusReport r;
    const auto& a = j.at("agent");
    r.agent.version = req<std::string>(a, "version");
    r.agent.pid = req<int64_t>(a, "pid");
    r.agent.now = req<double>(a, "now");
    r.agent.runningSince = req<double>(a, "running_since");
    r.agent.configLoadedAt = opt<double>(a, "config_loaded_at");
    r.agent.reloadsDone = req<int64_t>(a, "reloads_done");
    r.agent.reloadsFailed = req<int64_t>(a, "reloads_failed");
    r.agent.lastReloadFailure = opt<std::string>(a, "last_reload_failure");
    r.agent.reloadFailing = opt<std::string>(a, "reload_failing");
    r.agent.checksLoaded = req<int64_t>(a, "checks_loaded");
    r.agent.checksDisabled = req<int64_t>(a, "checks_disabled");
    r.agent.runsInFlight = req<int64_t>(a, "runs_in_flight");
    r.agent.maxConcurrent = req<int64_t>(a, "max_concurrent");
    for (const auto& d : j.at("destinations")) {
      DestinationStatus ds;
      ds.servers = req<std::string>(d, "servers");
      ds.server = req<std::string>(d, "server");
      ds.lastDelivery = opt<double>(d, "last_delivery");
      ds.failuresInRow = req<int64_t>(d, "failures_in_row");
      ds.queued = opt<uint64_t>(d, "queued");
      ds.oldestQueued = opt<double>(d, "oldest_queued");
      ds.skipped = opt<uint64_t>(d, "skipped");
      ds.refused = opt<uint64_t>(d, "refused");
      ds.rejected = opt<uint64_t>(d, "rejected");
      ds.lastRefusalAt = opt<double>(d, "last_refusal_at");
      ds.lastRefusal = opt<std::string>(d, "last_refusal");
      r.destinations.push_back(std::move(ds));
    }
    for (const auto& c : j.at("checks")) {
      CheckStatus cs;
      cs.name = req<std::string>(c, "name");
      cs.type = req<std::string>(c, "type");
      cs.disabled = req<bool>(c, "disabled");
      cs.running = req<bool>(c, "running");
      cs.state = opt<std::string>(c, "state");
      cs.exitCode = opt<int64_t>(c, "exit_code");
      cs.lastRun = opt<double>(c, "last_run");
      cs.duration = opt<double>(c, "duration");
      cs.nextDue = opt<double>(c, "next_due");
      cs.outcome = opt<std::string>(c, "outcome");
      cs.cutBytes = req<uint64_t>(c, "cut_bytes");
      cs.lastError = opt<std::string>(c, "last_error");
      // An agent from before cgroups leaves them out.
      cs.endedByTimeouts = opt<uint64_t>(c, "ended_by_timeouts").value_or(0);
      cs.leftoversEnded = opt<uint64_t>(c, "leftovers_ended").value_or(0);
      cs.limitKills = opt<uint64_t>(c, "limit_kills").value_or(0);
      r.checks.push_back(std::move(cs));
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("the agent's answer is not a status report: {}", e.what()));
  }
}

namespace {

// "3s", "4m10s", "2h05m", "3d04h": short enough for a column.
std::string age(double seconds) {
  if (!std::isfinite(seconds)) return "-";
  const bool neg = seconds < 0;
  // Rounded before the unit is chosen, so 59.6 becomes 60 and shows as "1m00s", not "60s". Smaller
  // units are then cut off, not rounded: 7559 seconds give "2h05m".
  auto s = static_cast<int64_t>(std::llround(std::fabs(seconds)));
  std::string t;
  if (s < 60)
    t = fmt::format("{}s", s);
  else if (s < 3600)
    t = fmt::format("{}m{:02}s", s / 60, s % 60);
  else if (s < 86400)
    t = fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  else
    t = fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
  return neg ? "-" + t : t;
}

// Shown in the time zone of the process that prints, with fractions of a second dropped.
std::string clock(double unix) {
  const auto t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ANSI colours of the usual monitoring palette.
std::string_view colourOf(std::string_view state) {
  if (state == "OK" || state == "UP") return "\x1b[32m";
  if (state == "WARNING") return "\x1b[33m";
  if (state == "UNKNOWN" || state == "UNREACHABLE") return "\x1b[35m";
  // Any state not named above is red, so an unfamiliar one stands out rather than passing for
  // good.
  return "\x1b[31m";
}

// Display width of text we cut at characters: one column per character.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::decode(s, i).width) ++n;
  return n;
}

// `s` within `width` columns: cut between characters and whole escapes
// (the text went through escapeControls), "..." marking the cut.
std::string fit(std::string_view s, size_t width) {
  if (columns(s) <= width) return std::string(s);
  // Room is kept for the three dots: twelve plain letters in a width of 10 keep seven and end in
  // "...".
  const size_t keep = width > 3 ? width - 3 : 0;
  size_t i = 0;
  for (size_t n = 0; i < s.size();) {
    const size_t w = escapedUnitWidth(s, i);
    const size_t cols = w > 1 && s[i] == '\\' ? w : 1;  // an escape shows as its ASCII
    // Checked before the unit is taken, so an escape that would cross the limit is dropped whole
    // and no half of it is shown.
    if (n + cols > keep) break;
    n += cols;
    i += w;
  }
  return std::string(s.substr(0, i)) + "...";
}

// A run's length: "12ms", "1.5s", then as `age`.
std::string took(double seconds) {
  // The unit is chosen before rounding here: 0.012 gives "12ms", 0.9996 gives "1000ms", and from
  // 10 seconds on the tenths go.
  if (!std::isfinite(seconds) || seconds < 0) return "-";
  if (seconds < 1) return fmt::format("{}ms", std::llround(seconds * 1000));
  if (seconds < 10) return fmt::format("{:.1f}s", seconds);
  return age(seconds);
}

// Outside text (names, errors) on one line of a terminal: C0 and DEL as
// spaces, C1 and bytes that are no UTF-8 escaped, at most `max` columns.
std::string oneLine(std::string_view s, size_t max) {
  std::string flat;
  flat.reserve(s.size());
  // Only C0 and DEL can be judged byte by byte. The values 0x80 to 0x9f also occur inside valid
  // UTF-8 characters, so C1 is left to escapeControls, which has to run before the cut for its
  // escapes to count towards the width.
  for (char c : s) flat += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return fit(escapeControls(flat, KeepControls::None), max);
}

// A field of the answer shown whole, as oneLine shows it but uncut.
std::string flat(std::string_view s) { return oneLine(s, std::numeric_limits<size_t>::max()); }

// Counts characters, not bytes: "é" takes two bytes but gets three spaces in a width of 4. Longer
// text is returned uncut, so callers shorten it first.
std::string pad(std::string s, size_t width) {
  const size_t c = columns(s);
  if (c < width) s.append(width - c, ' ');
  return s;
}

}  // namespace

std::string terminalSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const utf8::Rune r = utf8::decode(json, i);
    if (r.ok && (r.r == 0x7f || (r.r >= 0x80 && r.r < 0xa0)))
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.r));
    else
      out.append(json.substr(i, r.width));
    i += r.width;
  }
  return out;
}

// Ages and due times are counted from the agent's own `now` in the report, not from the reader's
// clock, so the time the answer took to arrive does not shift them.
std::string renderText(const StatusReport& r, bool colour, size_t width) {
  const AgentStatus& a = r.agent;
  std::string out;
  // Adds the text as it is, so whatever comes from outside must have been made fit for a terminal
  // before it gets here.
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  line(fmt::format("Ostrell {}, PID {}, running since {} ({})", flat(a.version), a.pid, clock(a.runningSince),
                   age(a.now - a.runningSince)));
  line(fmt::format("configuration loaded {}; reloads: {} done, {} failed",
                   a.configLoadedAt ? clock(*a.configLoadedAt) : std::string("never"), a.reloadsDone, a.reloadsFailed));
  if (a.reloadFailing)
    line("the last reload failed: " + oneLine(*a.reloadFailing, width - 24));
  else if (a.lastReloadFailure)
    line("last reload failure: " + oneLine(*a.lastReloadFailure, width - 21));
  line(fmt::format("checks: {} loaded, {} disabled; runs in flight: {} of {}", a.checksLoaded, a.checksDisabled,
                   a.runsInFlight, a.maxConcurrent));
  for (const auto& d : r.destinations) {
    std::string s = fmt::format("server {}", oneLine(d.server, 40));
    if (d.servers != d.server) s += fmt::format(" (of {})", oneLine(d.servers, 30));
    s += d.lastDelivery ? fmt::format(": last delivery {} ago", age(a.now - *d.lastDelivery)) : ": nothing delivered";
    if (d.failuresInRow > 0) s += fmt::format(", {} failures in a row", d.failuresInRow);
    // An empty optional prints nothing, while a zero prints "0 queued": the two are different
    // statements.
    if (d.queued) {
      s += fmt::format(", {} queued", *d.queued);
      if (d.oldestQueued) s += fmt::format(" (oldest {})", age(a.now - *d.oldestQueued));
    }
    if (d.skipped) s += fmt::format(", {} skipped", *d.skipped);
    if (d.refused) s += fmt::format(", {} refused", *d.refused);
    if (d.rejected) s += fmt::format(", {} rejected", *d.rejected);
    line(oneLine(s, width));
    if (d.lastRefusal) {
      std::string why = "  last refused";
      if (d.lastRefusalAt) why += fmt::format(" {} ago", age(a.now - *d.lastRefusalAt));
      line(oneLine(why + ": " + *d.lastRefusal, width));
    }
  }
  if (r.checks.empty()) return out;

  // NAME STATE EXIT RAN TOOK DUE RESULT: the columns after the name take 47
  // and the result wants about 22; the name gets what is left, at least 16.
  constexpr size_t fixed = 69;
  size_t nameW = 4;
  for (const auto& c : r.checks) nameW = std::max(nameW, columns(c.name));
  // The test also keeps the unsigned subtraction from wrapping. With a longest name of 50, a width
  // of 100 gives the column 31, and a width of 80 gives 16. Shorter names make it narrower still.
  nameW = std::min(nameW, width > fixed + 16 ? width - fixed : size_t{16});
  out += '\n';
  line(fmt::format("{} {:<15} {:>4} {:>9} {:>6} {:>9} {}", pad("NAME", nameW), "STATE", "EXIT", "RAN", "TOOK", "DUE",
                   "RESULT"));
  for (const auto& c : r.checks) {
    // Disabled wins over running, and both win over the last state, which may be old by then.
    std::string state = c.disabled ? "disabled" : c.running ? "running" : flat(c.state.value_or("-"));
    std::string shown = fmt::format("{:<15}", state);
    if (colour && c.state && !c.disabled && !c.running) shown = fmt::format("{}{}\x1b[0m", colourOf(*c.state), shown);
    std::string result = flat(c.outcome.value_or("-"));
    if (c.cutBytes > 0) result += fmt::format(", {} B cut", c.cutBytes);
    if (c.endedByTimeouts > 0) result += fmt::format(", {} ended by timeouts", c.endedByTimeouts);
    if (c.leftoversEnded > 0) result += fmt::format(", {} left over ended", c.leftoversEnded);
    if (c.limitKills > 0) result += fmt::format(", {} limit kills", c.limitKills);
    // The error comes last, so when the row is cut it loses its tail before the outcome and the
    // counts suffer.
    if (c.lastError) result += ": " + oneLine(*c.lastError, 200);
    // A check already past its due time shows "in 0s", as the difference is held at zero.
    std::string s = fmt::format(
        "{} {} {:>4} {:>9} {:>6} {:>9} ", pad(oneLine(c.name, nameW), nameW), shown,
        c.exitCode ? fmt::format("{}", *c.exitCode) : "-", c.lastRun ? age(a.now - *c.lastRun) + " ago" : "-",
        c.duration ? took(*c.duration) : "-", c.nextDue ? "in " + age(std::max(0.0, *c.nextDue - a.now)) : "-");
    // The result column takes what the line has left; the colour codes take no columns.
    const size_t used = nameW + 1 + 15 + 1 + 4 + 1 + 9 + 1 + 6 + 1 + 9 + 1;
    // With a name column of 31, `used` is 80, so a width of 100 leaves 20 for the result. At least
    // 4 columns are given, one character and the dots, even if the row then runs past the width.
    s += fit(result, width > used + 4 ? width - used : 4);
    // The row must not go through oneLine as the server lines do: that would turn the ESC of the
    // colour codes into a space. Its outside texts were each cleaned above instead.
    line(std::move(s));
  }
  return out;
}

}  // namespace ostrell::control
