// The one walk every format shares: refuse what the format cannot name, and
// hand the rest to the format's writer.

#include "export/render.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "export/writers.h"

namespace ostrell::exports {

namespace {

std::string objectName(const CoreObject& o) {
  if (o.isHost()) return fmt::format("host {}", quoteText(o.host));
  return fmt::format("service {} on host {}", quoteText(o.service), quoteText(o.host));
}

}  // namespace

// Objects keep their incoming order in both the text and the refusals, and a refused one does not
// stop the rest.
Rendered render(Format f, const std::vector<CoreObject>& objs, const RenderOptions& opts) {
  Rendered out;
  std::vector<const CoreObject*> kept;
  for (const auto& o : objs) {
    std::string why;
    // The host name is judged first, so an object with two bad names reports only the host's. For
    // Nagios, host "h" with service "a;b" passes here and is refused below as "its service name:
    // ...".
    if (std::string p = nameProblem(f, o.host); !p.empty())
      why = "its host name: " + p;
    else if (!o.isHost())
      if (std::string p = nameProblem(f, o.service); !p.empty()) why = "its service name: " + p;
    if (why.empty()) {
      // These pointers reach into the caller's vector, which must stay unchanged until the writer
      // returns.
      kept.push_back(&o);
      continue;
    }
    out.refused.push_back({objectName(o), o.check.value_or(""), o.file, std::move(why)});
  }
  switch (f) {
    case Format::Icinga2:
      out.text = icinga2Text(kept, opts);
      break;
    case Format::Nagios:
      out.text = nagiosText(kept, opts);
      break;
    case Format::Json:
      out.text = jsonText(kept);
      break;
  }
  return out;
}

}  // namespace ostrell::exports
