/*
 * Turns one finished check run into the JSON sent to the core. checkResultBody() drives the path:
 * splitOutput() takes the raw output apart and hands the performance data gathered from its lines
 * to splitPerfdata(), and objectName() names a service. The exit status functions stand beside
 * that path: the body takes `exitStatus` as it finds it, so the caller maps the plugin's code
 * first.
 */
#include "icinga/check_result.h"

namespace ostrell::icinga {

int hostExitStatus(int64_t returnCode, bool timedOut, bool unreachableAsDown) {
  // The timeout is tested before the code, so a run that timed out with code 0 is still down.
  if (timedOut) return 1;
  if (returnCode == 0 || returnCode == 1) return static_cast<int>(returnCode);
  return unreachableAsDown ? 1 : 2;
}

int serviceExitStatus(int64_t returnCode, bool timedOut) {
  if (timedOut) return 3;
  // The range is tested on the 64-bit value before the cast: 4294967296 becomes 3 and cannot wrap
  // to 0.
  return returnCode >= 0 && returnCode <= 3 ? static_cast<int>(returnCode) : 3;
}

namespace {

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> splitPerfdata(std::string_view perf) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < perf.size(); ++i) {
    const char c = perf[i];
    if (c == '\'') {
      // '' inside a quoted label is a quote of the label.
      if (quoted && i + 1 < perf.size() && perf[i + 1] == '\'') {
        // Both quotes are kept and `quoted` stays true, so 'it''s ok'=1 remains one item.
        cur += "''";
        ++i;
        continue;
      }
      quoted = !quoted;
      cur += c;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // A quote that is never closed makes the rest of the text, blanks included, one last item.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

SplitOutput splitOutput(std::string_view output) {
  SplitOutput out;
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    lines.push_back(output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  std::string perf;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const size_t bar = line.find('|');
    if (bar != std::string_view::npos) {
      // The added blank keeps the metrics of two lines apart: "OK|a=1" and "more|b=2" give " a=1
      // b=2", hence two items, with "OK\nmore" as the text.
      perf += ' ';
      perf.append(line.substr(bar + 1));
      line = line.substr(0, bar);
    }
    if (i) out.text += '\n';
    out.text.append(trimRight(line));
  }
  // Blank lines at the end carry nothing.
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  out.perfdata = splitPerfdata(perf);
  return out;
}

std::string objectName(const CheckResult& r) { return r.service.empty() ? r.host : r.host + "!" + r.service; }

nlohmann::json checkResultBody(const CheckResult& r) {
  SplitOutput s = splitOutput(r.output);
  nlohmann::json j = {
      {"exit_status", r.exitStatus},
      {"plugin_output", std::move(s.text)},
      {"performance_data", std::move(s.perfdata)},
      {"check_source", r.checkSource},
      {"execution_start", r.executionStart},
      {"execution_end", r.executionEnd},
  };
  if (r.service.empty()) {
    j["type"] = "Host";
    j["host"] = r.host;
  } else {
    j["type"] = "Service";
    j["service"] = objectName(r);
  }
  if (r.ttl) j["ttl"] = *r.ttl;
  return j;
}

nlohmann::json createBody(const std::vector<std::string>& templates, const nlohmann::json& attrs) {
  nlohmann::json j = {{"templates", templates}};
  // A null `attrs` leaves the key out instead of sending "attrs": null.
  if (!attrs.is_null()) j["attrs"] = attrs;
  return j;
}

std::string wireText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrell::icinga
