#pragma once
// What became of one API call, read from the core's answer (or its absence)
// as a value: only an answer in the API's own shape counts as the core's
// word; anything else is a failed road, never a delivery. Pure functions.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::icinga {

enum class Outcome {
  Delivered,     // 200, and the object's own code 200 (or 200 for a creation)
  NoSuchObject,  // 404 "No objects found.": the core knows no such service or host
  Refused,       // 401 or 403: the credentials, or their permissions
  Invalid,       // the core read the call and turned it down (400, a creation it could not make)
  Failed,        // no answer in the API's shape: 5xx, 503 while the core starts, a timeout, a cut connection
};

std::string_view outcomeName(Outcome o);

struct Answer {
  Outcome outcome = Outcome::Failed;
  long status = 0;       // the HTTP status, 0 when none came
  std::string text;      // for the log and status: the core's own words, or why the road failed
  std::string endpoint;  // "https://host:port" that answered or failed

  bool delivered() const { return outcome == Outcome::Delivered; }
};

// The answer to process-check-result. Icinga 2 answers a result for an
// object its user may not touch (no permission, or a permission filter that
// leaves it out) as it answers an unknown object: 404 "No objects found.".
Answer readCheckResultAnswer(long status, std::string_view body);
// The answer to an object's creation: an object that already exists (made
// by another agent or by hand meanwhile) counts as made. Icinga 2 answers a
// creation its user lacks the permission for with 404 (the path unknown to
// that user), which is a refusal here.
Answer readCreateAnswer(long status, std::string_view body);
// A call that got no answer (connection, TLS, timeout, cut): Failed.
Answer failedAnswer(const Error& e);

}  // namespace ostrell::icinga
