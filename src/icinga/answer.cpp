/*
 * Turns an HTTP status and body from the Icinga 2 API into an Answer, with an outcome and a text
 * for people. Both readers parse the body once and let the first object's own result speak before
 * the API's general error form. What neither settles falls to a shared classification by HTTP
 * status. No state is kept between calls, so the order of the tests alone decides the outcome.
 */
#include "icinga/answer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ostrell::icinga {

namespace {

using nlohmann::json;

// At most this much of a body that is not the API's goes into a text.
constexpr size_t kMaxQuoted = 200;

// The limit counts bytes: a 250-byte page gives its first 200 and "...". Control bytes become
// spaces, so a multi-line page stays on one line of the log.
std::string quoted(std::string_view body) {
  std::string s(body.substr(0, kMaxQuoted));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return fmt::format("\"{}\"{}", s, body.size() > kMaxQuoted ? "..." : "");
}

std::optional<json> parse(std::string_view body) {
  // The false turns off exceptions: malformed text comes back as a discarded value. Arrays and
  // bare scalars are dropped too, since the callers look up keys.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// At most this much of the core's own words goes into a text: they reach
// the log and `status`.
constexpr size_t kMaxWords = 1024;

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  // s[n] is the first byte left out. If a two-byte character sits at 1023 and 1024, s[1024] is a
  // continuation byte, so n steps back to 1023 and the whole character goes.
  if (s.size() <= kMaxWords) return s;
  // Cut between whole UTF-8 characters.
  size_t n = kMaxWords;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "...";
}

// {"error": 404, "status": "No objects found."}: the API's error form.
std::optional<std::pair<long, std::string>> apiError(const std::optional<json>& j) {
  if (!j) return std::nullopt;
  auto e = j->find("error");
  if (e == j->end() || !e->is_number()) return std::nullopt;
  return std::make_pair(static_cast<long>(e->get<double>()), textOf(*j, "status"));
}

// {"results": [{"code": 200, "status": "..."}]}: the first object's own
// code and words.
struct ObjectResult {
  long code = 0;
  std::string status;
  std::string errors;
};
std::optional<ObjectResult> firstResult(const std::optional<json>& j) {
  if (!j) return std::nullopt;
  auto r = j->find("results");
  if (r == j->end() || !r->is_array() || r->empty() || !(*r)[0].is_object()) return std::nullopt;
  const json& o = (*r)[0];
  auto code = o.find("code");
  if (code == o.end() || !code->is_number()) return std::nullopt;
  ObjectResult out{static_cast<long>(code->get<double>()), textOf(o, "status"), {}};
  // Entries that are not strings are skipped: ["a", 5, "b"] gives "a; b". Once the joined text
  // reaches kMaxWords, later entries are ignored.
  if (auto e = o.find("errors"); e != o.end() && e->is_array())
    for (const json& x : *e)
      if (x.is_string() && out.errors.size() < kMaxWords)
        out.errors += (out.errors.empty() ? "" : "; ") + x.get<std::string>().substr(0, kMaxWords);
  return out;
}

Answer refusedOrFailed(long status, const std::optional<json>& j, std::string_view body) {
  auto err = apiError(j);
  const std::string words = err ? err->second : quoted(body);
  if (status == 401)
    return {Outcome::Refused, status, fmt::format("the core refused the agent's credentials (401): {}", words), {}};
  if (status == 403)
    return {Outcome::Refused, status, fmt::format("the API user may not do this (403): {}", words), {}};
  if (status == 503) return {Outcome::Failed, status, fmt::format("the core is not ready (503): {}", words), {}};
  if (status >= 500)
    return {Outcome::Failed, status, fmt::format("the core failed the call ({}): {}", status, words), {}};
  // A 4xx counts as Invalid only with the API's error form. A 400 carrying an HTML page ends as
  // Failed below, as something other than the API may have sent it.
  if (status >= 400 && err)
    return {Outcome::Invalid, status, fmt::format("the core turned the call down ({}): {}", status, words), {}};
  return {Outcome::Failed, status, fmt::format("an answer that is not the API's ({}): {}", status, words), {}};
}

}  // namespace

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Delivered:
      return "delivered";
    case Outcome::NoSuchObject:
      return "no such object";
    case Outcome::Refused:
      return "refused";
    case Outcome::Invalid:
      return "invalid";
    case Outcome::Failed:
      return "failed";
  }
  return "failed";
}

Answer readCheckResultAnswer(long status, std::string_view body) {
  const std::optional<json> j = parse(body);
  if (auto r = firstResult(j)) {
    // Delivery needs both codes to be 200; an HTTP 200 around an object code of 500 ends as Failed
    // further down.
    if (status == 200 && r->code == 200) return {Outcome::Delivered, status, r->status, {}};
    if (r->code == 404) return {Outcome::NoSuchObject, status, r->status, {}};
    // Object codes 401 and 403 fall through, leaving the HTTP status to tell a refusal.
    if (r->code >= 400 && r->code < 500 && r->code != 401 && r->code != 403)
      return {
          Outcome::Invalid, status, fmt::format("the core turned the result down ({}): {}", r->code, r->status), {}};
  }
  if (status == 404) {
    // Without the error form a 404 may be any server's missing page, so it becomes Failed and not
    // NoSuchObject.
    if (auto err = apiError(j)) return {Outcome::NoSuchObject, status, err->second, {}};
  }
  if (status == 200)
    return {Outcome::Failed, status, fmt::format("an answer that is not the API's (200): {}", quoted(body)), {}};
  return refusedOrFailed(status, j, body);
}

Answer readCreateAnswer(long status, std::string_view body) {
  const std::optional<json> j = parse(body);
  if (auto r = firstResult(j)) {
    if (status == 200 && r->code == 200) return {Outcome::Delivered, status, r->status, {}};
    // An object that is already there serves the caller as well as a new one. This must come
    // before the next test, which would call the same answer Invalid when its code is 500.
    if (r->errors.find("already exists") != std::string::npos) return {Outcome::Delivered, status, r->errors, {}};
    // Unlike for a check result, an object code of 500 is Invalid here, whatever the HTTP status.
    if (r->code == 500 || (r->code >= 400 && r->code < 500 && r->code != 401 && r->code != 403))
      return {Outcome::Invalid,
              status,
              fmt::format("the core could not make the object ({}): {}{}{}", r->code, r->status,
                          r->errors.empty() ? "" : " ", r->errors),
              {}};
  }
  // The core answers a creation the user may not make as a path it does
  // not know: the agent's paths are the API's own, so that is the refusal.
  if (status == 404) {
    if (auto err = apiError(j))
      return {
          Outcome::Refused,
          status,
          fmt::format("the API user may not create objects of this type (404; objects/create/...): {}", err->second),
          {}};
  }
  if (status == 200)
    return {Outcome::Failed, status, fmt::format("an answer that is not the API's (200): {}", quoted(body)), {}};
  return refusedOrFailed(status, j, body);
}

// There is no HTTP status to pass on, so 0 takes its place.
Answer failedAnswer(const Error& e) { return {Outcome::Failed, 0, e.text(), {}}; }

}  // namespace ostrell::icinga
