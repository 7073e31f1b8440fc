// Which names each core can hold. Besides each format's own rules, a name
// with ';' or a line break is refused for both cores: the core's external
// command (what nsca-ng writes into its pipe) splits at ';' and ends at a
// line break, so a result for that name could never land.

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "export/render.h"

namespace ostrell::exports {

namespace {

// Debian's nagios.cfg (and Naemon's) illegal_object_name_chars.
constexpr std::string_view kNagiosIllegal = "`~!$%^&*|'\"<>?,()=";

std::string commonProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  for (size_t i = 0; i < name.size();) {
    const utf8::Rune r = utf8::decode(name, i);
    if (!r.ok) return "the name is not UTF-8";
    if (r.r < 0x20 || r.r == 0x7f || (r.r >= 0x80 && r.r < 0xa0))
      return "the name holds a control character; a line break or tab cannot travel in a result";
    i += r.width;
  }
  return {};
}

std::string corePipeProblem(std::string_view name) {
  if (name.find(';') != std::string_view::npos)
    return "the name holds ';', which splits the core's external command, so no result for it could land";
  return {};
}

}  // namespace

Result<Format> parseFormat(std::string_view name) {
  if (name == "icinga2") return Format::Icinga2;
  if (name == "nagios" || name == "naemon") return Format::Nagios;
  if (name == "json") return Format::Json;
  return fail(fmt::format("--format={} is not one of icinga2, nagios, json", escapeControls(name, KeepControls::None)));
}

std::string nameProblem(Format f, std::string_view name) {
  if (std::string p = commonProblem(name); !p.empty()) return p;
  if (f == Format::Json) return {};
  if (std::string p = corePipeProblem(name); !p.empty()) return p;
  if (f == Format::Icinga2) {
    if (name.find('!') != std::string_view::npos)
      return "the name holds '!', which Icinga 2 uses to join a host's and a service's name";
    return {};
  }
  if (const size_t at = name.find_first_of(kNagiosIllegal); at != std::string_view::npos)
    return fmt::format("the name holds '{}', which Nagios refuses in object names (illegal_object_name_chars)",
                       name[at]);
  if (name.front() == ' ' || name.back() == ' ')
    return "the name starts or ends with a space, which Nagios drops from its definitions";
  return {};
}

Result<> checkTemplate(Format f, std::string_view name) {
  if (f == Format::Json) return fail("--template has no meaning with --format=json");
  if (std::string p = nameProblem(f, name); !p.empty())
    return fail(fmt::format("--template={}: {}", quoteText(name), p));
  return {};
}

}  // namespace ostrell::exports
